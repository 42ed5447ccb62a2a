// Which sanitizer the race tests run under: every switch between virtual
// processors is dear under AddressSanitizer and ThreadSanitizer, so the
// explorations take fewer seeds there and no test runs long.
#pragma once

namespace racetest {

enum class Sanitizer { None, Address, Thread };

#if defined(__SANITIZE_ADDRESS__)
inline constexpr Sanitizer kSanitizer = Sanitizer::Address;
#elif defined(__SANITIZE_THREAD__)
inline constexpr Sanitizer kSanitizer = Sanitizer::Thread;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr Sanitizer kSanitizer = Sanitizer::Address;
#elif __has_feature(thread_sanitizer)
inline constexpr Sanitizer kSanitizer = Sanitizer::Thread;
#else
inline constexpr Sanitizer kSanitizer = Sanitizer::None;
#endif
#else
inline constexpr Sanitizer kSanitizer = Sanitizer::None;
#endif

// Seeds for an exploration: `normal` in a plain build.
constexpr unsigned long long Seeds(unsigned long long normal, unsigned long long underAddress,
                                   unsigned long long underThread)
{
    return kSanitizer == Sanitizer::Address ? underAddress : kSanitizer == Sanitizer::Thread ? underThread : normal;
}

}  // namespace racetest
