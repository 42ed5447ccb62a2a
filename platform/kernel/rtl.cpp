// Counted strings and memory helpers.
#include "internal.h"

extern "C" {

// Counted strings are set up over the caller's characters without copying them, so the source must
// outlive the string; the memory helpers work byte by byte.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    if (!DestinationString)
        return;
    if (!SourceString) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // A counted string holds at most 0xFFFE bytes, terminator included.
    size_t chars = 0;
    while (SourceString[chars] != 0 && chars < 0x7FFE) ++chars;
    // Lengths are in bytes: three characters give 6 and 8. The cap of 0x7FFE characters gives
    // 0xFFFC and 0xFFFE, which still fit a USHORT.
    DestinationString->Length = (USHORT)(chars * sizeof(WCHAR));
    DestinationString->MaximumLength = (USHORT)(DestinationString->Length + sizeof(WCHAR));
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

VOID RtlZeroMemory(PVOID Destination, SIZE_T Length)
{
    RtlFillMemory(Destination, Length, 0);
}

VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill)
{
    // Volatile stores, so the compiler makes no call to a C library's
    // memset of it; eight bytes a store between the unaligned ends, since
    // the pool fills every block it frees.
    auto* d = static_cast<volatile UCHAR*>(Destination);
    SIZE_T i = 0;
    for (; i < Length && (reinterpret_cast<ULONG_PTR>(d + i) & 7) != 0; ++i) d[i] = Fill;
    const ULONGLONG word = 0x0101010101010101ull * Fill;
    for (; Length - i >= 8; i += 8) *reinterpret_cast<volatile ULONGLONG*>(d + i) = word;
    for (; i < Length; ++i) d[i] = Fill;
}

VOID RtlCopyMemory(PVOID Destination, const void* Source, SIZE_T Length)
{
    auto* d = static_cast<UCHAR*>(Destination);
    auto* s = static_cast<const UCHAR*>(Source);
    // Overlapping ranges are copied as if through a temporary.
    if (d < s) {
        for (SIZE_T i = 0; i < Length; ++i) d[i] = s[i];
    } else if (d > s) {
        // Going down from the end reads each overlapping byte before it is overwritten.
        for (SIZE_T i = Length; i > 0; --i) d[i - 1] = s[i - 1];
    }
}

SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length)
{
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T same = 0;
    while (same < Length && a[same] == b[same]) ++same;
    // The count of leading equal bytes, so Length means equal, not 0.
    return same;
}

}  // extern "C"
