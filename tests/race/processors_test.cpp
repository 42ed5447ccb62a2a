// The virtual processors and their scheduler on a bare system: spin locks
// exclude across processors, the explorer finds a lock dropped from one
// path and two locks taken in opposite orders, deadlocks are reported with
// every processor's locks, and a seed replays its schedule exactly.
#include <gtest/gtest.h>

#include <optional>

#include <platform/ports.h>
#include <platform/processors.h>

#include "harness.h"
#include "sanitizer.h"

namespace {

using plat::host::Processors;
using plat::host::ScheduleOptions;
using plat::host::Strategy;

// Each of two threads updates the counter this many times, so a run that loses nothing ends at 40.
constexpr int kRounds = 20;

// Seeds an exploration runs: fewer where AddressSanitizer makes every switch
// between processors dear.
constexpr uint64_t kSeeds = racetest::Seeds(200, 50, 200);

// Shared data two client threads update.
struct Shared {
    // Zero is the free state of a spin lock, so a new Shared needs no initialising call.
    KSPIN_LOCK lock = 0;
    KSPIN_LOCK other = 0;
    int counter = 0;
};

// Read, a scheduling point (the level goes up and down, as a register
// access or any call would let another processor in), write back.
void Increment(Shared& s)
{
    // The value is held across the scheduling point below. If both threads read 7 before either
    // writes, both store 8 and one of the two updates is lost.
    const int seen = s.counter;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeLowerIrql(old);
    s.counter = seen + 1;
}

void Locked(Shared& s)
{
    KIRQL old;
    KeAcquireSpinLock(&s.lock, &old);
    const int seen = s.counter;
    // The scheduling point sits between the read and the write on purpose: with none there, a lock
    // that excluded nobody could still leave the right total.
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x80), 0);
    s.counter = seen + 1;
    KeReleaseSpinLock(&s.lock, old);
}

struct Case {
    const char* name;
    Strategy strategy;
};

class Explorer : public testing::TestWithParam<Case> {
protected:
    // Runs `seeds` seeds of two threads, each given its own Shared; returns
    // the first seed at which check fails.
    template <class Body, class Check>
    std::optional<uint64_t> Explore(uint64_t seeds, Body body, Check check,
                                    plat::host::LockOrder* order = nullptr)
    {
        // The harness, the data and the processors are built anew for each seed, so nothing
        // carries over from run to run except what the caller passes in, such as `order`.
        for (uint64_t seed = 1; seed <= seeds; ++seed) {
            platform_test::Harness h;
            Shared shared;
            ScheduleOptions options;
            options.seed = seed;
            options.strategy = GetParam().strategy;
            options.expectedSteps = 4 * kRounds;
            // The same `order` goes to every seed's processors, so what it gathers outlives each
            // run and can be read after Explore returns.
            Processors cpus(*h.system, options, order);
            // The bodies hold `shared` by reference; it is declared before `cpus` and so is
            // destroyed after it. The second argument tells a body which thread it is: 0 for "a",
            // 1 for "b".
            cpus.Post(0, "a", [&] { body(shared, 0); });
            cpus.Post(1, "b", [&] { body(shared, 1); });
            const auto outcome = cpus.Run();
            if (!check(shared, outcome, h))
                return seed;
        }
        // No value means check held for every seed. Tests of correct locking want this, while
        // tests with an injected fault want a seed.
        return std::nullopt;
    }
};

TEST_P(Explorer, SpinLocksExcludeAcrossProcessors)
{
    auto failing = Explore(
        kSeeds,
        [](Shared& s, int) {
            for (int i = 0; i < kRounds; ++i) Locked(s);
        },
        [](Shared& s, const Processors::Outcome& o, platform_test::Harness& h) {
            return o.finished && s.counter == 2 * kRounds && h.Violations().empty();
        });
    // The message is evaluated only when the expectation fails, which is when `failing` holds a
    // seed, so the dereference never meets an empty optional.
    EXPECT_FALSE(failing) << "seed " << *failing;
}

TEST_P(Explorer, FindsALockDroppedFromOnePath)
{
    auto failing = Explore(
        kSeeds,
        [](Shared& s, int who) {
            for (int i = 0; i < kRounds; ++i) {
                // Thread a holding the lock does not stop thread b, which never asks for it, so b
                // can write between a's read and write and the total falls short of 40.
                if (who == 0)
                    Locked(s);
                else
                    Increment(s);  // the same update, without the lock
            }
        },
        [](Shared& s, const Processors::Outcome& o, platform_test::Harness&) {
            return o.finished && s.counter == 2 * kRounds;
        });
    ASSERT_TRUE(failing) << "no seed lost an update";
}

