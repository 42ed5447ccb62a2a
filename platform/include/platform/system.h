// The virtual platform's own control interface: what a harness (the hosted
// simulator or the bare-metal guest) uses to build a system, plug in the
// hardware, load the driver, start and remove its device, and to look at
// what the framework recorded. Freestanding, like the rest of the core.
#pragma once

#include <portcls.h>

#include "platform/events.h"

namespace plat {

// ---------------------------------------------------------------------------
// What the environment provides. The core knows only these interfaces.

// Port I/O to the hardware. Each access reports what it cost in virtual time;
// the HAL advances the clock by that much.
struct IoBus {
    struct Result {
        ULONG value;
        ULONGLONG costNs;
    };
    virtual Result Read(ULONGLONG nowNs, ULONG port, UCHAR widthBytes) = 0;
    virtual ULONGLONG Write(ULONGLONG nowNs, ULONG port, UCHAR widthBytes, ULONG value) = 0;

protected:
    ~IoBus() = default;
};

// Whole trace lines, without the trailing newline.
struct TraceSink {
    virtual void Line(const char* text, size_t length) = 0;

protected:
    ~TraceSink() = default;
};

// A verifier finding: the call that broke a rule, and what the rule was.
struct VerifierSink {
    virtual void Violation(const char* call, const char* message) = 0;

protected:
    ~VerifierSink() = default;
};

// Raw memory behind the kernel pool (the host heap, or a static heap).
struct MemorySource {
    virtual void* Allocate(size_t bytes) = 0;
    virtual void Release(void* block) = 0;

protected:
    ~MemorySource() = default;
};

// Physical memory for DMA: common buffers live here, so a device model can
// reach them by physical address.
struct PhysicalMemory {
    // Returns the system address, and the physical address in *physical; null
    // when there is no room.
    virtual void* AllocateContiguous(ULONG bytes, ULONGLONG* physical) = 0;
    virtual void FreeContiguous(void* system, ULONG bytes) = 0;
    // For a device that reaches physical addresses up to `highest` only (a
    // 32-bit bus master: 0xFFFFFFFF): a block that lies wholly at or below
    // it, null when there is none. A device that reaches all of memory
    // (highest ~0) may get a block anywhere. By default the plain
    // allocation, refused when it ends above the limit.
    virtual void* AllocateContiguousBelow(ULONG bytes, ULONGLONG highest, ULONGLONG* physical)
    {
        void* system = AllocateContiguous(bytes, physical);
        if (system && *physical + bytes - 1 > highest) {
            FreeContiguous(system, bytes);
            return nullptr;
        }
        return system;
    }

protected:
    ~PhysicalMemory() = default;
};

// The registry's storage. Keys are opaque handles; names are UTF-16 with a
// length in characters and compare without regard to ASCII case.
struct RegistryStore {
    using Key = void*;
    virtual Key DriverKey(PDEVICE_OBJECT device) = 0;  // the device's driver key
    virtual Key OpenSubKey(Key parent, const WCHAR* name, USHORT nameChars, bool create,
                           bool* created) = 0;  // null when missing and !create
    virtual void CloseKey(Key key) = 0;
    virtual bool DeleteKey(Key key) = 0;  // false when it has subkeys
    // STATUS_SUCCESS with *type, *data (valid until the next change) and
    // *length; STATUS_OBJECT_NAME_NOT_FOUND when the value is missing.
    virtual NTSTATUS QueryValue(Key key, const WCHAR* name, USHORT nameChars, ULONG* type,
                                const UCHAR** data, ULONG* length) = 0;
    virtual NTSTATUS SetValue(Key key, const WCHAR* name, USHORT nameChars, ULONG type,
                              const UCHAR* data, ULONG length) = 0;

protected:
    ~RegistryStore() = default;
};

// The device's interrupt line, level-triggered. Asserted() first brings the
// device up to nowNs (it moves DMA lazily); NextChangeNs() is the earliest
// time after nowNs at which the line may rise without the processor touching
// the device (~0 when nothing is due), so the clock can stop there. So a
// look repeated at the same nowNs, with no port I/O in between, finds the
// device where the first one left it: the dispatcher takes the first for
// it where nothing but code without port I/O ran in between.
//
// CourseTo asks both questions of an advance from nowNs to targetNs at once:
// NextChangeNs(nowNs) in nextNs and, in atTarget, what Asserted(targetNs)
// would answer when the line knows that without bringing the device
// anywhere (Ask otherwise: the dispatcher asks Asserted itself once the
// clock reads targetNs). atTarget is taken only when nextNs does not lie
// after nowNs and before targetNs. The default answers from NextChangeNs
// alone; it is cold, as a line that matters answers for itself, so a caller
// calls through without testing for the default first.
struct LineCourse {
    enum class At : UCHAR { Down, Up, Ask };
    ULONGLONG nextNs;
    At atTarget;
};
struct InterruptLine {
    virtual bool Asserted(ULONGLONG nowNs) = 0;
    virtual ULONGLONG NextChangeNs(ULONGLONG nowNs) = 0;
    [[gnu::cold]] virtual LineCourse CourseTo(ULONGLONG nowNs, ULONGLONG targetNs)
    {
        (void)targetNs;
        return {NextChangeNs(nowNs), LineCourse::At::Ask};
    }

protected:
    ~InterruptLine() = default;
};

// A controlled scheduler for a run on several virtual processors (a
// harness installs it with System::SetScheduler; without one the system has
// one processor and no scheduling points). Only one processor runs at a
// time; at every scheduling point the scheduler may let another one run
// before the point returns. The core tells it what each processor does with
// its spin locks, so it can tell a spinning processor from a runnable one,
// report a deadlock with every processor's locks and keep a lock order.
struct Scheduler {
    enum class Point : UCHAR {
        LockAcquire,     // before a spin lock is taken
        LockRelease,     // after a spin lock is given back
        IrqlRaise,       // after the level went up
        IrqlLower,       // after the level went down
        FrameworkCall,   // a port or framework service called by the driver
        RegisterAccess,  // before a port I/O access
        DpcQueue,        // a deferred call is queued
        Interrupt,       // the device's interrupt is about to be served
        Count
    };
    // what names the call or the object involved (never null).
    virtual void At(Point point, const void* object, const char* what) = 0;
    // The processor the caller runs on, 0 to ProcessorCount() - 1.
    virtual ULONG CurrentProcessor() = 0;
    virtual ULONG ProcessorCount() = 0;
    // The lock is owned by another processor: returns once others ran and
    // the lock may be free (the caller tries again).
    virtual void Spin(PKSPIN_LOCK lock, const char* call) = 0;
    virtual void Taken(PKSPIN_LOCK lock, const char* call) = 0;
    virtual void Released(PKSPIN_LOCK lock) = 0;
    // The device's line is up and no processor serves it: the processor
    // that takes this rise.
    virtual ULONG InterruptTarget() = 0;
    // The calling thread, at PASSIVE_LEVEL, waits until the clock reads
    // dueNs; its processor takes interrupts and deferred calls meanwhile.
    virtual void SleepUntil(ULONGLONG dueNs) = 0;
    // The framework calls into the driver (routine names the entry point,
    // as the verifier's reports do) and the call returns; calls nest on
    // their processor. For a scheduler that keeps what ran at once.
    virtual void Entered(const char* routine) { (void)routine; }
    virtual void Left(const char* routine) { (void)routine; }

protected:
    ~Scheduler() = default;
};

struct Environment {
    IoBus* bus = nullptr;
    TraceSink* trace = nullptr;
    VerifierSink* verifier = nullptr;
    MemorySource* memory = nullptr;
    PhysicalMemory* physical = nullptr;
    RegistryStore* registry = nullptr;
    InterruptLine* line = nullptr;
    EventSink* events = nullptr;  // optional: spans of work, for a timeline
};

// ---------------------------------------------------------------------------
// Fault knobs: framework calls the driver makes that can be refused.
enum class Call : UCHAR {
    NewPort,
    NewMiniport,
    PortInit,
    RegisterSubdevice,
    RegisterPhysicalConnection,
    RegisterAdapterPowerManagement,
    NewRegistryKey,
    NewInterruptSync,
    NewServiceGroup,
    NewMasterDmaChannel,
    AllocateCommonBuffer,
    AllocateDmaBuffer,  // IDmaChannel::AllocateBuffer
    TerminatePacket,    // IPortWavePciStream::TerminatePacket
    Count
};

// Builds a resource list as the plug-and-play manager would hand it out.
// Translated and untranslated entries are kept apart.
struct ResourceEntry {
    CM_PARTIAL_RESOURCE_DESCRIPTOR translated;
    CM_PARTIAL_RESOURCE_DESCRIPTOR untranslated;
};

struct SubdeviceRecord {
    WCHAR name[32];
    PUNKNOWN port;
};

struct ConnectionRecord {
    PUNKNOWN fromPort;
    ULONG fromPin;
    PUNKNOWN toPort;
    ULONG toPin;
};

struct PoolTagUsage {
    ULONG tag;
    ULONG allocations;  // live
    SIZE_T bytes;       // live
};

class System;

// How many systems have a scheduler installed, on any thread: while none
// has, code that would look at the current system's scheduler need not.
extern constinit ULONG g_systemsWithScheduler;
inline bool AnyScheduler()
{
    return __atomic_load_n(&g_systemsWithScheduler, __ATOMIC_RELAXED) != 0;
}

// The calling thread's state: the system it works in, its interrupt request
// level, its identity and the number of spin locks it holds. Provided by the
// environment: on the host one thread-local block the core reads inline
// (RILVEX_THREAD_BLOCK, platform/host/src/thread.cpp), on bare metal the
// functions below over plain globals.
#if RILVEX_THREAD_BLOCK
struct ThreadBlock {
    System* current;
    // The identity less the thread pointer (wrapping): 0 for the thread's
    // own, the thread pointer, so the identity is one add away.
    ULONG_PTR identityOffset;
    ULONG locksHeld;
    KIRQL irql;
};
// Every program the core goes into links it in, never a shared library, so
// the block sits at a fixed offset from the thread pointer, known when the
// program is linked: each field is one access away, with no offset to load
// into a register first.
extern constinit thread_local ThreadBlock t_thread [[gnu::tls_model("local-exec")]];

inline System* Current()
{
    return t_thread.current;
}
inline void SetCurrent(System* system)
{
    t_thread.current = system;
}
inline KIRQL& ThreadIrql()
{
    return t_thread.irql;
}
// What a thread's identity is kept from: the thread pointer, unique among
// live threads and never 0, one read away.
inline ULONG_PTR ThreadIdentityBase()
{
    return reinterpret_cast<ULONG_PTR>(__builtin_thread_pointer());
}
inline ULONG_PTR ThreadId()
{
    return ThreadIdentityBase() + t_thread.identityOffset;
}
inline ULONG& ThreadLocksHeld()
{
    return t_thread.locksHeld;
}
#else
System* Current();
void SetCurrent(System* system);
KIRQL& ThreadIrql();
ULONG_PTR ThreadId();
ULONG& ThreadLocksHeld();
#endif

// One simulated system: one virtual processor (or several under a
// Scheduler) with its clock and interrupt level, the kernel pool, the trace, the framework's records of the loaded
// driver and its one device.
class System {
public:
    static constexpr ULONG kMaxSubdevices = 8;
    static constexpr ULONG kMaxConnections = 8;
    static constexpr ULONG kMaxTags = 32;

