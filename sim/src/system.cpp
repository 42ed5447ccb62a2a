#include "sim/system.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>

#include <platform/host.h>
#include <platform/system.h>

#include <platform/wavepci.h>

#include "common/interfaces.h"
#include "sim/stream.h"
#include "analog_internal.h"
#include "stream_internal.h"

extern ULONG ulDebugOut;

namespace sim {

std::vector<Resource> DefaultResources()
{
    return {Resource::Port(kNambar, 0x100), Resource::Port(kNabmbar, 0x40), Resource::Interrupt(kIrq)};
}

namespace {

// Port I/O from the platform's HAL to the machine; ports the machine does not
// decode float high, as on a PCI bus with nothing behind the address (the
// machine answers those itself, one decode per access).
class MachineBus final : public plat::IoBus {
public:
    // The platform is held as a reference to Impl's pointer, because the bus is built before the
    // platform exists and the pointer is cleared before the platform goes away.
    MachineBus(machine::Ich& ich, plat::System*& platform) : m_ich(ich), m_platform(platform) {}

    // With no one listening a read goes straight to the machine, which
    // answers the polled status inline.
    Result Read(ULONGLONG nowNs, ULONG port, UCHAR width) override
    {
        if (onAccess) return ReadObserved(nowNs, port, width);
        const machine::Ich::Access access = m_ich.Read(nowNs, port, width);
        return {access.value, access.costNs};
    }

    // An interrupt service's writes (status, last valid index) go to the
    // machine inline; they reset nothing.
    ULONGLONG Write(ULONGLONG nowNs, ULONG port, UCHAR width, ULONG value) override
    {
        // WroteInline performs the write itself when it returns true, so only the cost of one PCI
        // cycle is left to report. A listener rules this path out, or it would miss these writes.
        if (!onAccess && m_ich.WroteInline(nowNs, port, width, value)) return machine::kPciCycleNs;
        return WriteChecked(nowNs, port, width, value);
    }

    std::function<void(const System::PortAccess&)> onAccess;

private:
    [[gnu::noinline]] ULONGLONG WriteChecked(ULONGLONG nowNs, ULONG port, UCHAR width, ULONG value)
    {
        if (onAccess) onAccess({nowNs, port, width, true, value});
        // The machine counts resets of running engines; a count that moved across this one write
        // means this write did it, and its port names the engine.
        const uint64_t resets = m_ich.ResetsWhileRunning();
        const ULONGLONG cost = m_ich.Write(nowNs, port, width, value);
        if (m_ich.ResetsWhileRunning() != resets) ResetWhileRunning(port);
        return cost;
    }

    [[gnu::noinline]] Result ReadObserved(ULONGLONG nowNs, ULONG port, UCHAR width)
    {
        const machine::Ich::Access access = m_ich.Read(nowNs, port, width);
        onAccess({nowNs, port, width, false, access.value});
        return {access.value, access.costNs};
    }

    // The ICH's documents require a box's engine halted (DCH) before its
    // registers are reset: a reset of one still running is reported as the
    // framework's findings are.
    void ResetWhileRunning(ULONG port)
    {
        if (!m_platform) return;
        static constexpr const char* kBoxes[] = {"PCM in", "PCM out", "Mic in"};
        // Each box's registers take 16 bytes from kNabmbar, so offset 0x1B gives 0x1B >> 4 = 1,
        // PCM out. The subtraction is unsigned: a port below the base wraps to a large index and
        // gets the general wording.
        const ULONG box = (port - kNabmbar) >> 4;
        char message[96];
        std::snprintf(message, sizeof message, "%s registers reset (RR) while its engine had not halted (DCH clear)",
                      box < 3 ? kBoxes[box] : "a box's");
        m_platform->Violation("ICH bus master", message);
    }

    machine::Ich& m_ich;
    plat::System*& m_platform;
};

// DMA memory for the framework: blocks of the machine's physical memory,
// page-aligned from a page up.
class MachineMemory final : public plat::PhysicalMemory {
public:
    explicit MachineMemory(machine::PhysicalMemory& memory) : m_memory(memory) {}

