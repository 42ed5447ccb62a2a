// The kernel debug print: formatted text goes into the system's line buffer,
// which hands whole lines to the trace sink.
#include "internal.h"

namespace {

void ToTrace(void* context, const char* text, size_t length)
{
    static_cast<plat::System*>(context)->TraceChars(text, length);
}

}  // namespace

extern "C" {

ULONG vDbgPrintEx(PCSTR Format, va_list Args)
{
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_SUCCESS;
    plat::core::CharSink sink{ToTrace, system};
    plat::core::FormatV(sink, Format, Args);
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    ULONG status = vDbgPrintEx(Format, args);
    va_end(args);
    return status;
}

}  // extern "C"