    explicit System(const Environment& environment);
    ~System();
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    const Environment& Env() const { return m_env; }
    // Where the spans of work go from now on (null: nowhere).
    void SetEventSink(EventSink* sink) { m_env.events = sink; }
    // The bus port I/O may use without a scheduling point: the environment's
    // bus while no scheduler runs, null otherwise (or without a bus).
    IoBus* DirectBus() const { return m_directBus; }

    // Virtual time, in nanoseconds since the system was made.
    ULONGLONG NowNs() const { return m_nowNs; }
    // Moves the clock on by ns (saturating), delivering on the way what
    // becomes due. Inline for the common case of a polling start: one
    // processor, no interrupt connected and no deferred call due by then.
    // Port I/O goes through here, so it stays small.
    void AdvanceTime(ULONGLONG ns)
    {
        if (!AdvanceQuietly(ns))
            AdvanceClock(ns);
    }
    // AdvanceTime's common case alone: true when the clock could simply
    // move on by ns, false (clock untouched) when AdvanceTime must look.
    bool AdvanceQuietly(ULONGLONG ns)
    {
        ULONGLONG target;
        if (__builtin_add_overflow(m_nowNs, ns, &target) || target >= m_quietUntilNs)
            return false;
        m_nowNs = target;
        return true;
    }
    // AdvanceTime's general case, for a caller that found AdvanceQuietly
    // false (kernel/dispatch.cpp).
    void AdvanceClock(ULONGLONG ns);
    // AdvanceClock for a port read, passing the value read through: the
    // read ends in a call that returns it.
    ULONG AdvanceClockPast(ULONGLONG ns, ULONG value);
    // The harness may have changed the device by other means than port I/O
    // (a fault knob, a register file written directly): what the dispatcher
    // last learned of the line no longer stands.
    void DeviceChangedOutside()
    {
        m_lookedNs = ~0ull;
        m_changeSinceNs = ~0ull;
    }

