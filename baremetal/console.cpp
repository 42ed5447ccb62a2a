#include "console.h"

#include "cpu.h"
#include "kernel/internal.h"

namespace guest::console {

namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kCom2 = 0x2F8;
constexpr uint16_t kData = 0;
constexpr uint16_t kInterruptEnable = 1;  // divisor high byte with DLAB
constexpr uint16_t kFifoControl = 2;
constexpr uint16_t kLineControl = 3;
constexpr uint16_t kModemControl = 4;
constexpr uint16_t kLineStatus = 5;
constexpr uint8_t kTransmitEmpty = 0x20;

// The transmitter's FIFO (on, as Init sets it) takes this many characters
// once the line status says the holding register is empty.
constexpr size_t kFifoDepth = 16;

void ToSerial(void*, const char* text, size_t length)
{
    Write(text, length);
}

void InitPort(uint16_t port)
{
    cpu::Out8(port + kInterruptEnable, 0x00);  // polled: no interrupts from the UART
    cpu::Out8(port + kLineControl, 0x80);      // divisor latch
    cpu::Out8(port + kData, 0x01);             // 115200 baud
    cpu::Out8(port + kInterruptEnable, 0x00);
    cpu::Out8(port + kLineControl, 0x03);  // 8 bits, no parity, one stop bit
    cpu::Out8(port + kFifoControl, 0xC7);
    cpu::Out8(port + kModemControl, 0x03);
}

// A look at the line status for every FIFO's worth, not every character:
// the recorded data goes out as megabytes.
void WritePort(uint16_t port, const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length;) {
        while (!(cpu::In8(port + kLineStatus) & kTransmitEmpty)) cpu::Pause();
        for (size_t n = 0; n < kFifoDepth && i < length; ++n, ++i)
            cpu::Out8(port + kData, bytes[i]);
    }
}

}  // namespace

void Init()
{
    InitPort(kCom1);
    InitPort(kCom2);
}

void Write(const char* text, size_t length)
{
    WritePort(kCom1, reinterpret_cast<const uint8_t*>(text), length);
}

void WriteData(const uint8_t* bytes, size_t length) { WritePort(kCom2, bytes, length); }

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
