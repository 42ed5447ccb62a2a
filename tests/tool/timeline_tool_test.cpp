// --timeline as a user asks for it: play, record and power write the file,
// and a bad limit is refused.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tool_runner.h"

namespace {

// The timeline prefix and the process id keep these files apart from those of other tests and of
// other processes running at the same time.
std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() / ("rilvex-timeline-" + std::to_string(getpid()) + "-" + name))
        .string();
}

// A file that cannot be opened gives an empty string, so checks for a text fail on it, while a
// check that a text is absent would pass.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ToolTimeline, PowerAndRecordWriteTheirRuns)
{
    const std::string power = TempPath("power.json"), record = TempPath("record.json"), take = TempPath("take.wav");
    tooltest::ToolRun run = tooltest::Tool("power D3 D0 --timeline " + power);
    ASSERT_EQ(run.status, 0) << run.out;
    std::string json = Slurp(power);
    // Tests the start of the file, not just its contents: the search is pinned to position 0.
    EXPECT_EQ(json.rfind("{\"displayTimeUnit\":\"ns\"", 0), 0u);
    EXPECT_NE(json.find("\"name\":\"Power D3\""), std::string::npos);
    EXPECT_NE(json.find("\"name\":\"Power D0\""), std::string::npos);
    EXPECT_NE(json.find("\"space\":\"NAM\",\"offset\":\"0x26\""), std::string::npos) << "the powerdown register";

    run = tooltest::Tool("record " + take + " --duration 0.1 --timeline " + record + " --timeline-no-registers");
    ASSERT_EQ(run.status, 0) << run.out;
    json = Slurp(record);
    EXPECT_NE(json.find("\"name\":\"ISR\""), std::string::npos);
    // 0.1 seconds at 48000 frames of 4 bytes is 19200 bytes, so the counter has to reach the whole
    // recording.
    EXPECT_NE(json.find("\"ADC consumed bytes\",\"args\":{\"PCM in\":19200"), std::string::npos);
    // This covers --timeline-no-registers. It means something because the checks above have shown
    // that the file holds other events.
    EXPECT_EQ(json.find("\"cat\":\"register\""), std::string::npos);

    // A limit of 5 is refused as bad input, with status 2 and not the 1 of a failed run.
    run = tooltest::Tool("power D3 --timeline " + power + " --timeline-max-events 5");
    EXPECT_EQ(run.status, 2) << run.out;
    for (const auto& p : {power, record, take}) std::filesystem::remove(p);
}

}  // namespace

namespace {

// A scenario's steps and a stream's state changes are marked on the
// timeline, so a reader sees what the client did when.
TEST(ToolTimeline, StepsAndStreamStatesAreMarked)
{
    const std::string run = TempPath("steps.json"), record = TempPath("states.json"), take = TempPath("take.wav");
    // SOURCE_DIR must be a string literal, since the compiler joins it to the text on both sides.
    tooltest::ToolRun r = tooltest::Tool("run " SOURCE_DIR "/examples/play-exact.toml --timeline " + run);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string steps = Slurp(run);
    // In the trace event format, scope "g" makes an instant global, drawn across all tracks and
    // not on one thread's.
    EXPECT_NE(steps.find("\"s\":\"g\",\"pid\":1,\"tid\":0,"), std::string::npos);
    // The 14 is a line number in play-exact.toml, so adding or removing lines above that step in
    // the example breaks this check. The message is cut to 2000 characters because a timeline can
    // be long.
    EXPECT_NE(steps.find("\"name\":\"line 14: state tone -> run\",\"cat\":\"step\""), std::string::npos) << steps.substr(0, 2000);
    r = tooltest::Tool("record " + take + " --duration 0.05 --timeline " + record);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string states = Slurp(record);
    // A recording without a scenario has no steps, but its stream still has to mark its own start
    // and stop.
    EXPECT_NE(states.find("\"name\":\"stream run\",\"cat\":\"stream\""), std::string::npos);
    EXPECT_NE(states.find("\"name\":\"stream stop\",\"cat\":\"stream\""), std::string::npos);
    for (const std::string& p : {run, record, take}) std::filesystem::remove(p);
}

}  // namespace