    // Driver and device life cycle, as the operating system drives it.
    NTSTATUS LoadDriver(NTSTATUS (*driverEntry)(PDRIVER_OBJECT, PUNICODE_STRING));
    NTSTATUS AddDevice();
    NTSTATUS StartDevice(const ResourceEntry* entries, ULONG count);
    // Releases everything the framework holds for the device, then reports
    // pool left behind as verifier violations. Returns the number of live
    // allocations found.
    ULONG RemoveDevice();

    // Fault knobs.
    // The n-th pool allocation from now (1 = the next) fails; with tag != 0
    // only allocations of that tag count. n = 0 disarms.
    void FailAllocation(ULONG nth, ULONG tag = 0);
    // The n-th call from now of the framework service fails with status.
    void FailCall(Call call, ULONG nth, NTSTATUS status);

    // What the framework recorded.
    ULONG SubdeviceCount() const { return m_subdeviceCount; }
    const SubdeviceRecord& Subdevice(ULONG i) const { return m_subdevices[i]; }
    ULONG ConnectionCount() const { return m_connectionCount; }
    const ConnectionRecord& Connection(ULONG i) const { return m_connections[i]; }
    PUNKNOWN PowerManagement() const { return m_powerManagement; }
    PDEVICE_OBJECT DeviceObject() { return &m_fdo; }

