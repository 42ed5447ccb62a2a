// Interrupt levels, spin locks and the virtual clock.
#include <thread>

#include <portcls.h>

#include "harness.h"

namespace platform_test {
namespace {

using IrqlTest = PlatformTest;
using ClockTest = PlatformTest;

TEST_F(IrqlTest, SpinLockRaisesToDispatchAndRestoresTheCallersLevel)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (KIRQL start : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        plat::host::IrqlScope level(start);
        KIRQL previous = 0xFF;
        KeAcquireSpinLock(&lock, &previous);
        EXPECT_EQ(previous, start);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(plat::ThreadLocksHeld(), 1u);
        KeReleaseSpinLock(&lock, previous);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        EXPECT_EQ(plat::ThreadLocksHeld(), 0u);
    }

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(plat::ThreadLocksHeld(), 1u);
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(IrqlTest, LockMisuseIsFlaggedWithoutHanging)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);

    KfReleaseSpinLock(&lock, PASSIVE_LEVEL);
    EXPECT_TRUE(h.Flagged("KfReleaseSpinLock: lock not held by this thread"));

    KIRQL first = KfAcquireSpinLock(&lock);
    KIRQL second = KfAcquireSpinLock(&lock);
    EXPECT_TRUE(h.Flagged("KfAcquireSpinLock: deadlock"));
    EXPECT_EQ(second, DISPATCH_LEVEL);

    // Another thread of the same system may not release it either.
    std::thread other([&] {
        plat::host::CurrentSystem scope(Sys());
        plat::host::IrqlScope dispatch(DISPATCH_LEVEL);
        KeReleaseSpinLockFromDpcLevel(&lock);
    });
    other.join();
    EXPECT_EQ(h.Violations().size(), 3u);
    EXPECT_EQ(h.Violations()[2], "KeReleaseSpinLockFromDpcLevel: lock not held by this thread");

    KfReleaseSpinLock(&lock, first);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(plat::ThreadLocksHeld(), 0u);

    {
        plat::host::IrqlScope high(HIGH_LEVEL);
        KIRQL previous = KfAcquireSpinLock(&lock);
        EXPECT_TRUE(h.Flagged("KfAcquireSpinLock: called above DISPATCH_LEVEL"));
        EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
        KfReleaseSpinLock(&lock, previous);
    }
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_TRUE(h.Flagged("KeAcquireSpinLockAtDpcLevel: not called at DISPATCH_LEVEL"));
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(plat::ThreadLocksHeld(), 0u);
}

TEST_F(IrqlTest, RaisingDownOrLoweringUpIsFlaggedAndIgnored)
{
    KIRQL old = 0xFF;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_TRUE(h.Flagged("KfRaiseIrql: new IRQL below the current one"));
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(HIGH_LEVEL);
    EXPECT_TRUE(h.Flagged("KeLowerIrql: new IRQL above the current one"));
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ClockTest, StallAndDelaysMoveTheClock)
{
    KeStallExecutionProcessor(7);
    EXPECT_EQ(Sys().NowNs(), 7000u);

    LARGE_INTEGER interval;
    interval.QuadPart = -200;  // 20 us from now
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(Sys().NowNs(), 27000u);

    interval.QuadPart = 1000;  // until 100 us after the system was made
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(Sys().NowNs(), 100000u);
    interval.QuadPart = 10;  // already past
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(Sys().NowNs(), 100000u);

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, 1000);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(ClockTest, DelayAbovePassiveIsFlaggedAndDoesNotWait)
{
    Sys().AdvanceTime(500);
    plat::host::IrqlScope dispatch(DISPATCH_LEVEL);
    LARGE_INTEGER interval;
    interval.QuadPart = -200;
    EXPECT_NE(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_TRUE(h.Flagged("KeDelayExecutionThread: called above PASSIVE_LEVEL"));
    EXPECT_EQ(Sys().NowNs(), 500u);
}

TEST_F(ClockTest, TimeIntervalCountsHundredsOfNanoseconds)
{
    Sys().AdvanceTime(1234);
    ULONGLONG start = PcGetTimeInterval(0);
    EXPECT_EQ(start, 12u);
    KeStallExecutionProcessor(50);
    EXPECT_EQ(PcGetTimeInterval(start), 500u);
}

}  // namespace
}  // namespace platform_test