    void* AllocateContiguous(ULONG bytes, ULONGLONG* physical) override
    {
        const size_t alignment = bytes >= machine::PhysicalMemory::kPageSize ? machine::PhysicalMemory::kPageSize : 64;
        auto at = m_memory.Allocate(bytes, alignment);
        if (!at) return nullptr;
        *physical = *at;
        return m_memory.Translate(*at, bytes);
    }

    void FreeContiguous(void* system, ULONG bytes) override
    {
        (void)bytes;
        if (auto at = m_memory.PhysicalOf(system)) m_memory.Free(*at);
    }

    // A device that reaches all of memory gets its block from the top, as
    // the real platform's contiguous allocator searches downward; one with
    // a limit the lowest fit (so its addresses are those of the plain
    // allocation), refused when even that ends above the limit.
    void* AllocateContiguousBelow(ULONG bytes, ULONGLONG highest, ULONGLONG* physical) override
    {
        if (highest != ~0ull)
            return plat::PhysicalMemory::AllocateContiguousBelow(bytes, highest, physical);
        const size_t alignment = bytes >= machine::PhysicalMemory::kPageSize ? machine::PhysicalMemory::kPageSize : 64;
        auto at = m_memory.AllocateTop(bytes, alignment, highest);
        if (!at) return nullptr;
        *physical = *at;
        return m_memory.Translate(*at, bytes);
    }

private:
    machine::PhysicalMemory& m_memory;
};

class MachineLine final : public plat::InterruptLine {
public:
    explicit MachineLine(machine::Ich& ich) : m_ich(ich) {}
    bool Asserted(ULONGLONG nowNs) override { return m_ich.InterruptAsserted(nowNs); }
    ULONGLONG NextChangeNs(ULONGLONG nowNs) override { return m_ich.NextDmaEventNs(nowNs); }
    // Mostly the machine's kept answers stand through the target: both in
    // one look at them.
    plat::LineCourse CourseTo(ULONGLONG nowNs, ULONGLONG targetNs) override
    {
        // Both are filled in by KeptThrough and read only when it returns true. Otherwise the
        // level is not promised up to the target and the answer is At::Ask, with the next DMA
        // event as the time.
        uint64_t next;
        bool up;
        if (m_ich.KeptThrough(targetNs, next, up))
            return {next, up ? plat::LineCourse::At::Up : plat::LineCourse::At::Down};
        return {m_ich.NextDmaEventNs(nowNs), plat::LineCourse::At::Ask};
    }

private:
    machine::Ich& m_ich;
};

// Every memory access of the engines goes to the framework's check, which
// knows what is mapped for the device; the bytes written are counted per
// engine.
class DmaCheck final : public machine::DmaObserver {
public:
    explicit DmaCheck(plat::System*& platform) : m_platform(platform) {}
    void Touched(machine::Box box, uint64_t physical, uint32_t bytes, bool write) override
    {
        // Counting comes before the test of the current platform, so DmaBytesWritten also includes
        // bytes moved while another system, or none, is current. The modulo keeps the index inside
        // the array of three.
        if (write) written[static_cast<size_t>(box) % written.size()] += bytes;
        // Only while this system's platform is the current one (with none,
        // the check finds no system and returns).
        if (plat::Current() == m_platform) plat::CheckDeviceAccess(physical, bytes, write);
    }

