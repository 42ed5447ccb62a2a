// rilvex race as a user runs it: the scenarios listed, an exploration's
// summary, a replayed seed's schedule, and refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tool_runner.h"

namespace {

using tooltest::Tool;
using tooltest::ToolRun;

// The output without the sanitizer's one-line warnings (the sanitizer build
// warns once per process about the processors' context switches, with the
// process id in the line).
std::string WithoutSanitizerWarnings(const std::string& out)
{
    std::string kept;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, 2, "==") != 0) kept.append(out, at, end - at);
        at = end;
    }
    return kept;
}

TEST(ToolRace, ListsTheScenarios)
{
    ToolRun run = Tool("race --list");
    ASSERT_EQ(run.status, 0) << run.out;
    for (const char* name : {"streams-properties", "position", "cancel", "cancel-one", "states", "power", "close",
                             "startup"})
        EXPECT_NE(run.out.find(name), std::string::npos) << name << "\n" << run.out;
}

TEST(ToolRace, ExploresSeedsAndReplaysOneWithItsSchedule)
{
    ToolRun run = Tool("race position --seeds 20 --cpus 3");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("position: 20 seeds on 3 cpus, no failure"), std::string::npos) << run.out;
    // Progress lines are for a terminal: a pipe gets none.
    EXPECT_EQ(run.out.find("explored"), std::string::npos) << run.out;

    ToolRun replay = Tool("race position --seed 7 --show-trace --trace-steps 5");
    ASSERT_EQ(replay.status, 0) << replay.out;
    EXPECT_NE(replay.out.find("position: 1 seeds on 2 cpus"), std::string::npos) << replay.out;
    EXPECT_NE(replay.out.find(" cpu"), std::string::npos) << replay.out;
    // The same schedule again; only the rate measured at the end differs.
    const std::string again = WithoutSanitizerWarnings(Tool("race position --seed 7 --show-trace --trace-steps 5").out);
    const std::string first = WithoutSanitizerWarnings(replay.out);
    EXPECT_EQ(again.substr(0, again.rfind(',')), first.substr(0, first.rfind(',')));
}

// The driver's scenarios pass, so a fault put in on purpose (a hidden
// scenario that loses an update on some schedules) gives the failing run.
TEST(ToolRace, AFailingSeedIsPrintedWithTheStepsBeforeItAndHowToReplayIt)
{
    ToolRun run = Tool("race injected-lost-update --seeds 5 --trace-steps 8");
    ASSERT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("injected-lost-update: seed 3 fails on 2 cpus: injected fault"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(" cpu1 wait "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("replay: rilvex race injected-lost-update --seed 3 --cpus 2"), std::string::npos)
        << run.out;
    ToolRun replay = Tool("race injected-lost-update --seed 3");
    EXPECT_EQ(replay.status, 1) << replay.out;
    EXPECT_EQ(Tool("race --list").out.find("injected"), std::string::npos) << "not listed";
}

TEST(ToolRace, ReplayedSeedWritesItsTimelineWithATrackPerProcessor)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("rilvex-race-" + std::to_string(getpid()) + ".json")).string();
    ToolRun run = Tool("race position --seed 3 --timeline " + path);
    ASSERT_EQ(run.status, 0) << run.out;
    std::ifstream in(path);
    std::ostringstream json;
    json << in.rdbuf();
    EXPECT_EQ(json.str().rfind("{\"displayTimeUnit\":\"ns\"", 0), 0u);
    EXPECT_NE(json.str().find("\"name\":\"processor 1\""), std::string::npos);
    EXPECT_NE(json.str().find("\"ph\":\"X\",\"pid\":1,\"tid\":1,"), std::string::npos) << "a slice on processor 1";
    std::filesystem::remove(path);
    run = Tool("race position --seeds 5 --timeline " + path);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("--timeline records one seed's run"), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ToolRace, RefusesAnUnknownScenarioAndBadCounts)
{
    ToolRun run = Tool("race nonesuch");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("no scenario named \"nonesuch\""), std::string::npos) << run.out;
    EXPECT_EQ(Tool("race position --seeds 0").status, 2);
    EXPECT_EQ(Tool("race position --cpus 0").status, 2);
    EXPECT_EQ(Tool("race position --strategy sideways").status, 2);
}

}  // namespace