TEST_P(Explorer, ReportsLocksTakenInOppositeOrders)
{
    // The threads never overlap (the second starts after the first is
    // done), so no run deadlocks: the lock order alone shows the cycle.
    plat::host::LockOrder order;
    auto failing = Explore(
        20,
        [](Shared& s, int who) {
            if (who == 1) {
                LARGE_INTEGER later;
                // Negative means relative, in units of 100 ns: 1000 units put thread b 100 us of
                // virtual time behind thread a.
                later.QuadPart = -1000;
                KeDelayExecutionThread(KernelMode, FALSE, &later);
            }
            // Thread a takes `lock` then `other`, thread b `other` then `lock`; the two orders
            // together close the cycle.
            PKSPIN_LOCK first = who == 0 ? &s.lock : &s.other;
            PKSPIN_LOCK second = who == 0 ? &s.other : &s.lock;
            KIRQL old;
            KeAcquireSpinLock(first, &old);
            // The first acquire has already raised the level to DISPATCH_LEVEL, so this one leaves
            // it alone. The first lock must be released last, since its release restores the old
            // level.
            KeAcquireSpinLockAtDpcLevel(second);
            KeReleaseSpinLockFromDpcLevel(second);
            KeReleaseSpinLock(first, old);
        },
        [](Shared&, const Processors::Outcome& o, platform_test::Harness&) { return o.finished; }, &order);
    EXPECT_FALSE(failing) << "seed " << *failing << " did not finish";
    // All 20 runs repeat the same two orders, yet they must add up to one cycle and not one per
    // run.
    ASSERT_EQ(order.Cycles().size(), 1u);
    // KeAcquireSpinLock is a macro over KfAcquireSpinLock, so the report carries the latter name
    // for the first lock.
    EXPECT_NE(order.Cycles()[0].find("KfAcquireSpinLock then KeAcquireSpinLockAtDpcLevel in a"), std::string::npos)
        << order.Cycles()[0];
    EXPECT_NE(order.Cycles()[0].find("in b"), std::string::npos) << order.Cycles()[0];
}

TEST_P(Explorer, FindsTheDeadlockOfOppositeOrdersAndNamesEveryLockHeld)
{
    std::string report;
    auto failing = Explore(
        kSeeds,
        [](Shared& s, int who) {
            // Nothing delays thread b here, so the two can overlap: a holds `lock`, b holds
            // `other`, and each then spins for the lock the other has.
            PKSPIN_LOCK first = who == 0 ? &s.lock : &s.other;
            PKSPIN_LOCK second = who == 0 ? &s.other : &s.lock;
            KIRQL old;
            KeAcquireSpinLock(first, &old);
            KeAcquireSpinLockAtDpcLevel(second);
            KeReleaseSpinLockFromDpcLevel(second);
            KeReleaseSpinLock(first, old);
        },
        [&](Shared&, const Processors::Outcome& o, platform_test::Harness&) {
            // Each seed overwrites the report. Explore stops at the first seed whose check fails,
            // so the text left is that of the deadlocked run.
            report = o.report;
            return !o.deadlock;
        });
    ASSERT_TRUE(failing) << "no seed deadlocked";
    EXPECT_NE(report.find("deadlock"), std::string::npos);
    // IRQL 2 is DISPATCH_LEVEL, the level the first acquire left the processor at while it spins
    // for the second lock.
    EXPECT_NE(report.find("cpu0 spinning at IRQL 2 in a, spins on"), std::string::npos) << report;
    EXPECT_NE(report.find("cpu1 spinning at IRQL 2 in b, spins on"), std::string::npos) << report;
    EXPECT_NE(report.find("holds lock@"), std::string::npos) << report;
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Strategies, Explorer,
                         testing::Values(Case{"RandomWalk", Strategy::RandomWalk},
                                         Case{"Priority", Strategy::Priority}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Processors, ASeedReplaysItsScheduleExactly)
{
    auto run = [](uint64_t seed) {
        platform_test::Harness h;
        Shared shared;
        ScheduleOptions options;
        options.seed = seed;
        Processors cpus(*h.system, options);
        for (ULONG p = 0; p < 2; ++p)
            cpus.Post(p, "t", [&] {
                for (int i = 0; i < kRounds; ++i) Increment(shared);
            });
        cpus.Run();
        // The counter need not be 40, as Increment takes no lock; a replay must lose exactly the
        // same updates.
        return std::make_pair(cpus.FormatEvents(1000), shared.counter);
    };
    EXPECT_EQ(run(5), run(5));
    // This guards the check above, which a scheduler that ignored its seed would also pass. Only
    // the events are compared, since two different schedules can end with equal counters.
    EXPECT_NE(run(5).first, run(6).first);
}

TEST(Processors, ThreadsSleepOnTheVirtualClockAndRunInTurn)
{
    platform_test::Harness h;
    ScheduleOptions options;
    options.processors = 3;
    Processors cpus(*h.system, options);
    std::vector<std::pair<int, ULONGLONG>> woke;
    for (int t = 0; t < 3; ++t)
        cpus.Post(t, "sleeper", [&, t] {
            LARGE_INTEGER interval;
            // Thread 0 waits 30000 units of 100 ns, or 3 ms, and thread 2 waits 1 ms, so waking
            // order is the reverse of posting order and can't come from the processor numbers.
            interval.QuadPart = -10000 * (3 - t);  // 3, 2, 1 ms
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
            woke.emplace_back(t, h.system->NowNs());
        });
    const auto outcome = cpus.Run();
    ASSERT_TRUE(outcome.finished) << outcome.report;
    const std::vector<std::pair<int, ULONGLONG>> expected = {{2, 1'000'000}, {1, 2'000'000}, {0, 3'000'000}};
    EXPECT_EQ(woke, expected);
    EXPECT_TRUE(h.Violations().empty());
    // `cpus` is still alive here, so it is the end of Run, not the destructor, that must leave the
    // system without a scheduler.
    EXPECT_EQ(h.system->Sched(), nullptr);
}

TEST(Processors, AThreadEndingWithALockHeldIsAFinding)
{
    platform_test::Harness h;
    Processors cpus(*h.system, {});
    // Static storage lets the thread's lambda use the lock without capturing it.
    static KSPIN_LOCK lock = 0;
    cpus.Post(1, "leaky", [] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
    });
    cpus.Run();
    EXPECT_TRUE(h.Flagged("leaky: thread ended above PASSIVE_LEVEL or holding a spin lock"));
}

