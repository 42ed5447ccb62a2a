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

std::string TempPath(const std::string& name)
{
    return (std::filesystem::temp_directory_path() /
            ("rilvex-mixer-" + std::to_string(getpid()) + "-" + name))
        .string();
}

bool Has(const ToolRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

TEST(ToolMixer, ListsEveryNodeWithItsInstalledName)
{
    ToolRun run = Tool("mixer --registry " RILVEX_INF);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(Has(run, "WSS_MASTER_VOLUME")) << run.out;
    EXPECT_TRUE(Has(run, "WSS_ADC_SELECT")) << run.out;
    EXPECT_TRUE(Has(run, "Headphone Volume")) << "a name the INF gives";
    EXPECT_TRUE(Has(run, "3D Depth"));
    EXPECT_TRUE(Has(run, "mic (1)")) << "the record source by name";
    EXPECT_TRUE(Has(run, "depth 8")) << "the 3D depth in its own units\n" << run.out;
    EXPECT_FALSE(Has(run, "/65536 dB")) << run.out;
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

TEST(ToolTopology, PrintsBothFiltersAndDrawsThem)
{
    std::string dot = TempPath("t.dot");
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
    EXPECT_NE(graph.str().find("\"Topology/node3\" [shape=ellipse, label=\"3 "
                               "mute\\nWSS_CD_MUTE\\nCD Mute\", style=dashed"),
              std::string::npos);
    // Each input of a mux or sum is a port of its own, named for the mixer's
    // muxes, and the connections end on their port: no edge labels pile up.
    EXPECT_NE(graph.str().find("<TD PORT=\"in5\" ALIGN=\"LEFT\">5 line</TD>"), std::string::npos) << graph.str();
    EXPECT_NE(graph.str().find("\"Topology/node33\" -> \"Topology/node37\":in5:w;"), std::string::npos);
    EXPECT_NE(graph.str().find("\"Topology/node13\" -> \"Topology/node16\":in6:w;"), std::string::npos);
    EXPECT_EQ(graph.str().find("headlabel"), std::string::npos);
    EXPECT_EQ(graph.str().find("\"Topology/node16\":in2:w"), std::string::npos) << "CD's inputs are gone";
    EXPECT_EQ(graph.str().find("\"Topology/node37\":in2:w"), std::string::npos) << "CD's inputs are gone";
    std::filesystem::remove(dot);

    // Rendering needs Graphviz; without it the tool says so.
    std::string svg = TempPath("t.svg");
    ToolRun render = Tool("topology --svg " + svg);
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
    std::filesystem::remove(svg);
    EXPECT_EQ(Tool("topology --svg a.svg --png a.png").status, 2);
}

}  // namespace