    // Device power, as the power manager drives it (portcls/power.cpp). The
    // adapter is asked with QueryPowerChangeState first; when it agrees, the
    // miniports that answer IID_IPowerNotify and the adapter are told, the
    // miniports first when going down and the adapter first when coming back
    // to D0, and the state is recorded. Every value is passed on, the current
    // state and values outside D0..D3 included: the driver decides what they
    // mean. STATUS_INVALID_DEVICE_STATE while no device is started.
    NTSTATUS RequestDevicePower(DEVICE_POWER_STATE state);
    // PowerDeviceUnspecified until the device starts, then the last state
    // delivered.
    DEVICE_POWER_STATE DevicePowerState() const { return m_devicePowerState; }
    // The capabilities record the adapter was handed once at start, as the
    // adapter left it.
    const DEVICE_CAPABILITIES& DeviceCapabilities() const { return m_capabilities; }

    // Interrupt and deferred-call delivery (kernel/dispatch.cpp). The kernel
    // calls OnIrqlLowered whenever a thread's level drops, so what became
    // deliverable runs at once. Service groups run their members fixedNs
    // late, plus up to randomNs drawn from a generator seeded with seed.
    void OnIrqlLowered() { DeliverPending(); }
    void SetDpcLatency(ULONGLONG fixedNs, ULONGLONG randomNs, ULONGLONG seed);
    ULONGLONG InterruptCount() const;  // deliveries to the service routines

    // Several processors (platform/kernel/dispatch.h says what changes):
    // a harness installs its scheduler while the system is quiet (no spin
    // lock held, at PASSIVE_LEVEL) and takes it away (null) the same way.
    void SetScheduler(Scheduler* scheduler)
    {
        if (!scheduler != !m_scheduler)
            __atomic_add_fetch(&g_systemsWithScheduler, scheduler ? 1u : ~0u, __ATOMIC_RELAXED);
        m_scheduler = scheduler;
        m_directBus = scheduler ? nullptr : m_env.bus;
        if (!scheduler)
            BackToOneProcessor();
        UpdateQuietBound();
    }
    Scheduler* Sched() const { return m_scheduler; }
    // For a scheduler whose processors all wait: moves the clock on to
    // toNs without delivering anything; each processor takes what became
    // due for it when it runs next. The next time anything may become due
    // on any processor, whatever the levels (~0 when nothing is), and
    // whether processor p (at level irql) has an interrupt or deferred
    // call to take now.
    void MoveClock(ULONGLONG toNs)
    {
        if (toNs > m_nowNs)
            m_nowNs = toNs;
    }
    ULONGLONG NextEventNs() const;
    // The next time the device's line may change (~0 when it will not, or
    // nothing is connected to it).
    ULONGLONG NextLineChangeNs() const;
    bool PendingFor(ULONG processor, KIRQL irql);
    // Delivers what is due on the calling processor at its level.
    void TakePending() { DeliverPending(); }
    // Which pool block holds p: its tag and p's offset in it; false when p
    // lies in no live block.
    bool BlockOf(const void* p, ULONG* tag, SIZE_T* offset) const;

    // Pool accounting.
    ULONG LiveAllocations() const;
    ULONG PoolUsage(PoolTagUsage* out, ULONG capacity) const;  // per tag, returns count
    ULONG AllocationCount() const { return m_allocationCount; }  // total made

