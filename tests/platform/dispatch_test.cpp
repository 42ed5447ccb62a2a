// The clock's advance on one processor: where it may simply move on and
// where it must stop, as connected interrupts, queued deferred calls and the
// calling level change; and the order interrupt objects are served in.
#include <platform/ports.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace platform_test {
namespace {

constexpr ULONGLONG kUs = 1000;
constexpr ULONG kTag = PoolTag("Test");

// A level-triggered line the test raises; it may announce its next rise.
class Line final : public TestLine {};

class DispatchTest : public ::testing::Test {
protected:
    // What a service routine or a deferred call does when it runs.
    struct Routine {
        DispatchTest* test = nullptr;
        std::string name;
        int clearEvery = 1;   // lowers the line on every n-th run; 0: never
        int raisesOnRun = 0;  // the run (1 = first) that raises it again; 0: never
        bool queuesGroup = false;
        std::function<void()> work = {};  // what else it does, after the above
        int runs = 0;
    };

    DispatchTest()
    {
        plat::ThreadIrql() = PASSIVE_LEVEL;
        plat::ThreadLocksHeld() = 0;
        plat::Environment env = h.Env();
        env.line = &line;
        h.Replace(env);
    }
    ~DispatchTest() override
    {
        for (PINTERRUPTSYNC sync : syncs) {
            sync->Disconnect();
            sync->Release();
        }
        if (group) {
            group->RemoveMember(sink);
            group->Release();
            sink->Release();
        }
    }

    plat::System& Sys() { return *h.system; }

    // An interrupt object at level with one service routine, connected.
    void Connect(KIRQL level, Routine& routine)
    {
        CM_PARTIAL_RESOURCE_DESCRIPTOR irq{};
        irq.Type = CmResourceTypeInterrupt;
        irq.u.Interrupt.Level = level;
        plat::ResourceEntry entry{irq, irq};
        PRESOURCELIST list = nullptr;
        ASSERT_EQ(plat::NewResourceList(&list, &entry, 1), STATUS_SUCCESS);
        PINTERRUPTSYNC sync = nullptr;
        ASSERT_EQ(PcNewInterruptSync(&sync, nullptr, list, 0, InterruptSyncModeAll),
                  STATUS_SUCCESS);
        list->Release();
        routine.test = this;
        ASSERT_EQ(sync->RegisterServiceRoutine(&DispatchTest::Service, &routine, FALSE),
                  STATUS_SUCCESS);
        ASSERT_EQ(sync->Connect(), STATUS_SUCCESS);
        syncs.push_back(sync);
    }

    // A service group whose one member runs routine.
    void MakeGroup(Routine& routine)
    {
        ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
        routine.test = this;
        sink = new (NonPagedPool, kTag) Sink(routine);
        sink->AddRef();
        ASSERT_EQ(group->AddMember(sink), STATUS_SUCCESS);
        group->SupportDelayedService();
    }

    void Note(Routine& r)
    {
        ++r.runs;
        events.push_back(r.name + "@" + std::to_string(KeGetCurrentIrql()) + "/" +
                         std::to_string(Sys().NowNs() / kUs));
        if (r.clearEvery && r.runs % r.clearEvery == 0)
            line.asserted = false;
        if (r.runs == r.raisesOnRun)
            line.asserted = true;
        if (r.queuesGroup)
            group->RequestService();
        if (r.work)
            r.work();
    }

    static NTSTATUS Service(PINTERRUPTSYNC, PVOID context)
    {
        auto* r = static_cast<Routine*>(context);
        r->test->Note(*r);
        return STATUS_SUCCESS;
    }

    class Sink final : public IServiceSink, public CUnknown {
    public:
        explicit Sink(Routine& routine) : CUnknown(nullptr), m_routine(routine) {}
        DECLARE_STD_UNKNOWN();
        void RequestService() override { m_routine.test->Note(m_routine); }

    private:
        Routine& m_routine;
    };

