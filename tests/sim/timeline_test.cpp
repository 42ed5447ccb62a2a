// The timeline file as a trace viewer reads it: valid JSON in the
// trace-event format, every slice closed, each track's timestamps in order,
// and a known run giving the events it must.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/mixer.h"
#include "sim/stream.h"
#include "sim/timeline.h"
#include "timeline_check.h"

namespace {

using nlohmann::json;
using timelinecheck::Check;
using timelinecheck::Checked;

bool Nested(const Checked& c, const std::string& inner, const std::string& outer)
{
    for (const auto& [i, o] : c.nested)
        if (i == inner && o == outer) return true;
    return false;
}

struct KnownRun {
    std::string json;
    uint64_t interrupts = 0;  // delivered while the timeline recorded
    uint64_t events = 0;
    uint64_t dropped = 0;
};

// 0.2 s of playback in 4096-byte packets with a mixer SET before it, then a
// trip to D3, recorded from just after the start.
KnownRun RunKnown(sim::TimelineOptions options)
{
    KnownRun run;
    sim::System system;
    EXPECT_EQ(system.Boot(), 0);
    sim::Timeline timeline(system, options);
    const uint64_t before = system.InterruptsTaken();
    sim::FilterClient(system).Set(22, sim::kPropVolumeLevel, 0, -10 << 16);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, sim::PcmFormat{});
    EXPECT_TRUE(open.stream);
    if (!open.stream) return run;
    open.stream->Feed(std::vector<uint8_t>(38400, 0x11));
    EXPECT_EQ(open.stream->SetState(sim::StreamState::Run), 0);
    EXPECT_TRUE(open.stream->Drain());
    open.stream->Close();
    EXPECT_EQ(system.RequestPower(4), 0);
    run.interrupts = system.InterruptsTaken() - before;
    timeline.Sample();
    run.events = timeline.Events();
    run.dropped = timeline.Dropped();
    run.json = timeline.Json();
    return run;
}

TEST(Timeline, AKnownRunGivesItsSlicesRegistersAndCounters)
{
    const KnownRun run = RunKnown({});
    const uint64_t interrupts = run.interrupts;
    const Checked c = Check(run.json);
    EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
    EXPECT_EQ(run.dropped, 0u);

    EXPECT_GT(interrupts, 5u);
    EXPECT_EQ(c.slices.at("ISR"), static_cast<int>(interrupts));
    EXPECT_GE(c.slices.at("DPC"), 1);
    EXPECT_GE(c.slices.at("Service"), 1);
    EXPECT_GE(c.slices.at("MappingAvailable"), 1);
    EXPECT_EQ(c.slices.at("Property VOLUMELEVEL SET node 22"), 1);
    EXPECT_EQ(c.slices.at("Power D3"), 1);
    EXPECT_TRUE(Nested(c, "Service", "DPC")) << "the port's Service runs in the service group's deferred call";

    // The engine's start: the PCM out box's control register (NABM 0x1B)
    // written with its run bit.
    bool started = false;
    for (const json& r : c.registers)
        if (r["name"].get<std::string>().starts_with("write") && r["args"]["space"] == "NABM" &&
            r["args"]["offset"] == "0x1B" && (std::stoul(r["args"]["value"].get<std::string>(), nullptr, 16) & 1))
            started = true;
    EXPECT_TRUE(started);

    EXPECT_EQ(c.lastCounter.at("DAC consumed bytes")["bytes"], 38400);
    EXPECT_EQ(c.lastCounter.at("position (bytes moved)")["PCM out"], 38400);
    EXPECT_TRUE(c.lastCounter.count("pending descriptors"));
    EXPECT_TRUE(c.lastCounter.count("underrun frames"));
    EXPECT_EQ(c.lastCounter.at("overrun frames")["frames"], 0);
}

TEST(Timeline, PastTheCapOnlyTheEndsOfOpenSlicesAreWritten)
{
    const KnownRun run = RunKnown({.maxEvents = 100});
    const Checked c = Check(run.json);
    EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
    EXPECT_GT(run.dropped, 0u);
    EXPECT_LE(run.events, 100u + 8u);  // the cap, and the ends of the slices open when it was reached
}