    // Internal services for the kernel, HAL and framework code.
    void Violation(const char* call, const char* message);
    bool ShouldFail(Call call, NTSTATUS* status);
    void TraceChars(const char* text, size_t length);
    void* PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag);
    void PoolFree(void* p, const char* call);
    bool PoolOwns(const void* p) const;
    bool BlockTag(const void* p, ULONG* tag) const;  // false when p is no live block
    // True the first time only: port I/O without a bus is reported once.
    bool TakeNoBusReport()
    {
        bool first = !m_noBusReported;
        m_noBusReported = true;
        return first;
    }

    // Framework state, kept for the framework code.
    struct Framework;
    Framework* Fw() { return m_fw; }
    // Interrupt objects and the deferred-call queue, for the kernel and
    // framework code.
    struct Dispatcher;
    Dispatcher* Dispatch() { return m_dispatch; }

private:
    struct PoolBlock;

    // Interrupts and deferred procedure calls that became due while the clock
    // moved are delivered here.
    void DeliverPending();
    // AdvanceClock and AdvanceClockPast to target, passing value through.
    ULONG AdvanceClockTo(ULONGLONG target, ULONG value);
    // Deferred calls other processors queued and left for later run on the
    // one processor there is once the scheduler is gone.
    void BackToOneProcessor();
    // Recomputes m_quietUntilNs and m_quietLevel; called whenever the
    // scheduler, the connected interrupts or the head of the deferred-call
    // queue change.
    void UpdateQuietBound();
    // A device that has just started is in D0; the framework asks the
    // adapter for its capabilities once (portcls/power.cpp).
    void DeviceStarted();
    PoolBlock* FindBlock(const void* p) const;
    void ReleaseAllPool();

    Environment m_env;
    IoBus* m_directBus;
    ULONGLONG m_nowNs = 0;
    // The clock may move straight to any time before this without looking
    // at anything: no scheduler, no interrupt connected and no deferred call
    // due before it (0 otherwise).
    ULONGLONG m_quietUntilNs = ~0ull;
    // It may also move straight to any time while the calling processor is
    // at or above this level, which holds back the line and deferred calls
    // (0 without a dispatcher).
    KIRQL m_quietLevel = 0;
    // When the line was last looked at, while the processor has not touched
    // the device since (~0 otherwise), and what the look found;
    // kernel/dispatch.cpp keeps them.
    ULONGLONG m_lookedNs = ~0ull;
    bool m_lookedUp = false;
    // What the line's NextChangeNs said at m_changeSinceNs, while the
    // processor has not touched the device since (m_changeSinceNs ~0
    // otherwise): it stands for any time before it.
    ULONGLONG m_nextChangeNs = ~0ull;
    ULONGLONG m_changeSinceNs = ~0ull;
    // The value a port read passes through while a deferred call's advance
    // asks the line (kernel/dispatch.cpp).
    ULONG m_passing = 0;

    PoolBlock* m_poolHead = nullptr;  // oldest first
    PoolBlock* m_poolTail = nullptr;
    ULONG m_allocationCount = 0;
    ULONG m_failAllocationIn = 0;
    ULONG m_failAllocationTag = 0;

    struct CallFault {
        ULONG in;
        NTSTATUS status;
    };
    CallFault m_callFaults[(int)Call::Count] = {};

    char m_traceLine[1024];
    size_t m_traceLength = 0;

    bool m_noBusReported = false;

    DRIVER_OBJECT m_driver = {};
    DEVICE_OBJECT m_fdo = {};
    DEVICE_OBJECT m_pdo = {};
    PDRIVER_ADD_DEVICE m_addDevice = nullptr;
    PCPFNSTARTDEVICE m_startDevice = nullptr;
    PVOID m_deviceExtension = nullptr;

    SubdeviceRecord m_subdevices[kMaxSubdevices] = {};
    ULONG m_subdeviceCount = 0;
    ConnectionRecord m_connections[kMaxConnections] = {};
    ULONG m_connectionCount = 0;
    PUNKNOWN m_powerManagement = nullptr;
    bool m_deviceStarted = false;
    DEVICE_POWER_STATE m_devicePowerState = PowerDeviceUnspecified;
    DEVICE_CAPABILITIES m_capabilities = {};

    Framework* m_fw = nullptr;
    Dispatcher* m_dispatch = nullptr;
    Scheduler* m_scheduler = nullptr;
};

}  // namespace plat
