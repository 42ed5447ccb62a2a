// Interrupt levels, spin locks and the virtual clock.
#include <thread>

#include <portcls.h>

#include "harness.h"

namespace platform_test {
namespace {

using IrqlTest = PlatformTest;
using ClockTest = PlatformTest;

// Drives the kernel lock, level and time calls on one harness system and compares the thread's
// state, the verifier's findings and the virtual clock with what each call should leave. Level and
// lock count belong to the thread, while findings, clock and scheduler belong to the system, so a
// test that starts a thread or a second system must make a system current there first. Misused
// calls report a finding and return, which lets a test go on and check the state afterwards. Tests
// that set the thread's level or lock count directly put them back before the harness goes.
TEST_F(IrqlTest, SpinLockRaisesToDispatchAndRestoresTheCallersLevel)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (KIRQL start : {KIRQL(PASSIVE_LEVEL), KIRQL(APC_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        plat::host::IrqlScope level(start);
        // 0xFF is none of the levels tried here, so a call that failed to store the old level
        // would show.
        KIRQL previous = 0xFF;
        KeAcquireSpinLock(&lock, &previous);
        EXPECT_EQ(previous, start);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        EXPECT_EQ(plat::ThreadLocksHeld(), 1u);
        KeReleaseSpinLock(&lock, previous);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        EXPECT_EQ(plat::ThreadLocksHeld(), 0u);
    }

    // The DPC-level pair leaves the level alone and neither takes nor returns one, so the caller
    // has to raise before it and lower after it.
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
    // A real spin lock would hang here. This call reports and returns without adding a hold, which
    // is why the single release further down brings both the lock and the count to zero.
    KIRQL second = KfAcquireSpinLock(&lock);
    EXPECT_TRUE(h.Flagged("KfAcquireSpinLock: deadlock"));
    EXPECT_EQ(second, DISPATCH_LEVEL);

    // Another thread of the same system may not release it either.
    std::thread other([&] {
        // A new thread starts with no current system and at PASSIVE_LEVEL, so both are set up
        // before the release; otherwise its finding would not reach this harness.
        plat::host::CurrentSystem scope(Sys());
        plat::host::IrqlScope dispatch(DISPATCH_LEVEL);
        KeReleaseSpinLockFromDpcLevel(&lock);
    });
    other.join();
    // The three findings so far are the release of a free lock, the second acquire and the other
    // thread's release. The join above makes the list complete before it is read.
    EXPECT_EQ(h.Violations().size(), 3u);
    EXPECT_EQ(h.Violations()[2], "KeReleaseSpinLockFromDpcLevel: lock not held by this thread");

    KfReleaseSpinLock(&lock, first);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(plat::ThreadLocksHeld(), 0u);

    {
        plat::host::IrqlScope high(HIGH_LEVEL);
        KIRQL previous = KfAcquireSpinLock(&lock);
        EXPECT_TRUE(h.Flagged("KfAcquireSpinLock: called above DISPATCH_LEVEL"));
        // Acquiring must not pull the level down to DISPATCH_LEVEL when the caller is already
        // above it.
        EXPECT_EQ(KeGetCurrentIrql(), HIGH_LEVEL);
        KfReleaseSpinLock(&lock, previous);
    }
    // The scope has ended and the thread is back at PASSIVE_LEVEL. The call is flagged, yet the
    // lock is still taken and needs its release.
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_TRUE(h.Flagged("KeAcquireSpinLockAtDpcLevel: not called at DISPATCH_LEVEL"));
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(plat::ThreadLocksHeld(), 0u);
}

// Every way a release can go: the lock is always freed when this thread
// owns it, the level goes to the new one unless that is above the current.
TEST_F(IrqlTest, ReleasesFreeTheLockAndSetTheLevelOrSayWhyNot)
{
    struct Case {
        const char* name;
        bool owned;
        bool null;
        KIRQL newIrql;
        const char* finding;  // "" for none
        KIRQL irqlAfter;
    };
    const Case cases[] = {
        {"back to passive", true, false, PASSIVE_LEVEL, "", PASSIVE_LEVEL},
        {"staying at dispatch", true, false, DISPATCH_LEVEL, "", DISPATCH_LEVEL},
        {"to a higher level", true, false, HIGH_LEVEL,
         "KfReleaseSpinLock: new IRQL above the current one", DISPATCH_LEVEL},
        {"a free lock", false, false, PASSIVE_LEVEL,
         "KfReleaseSpinLock: lock not held by this thread", PASSIVE_LEVEL},
        {"no lock", false, true, APC_LEVEL, "KfReleaseSpinLock: null lock", APC_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case compares the whole list of findings, so those of the case before must go.
        h.verifier.Clear();
        KSPIN_LOCK lock = 0;
        KIRQL old = PASSIVE_LEVEL;
        // Both branches arrive at DISPATCH_LEVEL, so the cases differ only in ownership, the
        // pointer and the new level.
        if (c.owned)
            old = KfAcquireSpinLock(&lock);
        else
            KeRaiseIrql(DISPATCH_LEVEL, &old);
        KfReleaseSpinLock(c.null ? nullptr : &lock, c.newIrql);
        EXPECT_EQ(lock, 0u);
        EXPECT_EQ(plat::ThreadLocksHeld(), 0u);
        // The level changes even when the lock part fails: releasing a free lock still lowers to
        // PASSIVE_LEVEL, and a null one to APC_LEVEL. Only a level above the current one is
        // refused.
        EXPECT_EQ(KeGetCurrentIrql(), c.irqlAfter);
        if (*c.finding)
            EXPECT_EQ(h.Violations(), std::vector<std::string>{c.finding});
        else
            EXPECT_TRUE(h.Violations().empty());
        // Some cases end at DISPATCH_LEVEL or APC_LEVEL, and the next one must start from passive.
        plat::ThreadIrql() = PASSIVE_LEVEL;
    }

    // With no lock to take, the level is not raised, and the returned value is simply the current
    // level.
    KIRQL previous = KfAcquireSpinLock(nullptr);
    EXPECT_EQ(previous, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(h.Flagged("KfAcquireSpinLock: null lock"));
}

// Stands in for several processors: records what the core tells it.
class RecordingScheduler final : public plat::Scheduler {
public:
    void At(Point point, const void*, const char* what) override
    {
        // Indexed by the numeric value of Point, so the names must stay in the order of that enum.
        static const char* const kNames[] = {"acquire",   "release",  "raise", "lower",
                                             "framework", "register", "dpc",   "interrupt"};
        log.push_back(std::string(kNames[(int)point]) + " " + what);
    }
    ULONG CurrentProcessor() override { return 0; }
    ULONG ProcessorCount() override { return 1; }
    void Spin(PKSPIN_LOCK, const char* call) override
    {
        // Only logs and does not wait. No expected log contains a "spin" entry, so an unexpected
        // wait for a lock would fail the comparison.
        log.push_back(std::string("spin ") + call);
    }
    void Taken(PKSPIN_LOCK, const char* call) override
    {
        log.push_back(std::string("taken ") + call);
    }
    void Released(PKSPIN_LOCK) override { log.push_back("released"); }
    ULONG InterruptTarget() override { return 0; }
    void SleepUntil(ULONGLONG) override {}

    std::vector<std::string> log;
};

// The scheduler hears of every lock and every port access while it is
// installed, and of none once it is gone; the accesses reach the bus either way.
TEST_F(IrqlTest, UnderASchedulerLocksAndPortAccessesAreItsPoints)
{
    RecordingScheduler scheduler;
    KSPIN_LOCK lock = 0;
    // One pass covers both kinds of lock call and a port access under each. It runs once with the
    // scheduler and once without.
    auto work = [&] {
        KIRQL old = KfAcquireSpinLock(&lock);
        (void)READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x40));
        KfReleaseSpinLock(&lock, old);
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeAcquireSpinLockAtDpcLevel(&lock);
        WRITE_PORT_ULONG(reinterpret_cast<PULONG>(0x44), 7);
        KeReleaseSpinLockFromDpcLevel(&lock);
        KeLowerIrql(old);
    };
    Sys().SetScheduler(&scheduler);
    work();
    Sys().SetScheduler(nullptr);
    work();
    // Compared after the second pass, so an entry from the time without a scheduler would fail
    // here too. The order matters: "acquire" comes before "taken", and "released" before
    // "release", so the lock is already free when the scheduler reaches the release point. The
    // level changes inside KfAcquireSpinLock and KfReleaseSpinLock give no "raise" or "lower" of
    // their own; only the explicit calls do.
    EXPECT_EQ(scheduler.log,
              (std::vector<std::string>{
                  "acquire KfAcquireSpinLock", "taken KfAcquireSpinLock",
                  "register READ_PORT_UCHAR", "released", "release KfReleaseSpinLock",
                  "raise KfRaiseIrql", "acquire KeAcquireSpinLockAtDpcLevel",
                  "taken KeAcquireSpinLockAtDpcLevel", "register WRITE_PORT_ULONG", "released",
                  "release KeReleaseSpinLockFromDpcLevel", "lower KeLowerIrql"}));
    // Two accesses per pass, with and without the scheduler.
    EXPECT_EQ(h.bus.accesses.size(), 4u);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(plat::ThreadLocksHeld(), 0u);
    EXPECT_TRUE(h.Violations().empty());
}

// A scheduler hears of the locks taken on its own system only, however
// other systems come and go with schedulers of theirs (installed twice,
// taken away twice, or gone with the system).
TEST_F(IrqlTest, ASchedulerHearsOfItsOwnSystemsLocksWhateverOtherSystemsDo)
{
    RecordingScheduler mine, theirs;
    // One lock serves all the systems, so what decides who hears of it is the system current at
    // the call, not the lock.
    KSPIN_LOCK lock = 0;
    auto lockAndUnlock = [&] {
        KIRQL old = KfAcquireSpinLock(&lock);
        KfReleaseSpinLock(&lock, old);
    };
    const std::vector<std::string> heard{"acquire KfAcquireSpinLock", "taken KfAcquireSpinLock",
                                         "released", "release KfReleaseSpinLock"};
    plat::Environment env;
    env.memory = &h.memory;
    auto other = [&](auto&& body) {
        auto system = std::make_unique<plat::System>(env);
        plat::host::CurrentSystem scope(system.get());
        body(*system);
        // Destroyed while still current, the same order as in the harness. In the first use below
        // its scheduler is still installed at this point.
        system.reset();
    };
    Sys().SetScheduler(&mine);
    other([&](plat::System& s) {
        s.SetScheduler(&theirs);
        // Installing the same scheduler again must not double its entries: one lock and unlock
        // still gives the four in heard.
        s.SetScheduler(&theirs);
        lockAndUnlock();
    });
    EXPECT_EQ(theirs.log, heard);
    other([&](plat::System& s) {
        s.SetScheduler(&theirs);
        s.SetScheduler(nullptr);
        s.SetScheduler(nullptr);
        lockAndUnlock();  // a system without one, while this one has one
    });
    EXPECT_EQ(theirs.log, heard);
    // Still heard after two other systems have gone and one of them removed its scheduler twice.
    // Bookkeeping shared between systems could have dropped this one's scheduler along the way.
    lockAndUnlock();
    EXPECT_EQ(mine.log, heard);
    Sys().SetScheduler(nullptr);
    lockAndUnlock();
    // Nobody has a scheduler now, neither this system nor the new one, so both logs must stay as
    // they were.
    other([&](plat::System&) { lockAndUnlock(); });
    EXPECT_EQ(mine.log, heard);
    EXPECT_EQ(theirs.log, heard);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(plat::ThreadLocksHeld(), 0u);
    EXPECT_TRUE(h.Violations().empty());
}

// Each thread has its own level, lock count, current system and identity;
// a scheduler's processor brings its own identity and takes it away again.
TEST_F(IrqlTest, EachThreadHasItsOwnStateAndIdentity)
{
    const ULONG_PTR self = plat::ThreadId();
    EXPECT_NE(self, 0u);
    // Values unlike those of a fresh thread, so a leak in either direction between the two threads
    // would show.
    plat::ThreadIrql() = DISPATCH_LEVEL;
    plat::ThreadLocksHeld() = 2;
    struct {
        ULONG_PTR id;
        plat::System* current;
        KIRQL irql;
        ULONG locks;
    } other{};
    std::thread([&] {
        // Samples the fresh state before the next two lines change it; those writes must not reach
        // the first thread.
        other = {plat::ThreadId(), plat::Current(), plat::ThreadIrql(), plat::ThreadLocksHeld()};
        plat::ThreadIrql() = HIGH_LEVEL;
        plat::ThreadLocksHeld() = 5;
    }).join();
    EXPECT_NE(other.id, 0u);
    EXPECT_NE(other.id, self);
    EXPECT_EQ(other.current, nullptr);
    EXPECT_EQ(other.irql, PASSIVE_LEVEL);
    EXPECT_EQ(other.locks, 0u);
    EXPECT_EQ(plat::ThreadId(), self);
    EXPECT_EQ(plat::Current(), &Sys());
    EXPECT_EQ(plat::ThreadIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(plat::ThreadLocksHeld(), 2u);

    char identity = 0;
    // Swapping installs the given state and returns the one it replaced. The address of a local
    // serves as an identity that differs from the thread's own.
    const plat::host::ThreadState mine =
        plat::host::SwapThreadState({APC_LEVEL, 1, reinterpret_cast<ULONG_PTR>(&identity)});
    EXPECT_EQ(plat::ThreadId(), reinterpret_cast<ULONG_PTR>(&identity));
    EXPECT_EQ(plat::ThreadIrql(), APC_LEVEL);
    EXPECT_EQ(plat::ThreadLocksHeld(), 1u);
    const plat::host::ThreadState processor = plat::host::SwapThreadState(mine);
    EXPECT_EQ(processor.identity, reinterpret_cast<ULONG_PTR>(&identity));
    // A saved identity of 0 stands for the thread's own, so swapping it back makes ThreadId()
    // return self again, not 0.
    EXPECT_EQ(mine.identity, 0u) << "the thread's own identity";
    EXPECT_EQ(plat::ThreadId(), self);
    EXPECT_EQ(plat::ThreadIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(plat::ThreadLocksHeld(), 2u);
    // The harness takes its system down on this thread after the body, so the made-up level and
    // lock count are cleared first.
    plat::ThreadIrql() = PASSIVE_LEVEL;
    plat::ThreadLocksHeld() = 0;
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
    // A proper lowering still works after the two refused calls. The level is written out because
    // old was passed to the refused raise as well.
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ClockTest, StallAndDelaysMoveTheClock)
{
    KeStallExecutionProcessor(7);
    // Stalls are given in microseconds: 7 become 7000 ns.
    EXPECT_EQ(Sys().NowNs(), 7000u);

    LARGE_INTEGER interval;
    // Negative intervals are relative, in units of 100 ns: 200 of them add 20000 ns to the 7000
    // already passed.
    interval.QuadPart = -200;  // 20 us from now
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(Sys().NowNs(), 27000u);

    interval.QuadPart = 1000;  // until 100 us after the system was made
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(Sys().NowNs(), 100000u);
    // Positive values are absolute times. 10 means 1000 ns, long before 100000, so the call
    // succeeds at once and the clock does not go back.
    interval.QuadPart = 10;  // already past
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(Sys().NowNs(), 100000u);

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time counts the same 100 ns units from the making of the system: 100000 / 100.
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
    // Had it waited, the clock would stand at 20500.
    EXPECT_EQ(Sys().NowNs(), 500u);
}

TEST_F(ClockTest, TimeIntervalCountsHundredsOfNanoseconds)
{
    Sys().AdvanceTime(1234);
    ULONGLONG start = PcGetTimeInterval(0);
    // Parts of a unit are dropped: 1234 ns give 12.
    EXPECT_EQ(start, 12u);
    KeStallExecutionProcessor(50);
    // The clock is at 51234 ns, or 512 units, and 512 - 12 leaves the 500 units of the 50 us
    // stall.
    EXPECT_EQ(PcGetTimeInterval(start), 500u);
}

}  // namespace
}  // namespace platform_test
