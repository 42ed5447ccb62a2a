// The guest scenario on QEMU's AC'97 function: find the device, build the
// platform around it, load the driver, add and start the device with the
// resources the PCI function was given, report what the driver found, play
// the test signal at every rate the wave filter admits with a D3 and back in
// between and the scenarios (state and power changes in the middle of a
// stream), record on the capture and microphone pins when asked to, remove
// the device with the leak check, and end QEMU with a status that says
// whether every step held.
#include <stdint.h>

#include <platform/system.h>

#include "common/interfaces.h"
#include "console.h"
#include "cpu.h"
#include "environment.h"
#include "interrupts.h"
#include "memory.h"
#include "pci.h"
#include "registry.h"
#include "settings.h"
#include "stream.h"
#include "timer.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName);

namespace guest {

namespace {

constexpr uint32_t kMultibootMagic = 0x2BADB002;
constexpr uint16_t kIntelVendor = 0x8086;
constexpr uint16_t kAc97Device = 0x2415;

alignas(16) uint8_t g_heap[4 << 20];
alignas(4096) uint8_t g_dma[1 << 20];

bool g_failed = false;

void Report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Report(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    console::LineV("guest", format, args);
    va_end(args);
}

void Fail(const char* what)
{
    Report("FAIL: %s", what);
    g_failed = true;
}

void Check(bool ok, const char* what)
{
    if (!ok)
        Fail(what);
}

// Seconds and microseconds of a time in nanoseconds, for "%llu.%06llu".
#define SECONDS(ns) \
    (unsigned long long)((ns) / 1000000000ull), (unsigned long long)((ns) % 1000000000ull / 1000)

CM_PARTIAL_RESOURCE_DESCRIPTOR PortDescriptor(const pci::IoRange& range)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypePort;
    d.Flags = CM_RESOURCE_PORT_IO;
    d.u.Port.Start.QuadPart = range.base;
    d.u.Port.Length = range.length;
    return d;
}

// The processor's view of the line: its vector in this guest's table and
// the device level the x86 interrupt controller's numbering gives it.
CM_PARTIAL_RESOURCE_DESCRIPTOR InterruptDescriptor(uint8_t line, bool translated)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
    d.u.Interrupt.Level = translated ? PROFILE_LEVEL - line : line;
    d.u.Interrupt.Vector = translated ? irq::kVectorBase + line : line;
    d.u.Interrupt.Affinity = 1;
    return d;
}

// The AC'97 function with two I/O BARs and an interrupt line, with I/O
// decoding and bus mastering on.
bool Discover(pci::Function* f)
{
    if (!pci::Find(kIntelVendor, kAc97Device, f)) {
        Fail("no 8086:2415 function on the PCI bus");
        return false;
    }
    Report("pci %02x:%02x.%u %04x:%04x rev %02x subsystem %04x:%04x", f->bus, f->device,
           f->function, f->vendorId, f->deviceId, f->revision, f->subsystemVendorId,
           f->subsystemId);
    Report("bar0 io 0x%X length 0x%X, bar1 io 0x%X length 0x%X, interrupt line %u pin %u",
           f->bar[0].base, f->bar[0].length, f->bar[1].base, f->bar[1].length, f->interruptLine,
           f->interruptPin);
    if (!f->bar[0].base || !f->bar[0].length || !f->bar[1].base || !f->bar[1].length) {
        Fail("the function's BARs are not assigned I/O ranges");
        return false;
    }
    if (f->interruptLine == 0 || f->interruptLine >= 16 || f->interruptLine == 2) {
        Fail("the function has no usable interrupt line");
        return false;
    }
    pci::EnableIoAndBusMaster(*f);
    uint16_t command = pci::Command(*f);
    Report("command 0x%04X", command);
    Check((command & 0x5) == 0x5, "I/O decoding and bus mastering did not stay on");
    irq::SetLevelTriggered(f->interruptLine);
    Check(irq::IsLevelTriggered(f->interruptLine), "the line did not become level-triggered");
    return true;
}

