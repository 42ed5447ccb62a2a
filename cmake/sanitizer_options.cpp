// Linked into every executable of the sanitizer build. A sanitizer finding
// ends the process with an exit code of its own, so a test that runs the
// tool and expects a failure's exit 1 cannot mistake a finding for it.
// ASAN_OPTIONS and UBSAN_OPTIONS in the environment still take precedence.
extern "C" const char* __asan_default_options()
{
    return "exitcode=70:detect_leaks=1";
}

extern "C" const char* __ubsan_default_options()
{
    return "exitcode=70:print_stacktrace=1";
}

// fontconfig (under cairo's text in the tool's plots) keeps its caches for the
// life of the process by design; that is not ours to free.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

// The ThreadSanitizer build (cmake/Tsan.cmake) checks the driver's own
// accesses only: the C library calls the model makes (string copies, the
// pool's fills) go through the sanitizer's interceptors, which are left
// unchecked with the rest of the model.
extern "C" const char* __tsan_default_options()
{
    return "exitcode=70:halt_on_error=1:ignore_interceptors_accesses=1";
}
