// Interrupt request levels and spin locks. A spin lock holds the identity of
// the thread that owns it (0 when free), so a second acquisition by the
// owner and a release by another thread are caught. Whenever a level drops,
// interrupts and deferred calls that were held back by it are delivered.
#include "internal.h"

namespace {

using plat::core::DropLock;
using plat::core::LockOwner;
using plat::core::OneProcessor;
using plat::core::TryTakeLock;

// Take's general case: the lock is owned (by this thread, which is reported
// and leaves the lock as it is, so the caller does not hang; or by another,
// which is waited for), or a scheduler runs several processors. Under a
// scheduler the acquisition is a scheduling point, and a processor that
// finds the lock owned lets the others run until it may be free.
[[gnu::noinline]] void TakeSlow(plat::System* system, const char* call, PKSPIN_LOCK lock,
                                ULONG_PTR self)
{
    if (LockOwner(lock) == self) {
        if (system)
            system->Violation(call, "deadlock: the lock is already held by this thread");
        return;
    }
    plat::Scheduler* scheduler = system ? system->Sched() : nullptr;
    if (scheduler)
        scheduler->At(plat::Scheduler::Point::LockAcquire, lock, call);
    for (;;) {
        if (TryTakeLock(lock, self))
            break;
        if (scheduler) {
            scheduler->Spin(lock, call);
            continue;
        }
        while (LockOwner(lock) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    ++plat::ThreadLocksHeld();
    if (scheduler)
        scheduler->Taken(lock, call);
}

// The lock is free and one processor runs: taken without further ado.
inline bool TakeFree(PKSPIN_LOCK lock)
{
    if (!TryTakeLock(lock, plat::ThreadId()))
        return false;
    ++plat::ThreadLocksHeld();
    return true;
}

// Takes the lock for the calling thread unless it already owns it.
inline void Take(plat::System* system, const char* call, PKSPIN_LOCK lock)
{
    if (OneProcessor(system) && TakeFree(lock))
        return;
    TakeSlow(system, call, lock, plat::ThreadId());
}

// Frees the lock if the calling thread owns it; false (reported) otherwise.
inline bool Give(plat::System* system, const char* call, PKSPIN_LOCK lock)
{
    if (LockOwner(lock) != plat::ThreadId()) {
        if (system)
            system->Violation(call, "lock not held by this thread");
        return false;
    }
    DropLock(lock);
    if (plat::Scheduler* scheduler = system ? system->Sched() : nullptr) {
        scheduler->Released(lock);
        scheduler->At(plat::Scheduler::Point::LockRelease, lock, call);
    }
    return true;
}

// KfAcquireSpinLock with every check.
[[gnu::noinline]] KIRQL AcquireChecked(PKSPIN_LOCK SpinLock)
{
    plat::System* system = plat::Current();
    KIRQL& irql = plat::ThreadIrql();
    KIRQL previous = irql;
    if (!SpinLock) {
        if (system)
            system->Violation("KfAcquireSpinLock", "null lock");
        return previous;
    }
    if (previous > DISPATCH_LEVEL) {
        // Acquiring would lower the level; the lock is taken at the level
        // the caller is at.
        if (system)
            system->Violation("KfAcquireSpinLock", "called above DISPATCH_LEVEL");
    } else {
        irql = DISPATCH_LEVEL;
    }
    Take(system, "KfAcquireSpinLock", SpinLock);
    return previous;
}

// KfReleaseSpinLock with every check.
[[gnu::noinline]] void ReleaseChecked(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    plat::System* system = plat::Current();
    if (!SpinLock) {
        if (system)
            system->Violation("KfReleaseSpinLock", "null lock");
    } else {
        Give(system, "KfReleaseSpinLock", SpinLock);
    }
    KIRQL& irql = plat::ThreadIrql();
    if (NewIrql > irql) {
        if (system)
            system->Violation("KfReleaseSpinLock", "new IRQL above the current one");
        return;
    }
    bool dropped = NewIrql < irql;
    irql = NewIrql;
    if (dropped && system)
        system->OnIrqlLowered();
}

}  // namespace

namespace plat::core {

void TakeSpinLockChecked(System* system, const char* call, PKSPIN_LOCK lock)
{
    Take(system, call, lock);
}

bool GiveSpinLockChecked(System* system, const char* call, PKSPIN_LOCK lock)
{
    return Give(system, call, lock);
}

}  // namespace plat::core

extern "C" {

KIRQL KeGetCurrentIrql(void)
{
    return plat::ThreadIrql();
}

VOID KfRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    KIRQL& irql = plat::ThreadIrql();
    if (OldIrql)
        *OldIrql = irql;
    if (NewIrql < irql) {
        if (plat::System* system = plat::Current())
            system->Violation("KfRaiseIrql", "new IRQL below the current one");
        return;
    }
    irql = NewIrql;
    plat::core::SchedulePoint(plat::Current(), plat::Scheduler::Point::IrqlRaise, nullptr,
                              "KfRaiseIrql");
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    KIRQL& irql = plat::ThreadIrql();
    if (NewIrql > irql) {
        if (plat::System* system = plat::Current())
            system->Violation("KeLowerIrql", "new IRQL above the current one");
        return;
    }
    bool dropped = NewIrql < irql;
    irql = NewIrql;
    if (dropped)
        if (plat::System* system = plat::Current()) {
            system->OnIrqlLowered();
            plat::core::SchedulePoint(system, plat::Scheduler::Point::IrqlLower, nullptr,
                                      "KeLowerIrql");
        }
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    if (SpinLock)
        *SpinLock = 0;
}

// With no scheduler anywhere, at or below DISPATCH_LEVEL, a free lock is
// simply taken; everything else goes through every check.
KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
{
    KIRQL& irql = plat::ThreadIrql();
    const KIRQL previous = irql;
    if (SpinLock && previous <= DISPATCH_LEVEL && !plat::AnyScheduler() && TakeFree(SpinLock)) {
        irql = DISPATCH_LEVEL;
        return previous;
    }
    return AcquireChecked(SpinLock);
}

// With no scheduler anywhere, a lock the caller owns released to a level
// not above the current one is simply freed.
VOID KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    KIRQL& irql = plat::ThreadIrql();
    if (!SpinLock || NewIrql > irql || plat::AnyScheduler() ||
        LockOwner(SpinLock) != plat::ThreadId()) {
        ReleaseChecked(SpinLock, NewIrql);
        return;
    }
    const bool dropped = NewIrql < irql;
    DropLock(SpinLock);
    irql = NewIrql;
    if (dropped)
        if (plat::System* system = plat::Current())
            system->OnIrqlLowered();
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    plat::System* system = plat::Current();
    if (plat::ThreadIrql() != DISPATCH_LEVEL && system)
        system->Violation("KeAcquireSpinLockAtDpcLevel", "not called at DISPATCH_LEVEL");
    if (!SpinLock) {
        if (system)
            system->Violation("KeAcquireSpinLockAtDpcLevel", "null lock");
        return;
    }
    Take(system, "KeAcquireSpinLockAtDpcLevel", SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    plat::System* system = plat::Current();
    if (plat::ThreadIrql() != DISPATCH_LEVEL && system)
        system->Violation("KeReleaseSpinLockFromDpcLevel", "not called at DISPATCH_LEVEL");
    if (!SpinLock) {
        if (system)
            system->Violation("KeReleaseSpinLockFromDpcLevel", "null lock");
        return;
    }
    Give(system, "KeReleaseSpinLockFromDpcLevel", SpinLock);
}

}  // extern "C"