// The started device's codec configuration and its registrations.
void ReportStartedDevice(plat::System& system)
{
    PUNKNOWN power = system.PowerManagement();
    IPelk* pelk = nullptr;
    if (!power || !NT_SUCCESS(power->QueryInterface(IID_IPelk, (PVOID*)&pelk)) || !pelk) {
        Fail("the started device has no codec interface");
        return;
    }
    CODECCONFIGURATION config{};
    Check(NT_SUCCESS(pelk->GetCodecConfiguration(&config)), "GetCodecConfiguration failed");
    USHORT id1 = 0, id2 = 0;
    Check(NT_SUCCESS(pelk->PeekPelk(0x7C / 2, FALSE, &id1)) &&
              NT_SUCCESS(pelk->PeekPelk(0x7E / 2, FALSE, &id2)),
          "the codec's vendor ID could not be read");
    pelk->Release();
    Report("codec %04X:%04X type %u, %s codec, SRC mode %u, aggressive power %u", id1, id2,
           config.ulCodecType, config.bSingleCodec ? "single" : "dual", config.ulSrcMode,
           config.bAggressivePowerManagement);
    for (ULONG i = 0; i < system.SubdeviceCount(); ++i) {
        const WCHAR* name = system.Subdevice(i).name;
        char ascii[sizeof system.Subdevice(i).name / sizeof(WCHAR)];
        size_t n = 0;
        for (; n + 1 < sizeof ascii && name[n]; ++n)
            ascii[n] = name[n] < 0x80 ? (char)name[n] : '?';
        ascii[n] = 0;
        Report("subdevice \"%s\"", ascii);
    }
    Report("physical connections %u", system.ConnectionCount());
}

// DriverEntry, AddDevice and StartDevice with the resources the PCI
// function was given, as the plug-and-play manager would hand them out.
bool Start(plat::System& system, const pci::Function& function)
{
    NTSTATUS status = system.LoadDriver(DriverEntry);
    Report("DriverEntry 0x%08X", (ULONG)status);
    if (NT_SUCCESS(status)) {
        status = system.AddDevice();
        Report("AddDevice 0x%08X", (ULONG)status);
    }
    if (NT_SUCCESS(status)) {
        plat::ResourceEntry entries[3];
        entries[0] = {PortDescriptor(function.bar[0]), PortDescriptor(function.bar[0])};
        entries[1] = {PortDescriptor(function.bar[1]), PortDescriptor(function.bar[1])};
        entries[2] = {InterruptDescriptor(function.interruptLine, true),
                      InterruptDescriptor(function.interruptLine, false)};
        ULONGLONG before = system.NowNs();
        uint64_t guestBefore = timer::NowNs();
        status = system.StartDevice(entries, 3);
        ULONGLONG took = system.NowNs() - before;
        uint64_t guestTook = timer::NowNs() - guestBefore;
        Report("StartDevice 0x%08X in %llu.%06llu s (guest clock %llu.%06llu s)", (ULONG)status,
               SECONDS(took), SECONDS(guestTook));
        if (NT_SUCCESS(status))
            ReportStartedDevice(system);
    }
    Check(NT_SUCCESS(status), "the device did not start");
    return NT_SUCCESS(status);
}

// The rates a client may ask for; the wave filter refuses those its SRC mode
// does not admit.
constexpr uint32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
constexpr uint32_t kPlayMs = 250;
// The device goes to D3 and back after this many streams have played.
constexpr uint32_t kPowerCycleAfter = 3;

// Streams a careful client plays after the rate sweep, all at 48 kHz with
// their own signal: the state and power changes in the middle, packets that
// are not whole pages and start inside one, one shorter than a packet and a
// long one; then streams with several steps each, some of them landing
// inside a descriptor, a STOP before the engine moved anything, and packets
// the port refuses.
struct Scenario {
    const char* name;
    StreamPlan plan;
};

