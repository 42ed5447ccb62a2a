#include "timer.h"

#include "cpu.h"
#include "interrupts.h"

namespace guest::timer {

namespace {

constexpr uint64_t kPitHz = 1193182;
constexpr uint16_t kPitChannel0 = 0x40;
constexpr uint16_t kPitCommand = 0x43;
constexpr uint8_t kChannel0OneShot = 0x30;  // channel 0, low then high byte, mode 0
constexpr unsigned kPitLine = 0;
constexpr uint16_t kCalibrationCount = 59659;  // 50 ms
// Shorter waits are spun: under QEMU with -icount a halt costs about 0.3 ms
// of wall time however short it is, while spinning costs about 0.07 ms per
// ms of guest time.
constexpr uint64_t kHaltMinNs = 2000000;
// A halt's one-shot ends this much early; the rest is spun.
constexpr uint64_t kHaltMarginNs = 20000;
constexpr uint64_t kPitMaxNs = 50000000;
constexpr uint32_t kSpinCalibrationLoops = 100000;

volatile bool g_fired;
uint64_t g_base;
uint64_t g_ticksPerSecond;
// Nanoseconds per tick as an integer part and a 32-bit fraction.
uint32_t g_nsPerTick;
uint32_t g_nsPerTickFraction;
uint32_t g_spinsPerMillisecond = 1;

void OnPit(void*)
{
    g_fired = true;
}

// One turn is a long straight run of instructions: an emulator translating
// blocks pays its per-block cost once per turn rather than once per
// instruction.
void Spin(uint32_t loops)
{
    if (loops)
        asm volatile("1:\n\t.rept 254\n\tnop\n\t.endr\n\tdec %0\n\tjnz 1b" : "+r"(loops) : : "cc");
}

void ArmOneShot(uint16_t count)
{
    g_fired = false;
    cpu::Out8(kPitCommand, kChannel0OneShot);
    cpu::Out8(kPitChannel0, (uint8_t)count);
    cpu::Out8(kPitChannel0, (uint8_t)(count >> 8));
}

// With interrupts disabled on entry; returns with them disabled.
void HaltUntilFired()
{
    while (!g_fired) {
        cpu::EnableAndHalt();
        cpu::DisableInterrupts();
    }
}

}  // namespace

bool Calibrate()
{
    irq::Install(kPitLine, OnPit, nullptr);
    cpu::DisableInterrupts();
    ArmOneShot(kCalibrationCount);
    uint64_t start = cpu::ReadTsc();
    HaltUntilFired();
    uint64_t end = cpu::ReadTsc();
    cpu::EnableInterrupts();
    if (end <= start)
        return false;

    g_ticksPerSecond = (end - start) * kPitHz / kCalibrationCount;
    uint64_t scaled = (1000000000ull << 32) / g_ticksPerSecond;
    g_nsPerTick = (uint32_t)(scaled >> 32);
    g_nsPerTickFraction = (uint32_t)scaled;
    g_base = cpu::ReadTsc();

    uint64_t before = NowNs();
    Spin(kSpinCalibrationLoops);
    uint64_t spun = NowNs() - before;
    if (spun)
        g_spinsPerMillisecond = (uint32_t)(kSpinCalibrationLoops * 1000000ull / spun);
    if (!g_spinsPerMillisecond)
        g_spinsPerMillisecond = 1;
    return true;
}

uint64_t TicksPerSecond()
{
    return g_ticksPerSecond;
}

uint32_t SpinsPerMillisecond()
{
    return g_spinsPerMillisecond;
}

uint64_t NowNs()
{
    uint64_t ticks = cpu::ReadTsc() - g_base;
    uint32_t high = (uint32_t)(ticks >> 32);
    uint32_t low = (uint32_t)ticks;
    return ticks * g_nsPerTick + (uint64_t)high * g_nsPerTickFraction +
           (((uint64_t)low * g_nsPerTickFraction) >> 32);
}

uint64_t WaitUntil(uint64_t ns)
{
    bool canHalt = cpu::InterruptsEnabled();
    for (;;) {
        uint64_t now = NowNs();
        if (now >= ns)
            return now;
        uint64_t remaining = ns - now;
        if (!canHalt || remaining < kHaltMinNs) {
            if (remaining > kHaltMinNs)
                remaining = kHaltMinNs;
            Spin((uint32_t)(remaining * g_spinsPerMillisecond / 1000000) + 1);
            continue;
        }
        uint64_t sleep = remaining > kPitMaxNs ? kPitMaxNs : remaining - kHaltMarginNs;
        uint64_t count = sleep * kPitHz / 1000000000ull;
        if (count == 0)
            count = 1;
        cpu::DisableInterrupts();
        ArmOneShot((uint16_t)count);
        HaltUntilFired();
        cpu::EnableInterrupts();
    }
}

}  // namespace guest::timer