// A system with a device whose level-triggered line rises every 20 us
// until the service routine has served `rises` of them.
struct InterruptRig : plat::InterruptLine {
    static constexpr ULONGLONG kEveryNs = 20'000;

    InterruptRig()
    {
        // The environment holds pointers to members of the rig, so they must outlive the system;
        // they are declared before it, and the destructor resets it first.
        plat::Environment env;
        env.bus = &bus;
        env.verifier = &verifier;
        env.memory = &memory;
        env.line = this;
        system = std::make_unique<plat::System>(env);
        plat::host::CurrentSystem scope(*system);
        CM_PARTIAL_RESOURCE_DESCRIPTOR irq{};
        irq.Type = CmResourceTypeInterrupt;
        irq.u.Interrupt.Level = 12;
        plat::ResourceEntry entry{irq, irq};
        PRESOURCELIST list = nullptr;
        plat::NewResourceList(&list, &entry, 1);
        PcNewInterruptSync(&sync, nullptr, list, 0, InterruptSyncModeNormal);
        list->Release();
        // The routine is registered before Connect because the line can interrupt from then on.
        sync->RegisterServiceRoutine(Isr, this, FALSE);
        sync->Connect();
    }
    ~InterruptRig()
    {
        plat::host::CurrentSystem scope(*system);
        sync->Disconnect();
        sync->Release();
        system.reset();
    }

    bool Asserted(ULONGLONG nowNs) override { return served < rises && nowNs >= nextRiseNs; }
    ULONGLONG NextChangeNs(ULONGLONG nowNs) override
    {
        // All ones means no change is due by time alone: either every rise is served, or the line
        // is already up and only Isr can lower it. At 5,000 ns with a rise due at 20,000 the
        // answer is 20,000.
        return served < rises && nextRiseNs > nowNs ? nextRiseNs : ~0ull;
    }

    // Read, a register access (a scheduling point), write back.
    static void Increment(int& counter)
    {
        const int seen = counter;
        WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x80), 0);
        counter = seen + 1;
    }
    static NTSTATUS Isr(PINTERRUPTSYNC, PVOID context)
    {
        auto* rig = static_cast<InterruptRig*>(context);
        if (!rig->Asserted(rig->system->NowNs()))
            return STATUS_UNSUCCESSFUL;
        Increment(rig->counter);
        ++rig->served;
        // Counted from the moment of service, not from the last rise, so a late service delays the
        // next rise instead of piling up two: served at 23,000 ns, it rises again at 43,000. This
        // store is also what drops the line.
        rig->nextRiseNs = rig->system->NowNs() + kEveryNs;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Synchronized(PINTERRUPTSYNC, PVOID context)
    {
        Increment(static_cast<InterruptRig*>(context)->counter);
        return STATUS_SUCCESS;
    }

    platform_test::FakeBus bus;
    plat::host::HeapMemory memory;
    plat::host::VerifierRecorder verifier;
    std::unique_ptr<plat::System> system;
    PINTERRUPTSYNC sync = nullptr;
    int counter = 0;
    int served = 0;
    int rises = 10;
    ULONGLONG nextRiseNs = kEveryNs;
};