constexpr uint32_t kScenarioRate = 48000;
constexpr uint32_t kHalf = kScenarioRate / 8;  // frames in 0.125 s
constexpr uint32_t kHoldMs = 20;

constexpr StreamStep At(Step what, uint64_t at, uint32_t delayUs = 0, uint32_t holdMs = kHoldMs)
{
    StreamStep s;
    s.what = what;
    s.at = at;
    s.delayUs = delayUs;
    s.holdMs = holdMs;
    return s;
}

constexpr StreamPlan Plan(uint32_t index, uint32_t frames, uint32_t packetBytes = 4096,
                          uint32_t offset = 0)
{
    StreamPlan p;
    p.rate = kScenarioRate;
    p.index = index;
    p.frames = frames;
    p.packetBytes = packetBytes;
    p.offset = offset;
    return p;
}

constexpr StreamPlan With(StreamPlan p, StreamStep step)
{
    p.steps[p.stepCount++] = step;
    return p;
}

// One step half way through the stream.
constexpr StreamPlan Halfway(uint32_t index, Step what, uint32_t delayUs = 0)
{
    StreamPlan p = Plan(index, 2 * kHalf);
    return With(p, At(what, p.Bytes() / 2, delayUs));
}

// Paused once the engine is in the stream's last descriptor: three packets
// of 10 ms each, no larger than the port's allocator frame at 48 kHz, so one
// descriptor each; the pause as the second completes.
constexpr StreamPlan PauseInTheLast(uint32_t index)
{
    constexpr uint32_t kTenMsBytes = kScenarioRate / 100 * 4;
    return With(Plan(index, 3 * kScenarioRate / 100, kTenMsBytes), At(Step::Pause, 2 * kTenMsBytes));
}

// Every kind of step in one stream (STOP queueing the rest again), each
// some way into a descriptor.
constexpr StreamPlan SeveralSteps(uint32_t index)
{
    constexpr uint64_t kSixth = 4 * kHalf * 4 / 6;
    StreamPlan p = Plan(index, 4 * kHalf);
    p = With(p, At(Step::Pause, kSixth, 300, 10));
    p = With(p, At(Step::Stop, 2 * kSixth, 900, 10));
    p = With(p, At(Step::PowerCycle, 3 * kSixth, 200, 10));
    p = With(p, At(Step::PauseD3, 4 * kSixth, 1100, 10));
    p = With(p, At(Step::Pause, 5 * kSixth, 0, 5));
    return p;
}

// The port keeps its packets at STOP: a STOP before the engine moved
// anything, then a pause, a STOP inside a descriptor and a PAUSE with D3.
constexpr StreamPlan SeveralKept(uint32_t index)
{
    constexpr uint64_t kQuarter = 4 * kHalf * 4 / 4;
    StreamPlan p = Plan(index, 4 * kHalf);
    p = With(p, At(Step::StopKeep, 0, 0, 10));
    p = With(p, At(Step::Pause, kQuarter, 700, 10));
    p = With(p, At(Step::StopKeep, 2 * kQuarter, 1300, 10));
    p = With(p, At(Step::PauseD3, 3 * kQuarter, 400, 10));
    return p;
}

// Packets 2 bytes into a page, which the port refuses (the driver's framing
// asks for 4-byte alignment): the client reports the refusal and its status,
// and the stream cannot finish.
constexpr StreamPlan Refused(uint32_t index)
{
    StreamPlan p = Plan(index, 100, 4096, 2);
    p.expect = Expect::SubmitRefused;
    return p;
}