    std::array<uint64_t, 3> written{};  // bytes per box

private:
    plat::System*& m_platform;
};

// The platform's spans of work, passed on to whoever is listening now.
CM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor(const Resource& r, bool translated)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    switch (r.kind) {
        case Resource::Kind::Port:
            d.Type = CmResourceTypePort;
            d.Flags = CM_RESOURCE_PORT_IO;
            d.u.Port.Start.QuadPart = static_cast<LONGLONG>(r.start);
            d.u.Port.Length = r.length;
            break;
        case Resource::Kind::Interrupt:
            d.Type = CmResourceTypeInterrupt;
            d.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
            // The translated entry carries the processor's view: the vector
            // and the device's interrupt level.
            d.u.Interrupt.Level = translated ? 12 : r.level;
            d.u.Interrupt.Vector = translated ? r.vector : r.level;
            d.u.Interrupt.Affinity = 1;
            break;
        case Resource::Kind::Memory:
            d.Type = CmResourceTypeMemory;
            d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(r.start);
            d.u.Memory.Length = r.length;
            break;
        case Resource::Kind::Dma:
            d.Type = CmResourceTypeDma;
            d.u.Dma.Channel = r.level;
            break;
    }
    return d;
}

}  // namespace

// What a System owns besides the machine. Members are destroyed in reverse order, so platform,
// declared last, goes before the bus, memory, line, recorders and registry it was given raw
// pointers to. MachineBus and DmaCheck refer to checked itself, so Impl has to stay at one
// address.
struct System::Impl {
    Options options;
    plat::host::HeapMemory memory;
    plat::host::MapRegistry registry;
    plat::host::TraceRecorder trace;
    plat::host::VerifierRecorder verifier;
    std::unique_ptr<MachineBus> bus;
    std::unique_ptr<MachineMemory> physical;
    std::unique_ptr<MachineLine> line;
    plat::System* checked = nullptr;  // the platform the DMA check reports to
    std::unique_ptr<DmaCheck> dmaCheck;
    std::unique_ptr<DacTap> dac;
    std::unique_ptr<AnalogPorts> analog;
    std::unique_ptr<AdcInputs> adc;
    // Keyed by absolute virtual time. A multimap lets several callbacks share one time, and those
    // run in the order they were scheduled.
    std::multimap<uint64_t, std::function<void()>> timers;
    std::unique_ptr<plat::System> platform;
};

System::System(Options options) : m_impl(std::make_unique<Impl>())
{
    m_impl->options = std::move(options);
    m_machine = std::make_unique<machine::Ich>(m_impl->options.machine);
    m_machine->SetBases(kNambar, kNabmbar);
    m_impl->bus = std::make_unique<MachineBus>(*m_machine, m_impl->checked);
    m_impl->physical = std::make_unique<MachineMemory>(m_machine->Memory());
    m_impl->line = std::make_unique<MachineLine>(*m_machine);
    m_impl->dmaCheck = std::make_unique<DmaCheck>(m_impl->checked);
    m_machine->SetDmaObserver(m_impl->dmaCheck.get());
    m_impl->dac = internal::MakeDacTap(*m_machine);
    m_impl->analog = internal::MakeAnalogPorts(*m_machine);
    m_impl->adc = internal::MakeAdcInputs(*m_machine, *m_impl->analog);
    if (m_impl->options.onTrace) m_impl->trace.SetCallback(m_impl->options.onTrace);
    m_impl->trace.SetKeep(m_impl->options.keepTrace);
    if (m_impl->options.onViolation) m_impl->verifier.SetCallback(m_impl->options.onViolation);

    plat::Environment env;
    env.bus = m_impl->bus.get();
    env.trace = &m_impl->trace;
    env.verifier = &m_impl->verifier;
    env.memory = &m_impl->memory;
    env.registry = &m_impl->registry;
    env.physical = m_impl->physical.get();
    env.line = m_impl->line.get();
    m_impl->platform = std::make_unique<plat::System>(env);
    m_impl->checked = m_impl->platform.get();

    for (const auto& value : m_impl->options.registry) SetRegistryValue(value);
}

System::~System()
{
    if (m_deviceAdded && !m_removed) Remove();
    plat::host::CurrentSystem scope(m_impl->platform.get());
    // Cleared before the platform is destroyed: port writes during its teardown then report no
    // reset, and the DMA check no longer matches the current platform.
    m_impl->checked = nullptr;
    m_impl->platform.reset();
    // The observer and the DAC sink are owned by Impl, so the machine must let go of them before
    // they are freed.
    m_machine->SetDmaObserver(nullptr);
    m_machine->SetDacSink(nullptr);
    m_impl->adc.reset();
    m_impl->analog.reset();
}

