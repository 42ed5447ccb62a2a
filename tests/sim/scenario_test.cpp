// Scenario files as the reader sees them: what a well-formed file gives, and
// where and why a malformed one is refused.
#include <gtest/gtest.h>

#include <string>

#include "sim/scenario.h"

namespace {

// Feeds scenario text in TOML to sim::ParseScenario, which returns either a scenario or an error
// with a line and a message. Parsed serves the well-formed case: it reports an error as a test
// failure and returns an empty scenario, so the caller must check the number of steps before
// indexing. Malformed texts go the other way, through a parameterized test that runs once for each
// row of kMalformed and checks the line and part of the message.
sim::Scenario Parsed(const std::string& text)
{
    auto result = sim::ParseScenario(text);
    if (auto* e = std::get_if<sim::ScenarioError>(&result)) ADD_FAILURE() << "line " << e->line << ": " << e->message;
    return std::get_if<sim::Scenario>(&result) ? std::get<sim::Scenario>(result) : sim::Scenario{};
}

TEST(Scenario, EveryStepKeepsItsValuesAndItsLine)
{
    const sim::Scenario s = Parsed(R"([start]
codec = "tesmar"
settings = ['Pelk\SrcType=hex:04']
dpc_latency_us = 250

[[step]]
do = "open"
stream = "take"
pin = "capture"
rate = 22050
feed = "cd"
tone = { hz = 440, peak = 1000, seconds = 2 }
seconds = 0.5

[[step]]
do = "state"
stream = "take"
to = "RUN"

[[step]]
do = "power"
state = "d3"

[[step]]
do = "wait"
ms = 1.5

[[step]]
check = "level"
output = "line"
dbfs = -12
window_ms = 20

[[step]]
do = "cancel"
stream = "take"
packet = 3

[[step]]
check = "packets"
stream = "take"
cancelled = 1
)");
    EXPECT_EQ(s.start.line, 1u);
    EXPECT_EQ(s.start.codec, "tesmar");
    ASSERT_EQ(s.start.settings.size(), 1u);
    EXPECT_EQ(s.start.settings[0], "Pelk\\SrcType=hex:04");
    EXPECT_EQ(s.start.dpcLatencyUs, 250u);
    ASSERT_EQ(s.steps.size(), 7u);
    const sim::ScenarioStep& open = s.steps[0];
    // A step's line is that of its [[step]] header, not of its first key.
    EXPECT_EQ(open.line, 6u);
    EXPECT_EQ(open.action, sim::ScenarioAction::Open);
    EXPECT_EQ(open.pin, 1u);
    EXPECT_EQ(open.rate, 22050u);
    EXPECT_EQ(open.feed, "cd");
    EXPECT_EQ(open.input.kind, sim::ScenarioSignal::Kind::Tone);
    EXPECT_EQ(open.input.peak, 1000);
    // This comes from the step's own seconds = 0.5; the 2 inside tone belongs to the tone.
    EXPECT_DOUBLE_EQ(open.captureSeconds, 0.5);
    EXPECT_EQ(s.steps[1].state, 3u);
    // Windows numbers device power states from D0 = 1, so D3 is 4. The lower-case "d3" in the text
    // is accepted.
    EXPECT_EQ(s.steps[2].state, 4u);  // D3
    // 1.5 ms times 1,000,000 ns, which also shows that fractions of a millisecond are kept.
    EXPECT_EQ(s.steps[3].waitNs, 1'500'000u);
    EXPECT_EQ(s.steps[4].action, sim::ScenarioAction::CheckLevel);
    EXPECT_EQ(s.steps[4].line, 28u);
    EXPECT_DOUBLE_EQ(s.steps[4].dbfs, -12);
    EXPECT_EQ(s.steps[4].windowMs, 20u);
    EXPECT_EQ(s.steps[5].action, sim::ScenarioAction::Cancel);
    EXPECT_EQ(s.steps[5].packet, 3u);
    EXPECT_EQ(s.steps[6].action, sim::ScenarioAction::CheckPackets);
    // A count that was not given stays unset, so it can be told apart from an expected count of
    // zero.
    EXPECT_FALSE(s.steps[6].completed.has_value());
    EXPECT_EQ(s.steps[6].cancelled, 1u);
}

struct Malformed {
    // Becomes part of the gtest name, so it must be unique and made of letters and digits.
    const char* name;
    const char* text;
    // The line to be reported, counted from 1; 0 is used when the fault belongs to no line, as
    // with a file that has no steps.
    uint32_t line;
    const char* says;
};

class MalformedScenario : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedScenario, IsRefusedAtItsLine)
{
    auto result = sim::ParseScenario(GetParam().text);
    auto* e = std::get_if<sim::ScenarioError>(&result);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->line, GetParam().line) << e->message;
    EXPECT_NE(e->message.find(GetParam().says), std::string::npos) << e->message;
    // The message must stay on one line, whatever the fault was.
    EXPECT_EQ(e->message.find('\n'), std::string::npos) << e->message;
}

