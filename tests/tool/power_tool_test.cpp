// rilvex power and rilvex spdif as a user runs them.
#include <gtest/gtest.h>

#include "tool_runner.h"

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

using tooltest::Tool;
using tooltest::ToolRun;

// Requests are taken in either case, as d1 is reported as D1. The number 5 is accepted too: the
// driver complains, the exit status stays 0 and 0x26 keeps the 0x030C that D1 left.
TEST(ToolPower, PrintsTheStateAndRegistersAfterEachRequestWithTheTrace)
{
    ToolRun run = Tool("power --codec tesmar D3 D0 d1 5");
    ASSERT_EQ(run.status, 0) << run.out;
    // Each text is searched for on its own, so their order in the output is not checked. GLOB_CNT
    // gains the bit 0x08 in D3 (0x0000000A) and loses it again in D0 (0x00000002).
    for (const char* text :
         {"rilvex Hw: Going to D3.",
          "D3: state D3, 0x26 0x7F00, GLOB_CNT 0x0000000A, AD3 1, MD3 0, m_bAccessNotAllowed 0",
          "rilvex Hw: AClink is down, turning power on...",
          "D0: state D0, 0x26 0x000F, GLOB_CNT 0x00000002, AD3 0, MD3 0, m_bAccessNotAllowed 0",
          "D1: state D1, 0x26 0x030C,", "rilvex Hw: Unknown device power state!",
          "5: state 5, 0x26 0x030C,"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
}

TEST(ToolPower, ModemInD3AndAWarmResetWayBack)
{
    // The arguments go through a shell, so the single quotes are needed to keep the backslash
    // between key and name.
    ToolRun run = Tool(
        "power --modem --modem-d3 --set 'PowerSettings\\UseAggressivePowerManagement=hex:01' D3");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("D3: state D3, 0x26 0xFF00, GLOB_CNT 0x0000000A, AD3 1, MD3 1,"),
              std::string::npos)
        << run.out;

    run = Tool(
        "power --codec ulkova --set 'PowerSettings\\AClinkOff=hex:00' --set "
        "'PowerSettings\\DisableColdReset=hex:01' D3 D0");
    ASSERT_EQ(run.status, 0) << run.out;
    // The codec stopped the link and may not be cold-reset: a warm reset wakes it.
    EXPECT_NE(run.out.find("rilvex Hw: Primary codec not ready, attempting warm reset..."), std::string::npos)
        << run.out;
    // The exclamation mark matters: the warm reset message above starts with the same words, and a
    // shorter search would match it and fail.
    EXPECT_EQ(run.out.find("rilvex Hw: Primary codec not ready!"), std::string::npos) << run.out;
    // The warm reset has to end in the same D0 registers as the power-up in the first test.
    EXPECT_NE(
        run.out.find(
            "D0: state D0, 0x26 0x000F, GLOB_CNT 0x00000002, AD3 0, MD3 0, m_bAccessNotAllowed 0"),
        std::string::npos)
        << run.out;
}

TEST(ToolSpdif, SwitchesTheOutputAndShowsTheRegister)
{
    ToolRun run = Tool("spdif off");
    ASSERT_EQ(run.status, 0) << run.out;
    // The line break inside the text ties the register to the status just before it. Off and on
    // differ in one bit, 0x4000: set in 0xC920, clear in 0x8920.
    EXPECT_NE(run.out.find("TurnOffSPDIF: STATUS_SUCCESS (0x00000000)\n0x68: 0xC920"),
              std::string::npos)
        << run.out;
    run = Tool("spdif on");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("0x68: 0x8920"), std::string::npos) << run.out;

    // A codec without the output refuses, and says so.
    run = Tool("spdif --codec tesmar on");
    // A refusal by the driver exits 1, unlike a bad argument such as "spdif maybe", which exits 2.
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("rilvex Hw: TurnOnSPDIF: this codec has no S/PDIF output!"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("TurnOnSPDIF: STATUS_NOT_SUPPORTED (0xC00000BB)\n0x68: 0x0000"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("rilvex: spdif on failed: STATUS_NOT_SUPPORTED"), std::string::npos) << run.out;
}

TEST(ToolPower, BadInputExitsTwo)
{
    // No state at all, a D state that does not exist, an unknown codec and an unknown switch word.
    // D4 is refused although the plain number 5 is accepted above.
    for (const char* args : {"power", "power D4", "power --codec nonesuch D3", "spdif maybe"}) {
        ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 2) << args << "\n" << run.out;
        // Searching backwards from position 0 can match only at the very start, so the reason must
        // come before any other output.
        EXPECT_EQ(run.out.rfind("rilvex: ", 0), 0u) << args << "\n" << run.out;
    }
}

}  // namespace
