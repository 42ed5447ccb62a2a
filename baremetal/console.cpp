/*
 * Sends text out of the first PC serial port by polling and builds prefixed lines on top of that.
 * Raw text and formatted arguments both end in Write, which passes one byte at a time to the port
 * without buffering. Init has to run first, because it sets the speed and the frame format.
 */
#include "console.h"

#include "cpu.h"
#include "kernel/internal.h"

namespace guest::console {

namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kData = kCom1 + 0;
constexpr uint16_t kInterruptEnable = kCom1 + 1;  // divisor high byte with DLAB
constexpr uint16_t kFifoControl = kCom1 + 2;
constexpr uint16_t kLineControl = kCom1 + 3;
constexpr uint16_t kModemControl = kCom1 + 4;
constexpr uint16_t kLineStatus = kCom1 + 5;
constexpr uint8_t kTransmitEmpty = 0x20;

void PutChar(char c)
{
    while (!(cpu::In8(kLineStatus) & kTransmitEmpty)) cpu::Pause();
    cpu::Out8(kData, (uint8_t)c);
}

void ToSerial(void*, const char* text, size_t length)
{
    Write(text, length);
}

}  // namespace

void Init()
{
    cpu::Out8(kInterruptEnable, 0x00);  // polled: no interrupts from the UART
    cpu::Out8(kLineControl, 0x80);      // divisor latch
    cpu::Out8(kData, 0x01);             // 115200 baud
    // The same port as two writes earlier, but with the latch open it takes the divisor's high
    // byte: 0x0001 divides 115200 by 1.
    cpu::Out8(kInterruptEnable, 0x00);
    // Also clears the latch bit, so kData carries characters again.
    cpu::Out8(kLineControl, 0x03);  // 8 bits, no parity, one stop bit
    cpu::Out8(kFifoControl, 0xC7);
    cpu::Out8(kModemControl, 0x03);
}

void Write(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i) PutChar(text[i]);
}

void LineV(const char* prefix, const char* format, va_list args)
{
    plat::core::CharSink sink{ToSerial, nullptr};
    size_t length = 0;
    while (prefix[length]) ++length;
    Write(prefix, length);
    Write(": ", 2);
    plat::core::FormatV(sink, format, args);
    Write("\n", 1);
}

void Line(const char* prefix, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LineV(prefix, format, args);
    va_end(args);
}

}  // namespace guest::console