constexpr Scenario kScenarios[] = {
    {"packets-6000-at-2000", Plan(1, 2 * kHalf, 6000, 2000)},
    {"packets-1000-at-3900", Plan(2, 2 * kHalf, 1000, 3900)},
    {"shorter-than-a-packet", Plan(3, 100)},
    {"d3-d0", Halfway(4, Step::PowerCycle)},
    {"stop-run", Halfway(5, Step::Stop)},
    {"long", Plan(6, 10 * kScenarioRate)},
    {"pause-run", Halfway(7, Step::Pause)},
    {"pause-run-in-the-last", PauseInTheLast(8)},
    {"stop-at-0", With(Plan(9, 2 * kHalf), At(Step::Stop, 0))},
    {"stop-keep", Halfway(10, Step::StopKeep, 1300)},
    {"pause-d3", Halfway(11, Step::PauseD3, 700)},
    {"several-steps", SeveralSteps(12)},
    {"several-kept", SeveralKept(13)},
    {"refused-submit", Refused(14)},
};

// What the recording client does, on the capture pin (16-bit stereo) or the
// microphone pin (16-bit mono): 0.2 s at 48000 and at a rate that needs
// variable-rate audio, a stream longer than a second, each step half way
// through a stream (the PAUSE ends the packet being filled short); the
// microphone at 48000 and 16000 Hz, with a PAUSE, and one of an odd number
// of samples, which QEMU never completes.
struct Capture {
    const char* name;
    bool microphone;
    StreamPlan plan;
};

constexpr StreamPlan Rec(uint32_t rate, uint32_t ms, uint32_t channels = 2)
{
    StreamPlan p;
    p.rate = rate;
    p.frames = rate * ms / 1000;
    p.channels = channels;
    return p;
}

// A step a quarter into a stream of 64 KiB packets, four of them queued
// ahead: a packet is more descriptors than the ring holds, so wherever the
// engine stands at the step it is inside a packet, with the packet's rest
// still to be mapped (a PAUSE ends that packet short), and an engine that
// runs as fast as it is fed has more than one ring's worth still to move
// before the stream's end.
constexpr StreamPlan RecStep(Step what, uint32_t delayUs, uint32_t packetBytes = 65536,
                             uint32_t channels = 2, uint32_t ms = 1000)
{
    StreamPlan p = Rec(48000, ms, channels);
    p.packetBytes = packetBytes;
    p.depth = 4;
    return With(p, At(what, p.Bytes() / 4, delayUs));
}

constexpr StreamPlan MicOdd()
{
    StreamPlan p = Rec(48000, 0, 1);
    p.frames = 1001;
    p.expect = Expect::Unfinished;
    return p;
}

constexpr Capture kCaptures[] = {
    {"record-48000", false, Rec(48000, 200)},
    {"record-44100", false, Rec(44100, 200)},
    {"record-long", false, Rec(48000, 1200)},
    {"record-pause-run", false, RecStep(Step::Pause, 300)},
    {"record-stop-run", false, RecStep(Step::Stop, 500)},
    {"record-stop-keep", false, RecStep(Step::StopKeep, 100)},
    {"record-d3-d0", false, RecStep(Step::PowerCycle, 200, 4096, 2, 250)},
    {"record-pause-d3", false, RecStep(Step::PauseD3, 600)},
    {"mic-48000", true, Rec(48000, 200, 1)},
    {"mic-16000", true, Rec(16000, 200, 1)},
    {"mic-pause-run", true, RecStep(Step::Pause, 300, 65536, 1, 2000)},
    {"mic-odd", true, MicOdd()},
};

const char* StepName(Step what)
{
    switch (what) {
    case Step::Pause: return "pause";
    case Step::Stop: return "stop";
    case Step::StopKeep: return "stop-keep";
    case Step::PowerCycle: return "d3";
    case Step::PauseD3: return "pause-d3";
    }
    return "?";
}

