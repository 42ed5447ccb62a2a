// Interrupt request levels and spin locks. A spin lock holds the identity of
// the thread that owns it (0 when free), so a second acquisition by the
// owner and a release by another thread are caught. Whenever a level drops,
// interrupts and deferred calls that were held back by it are delivered.
#include "internal.h"

namespace {

ULONG_PTR Owner(PKSPIN_LOCK lock)
{
    return __atomic_load_n(lock, __ATOMIC_ACQUIRE);
}

// Takes the lock for the calling thread unless it already owns it, which is
// reported (the lock stays as it is, so the caller does not hang). Under a
// scheduler the acquisition is a scheduling point, and a processor that
// finds the lock owned lets the others run until it may be free.
void Take(plat::System* system, const char* call, PKSPIN_LOCK lock)
{
    ULONG_PTR self = plat::ThreadId();
    if (Owner(lock) == self) {
        if (system)
            system->Violation(call, "deadlock: the lock is already held by this thread");
        return;
    }
    plat::Scheduler* scheduler = system ? system->Sched() : nullptr;
    if (scheduler)
        scheduler->At(plat::Scheduler::Point::LockAcquire, lock, call);
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        if (scheduler) {
            scheduler->Spin(lock, call);
            continue;
        }
        while (Owner(lock) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    ++plat::ThreadLocksHeld();
    if (scheduler)
        scheduler->Taken(lock, call);
}

// Frees the lock if the calling thread owns it; false (reported) otherwise.
bool Give(plat::System* system, const char* call, PKSPIN_LOCK lock)
{
    if (Owner(lock) != plat::ThreadId()) {
        if (system)
            system->Violation(call, "lock not held by this thread");
        return false;
    }
    __atomic_store_n(lock, (ULONG_PTR)0, __ATOMIC_RELEASE);
    ULONG& held = plat::ThreadLocksHeld();
    if (held)
        --held;
    if (plat::Scheduler* scheduler = system ? system->Sched() : nullptr) {
        scheduler->Released(lock);
        scheduler->At(plat::Scheduler::Point::LockRelease, lock, call);
    }
    return true;
}

}  // namespace

namespace plat::core {

void TakeSpinLock(System* system, const char* call, PKSPIN_LOCK lock)
{
    Take(system, call, lock);
}

bool GiveSpinLock(System* system, const char* call, PKSPIN_LOCK lock)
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

KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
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

VOID KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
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
