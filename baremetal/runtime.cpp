// What compiled freestanding C++ still expects from its environment: the
// memory primitives the compiler may call for copies and fills, and the
// handler of a pure virtual call.
#include <stddef.h>

#include "console.h"
#include "interrupts.h"

extern "C" {

void* memcpy(void* destination, const void* source, size_t n)
{
    auto* d = static_cast<unsigned char*>(destination);
    auto* s = static_cast<const unsigned char*>(source);
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
    return destination;
}

void* memmove(void* destination, const void* source, size_t n)
{
    auto* d = static_cast<unsigned char*>(destination);
    auto* s = static_cast<const unsigned char*>(source);
    if (d < s) {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    } else {
        for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
    return destination;
}

void* memset(void* destination, int value, size_t n)
{
    auto* d = static_cast<unsigned char*>(destination);
    for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)value;
    return destination;
}

int memcmp(const void* a, const void* b, size_t n)
{
    auto* x = static_cast<const unsigned char*>(a);
    auto* y = static_cast<const unsigned char*>(b);
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    return 0;
}

void __cxa_pure_virtual()
{
    guest::console::Line("guest", "FAIL: pure virtual call");
    guest::Exit(false);
}

}  // extern "C"
