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
    const std::string line =
        "replay: rilvex race injected-lost-update --seed 3 --cpus 2 --strategy priority --change-points 2";
    EXPECT_NE(run.out.find(line), std::string::npos) << run.out;
    ToolRun replay = Tool("race injected-lost-update --seed 3");
    EXPECT_EQ(replay.status, 1) << replay.out;
    // The line replays it under any defaults: the same failure, the same
    // steps before it.
    const std::string command = line.substr(line.find("race "));
    ToolRun exact = Tool(command + " --trace-steps 8");
    EXPECT_EQ(exact.status, 1) << exact.out;
    auto failure = [](const std::string& out) {
        const size_t from = out.find("injected-lost-update: seed");
        return from == std::string::npos ? out : out.substr(from, out.find("replay:") - from);
    };
    EXPECT_EQ(failure(exact.out), failure(run.out));
    EXPECT_EQ(Tool("race --list").out.find("injected"), std::string::npos) << "not listed";
}

// --seed S with --seeds N explores S to S + N - 1: the failing seed 3 is
// found from 2 on, and not from 4 on within two seeds.
TEST(ToolRace, ASeedAndACountExploreTheRangeFromThatSeed)
{
    ToolRun from2 = Tool("race injected-lost-update --seed 2 --seeds 3 --trace-steps 4");
    EXPECT_EQ(from2.status, 1) << from2.out;
    EXPECT_NE(from2.out.find("seed 3 fails"), std::string::npos) << from2.out;
    ToolRun range = Tool("race position --seed 40 --seeds 3");
    ASSERT_EQ(range.status, 0) << range.out;
    EXPECT_NE(range.out.find("position: 3 seeds on 2 cpus, no failure"), std::string::npos) << range.out;
    // The change points' reach is in the summary; a pipe gets no progress lines.
    EXPECT_EQ(range.out.find("explored"), std::string::npos) << range.out;
    EXPECT_NE(range.out.find("change points inside"), std::string::npos) << range.out;
}

// --coverage prints the matrix of entry points active at once: the
// cancelling client's revocations meet the interrupt routine and Service.
TEST(ToolRace, CoveragePrintsWhichEntryPointsWereActiveAtOnce)
{
    ToolRun run = Tool("race cancel-one --coverage --seeds 20");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("entry points active at once, in how many of 20 runs"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" 9 RevokeMappings"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("pairs reached"), std::string::npos) << run.out;
    EXPECT_EQ(Tool("race nonesuch --coverage").status, 2);
}

TEST(ToolRace, JobsShareTheSeedsOutOverProcesses)
{
    ToolRun run = Tool("race position --seeds 60 --jobs 3");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("position: 60 seeds on 2 cpus, no failure"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("over 3 processes"), std::string::npos) << run.out;
    ToolRun failing = Tool("race injected-lost-update --seeds 40 --jobs 4 --trace-steps 4");
    EXPECT_EQ(failing.status, 1) << failing.out;
    EXPECT_NE(failing.out.find("fails on 2 cpus: injected fault"), std::string::npos) << failing.out;
    EXPECT_NE(failing.out.find("replay: rilvex race injected-lost-update --seed "), std::string::npos) << failing.out;
}

TEST(ToolRace, ExhaustiveRunsEveryScheduleOfASeedWithinTheBound)
{
    ToolRun run = Tool("race close --exhaustive --preemptions 1");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("close: seed 1 on 2 cpus, all "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("schedules with at most 1 preemptions, no failure"), std::string::npos) << run.out;
    ToolRun failing = Tool("race injected-lost-update --exhaustive --seed 2 --trace-steps 4");
    EXPECT_EQ(failing.status, 1) << failing.out;
    EXPECT_NE(failing.out.find("replay: rilvex race injected-lost-update --seed 2 --cpus 2 --exhaustive "
                               "--preemptions 2"),
              std::string::npos)
        << failing.out;
    EXPECT_EQ(Tool("race close --exhaustive --limit 3").status, 3) << "a search cut short says so";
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
