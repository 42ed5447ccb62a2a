// rilvex mixer and rilvex topology as a user runs them.
#include <gtest/gtest.h>

#include "tool_runner.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tooltest::Tool;
using tooltest::ToolRun;

// The process id in the name keeps test processes running at the same time from sharing a file.
// Only the path is built here: nothing is created, and each caller removes its own file.
std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() /
            ("rilvex-mixer-" + std::to_string(getpid()) + "-" + name))
        .string();
}

// A plain substring search over the whole output, case and spacing included. A match may lie on
// any line, so the expected texts carry enough of their surroundings to pin the node they mean.
bool Has(const ToolRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

TEST(ToolMixer, ListsEveryNodeWithItsInstalledName)
{
    // The literal and RILVEX_INF are joined by the compiler, so the macro has to expand to a
    // string literal, and the space before the closing quote keeps the option and its value apart.
    ToolRun run = Tool("mixer --registry " RILVEX_INF);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(Has(run, "WSS_MASTER_VOLUME")) << run.out;
    EXPECT_TRUE(Has(run, "WSS_ADC_SELECT")) << run.out;
    EXPECT_TRUE(Has(run, "Headphone Volume")) << "a name the INF gives";
    EXPECT_TRUE(Has(run, "3D Depth"));
    EXPECT_TRUE(Has(run, "mic (1)")) << "the record source by name";
    EXPECT_TRUE(Has(run, "depth 8")) << "the 3D depth in its own units\n" << run.out;
    // Raw 1/65536 dB units are accepted as input elsewhere, but the list has to show its levels in
    // plain dB.
    EXPECT_FALSE(Has(run, "/65536 dB")) << run.out;
    // Counting newlines rather than nodes means a stray message in the output fails the test too.
    size_t lines = 0;
    for (char c : run.out) lines += c == '\n';
    EXPECT_EQ(lines, 39u) << "a header and 38 nodes\n" << run.out;
}

TEST(ToolMixer, SetsThroughTheDriverAndPrintsTheResult)
{
    struct Case {
        const char* args;
        const char* printed;
    };
    // Levels land on the driver's 1.50 dB steps, rounded down: -10 dB lies between -9.00 and
    // -10.50 and becomes -10.50. A bare number is in 1/65536 dB, so -655360 is -10 dB and gives
    // the same result. Nodes are found by number, by symbolic name with or without WSS_, or by
    // installed name, whatever the case. Input numbers belong to their mux: mic is 2 here on
    // WSS_MONO_SELECT but 1 on WSS_ADC_SELECT.
    const Case cases[] = {
        {"set 3d_volume 5", "14 WSS_3D_VOLUME (3D Depth): depth 5"},
        {"set master_volume -10dB", "22 WSS_MASTER_VOLUME (Master Volume): left -10.50 dB, right -10.50 dB"},
        {"set WSS_PCM_OUT_VOLUME -655360 left", "left -10.50 dB, right 0.00 dB"},
        {"set 'Master Mute' on right", "23 WSS_MASTER_MUTE (Master Mute): left on, right on"},
        {"set adc_select line", "37 WSS_ADC_SELECT: line (5)"},
        {"set mono_select mic", "28 WSS_MONO_SELECT: mic (2)"},
        {"set mic_boost on", "4 WSS_MIC_BOOST (Microphone Boost): on"},
        {"set 24 -inf", "left -94.50 dB, right -94.50 dB"},
        {"get 'alternate microphone'", "5 WSS_MIC_ALTERNATE (Alternate Microphone): off"},
    };
    for (const auto& c : cases) {
        ToolRun run = Tool(std::string("mixer ") + c.args);
        EXPECT_EQ(run.status, 0) << c.args << "\n" << run.out;
        EXPECT_TRUE(Has(run, c.printed)) << c.args << "\n" << run.out;
    }
}

TEST(ToolMixer, BadNodesAndValuesSayWhy)
{
    struct Case {
        const char* args;
        int status;
        const char* reason;
    };
    // The status tells who refused. 2 means the tool could not make sense of the request; 1 means
    // the request reached the driver, which failed it with an NTSTATUS. So 'radio' ends with 2,
    // while 9 is a well-formed number that only the driver rejects, its own message following on
    // the next line.
    const Case cases[] = {
        {"get nosuch", 2, "rilvex: no node 'nosuch'"},
        {"set 'wave volume' 0dB", 2, "names several nodes: WSS_PCM_OUT_VOLUME, WSS_MONO_PCM_VOLUME"},
        {"set master_volume loud", 2, "rilvex: bad volume 'loud'"},
        {"set master_mute maybe", 2, "rilvex: bad mute value 'maybe'"},
        {"set adc_select radio", 2, "rilvex: bad input 'radio'"},
        {"set adc_select 9", 1,
         "rilvex: set WSS_ADC_SELECT: STATUS_INVALID_PARAMETER (0xC000000D)\n"
         "  AC97 Mixer: Mux property handler called with an invalid input (9)!"},
        {"set beep_volume 0dB right", 1, "rilvex: set WSS_BEEP_VOLUME right: STATUS_INVALID_PARAMETER"},
        {"set output_sum 1", 2, "has no value to set"},
    };
    for (const auto& c : cases) {
        ToolRun run = Tool(std::string("mixer ") + c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.out;
        EXPECT_TRUE(Has(run, c.reason)) << c.args << "\n" << run.out;
    }
}

// Codec settings where the channels differ and nothing sits at its default.
const char* const kShaped =
    " --set 'Pelk\\MasterVolume=hex:05,8a' --set 'Pelk\\3DControl=hex:05,00' --set 'Pelk\\RecordSelect=hex:04,04'"
    " --set 'Pelk\\PcmOutVolume=hex:1f,00' --set 'Pelk\\RecordGain=hex:03,09' --set 'Pelk\\GeneralPurpose=hex:00,23'"
    " --set 'Pelk\\BeepVolume=hex:0a,00'";

// For every node, what the tool prints as its value (the list's last
// column, as 'mixer get' prints it) is taken back by 'mixer set' and sets
// the node to just that.
TEST(ToolMixer, WhatGetPrintsSetTakesBack)
{
    // The list and every later run get the same settings, so that each set starts from the state
    // the list showed.
    ToolRun list = Tool(std::string("mixer") + kShaped);
    ASSERT_EQ(list.status, 0) << list.out;
    // Shows that the settings really arrived: the 05 in 3DControl has to come back as depth 5.
    // Otherwise the round trip could pass on default values alone.
    ToolRun get = Tool(std::string("mixer get 3d_volume") + kShaped);
    ASSERT_TRUE(Has(get, "14 WSS_3D_VOLUME (3D Depth): depth 5")) << get.out;
    std::istringstream lines(list.out);
    std::string line;
    std::getline(lines, line);
    // The header gives the column where the values start, so the rows must stay aligned with it.
    const size_t valueAt = line.find("value");
    ASSERT_NE(valueAt, std::string::npos) << line;
    int nodes = 0;
    while (std::getline(lines, line)) {
        if (line.size() <= valueAt || line.substr(valueAt) == "-") continue;  // the sums
        // The number is used because several nodes share an installed name, which set would refuse
        // as ambiguous.
        const std::string id = line.substr(0, line.find(' '));
        const std::string value = line.substr(valueAt);
        // Values such as 'left -10.50 dB, right 0.00 dB' hold spaces, so the quotes keep them one
        // argument.
        ToolRun set = Tool("mixer set " + id + " '" + value + "'" + kShaped);
        EXPECT_EQ(set.status, 0) << line << "\n" << set.out;
        // The colon before and the newline after make this a match of the whole value: 'on' is not
        // satisfied by 'left on, right on'.
        EXPECT_TRUE(Has(set, ": " + value + "\n")) << "set back: " << line << "\n" << set.out;
        ++nodes;
    }
    // 38 nodes less the two sums. The count also catches a loop that skipped rows or never ran.
    EXPECT_EQ(nodes, 36);
}

TEST(ToolMixer, ErrorsNameTheFormsAndSharedNamesNameNoNode)
{
    struct Case {
        const char* args;
        int status;
        const char* said;
    };
    // Out-of-range levels are clamped, not refused: 40 becomes depth 15, 5dB becomes 0.00 and 20dB
    // becomes 12.00. Rounding goes down even for the smallest step below zero, so -3/65536 dB
    // gives -1.50. An input written as name and number must agree with itself: 'cd (2)' is taken,
    // 'cd (5)' is not, since 5 is line. 'Mic Volume' is shared by three nodes, while mic_volume
    // matches one symbolic name.
    const Case cases[] = {
        {"set 'Mic Volume' 0dB", 2, "'Mic Volume' names several nodes: WSS_MIC_VOLUME, WSS_MONO_MIC_VOLUME, WSS_MIC_IN_VOLUME"},
        {"set 'cd volume' 0dB", 2, "names several nodes: WSS_CD_VOLUME, WSS_CD_IN_VOLUME"},
        {"set 'Line Volume' 0dB", 2, "names several nodes: WSS_LINE_VOLUME, WSS_LINE_IN_VOLUME"},
        {"set 'Phone Volume' 0dB", 2, "names several nodes: WSS_PHONE_VOLUME, WSS_PHONE_IN_VOLUME"},
        {"set mic_volume 0dB", 0, "6 WSS_MIC_VOLUME (Mic Volume): 0.00 dB"},
        {"set 3d_volume 'depth 3'", 0, "14 WSS_3D_VOLUME (3D Depth): depth 3"},
        {"set 3d_volume 40", 0, "14 WSS_3D_VOLUME (3D Depth): depth 15"},
        {"set 3d_volume loud", 2, "rilvex: bad depth 'loud' for WSS_3D_VOLUME: give the depth, 0 to 15 ('depth 8' or '8')"},
        {"set master_volume 'depth 3'", 2,
         "rilvex: bad volume 'depth 3' for WSS_MASTER_VOLUME: give dB ('-10dB', '-10.50 dB'), 1/65536 dB"},
        {"set master_volume 5dB", 0, "left 0.00 dB, right 0.00 dB"},
        {"set master_volume '-3/65536 dB' left", 0, "left -1.50 dB, right 0.00 dB"},
        {"set WSS_PCM_OUT_VOLUME 20dB", 0, "left 12.00 dB, right 12.00 dB"},
        {"set master_volume 'left -10dB, right -6dB'", 0, "left -10.50 dB, right -6.00 dB"},
        {"set master_volume 'left -10dB, right -6dB' left", 2, "give either 'left V, right V' or one value and a channel"},
        {"set mic_volume 'left 0dB, right 0dB'", 2, "WSS_MIC_VOLUME has one channel"},
        {"set master_mute 'left on, right on'", 0, "left on, right on"},
        {"set adc_select 'cd (2)'", 0, "37 WSS_ADC_SELECT: cd (2)"},
        {"set adc_select 'cd (5)'", 2, "bad input 'cd (5)' for WSS_ADC_SELECT"},
        {"set master_mute maybe", 2, "bad mute value 'maybe' for WSS_MASTER_MUTE: on, off, mute or unmute"},
    };
    for (const auto& c : cases) {
        ToolRun run = Tool(std::string("mixer ") + c.args);
        EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.out;
        EXPECT_TRUE(Has(run, c.said)) << c.args << "\n" << run.out;
    }
}

// The list gives each node's range and step as the driver's basic support
// answers them, and a mux's inputs.
TEST(ToolMixer, ListShowsEachNodesRange)
{
    // As a signed 32-bit number ffe80000 is -1572864, and divided by 65536 that is -24, the
    // minimum expected for the master volume below. This shows that the range comes from the
    // driver and not from a table in the tool.
    ToolRun run = Tool("mixer --set 'Mixer\\MasterMin=dword:ffe80000'");
    ASSERT_EQ(run.status, 0) << run.out;
    // The padding between columns is part of each expected text, so a change of column width means
    // changing these rows as well.
    for (const char* line : {"22  WSS_MASTER_VOLUME          Master Volume          volume  2   -24.00 to 0.00 dB, step 1.50 dB",
                             "0   WSS_PCM_OUT_VOLUME         Wave Volume            volume  2   -34.50 to 12.00 dB, step 1.50 dB",
                             "19  WSS_BEEP_VOLUME            PC Beep Volume         volume  1   -45.00 to 0.00 dB, step 3.00 dB",
                             "14  WSS_3D_VOLUME              3D Depth               volume  1   depth 0 to 15, step 1",
                             "29  WSS_STEREO_MIX_IN_VOLUME   Stereo Mix Volume      volume  2   0.00 to 22.50 dB, step 1.50 dB",
                             "37  WSS_ADC_SELECT             -                      mux     -   inputs 1 to 8",
                             "23  WSS_MASTER_MUTE            Master Mute            mute    2   off, on"})
        EXPECT_TRUE(Has(run, line)) << line << "\n" << run.out;
}

TEST(ToolTopology, PrintsBothFiltersAndDrawsThem)
{
    std::string dot = TempPath("t.dot");
    // Disabling CD takes away connections, not pins or nodes: pin 7 is still listed, as
    // unconnected, and the count of 38 nodes stands. The 53 connections are those left without CD.
    ToolRun run = Tool("topology --set 'Mixer\\DisableCd=hex:01' --dot " + dot);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(Has(run, "Topology: 16 pins, 38 nodes, 53 connections")) << run.out;
    EXPECT_TRUE(Has(run, "     7 in   CD Player (KSNODETYPE_CD_PLAYER), category KSNODETYPE_CD_PLAYER  [unconnected]"));
    EXPECT_TRUE(Has(run, "node 37 WSS_ADC_SELECT -> pin 14"));
    EXPECT_TRUE(Has(run, "Wave pin 3 -> Topology pin 8"));
    EXPECT_TRUE(Has(run, "Topology pin 14 -> Wave pin 4"));
    EXPECT_TRUE(Has(run, "connections: Topology 53,"));

    std::ifstream in(dot);
    std::stringstream graph;
    graph << in.rdbuf();
    EXPECT_TRUE(graph.str().starts_with("digraph rilvex {"));
    EXPECT_NE(graph.str().find("\"Wave/pin3\" -> \"Topology/pin8\""), std::string::npos) << graph.str();
    // The doubled backslash stands for the two characters \n in the file, which Graphviz turns
    // into a line break in the label. The dashed style marks a node cut off with CD.
    EXPECT_NE(graph.str().find("\"Topology/node3\" [shape=ellipse, label=\"3 "
                               "mute\\nWSS_CD_MUTE\\nCD Mute\", style=dashed"),
              std::string::npos);
    // Each input of a mux or sum is a port of its own, named for the mixer's
    // muxes, and the connections end on their port: no edge labels pile up.
    EXPECT_NE(graph.str().find("<TD PORT=\"in5\" ALIGN=\"LEFT\">5 line</TD>"), std::string::npos) << graph.str();
    // The edge ends on port in5, the mux's line input, at its west side.
    EXPECT_NE(graph.str().find("\"Topology/node33\" -> \"Topology/node37\":in5:w;"), std::string::npos);
    EXPECT_NE(graph.str().find("\"Topology/node13\" -> \"Topology/node16\":in6:w;"), std::string::npos);
    EXPECT_EQ(graph.str().find("headlabel"), std::string::npos);
    // Input 2 of the record mux is cd, so no edge may end there or on input 2 of the sum.
    EXPECT_EQ(graph.str().find("\"Topology/node16\":in2:w"), std::string::npos) << "CD's inputs are gone";
    EXPECT_EQ(graph.str().find("\"Topology/node37\":in2:w"), std::string::npos) << "CD's inputs are gone";
    std::filesystem::remove(dot);

    // Rendering needs Graphviz; without it the tool says so.
    std::string svg = TempPath("t.svg");
    ToolRun render = Tool("topology --svg " + svg);
    // The shell's own lookup decides which outcome to expect, so the test holds on machines with
    // and without Graphviz.
    if (std::system("command -v dot >/dev/null 2>&1") == 0) {
        EXPECT_EQ(render.status, 0) << render.out;
        std::ifstream picture(svg);
        std::stringstream text;
        text << picture.rdbuf();
        EXPECT_NE(text.str().find("<svg"), std::string::npos);
    } else {
        EXPECT_EQ(render.status, 1);
        EXPECT_TRUE(Has(render, "Graphviz is not installed")) << render.out;
    }
    // Removing a file that does not exist is no error, so this serves both branches.
    std::filesystem::remove(svg);
    // Two picture formats in one call are a usage error, hence status 2 whether or not Graphviz is
    // there.
    EXPECT_EQ(Tool("topology --svg a.svg --png a.png").status, 2);
}

}  // namespace