TEST(Timeline, WithoutRegistersAndWithSparseCountersTheFileShrinks)
{
    const KnownRun full = RunKnown({});
    const KnownRun lean = RunKnown({.counterIntervalNs = 50'000'000, .registers = false});
    const Checked c = Check(lean.json);
    EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
    EXPECT_TRUE(c.registers.empty());
    EXPECT_EQ(c.slices.at("ISR"), static_cast<int>(lean.interrupts)) << "the slices stay";
    // The slices and their arrows stay; the registers and most counters go.
    EXPECT_LT(lean.json.size() * 5 / 2, full.json.size());
}

}  // namespace

namespace {

// What the Chromium DevTools Performance panel needs besides the format's
// rules: a name on every event and slices that nest; and what a reader
// needs: the moment each interrupt is taken and the arrow from a deferred
// call to the Service it runs.
TEST(Timeline, EveryEventIsNamedAndTheInterruptsAndServicesAreLinked)
{
    const KnownRun run = RunKnown({});
    const Checked c = Check(run.json);
    EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
    EXPECT_EQ(run.json.find("\"ph\":\"E\""), std::string::npos) << "slices are complete events";
    int taken = 0;
    for (const json& i : c.instants) taken += i["name"] == "interrupt taken";
    EXPECT_EQ(taken, static_cast<int>(run.interrupts));
    const auto named = [&](const std::string& name) {
        std::vector<timelinecheck::Checked::Flow> out;
        for (const auto& f : c.flowList)
            if (f.name == name) out.push_back(f);
        return out;
    };
    const auto has = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    const auto services = named("runs Service");
    EXPECT_EQ(static_cast<int>(services.size()), c.slices.at("Service"))
        << "each Service has its arrow from the deferred call";
    for (const auto& f : services) EXPECT_TRUE(has(f.from, "DPC") && has(f.to, "Service"));

    // Each deferred call has its arrow from the span that queued it: the
    // service group's calls from the ISR that asked for the service.
    const auto queued = named("queues DPC");
    EXPECT_EQ(static_cast<int>(queued.size()), c.slices.at("DPC")) << "each deferred call has its arrow";
    int fromIsr = 0;
    for (const auto& f : queued) {
        EXPECT_TRUE(has(f.to, "DPC"));
        EXPECT_FALSE(f.from.empty()) << "the arrow leaves the queuing slice where it begins";
        fromIsr += has(f.from, "ISR");
    }
    EXPECT_GT(fromIsr, 5);
}

TEST(Timeline, MarksAreInstantsAcrossTheTracks)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), 0);
    sim::Timeline timeline(system);
    timeline.Mark("line 3: state \"tone\" -> run", "step");
    system.RunFor(1'000'000);
    timeline.Mark("stream stop", "stream");
    const Checked c = Check(timeline.Json());
    EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
    ASSERT_EQ(c.instants.size(), 2u);
    EXPECT_EQ(c.instants[0]["name"], "line 3: state \"tone\" -> run");
    EXPECT_EQ(c.instants[0]["s"], "g");
    EXPECT_EQ(c.instants[1]["cat"], "stream");
}

// The rules catch the two faults the DevTools panel stops on.
TEST(TimelineCheck, FindsAnUnnamedEndAndSlicesThatOverlapInPart)
{
    const Checked unnamed = Check(
        R"({"traceEvents":[{"ph":"B","pid":1,"tid":0,"ts":1,"name":"ISR"},{"ph":"E","pid":1,"tid":0,"ts":2}]})");
    EXPECT_TRUE(std::any_of(unnamed.problems.begin(), unnamed.problems.end(),
                            [](const std::string& p) { return p.find("event without a name") == 0; }))
        << testing::PrintToString(unnamed.problems);
    const Checked overlap = Check(R"({"traceEvents":[{"ph":"X","pid":1,"tid":0,"ts":1,"dur":5,"name":"A"},)"
                                  R"({"ph":"X","pid":1,"tid":0,"ts":3,"dur":5,"name":"B"}]})");
    ASSERT_EQ(overlap.problems.size(), 1u);
    EXPECT_NE(overlap.problems.front().find("slice B overlaps A in part"), std::string::npos);
}

}  // namespace