void System::SetRegistryValue(const RegValue& value)
{
    m_impl->registry.SetValue(value.key, value.name, value.type, value.data);
}

plat::System& System::Platform() { return *m_impl->platform; }
plat::host::MapRegistry& System::Registry() { return m_impl->registry; }
const std::vector<std::string>& System::Trace() const { return m_impl->trace.Lines(); }
void System::ClearTrace() { m_impl->trace.Clear(); }
const std::vector<std::string>& System::Violations() const { return m_impl->verifier.Violations(); }
uint64_t System::NowNs() const { return m_impl->platform->NowNs(); }

bool System::TraceContains(std::string_view text) const { return FindTrace(text) >= 0; }

// The result is an index, so passing it plus one as from tests that another line comes later. A
// from at or past the end finds nothing and gives -1.
long System::FindTrace(std::string_view text, size_t from) const
{
    const auto& lines = Trace();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1;
}

void System::EnterCall(void (*call)(void*), void* context)
{
    plat::host::CurrentSystem scope(m_impl->platform.get());
    // Between calls a test may have poked the machine's knobs directly.
    if (m_impl->platform)
        m_impl->platform->DeviceChangedOutside();
    call(context);
}

void System::RunFor(uint64_t ns)
{
    Enter([&] {
        plat::System& platform = *m_impl->platform;
        // Saturates: a sum past UINT64_MAX would wrap to a time already gone, and the loop would
        // end at once.
        const uint64_t target = ns > UINT64_MAX - platform.NowNs() ? UINT64_MAX : platform.NowNs() + ns;
        auto& timers = m_impl->timers;
        for (;;) {
            // Time moves in hops to the earlier of the target and the first timer. From 1000 with
            // ns 500 and timers at 1200 and 1500, it advances 200, runs the first, advances 300,
            // runs the second and stops. A timer already due makes no hop and runs at once.
            uint64_t stop = target;
            if (!timers.empty()) stop = std::min(stop, timers.begin()->first);
            if (stop > platform.NowNs()) platform.AdvanceTime(stop - platform.NowNs());
            // The engines move with the clock even when nothing listens to
            // the interrupt line.
            m_machine->AdvanceTo(platform.NowNs());
            while (!timers.empty() && timers.begin()->first <= platform.NowNs()) {
                // Taken out of the map before it runs, because f may call ScheduleAt and put a new
                // entry at the front; erasing begin() afterwards could then drop the wrong one.
                auto f = std::move(timers.begin()->second);
                timers.erase(timers.begin());
                f();
            }
            // Tested after the timers, so those due exactly at the target run in this call, also
            // with ns 0.
            if (platform.NowNs() >= target) break;
        }
    });
}

// Only RunFor fires these. A time already past is accepted and fires as soon as RunFor next looks
// at the timers.
void System::ScheduleAt(uint64_t atNs, std::function<void()> f)
{
    m_impl->timers.emplace(atNs, std::move(f));
}

DacTap& System::Dac() { return *m_impl->dac; }
AdcInputs& System::Adc() { return *m_impl->adc; }
AnalogPorts& System::Analog() { return *m_impl->analog; }
void System::SetDpcLatency(uint64_t fixedNs, uint64_t randomNs, uint64_t seed)
{
    m_impl->platform->SetDpcLatency(fixedNs, randomNs, seed);
}
uint64_t System::InterruptsTaken() const { return m_impl->platform->InterruptCount(); }

void System::SetEventSink(plat::EventSink* sink) { m_impl->platform->SetEventSink(sink); }
void System::OnAccess(std::function<void(const PortAccess&)> onAccess) { m_impl->bus->onAccess = std::move(onAccess); }
uint64_t System::DmaBytesWritten(machine::Box box) const
{
    return m_impl->dmaCheck->written[static_cast<size_t>(box) % m_impl->dmaCheck->written.size()];
}

