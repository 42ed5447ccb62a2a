// Port I/O and the processor stall. Every access goes to the installed I/O
// bus and moves the clock by what the bus says it cost; under a scheduler
// each access is a scheduling point. This is the hot path
// of a polling driver: no allocation, no lock, no formatting here.
#include "../kernel/internal.h"

namespace {

inline ULONG PortNumber(const void* port)
{
    return (ULONG)(ULONG_PTR)port;
}

// With no bus, a read floats high as on a bus with nothing behind the
// address. Reported once per system, so a polling loop does not flood the
// verifier.
void NoBus(plat::System& system, const char* call)
{
    if (system.TakeNoBusReport())
        system.Violation(call, "no I/O bus installed");
}

// Port I/O with every check: no system, no bus, or a scheduler that stops
// the processor before each access.
[[gnu::noinline]] ULONG ReadChecked(const char* call, const void* port, UCHAR width, ULONG allOnes)
{
    plat::System* system = plat::Current();
    if (!system)
        return allOnes;
    plat::IoBus* bus = system->Env().bus;
    if (!bus) {
        NoBus(*system, call);
        return allOnes;
    }
    plat::core::SchedulePoint(system, plat::Scheduler::Point::RegisterAccess, port, call);
    plat::IoBus::Result r = bus->Read(system->NowNs(), PortNumber(port), width);
    system->AdvanceTime(r.costNs);
    return r.value & allOnes;
}

[[gnu::noinline]] void WriteChecked(const char* call, const void* port, UCHAR width, ULONG value)
{
    plat::System* system = plat::Current();
    if (!system)
        return;
    plat::IoBus* bus = system->Env().bus;
    if (!bus) {
        NoBus(*system, call);
        return;
    }
    plat::core::SchedulePoint(system, plat::Scheduler::Point::RegisterAccess, port, call);
    system->AdvanceTime(bus->Write(system->NowNs(), PortNumber(port), width, value));
}

// Inlined into each port function: the hot path of a polling driver, with
// no scheduler and the clock free to move.
[[gnu::always_inline]] inline ULONG Read(const char* call, const void* port, UCHAR width,
                                         ULONG allOnes)
{
    plat::System* system = plat::Current();
    plat::IoBus* bus = system ? system->DirectBus() : nullptr;
    if (!bus)
        return ReadChecked(call, port, width, allOnes);
    const plat::IoBus::Result r = bus->Read(system->NowNs(), PortNumber(port), width);
    if (system->AdvanceQuietly(r.costNs))
        return r.value & allOnes;
    // The clock's advance when it has to look at what became due, out of
    // line, so the read's hot path keeps only the value and the system.
    return system->AdvanceClockPast(r.costNs, r.value & allOnes);
}

[[gnu::always_inline]] inline void Write(const char* call, const void* port, UCHAR width,
                                         ULONG value)
{
    plat::System* system = plat::Current();
    plat::IoBus* bus = system ? system->DirectBus() : nullptr;
    if (!bus) {
        WriteChecked(call, port, width, value);
        return;
    }
    system->AdvanceTime(bus->Write(system->NowNs(), PortNumber(port), width, value));
}

}  // namespace

extern "C" {

UCHAR READ_PORT_UCHAR(PUCHAR Port)
{
    return (UCHAR)Read("READ_PORT_UCHAR", Port, 1, 0xFF);
}
USHORT READ_PORT_USHORT(PUSHORT Port)
{
    return (USHORT)Read("READ_PORT_USHORT", Port, 2, 0xFFFF);
}
ULONG READ_PORT_ULONG(PULONG Port)
{
    return Read("READ_PORT_ULONG", Port, 4, 0xFFFFFFFFu);
}

VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value)
{
    Write("WRITE_PORT_UCHAR", Port, 1, Value);
}
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value)
{
    Write("WRITE_PORT_USHORT", Port, 2, Value);
}
VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value)
{
    Write("WRITE_PORT_ULONG", Port, 4, Value);
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    if (plat::System* system = plat::Current()) {
        // A stall is a busy wait (a codec's ready bit, its semaphore):
        // other processors go on meanwhile.
        plat::core::SchedulePoint(system, plat::Scheduler::Point::FrameworkCall, nullptr,
                                  "KeStallExecutionProcessor");
        system->AdvanceTime((ULONGLONG)MicroSeconds * 1000);
    }
}

}  // extern "C"
