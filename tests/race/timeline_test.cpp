// One seed's run of a race scenario as a timeline: slices on the track of
// each processor that did the work, and a file that keeps the trace-event
// rules the other timelines keep.
#include <gtest/gtest.h>

#include <memory>

#include "sim/race.h"
#include "sim/timeline.h"
#include "timeline_check.h"

namespace {

struct Recorded {
    sim::race::RunResult result;
    std::string json;
};

Recorded RunWithTimeline(const char* scenario, uint32_t cpus, uint64_t seed)
{
    Recorded r;
    sim::race::RunOptions options;
    options.cpus = cpus;
    options.seed = seed;
    options.attach = [&r](sim::System& system) -> std::function<void()> {
        auto timeline = std::make_shared<sim::Timeline>(system);
        return [&r, timeline] { r.json = timeline->Json(); };
    };
    r.result = sim::race::Run(scenario, options);
    return r;
}

TEST(RaceTimeline, TwoProcessorsRunHasSlicesOnBothTracks)
{
    const Recorded r = RunWithTimeline("position", 2, 3);
    ASSERT_TRUE(r.result.ok) << r.result.failure;
    const timelinecheck::Checked c = timelinecheck::Check(r.json);
    EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
    EXPECT_GT(c.slicesOnTrack.count(0) ? c.slicesOnTrack.at(0) : 0, 0);
    EXPECT_GT(c.slicesOnTrack.count(1) ? c.slicesOnTrack.at(1) : 0, 0);
    EXPECT_EQ(c.slicesOnTrack.size(), 2u) << "no other track than the two processors'";
    EXPECT_GE(c.slices.at("ISR"), 1);
    EXPECT_GE(c.slices.at("MappingAvailable"), 1);
    EXPECT_NE(r.json.find("\"name\":\"processor 1\""), std::string::npos);
}

// The start itself is on the timeline when the scenario starts the device
// on the processors: the firmware's leftover interrupt is served during it.
TEST(RaceTimeline, TheStartUpScenarioRecordsFromPowerOn)
{
    const Recorded r = RunWithTimeline("startup", 2, 2);
    ASSERT_TRUE(r.result.ok) << r.result.failure;
    const timelinecheck::Checked c = timelinecheck::Check(r.json);
    EXPECT_TRUE(c.problems.empty()) << testing::PrintToString(c.problems);
    EXPECT_GE(c.slices.at("ISR"), 1);
    EXPECT_FALSE(c.registers.empty());
}

}  // namespace