int32_t System::LoadDriver()
{
    NTSTATUS status = STATUS_SUCCESS;
    Enter([&] {
        // A global shared by the whole process: it is set at each load, before DriverEntry can
        // trace, so an earlier system's mask does not carry over.
        ulDebugOut = m_impl->options.debugMask.value_or(5);
        status = m_impl->platform->LoadDriver(DriverEntry);
    });
    m_driverLoaded = NT_SUCCESS(status);
    return status;
}

int32_t System::AddDevice()
{
    NTSTATUS status = STATUS_SUCCESS;
    Enter([&] { status = m_impl->platform->AddDevice(); });
    m_deviceAdded = NT_SUCCESS(status);
    return status;
}

int32_t System::StartDevice()
{
    std::vector<plat::ResourceEntry> entries;
    // The order within the pair matters: translated first, raw second. Both have the same type, so
    // a swap would still compile.
    for (const auto& r : m_impl->options.resources) entries.push_back({Descriptor(r, true), Descriptor(r, false)});
    NTSTATUS status = STATUS_SUCCESS;
    Enter([&] { status = m_impl->platform->StartDevice(entries.data(), static_cast<ULONG>(entries.size())); });
    m_started = NT_SUCCESS(status);
    return status;
}

int32_t System::Boot()
{
    int32_t status = LoadDriver();
    if (NT_SUCCESS(status)) status = AddDevice();
    if (NT_SUCCESS(status)) status = StartDevice();
    return status;
}

uint32_t System::Remove()
{
    uint32_t leaks = 0;
    Enter([&] { leaks = m_impl->platform->RemoveDevice(); });
    m_removed = true;
    m_started = false;
    return leaks;
}

namespace {
// Asks the object registered for power management for one of its interfaces, and returns null if
// there is no object or it lacks the interface. The pointer carries no reference: callers must not
// release it or use it after Remove.
template <class T>
T* Borrow(plat::System& platform, REFIID iid)
{
    PUNKNOWN unknown = platform.PowerManagement();
    if (!unknown) return nullptr;
    PVOID p = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(iid, &p)) || !p) return nullptr;
    auto* result = static_cast<T*>(p);
    result->Release();  // the framework's registration keeps the object alive
    return result;
}
}  // namespace

IHw* System::Hw()
{
    IHw* p = nullptr;
    if (m_started) Enter([&] { p = Borrow<IHw>(*m_impl->platform, IID_IHw); });
    return p;
}
IPelk* System::Pelk()
{
    IPelk* p = nullptr;
    if (m_started) Enter([&] { p = Borrow<IPelk>(*m_impl->platform, IID_IPelk); });
    return p;
}
IIch* System::Ich()
{
    IIch* p = nullptr;
    if (m_started) Enter([&] { p = Borrow<IIch>(*m_impl->platform, IID_IIch); });
    return p;
}
IAdapterPowerManagement* System::Power()
{
    IAdapterPowerManagement* p = nullptr;
    if (m_started) Enter([&] { p = Borrow<IAdapterPowerManagement>(*m_impl->platform, IID_IAdapterPowerManagment); });
    return p;
}

std::string System::AccessLogCsv() const
{
    std::string out = "time_ns,space,offset,width,dir,value,repeat\n";
    char line[128];
    for (const auto& r : m_machine->Log().Records()) {
        // The value is padded to two hex digits per byte, so 0x1F reads 0x001F at width 2 and
        // 0x0000001F at width 4.
        std::snprintf(line, sizeof line, "%llu,%s,0x%02X,%u,%s,0x%0*X,%u\n",
                      static_cast<unsigned long long>(r.timeNs),
                      r.space == machine::Space::Codec ? "codec" : "busmaster", r.offset, r.width,
                      r.write ? "write" : "read", r.width * 2, r.value, r.repeat);
        out += line;
    }
    return out;
}

}  // namespace sim