// The service routine runs on whichever processor takes the line while a
// thread on the other updates the same data through CallSynchronizedRoutine
// (or, injected, without it): the interrupt spin lock keeps every update.
int FirstSeedLosingAnUpdate(bool synchronized)
{
    constexpr int kCalls = 10;
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        InterruptRig rig;
        ScheduleOptions options;
        options.seed = seed;
        options.strategy = seed % 2 ? Strategy::Priority : Strategy::RandomWalk;
        options.expectedSteps = 60;
        Processors cpus(*rig.system, options);
        cpus.Post(1, "client", [&] {
            for (int i = 0; i < kCalls; ++i) {
                if (synchronized)
                    rig.sync->CallSynchronizedRoutine(InterruptRig::Synchronized, &rig);
                else
                    InterruptRig::Increment(rig.counter);
                LARGE_INTEGER interval;
                // The pause depends on the seed, from 0 to 60 units (6 us); seed 3 gives 3 us.
                // This shifts the client's calls against the rises from seed to seed.
                interval.QuadPart = -(LONGLONG)(seed % 7) * 10;
                KeDelayExecutionThread(KernelMode, FALSE, &interval);
            }
            LARGE_INTEGER rest;
            // 500 us leaves room for ten rises 20 us apart, about 200 us, plus the time their
            // service takes. Ending sooner would leave rises unserved and the total short without
            // any lost update.
            rest.QuadPart = -5000;  // until the line has risen for the last time
            KeDelayExecutionThread(KernelMode, FALSE, &rest);
        });
        const auto outcome = cpus.Run();
        // A run that fails in another way gives -2, which neither caller accepts: one wants
        // exactly -1, the other a seed above 0.
        if (!outcome.finished || !rig.verifier.Violations().empty())
            return -2;
        // Ten client calls and ten served rises add one each, so anything but 20 is a lost update.
        if (rig.counter != kCalls + rig.rises)
            return (int)seed;
    }
    return -1;
}

TEST(InterruptSpinLock, SerialisesTheServiceRoutineAndSynchronizedRoutinesAcrossProcessors)
{
    EXPECT_EQ(FirstSeedLosingAnUpdate(true), -1);
    EXPECT_GT(FirstSeedLosingAnUpdate(false), 0) << "no seed lost an update without the lock";
}

}  // namespace

namespace {

// A service group's member that counts its calls.
struct CountingSink final : IServiceSink {
    NTSTATUS QueryInterface(REFIID, PVOID* out) override
    {
        *out = this;
        return STATUS_SUCCESS;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void RequestService() override { ++calls; }
    int calls = 0;
};

}  // namespace

// A deferred call a processor other than the first queued, due after the
// run, runs once the system is back on one processor; and the service
// group it belongs to takes requests again.
class WorkLeftForLater : public testing::TestWithParam<ULONG> {};

TEST_P(WorkLeftForLater, RunsOnOneProcessorAfterTheRun)
{
    platform_test::Harness h;
    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CountingSink sink;
    group->AddMember(&sink);
    group->SupportDelayedService();
    {
        ScheduleOptions options;
        options.processors = 3;
        Processors cpus(*h.system, options);
        cpus.Post(GetParam(), "client", [&] { group->RequestDelayedService(1000 * 10); });  // 1 ms
        ASSERT_TRUE(cpus.Run().finished);
    }
    EXPECT_EQ(sink.calls, 0);
    h.system->AdvanceTime(2'000'000);
    EXPECT_EQ(sink.calls, 1) << "the call queued on processor " << GetParam() << " never ran";
    group->RequestService();
    h.system->AdvanceTime(1'000'000);
    EXPECT_EQ(sink.calls, 2) << "a later request for the group was dropped";
    group->RemoveMember(&sink);
    group->Release();
}

INSTANTIATE_TEST_SUITE_P(QueuedBy, WorkLeftForLater, testing::Values(0u, 1u, 2u),
                         [](const auto& info) { return "processor_" + std::to_string(info.param); });
