// rilvex run as a user runs it: a scenario's steps printed as they run, the
// first failed check named by its line, a malformed file refused in one line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tool_runner.h"

namespace {

using tooltest::Tool;

std::string Scenario(const std::string& name, const std::string& text)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("rilvex-run-" + std::to_string(getpid()) + "-" + name)).string();
    std::ofstream(path) << text;
    return path;
}

// A half-scale tone, opened and started; the steps after it differ.
const std::string kPlaying = R"([start]
codec = "ulkova"

[[step]]
do = "open"
stream = "tone"
tone = { hz = 1000, peak = 16384, seconds = 0.2 }

[[step]]
do = "state"
stream = "tone"
to = "run"
)";

TEST(ToolRun, StepsArePrintedAsTheyRunAndAFailedCheckNamesItsLine)
{
    // Checked before the stream has finished, the DAC has only part of it:
    // the run stops at that check (line 15) and the later steps never run.
    const std::string path = Scenario("early.toml", kPlaying + R"(
[[step]]
check = "exact"
stream = "tone"

[[step]]
do = "wait"
until = "drained"
stream = "tone"
)");
    tooltest::ToolRun run = Tool("run " + path);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("line 9: state tone -> run"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(path + ":14: failed: the DAC received 0 of the input's 38400 bytes"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("has drained"), std::string::npos) << run.out;
    std::filesystem::remove(path);
}

TEST(ToolRun, ALevelOutsideItsToleranceFails)
{
    // Master volume at -10 dB: the line output is 10 dB below the DAC.
    const std::string path = Scenario("level.toml", kPlaying + R"(
[[step]]
do = "mixer"
node = "master_volume"
value = "-10dB"

[[step]]
do = "wait"
ms = 150

[[step]]
check = "level"
output = "dac"
dbfs = -9.03
tolerance_db = 0.1

[[step]]
check = "level"
output = "line"
dbfs = -9.03
)");
    tooltest::ToolRun run = Tool("run " + path);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("dac: -9.03 dBFS"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(path + ":29: failed: line is at -19."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" dBFS, not within 0.5 dB of -9.03 dBFS"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("check dac is at -9.03 dBFS within 0.1 dB"), std::string::npos) << run.out;
    std::filesystem::remove(path);
}

// A capture stream given an input and no `feed` records that input: the
// signal goes to the input the record mux selects.
TEST(ToolRun, ACaptureWithoutFeedRecordsItsInput)
{
    const std::string path = Scenario("nofeed.toml", R"([[step]]
do = "mixer"
node = "adc_select"
value = "cd"

[[step]]
do = "open"
stream = "take"
pin = "capture"
tone = { hz = 440, peak = 8000, seconds = 1 }
seconds = 0.2

[[step]]
do = "state"
stream = "take"
to = "run"

[[step]]
do = "wait"
until = "drained"
stream = "take"

[[step]]
check = "exact"
stream = "take"
)");
    tooltest::ToolRun run = Tool("run " + path);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("38400 bytes exact"), std::string::npos) << run.out;
    std::filesystem::remove(path);
}

struct Refused {
    const char* name;
    const char* text;
    const char* says;  // after "FILE:"
};

class ToolRunRefuses : public testing::TestWithParam<Refused> {};

// Malformed files and steps naming what does not exist exit 2 with one line.
TEST_P(ToolRunRefuses, WithOneLineAndExitTwo)
{
    const std::string path = Scenario(std::string(GetParam().name) + ".toml", GetParam().text);
    const tooltest::ToolRun run = Tool("run " + path);
    EXPECT_EQ(run.status, 2) << run.out;
    const size_t at = run.out.find("rilvex: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string error = run.out.substr(at);
    EXPECT_EQ(error.rfind("rilvex: " + path + ":" + GetParam().says, 0), 0u) << run.out;
    EXPECT_EQ(error.find('\n'), error.size() - 1) << run.out;
    std::filesystem::remove(path);
}

const Refused kRefused[] = {
    {"Syntax", "[[step]]\ndo = \"wait\"\nms = = 1\n", "3: Error while parsing value"},
    // A [start] key's error names the key's own line, a whole file's error
    // no line, and numbers are written as a person writes them.
    {"UnknownCodec", "[start]\ncodec = \"zz\"\n[[step]]\ncheck = \"no_findings\"\n",
     "2: codec 'zz': expected tesmar, ulkova, framp, ulkova3, other or other-novra"},
    {"BadSetting", "[start]\ncodec = \"ulkova\"\nsettings = [\n  'Pelk\\SrcType=hex:04',\n  'bad',\n]\n"
                   "[[step]]\ncheck = \"no_findings\"\n",
     "5: 'settings' entry 'bad': expected Key\\Name=value"},
    {"BadDebugMask", "[start]\n\ndebug_mask = \"zz\"\n[[step]]\ncheck = \"no_findings\"\n",
     "3: 'debug_mask': expected a hex number, got 'zz'"},
    {"MissingSettingsFile", "[start]\nseed = 2\nregistry = [\"none.reg\"]\n[[step]]\ncheck = \"no_findings\"\n",
     "3: cannot read "},
    {"NoSteps", "[start]\ncodec = \"ulkova\"\n", " the scenario has no [[step]]"},
    {"WaitTooLong", "[[step]]\ndo = \"wait\"\nms = 4000000\n", "3: 'ms' must be from 0 to 3600000"},
    {"UnknownNode", "[[step]]\ndo = \"mixer\"\nnode = \"nonesuch\"\nvalue = \"on\"\n",
     "1: no node 'nonesuch' (see 'rilvex mixer' for the list)"},
    {"UnknownStream", "[[step]]\ndo = \"state\"\nstream = \"ghost\"\nto = \"run\"\n",
     "1: no stream named 'ghost' is open"},
    {"MissingFile", "[[step]]\ndo = \"open\"\nstream = \"a\"\ninput = \"no-such.wav\"\n", "1: cannot read"},
};

INSTANTIATE_TEST_SUITE_P(ToolRun, ToolRunRefuses, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