void ReportStream(const char* what, const StreamPlan& plan, const StreamReport& r)
{
    Report("%s rate %u channels %u frames %llu: open 0x%08X run 0x%08X, %s in %llu.%06llu s, "
           "packets %u (cancelled %u, short %u), bytes %llu of %llu, position %llu, "
           "interrupts %llu, rate register %u, submit 0x%08X at %llu, steps %u, "
           "first failure 0x%08X, base %llu, held %llu.%06llu s",
           what, plan.rate, plan.channels, (unsigned long long)(r.bytes / plan.FrameBytes()),
           (ULONG)r.open, (ULONG)r.run, r.finished ? "finished" : "NOT finished",
           SECONDS(r.guestNs), r.packets, r.cancelled, r.shortPackets,
           (unsigned long long)r.doneBytes, (unsigned long long)r.bytes,
           (unsigned long long)r.position, (unsigned long long)r.interrupts, r.rateRegister,
           (ULONG)r.submit, (unsigned long long)r.submitAt, r.steps, (ULONG)r.action,
           (unsigned long long)r.base, SECONDS(r.heldNs));
    if (!NT_SUCCESS(r.submit))
        Report("submit refused 0x%08X for the packet at byte %llu", (ULONG)r.submit,
               (unsigned long long)r.submitAt);
    for (uint32_t i = 0; i < r.steps; ++i) {
        const StepReport& s = r.step[i];
        Report("step %u %s: status 0x%08X, position %llu, done %llu, base %llu, requeued %llu, "
               "held %llu.%06llu s",
               i, StepName(s.what), (ULONG)s.status, (unsigned long long)s.position,
               (unsigned long long)s.done, (unsigned long long)s.base,
               (unsigned long long)s.requeued, SECONDS(s.heldNs));
    }
}

// The capture packets a step may end short: the port's packet being mapped
// is ended at every PAUSE and ACQUIRE the stream passes, on the way down
// and, after a STOP, on the way up again.
uint32_t ShortPacketsAllowed(const StreamPlan& plan)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < plan.stepCount; ++i) {
        Step w = plan.steps[i].what;
        n += w == Step::Pause || w == Step::PauseD3 ? 1 : w == Step::PowerCycle ? 0 : 4;
    }
    return n;
}

// Every byte played or recorded once, at the programmed rate. A STOP gives
// the queued packets back cancelled (unless the port keeps them) and starts
// the position again from 0; the client queued the rest of the stream again
// from what it keeps.
bool StreamHeld(const StreamPlan& plan, const StreamReport& r, bool capture)
{
    bool requeued = false;
    for (uint32_t i = 0; i < plan.stepCount; ++i) requeued |= plan.steps[i].what == Step::Stop;
    const uint32_t shortAllowed = capture ? ShortPacketsAllowed(plan) : 0;
    return NT_SUCCESS(r.run) && NT_SUCCESS(r.action) && NT_SUCCESS(r.submit) && r.finished &&
           r.steps == plan.stepCount && r.shortPackets <= shortAllowed &&
           (requeued ? r.cancelled > 0 : r.cancelled == 0 && r.doneBytes == r.bytes) &&
           r.position == r.bytes - r.base && r.interrupts > 0 && r.rateRegister == plan.rate;
}

// What the plan expects: the stream whole, or the refusal reported with
// its status and the stream unfinished.
void CheckStream(const StreamPlan& plan, const StreamReport& r, bool capture)
{
    switch (plan.expect) {
    case Expect::Whole:
        Check(StreamHeld(plan, r, capture), capture ? "a capture stream did not run to its end whole"
                                                    : "a playback stream did not run to its end whole");
        break;
    case Expect::SubmitRefused:
        Check(r.submit == STATUS_DATATYPE_MISALIGNMENT && !r.finished && !StreamHeld(plan, r, capture),
              "a misaligned packet was not refused and reported");
        break;
    case Expect::Unfinished:
        break;
    }
}

