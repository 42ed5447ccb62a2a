// Helpers shared by the kernel, HAL and framework code of the platform core.
// Not part of the driver's API.
#pragma once

#include <stdarg.h>

#include <platform/system.h>

namespace plat::core {

// Where formatted text goes: called with runs of characters, never with a
// terminator.
struct CharSink {
    void (*put)(void* context, const char* text, size_t length);
    void* context;
};

// printf-style formatting as the kernel's debug print understands it:
// conversions d i u o x X c s p and %%; flags - 0 + space #; width and
// precision (digits or *); sizes hh h l ll I I32 I64 z (l is 32 bits wide, as
// on the real platform); %ls, %ws and %S take UTF-16 strings, %lc and %wc a
// UTF-16 character, %wZ a UNICODE_STRING, all shown as ASCII. Returns the
// number of characters produced.
size_t FormatV(const CharSink& sink, const char* format, va_list args);

// Formats into buffer (always terminated when size > 0), cutting what does
// not fit. Returns the length of the text kept.
size_t FormatToBuffer(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Paged pool types are the odd ones.
constexpr bool IsPagedPool(POOL_TYPE type)
{
    return ((int)type & 1) != 0;
}

// Tells the scheduler, when there is one, that the framework's work named
// routine runs on this processor from now until the object goes.
class EntryScope {
public:
    EntryScope(System& system, const char* routine)
        : m_scheduler(AnyScheduler() ? system.Sched() : nullptr), m_routine(routine)
    {
        if (m_scheduler)
            m_scheduler->Entered(routine);
    }
    ~EntryScope()
    {
        if (m_scheduler)
            m_scheduler->Left(m_routine);
    }
    EntryScope(const EntryScope&) = delete;
    EntryScope& operator=(const EntryScope&) = delete;

private:
    Scheduler* m_scheduler;
    const char* m_routine;
};

// Checks, around a call from the framework into driver code, that the call
// comes back at the level it was made at and without a spin lock taken in it.
// A violation is reported under the routine's name and the level restored.
class DriverCall {
public:
    DriverCall(System& system, const char* routine)
        : m_system(system), m_routine(routine), m_irql(ThreadIrql()), m_locks(ThreadLocksHeld()),
          m_entry(system, routine)
    {
    }
    ~DriverCall()
    {
        if (ThreadIrql() != m_irql || ThreadLocksHeld() > m_locks)
            Report(m_system, m_routine, m_irql, m_locks);
    }
    DriverCall(const DriverCall&) = delete;
    DriverCall& operator=(const DriverCall&) = delete;

private:
    // The violation the call came back with, and the level restored.
    [[gnu::noinline, gnu::cold]] static void Report(System& system, const char* routine, KIRQL irql,
                                                    ULONG locks);

    System& m_system;
    const char* m_routine;
    KIRQL m_irql;
    ULONG m_locks;
    EntryScope m_entry;
};

// Reports a span of work to the environment's event sink, when there is one:
// it begins with the object and ends when the object goes, on the processor
// the caller runs on (0 without a scheduler). The processor is asked only
// for a sink: a call stays on its processor until it returns, so asking at
// the end gives the same answer as at the beginning. The reports are out of
// line, so a span with no listener costs its caller a null test.
class EventSpan {
public:
    EventSpan(System& system, Activity activity, const ActivityDetail& detail)
        : m_system(system), m_activity(activity)
    {
        if (system.Env().events)
            Begin(system, activity, &detail);
    }
    // A span without detail: the empty detail is made only for a sink.
    EventSpan(System& system, Activity activity) : m_system(system), m_activity(activity)
    {
        if (system.Env().events)
            Begin(system, activity, nullptr);
    }
    ~EventSpan()
    {
        if (m_system.Env().events)
            End(m_system, m_activity);
    }
    // A deferred call's span: it carries the Queued report that queued the
    // call, read only for a sink.
    EventSpan(System& system, Activity activity, const ULONGLONG* queued)
        : m_system(system), m_activity(activity)
    {
        if (system.Env().events)
            BeginQueued(system, activity, *queued);
    }
    EventSpan(const EventSpan&) = delete;
    EventSpan& operator=(const EventSpan&) = delete;

private:
    [[gnu::noinline]] static void Begin(System& system, Activity activity,
                                        const ActivityDetail* detail);
    [[gnu::noinline]] static void BeginQueued(System& system, Activity activity, ULONGLONG queued);
    [[gnu::noinline]] static void End(System& system, Activity activity);

    System& m_system;
    Activity m_activity;
};

// A scheduling point on the calling processor when a scheduler runs the
// system on several processors; nothing otherwise.
inline void SchedulePoint(System* system, Scheduler::Point point, const void* object,
                          const char* what)
{
    if (system)
        if (Scheduler* scheduler = system->Sched())
            scheduler->At(point, object, what);
}

// A spin lock holds the identity of the thread that owns it, 0 when free.
inline ULONG_PTR LockOwner(PKSPIN_LOCK lock)
{
    return __atomic_load_n(lock, __ATOMIC_ACQUIRE);
}
inline bool TryTakeLock(PKSPIN_LOCK lock, ULONG_PTR self)
{
    ULONG_PTR expected = 0;
    return __atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
// Frees a lock the calling thread owns. The thread counted the lock when it
// took it (every way of taking one does), so the count it drops is at least
// one.
inline void DropLock(PKSPIN_LOCK lock)
{
    __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE);
    --ThreadLocksHeld();
}
// No scheduler: nothing to tell about a lock, no point to stop at.
inline bool OneProcessor(System* system)
{
    return !AnyScheduler() || !system || !system->Sched();
}

// Spin lock ownership without the level change, for locks the framework
// takes above DISPATCH_LEVEL (the interrupt spin lock). Same checks and
// scheduling points as the kernel's own acquisition; inline for a free lock
// on one processor, the rest out of line.
void TakeSpinLockChecked(System* system, const char* call, PKSPIN_LOCK lock);
bool GiveSpinLockChecked(System* system, const char* call, PKSPIN_LOCK lock);
inline void TakeSpinLock(System* system, const char* call, PKSPIN_LOCK lock)
{
    if (OneProcessor(system) && TryTakeLock(lock, ThreadId())) {
        ++ThreadLocksHeld();
        return;
    }
    TakeSpinLockChecked(system, call, lock);
}
inline bool GiveSpinLock(System* system, const char* call, PKSPIN_LOCK lock)
{
    if (OneProcessor(system) && LockOwner(lock) == ThreadId()) {
        DropLock(lock);
        return true;
    }
    return GiveSpinLockChecked(system, call, lock);
}

// Pool tags of the framework's own objects, so a leak report tells whose
// object was left behind.
inline constexpr ULONG kTagDefault = PoolTag("None");       // ExAllocatePool
inline constexpr ULONG kTagObject = PoolTag("PcCr");        // new without a tag
inline constexpr ULONG kTagResourceList = PoolTag("PcRl");  // resource lists
inline constexpr ULONG kTagPort = PoolTag("PcPt");          // port objects
inline constexpr ULONG kTagMiniport = PoolTag("PcMp");      // default miniports
inline constexpr ULONG kTagRegistryKey = PoolTag("PcRk");   // registry keys
inline constexpr ULONG kTagInterruptSync = PoolTag("PcIs"); // interrupt sync objects
inline constexpr ULONG kTagServiceGroup = PoolTag("PcSg");  // service groups
inline constexpr ULONG kTagDmaChannel = PoolTag("PcDc");    // DMA channels
inline constexpr ULONG kTagPortStream = PoolTag("PcSt");    // WavePci port streams

}  // namespace plat::core