const Malformed kMalformed[] = {
    {"NotToml", "[[step]\n", 1, "expected ']'"},
    {"NoSteps", "[start]\ncodec = \"ulkova\"\n", 0, "no [[step]]"},
    {"UnknownTopLevel", "[[step]]\ndo = \"wait\"\nms = 1\n[extra]\n", 4, "unknown key 'extra'"},
    {"UnknownStepKey", "[[step]]\ndo = \"wait\"\nms = 1\nsecs = 2\n", 4, "unknown key 'secs'"},
    {"UnknownToneKey", "[[step]]\ndo = \"open\"\nstream = \"a\"\ntone = { hz = 1, loud = 2 }\n", 4,
     "unknown key 'loud'"},
    {"WrongType", "[start]\nmodem = \"yes\"\n[[step]]\ncheck = \"no_findings\"\n", 2, "true or false"},
    {"OutOfRange", "[[step]]\ndo = \"open\"\nstream = \"a\"\npacket_bytes = 0\n", 4, "'packet_bytes' must be from 4"},
    {"BadPin", "[[step]]\ndo = \"open\"\nstream = \"a\"\npin = \"side\"\n", 4, "'pin' must be"},
    {"NeitherDoNorCheck", "[[step]]\nstream = \"a\"\n", 1, "either 'do'"},
    {"BothDoAndCheck", "[[step]]\ndo = \"wait\"\ncheck = \"exact\"\n", 1, "either 'do'"},
    {"UnknownAction", "[[step]]\ndo = \"jump\"\n", 1, "unknown action 'jump'"},
    {"UnknownCheck", "[[step]]\ncheck = \"vibes\"\n", 1, "unknown check 'vibes'"},
    {"WaitWithoutLength", "[[step]]\ndo = \"wait\"\n", 1, "'ms' or 'until'"},
    {"StateWithoutTarget", "[[step]]\ndo = \"state\"\nstream = \"a\"\n", 1, "needs 'to'"},
    {"BadState", "[[step]]\ndo = \"state\"\nstream = \"a\"\nto = \"fly\"\n", 1, "stop, acquire, pause or run"},
    {"BadPowerState", "[[step]]\ndo = \"power\"\nstate = \"D9\"\n", 1, "D0 to D3 or a number"},
    {"LevelWithoutTarget", "[[step]]\ncheck = \"level\"\noutput = \"dac\"\n", 1, "needs 'dbfs'"},
    {"InputAndTone", "[[step]]\ndo = \"open\"\nstream = \"a\"\ninput = \"x.wav\"\ntone = { hz = 1 }\n", 1,
     "not both"},
    {"StepNotATable", "step = 3\n", 1, "[[step]]"},
    {"CancelOfPacketZero", "[[step]]\ndo = \"cancel\"\nstream = \"a\"\npacket = 0\n", 4, "'packet' must be from 1"},
    {"PacketsWithoutCounts", "[[step]]\ncheck = \"packets\"\nstream = \"a\"\n", 1, "'completed' or 'cancelled'"},
    {"BadUtf8", "[[step]]\ndo = \"\xff\"\n", 2, ""},
};

// Names each case after its row, so a failure shows NotToml or BadPin instead of an index.
INSTANTIATE_TEST_SUITE_P(Scenario, MalformedScenario, testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