void PowerCycle(plat::System& system)
{
    ULONGLONG before = system.NowNs();
    NTSTATUS down = system.RequestDevicePower(PowerDeviceD3);
    ULONGLONG between = system.NowNs();
    Report("power D3 0x%08X, state D%d in %llu.%06llu s", (ULONG)down,
           (int)system.DevicePowerState() - 1, SECONDS(between - before));
    NTSTATUS up = system.RequestDevicePower(PowerDeviceD0);
    Report("power D0 0x%08X, state D%d in %llu.%06llu s", (ULONG)up,
           (int)system.DevicePowerState() - 1, SECONDS(system.NowNs() - between));
    Check(NT_SUCCESS(down) && NT_SUCCESS(up) && system.DevicePowerState() == PowerDeviceD0,
          "the device did not go to D3 and back to D0");
}

// One playback stream; false when the rate was refused.
bool PlayOne(plat::System& system, DmaArena& dma, const StreamPlan& plan, uint32_t number,
             const char* scenario)
{
    StreamReport r = Play(system, dma, plan);
    if (!NT_SUCCESS(r.open)) {
        Report("play rate %u refused 0x%08X", plan.rate, (ULONG)r.open);
        return false;
    }
    Report("signal %u rate %u index %u frames %u scenario %s packet %u offset %u", number,
           plan.rate, plan.index, plan.frames, scenario, plan.packetBytes, plan.offset);
    ReportStream("play", plan, r);
    CheckStream(plan, r, false);
    return true;
}

// The test signal at each rate, in order, with the device through D3 and
// back after the third; a refused rate opens no stream. With a single rate,
// two streams at that rate with the power cycle between them. Then the
// scenarios, unless a single rate was asked for.
void PlayRates(plat::System& system, DmaArena& dma, uint32_t onlyRate)
{
    uint32_t played = 0;
    uint32_t count = onlyRate ? 2 : sizeof kRates / sizeof kRates[0];
    for (uint32_t i = 0; i < count; ++i) {
        if (played == (onlyRate ? 1 : kPowerCycleAfter))
            PowerCycle(system);
        StreamPlan plan;
        plan.rate = onlyRate ? onlyRate : kRates[i];
        plan.index = onlyRate ? i : 0;
        plan.frames = plan.rate * kPlayMs / 1000;
        if (PlayOne(system, dma, plan, played, "rates"))
            ++played;
    }
    if (!onlyRate)
        for (const auto& s : kScenarios) played += PlayOne(system, dma, s.plan, played, s.name);
    Report("streams played %u", played);
}

// Recorded bytes, kept until the stream is closed, then written to COM2 as
// they are, their count on the console: the ports are slow, and writing
// from the completion would hold the stream's steps up by milliseconds a
// packet.
alignas(16) uint8_t g_recorded[2 << 20];

// Every capture scenario in order; with `content`, each stream's recorded
// bytes go to COM2 and their count to the console before its report.
void RecordAll(plat::System& system, DmaArena& dma, bool content)
{
    uint32_t number = 0;
    for (const auto& c : kCaptures) {
        RecordBuffer into{g_recorded, sizeof g_recorded, 0};
        StreamReport r = Record(system, dma, c.plan, c.microphone, content ? &into : nullptr);
        if (content) {
            console::WriteData(into.bytes, (size_t)into.used);
            Report("data %llu bytes", (unsigned long long)into.used);
        }
        Report("capture %u rate %u frames %u scenario %s packet %u offset %u", number++,
               c.plan.rate, c.plan.frames, c.name, c.plan.packetBytes, c.plan.offset);
        ReportStream(c.microphone ? "mic" : "record", c.plan, r);
        Check(NT_SUCCESS(r.open), "a capture stream did not open");
        CheckStream(c.plan, r, true);
    }
}

