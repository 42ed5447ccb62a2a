// Wide string literals in the platform's wide characters, UTF-16 code units.
// The platform's own headers spell WCHAR as the compiler's wchar_t, 16 bits
// wide on the platform's compilers, so the literal is L"..."; ours spell it
// char16_t, because the host compiler's wchar_t is 32 bits wide, so the
// literal is u"...". WIDE("Pelk") is the same 16-bit string under both.
#pragma once

#include <wdm.h>

#ifdef _WDMDDK_
#define WIDE(s) L##s
#else
#define WIDE(s) u##s
#endif