    Line line;  // outlives the system
    Harness h;
    std::vector<PINTERRUPTSYNC> syncs;
    PSERVICEGROUP group = nullptr;
    Sink* sink = nullptr;
    std::vector<std::string> events;
};

NTSTATUS DispatchTest::Sink::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

using Strings = std::vector<std::string>;

// However the clock is moved on, a deferred call runs at its due time, once;
// a cancelled one does not run, and one queued again runs at its new time.
TEST_F(DispatchTest, ADelayedCallRunsAtItsDueTimeHoweverTheClockMoves)
{
    Routine dpc{.name = "dpc", .clearEvery = 0};
    MakeGroup(dpc);
    for (ULONGLONG step : {1 * kUs, 3 * kUs, 10 * kUs, 25 * kUs, 1000 * kUs}) {
        SCOPED_TRACE(step);
        events.clear();
        const ULONGLONG start = Sys().NowNs();
        group->RequestDelayedService(100);  // 10 us, in 100 ns units
        while (Sys().NowNs() < start + 30 * kUs) Sys().AdvanceTime(step);
        EXPECT_EQ(events, Strings{"dpc@2/" + std::to_string((start + 10 * kUs) / kUs)});
    }

    events.clear();
    const ULONGLONG start = Sys().NowNs();
    group->RequestDelayedService(100);
    Sys().AdvanceTime(5 * kUs);
    group->CancelDelayedService();
    Sys().AdvanceTime(20 * kUs);
    EXPECT_TRUE(events.empty());
    group->RequestDelayedService(300);
    group->RequestDelayedService(200);  // the earlier time wins
    Sys().AdvanceTime(100 * kUs);
    EXPECT_EQ(events, Strings{"dpc@2/" + std::to_string((start + 45 * kUs) / kUs)});
    EXPECT_TRUE(h.Violations().empty());
}

// A rise is served only while an object is connected: the clock moved freely
// before, and moves freely again once the last object is gone.
TEST_F(DispatchTest, TheLineIsServedOnlyWhileAnObjectIsConnected)
{
    line.riseAtNs = 5 * kUs;
    Sys().AdvanceTime(10 * kUs);
    EXPECT_FALSE(line.asserted) << "nobody looked at the line";

    Routine isr{.name = "isr"};
    Connect(12, isr);  // a line already up is served at once
    line.riseAtNs = 17 * kUs;
    Sys().AdvanceTime(20 * kUs);
    EXPECT_EQ(events, (Strings{"isr@12/10", "isr@12/17"}));

    syncs.back()->Disconnect();
    line.riseAtNs = 40 * kUs;
    Sys().AdvanceTime(50 * kUs);
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(Sys().InterruptCount(), 2u);
}

// Below the line's level a rise is served when it happens, whatever the
// level; at or above it, once the level drops below it.
TEST_F(DispatchTest, ARiseWaitsOnlyForLevelsAtOrAboveTheLines)
{
    Routine isr{.name = "isr"};
    Connect(12, isr);
    struct Case {
        KIRQL level;
        bool waits;
    };
    for (Case c : {Case{PASSIVE_LEVEL, false}, Case{APC_LEVEL, false}, Case{DISPATCH_LEVEL, false},
                   Case{11, false}, Case{12, true}, Case{HIGH_LEVEL, true}}) {
        SCOPED_TRACE(int(c.level));
        events.clear();
        const ULONGLONG base = Sys().NowNs() / kUs;
        KIRQL old;
        KeRaiseIrql(c.level, &old);
        line.riseAtNs = (base + 1) * kUs;
        Sys().AdvanceTime(5 * kUs);
        KeLowerIrql(old);
        EXPECT_EQ(events, Strings{"isr@12/" + std::to_string(base + (c.waits ? 5 : 1))});
    }
}

// One delivery serves every object above the current level, highest level
// first and in the order the dispatcher keeps them (the last connected
// first), also after one of them lowered the line; objects at or below the
// current level are left out.
TEST_F(DispatchTest, ObjectsAreServedHighestLevelFirstAndOnlyAboveTheCurrentLevel)
{
    Routine a{.name = "a", .clearEvery = 0}, b{.name = "b", .clearEvery = 0},
        c{.name = "c", .clearEvery = 0}, d{.name = "d"};
    Connect(12, a);
    Connect(5, b);
    Connect(9, c);
    Connect(12, d);
    line.asserted = true;
    Sys().AdvanceTime(1 * kUs);
    EXPECT_EQ(events, (Strings{"d@12/1", "a@12/1", "c@9/1", "b@5/1"}));
    EXPECT_EQ(Sys().InterruptCount(), 1u);

    events.clear();
    KIRQL old;
    KeRaiseIrql(9, &old);
    line.asserted = true;
    Sys().AdvanceTime(1 * kUs);
    KeLowerIrql(old);
    EXPECT_EQ(events, (Strings{"d@12/2", "a@12/2"}));
    EXPECT_TRUE(h.Violations().empty());
}

// The levels a delivery steps through are those of the objects connected
// then: one connected below the others is reached, a level whose objects
// are gone is not.
TEST_F(DispatchTest, TheLevelsServedFollowConnectsAndDisconnects)
{
    Routine a{.name = "a"}, b{.name = "b"}, c{.name = "c"}, d{.name = "d"};
    struct Step {
        std::function<void()> change;
        Strings served;
    };
    const Step steps[] = {
        {[&] { Connect(12, a), Connect(5, b); }, {"a@12/1", "b@5/1"}},
        {[&] { syncs[1]->Disconnect(), Connect(9, c); }, {"a@12/2", "c@9/2"}},
        {[&] { syncs[0]->Disconnect(); }, {"c@9/3"}},
        {[&] { Connect(5, d); }, {"c@9/4", "d@5/4"}},
    };
    for (const Step& step : steps) {
        events.clear();
        step.change();
        line.asserted = true;
        Sys().AdvanceTime(1 * kUs);
        EXPECT_EQ(events, step.served);
    }
    EXPECT_TRUE(h.Violations().empty());
}

// The line is looked at again after whatever ran: a routine that leaves it
// up is called again at once, and a deferred call that raises it again
// brings the service routine back before anything else.
TEST_F(DispatchTest, WhatRaisesTheLineAgainIsServedAtOnce)
{
    Routine isr{.name = "isr", .clearEvery = 2, .queuesGroup = true};
    Routine dpc{.name = "dpc", .clearEvery = 0, .raisesOnRun = 1};
    MakeGroup(dpc);
    Connect(12, isr);
    line.riseAtNs = 3 * kUs;
    Sys().AdvanceTime(10 * kUs);
    // Every other run lowers the line; the deferred call raises it once.
    EXPECT_EQ(events,
              (Strings{"isr@12/3", "isr@12/3", "dpc@2/3", "isr@12/3", "isr@12/3", "dpc@2/3"}));
    EXPECT_EQ(Sys().InterruptCount(), 4u);
    EXPECT_TRUE(h.Violations().empty());
}

// When the line may rise next, as the device tells it after a port access,
// stands only until the processor touches the device again: a deferred call
// whose access at the interrupt's level (where nobody asks at once) makes
// the device raise the line later has that rise served when it happens.
TEST_F(DispatchTest, ARiseTheDeviceAnnouncesAfterAnyPortAccessIsServedWhenItHappens)
{
    Routine isr{.name = "isr"};
    Connect(12, isr);
    Routine dpc{.name = "dpc", .clearEvery = 0};
    MakeGroup(dpc);
    h.bus.costNs = 1 * kUs;
    struct Device {
        Line* line;
        plat::System* system;
    } device{&line, &Sys()};
    dpc.work = [&] {
        WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x10), 1);  // nothing due after it
        syncs[0]->CallSynchronizedRoutine(
            [](PINTERRUPTSYNC, PVOID context) -> NTSTATUS {
                auto* d = static_cast<Device*>(context);
                d->line->riseAtNs = d->system->NowNs() + 10 * kUs;  // what this write starts
                WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x11), 1);
                return STATUS_SUCCESS;
            },
            &device);
    };
    group->RequestDelayedService(20);  // 2 us
    Sys().AdvanceTime(100 * kUs);
    EXPECT_EQ(events, (Strings{"dpc@2/2", "isr@12/13"}));
    EXPECT_TRUE(h.Violations().empty());
}

}  // namespace
}  // namespace platform_test