// Where the word starts on the loader's command line (multiboot flag bit
// 2), followed by a space, '=' or the end; null when it is not there.
const char* CommandLineFind(uint32_t info, const char* word)
{
    if (!info || !(*(const uint32_t*)info & 4))
        return nullptr;
    const char* line = (const char*)*(const uint32_t*)(info + 16);
    size_t n = 0;
    while (word[n]) ++n;
    for (const char* p = line; *p; ++p) {
        if (p != line && p[-1] != ' ')
            continue;
        size_t i = 0;
        while (i < n && p[i] == word[i]) ++i;
        if (i == n && (p[n] == 0 || p[n] == ' ' || p[n] == '='))
            return p;
    }
    return nullptr;
}

// "rate=N" on the command line: N, else 0.
uint32_t CommandLineRate(uint32_t info)
{
    const char* p = CommandLineFind(info, "rate");
    if (!p || p[4] != '=')
        return 0;
    uint32_t rate = 0;
    for (p += 5; *p >= '0' && *p <= '9'; ++p) rate = rate * 10 + (uint32_t)(*p - '0');
    return rate;
}

void Run(uint32_t magic, uint32_t info)
{
    console::Init();
    Report("boot");
    Check(magic == kMultibootMagic, "not started by a multiboot loader");

    irq::Init();
    cpu::EnableInterrupts();
    if (!timer::Calibrate()) {
        Fail("the time-stamp counter does not move");
        return;
    }
    Report("time-stamp counter %llu Hz, spin loop %u per ms",
           (unsigned long long)timer::TicksPerSecond(), timer::SpinsPerMillisecond());

    pci::Function function{};
    if (!Discover(&function))
        return;

    StaticHeap heap(g_heap, sizeof g_heap);
    DmaArena dma(g_dma, sizeof g_dma);
    TableRegistry registry(heap);
    if (!registry.Load(kSettings, kSettingCount)) {
        Fail("the compiled-in settings do not fit the registry");
        return;
    }
    Report("settings %u entries", kSettingCount);

    PortBus bus;
    DeviceLine line(bus, function.interruptLine);
    ConsoleTrace trace;
    ConsoleVerifier verifier;
    plat::Environment env;
    env.bus = &bus;
    env.trace = &trace;
    env.verifier = &verifier;
    env.memory = &heap;
    env.physical = &dma;
    env.registry = &registry;
    env.line = &line;
    line.Connect();
    {
        bus.SetOrigin(timer::NowNs());
        plat::System system(env);
        plat::SetCurrent(&system);

        if (Start(system, function)) {
            if (CommandLineFind(info, "capture")) {
                RecordAll(system, dma, true);
            } else {
                PlayRates(system, dma, CommandLineRate(info));
                if (CommandLineFind(info, "record"))
                    RecordAll(system, dma, false);
            }
        }

        ULONG leaks = system.RemoveDevice();
        Report("RemoveDevice leaks %u", leaks);
        Check(leaks == 0, "pool left behind at removal");
        Report("port accesses %llu", (unsigned long long)bus.Accesses());
        plat::SetCurrent(nullptr);
    }
    line.Disconnect();
    Report("interrupts from the device %u, line looked at %llu times", line.Rises(),
           (unsigned long long)line.Looks());
    Report("registry handles open %d", registry.OpenHandles());
    Check(registry.OpenHandles() == 0, "registry keys left open");
    Report("dma pages in use %u, heap peak %u bytes", dma.PagesInUse(), (ULONG)heap.PeakBytes());
    Check(dma.PagesInUse() == 0, "DMA memory left behind");
    Report("verifier findings %u", verifier.Count());
    Check(verifier.Count() == 0, "the verifier reported findings");
    Report("unexpected interrupts %u", irq::Unexpected());
    Check(irq::Unexpected() == 0, "interrupts arrived that nobody handles");
    Report("guest time %llu.%06llu s", SECONDS(timer::NowNs()));
}

}  // namespace

}  // namespace guest

extern "C" [[noreturn]] void GuestMain(uint32_t magic, uint32_t info)
{
    guest::Run(magic, info);
    guest::Report(guest::g_failed ? "FAIL" : "PASS");
    guest::Exit(!guest::g_failed);
}
