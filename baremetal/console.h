// The serial console on COM1: the driver's trace, verifier findings and the
// guest's own report, one line each; and raw data on COM2 (the recorded
// bytes), which goes nowhere when the machine has no second port.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

namespace guest::console {

void Init();
void Write(const char* text, size_t length);
void WriteData(const uint8_t* bytes, size_t length);
// A formatted line with the given prefix ("guest", "verifier", ...), as the
// kernel's debug print formats.
void Line(const char* prefix, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LineV(const char* prefix, const char* format, va_list args);

}  // namespace guest::console
