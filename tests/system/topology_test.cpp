// The mixer's filter as the Topology port holds it: pins, nodes and the
// connection list for each set of line switches and 3D capability, and the
// fall-backs when memory runs out while it is built.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "mixer_fixture.h"
#include "sim/inf.h"

namespace systest {
namespace {

using Conn = sim::FilterConnection;
// As a node number in a connection this stands for the filter itself, so the pin beside it is a
// filter pin and not a node pin: {F, 8, 0, 1} runs from filter pin 8 to pin 1 of node 0.
constexpr uint32_t F = sim::kFilterNode;

// Spot checks of the default list, in its order.
const std::pair<size_t, Conn> kDefaultEntries[] = {
    {0, {F, 8, 0, 1}},   {10, {7, 0, 16, 3}}, {23, {16, 0, 21, 1}}, {32, {23, 0, F, 15}},
    {38, {5, 0, 27, 1}}, {42, {32, 0, 37, 1}}, {56, {36, 0, 37, 8}}, {57, {37, 0, F, 14}},
};

// One boot of the mixer and what its filter must show afterwards. The two pin lists need not cover
// all 16 pins; a pin in neither list is simply not checked.
struct TopologyCase {
    const char* name;
    std::vector<sim::RegValue> registry;
    // The codec's 3D type. With 0 the three connections of the 3D path drop out, so an otherwise
    // untouched mixer has 58 - 3 = 55, the same as with "Disable3d" set.
    uint8_t technique;
    size_t connections;
    // The text after the "AC97 Mixer: " prefix, which the test adds itself.
    const char* trace;
    std::vector<uint32_t> unconnectedPins;
    std::vector<uint32_t> connectedPins;
};

// GoogleTest finds this by argument-dependent lookup and then prints the case name in messages
// instead of a dump of the struct's bytes.
void PrintTo(const TopologyCase& c, std::ostream* os) { *os << c.name; }

// Takes the bare line names and adds the "Disable" prefix, so "Cd" becomes the value "DisableCd"
// under "Mixer". The values are single bytes on purpose: the FourBytesAreNotRead case shows that a
// Dword of 1 leaves the line enabled.
std::vector<sim::RegValue> Disable(std::initializer_list<const char*> lines)
{
    std::vector<sim::RegValue> values;
    for (const char* line : lines) values.push_back(Byte("Mixer", std::string("Disable") + line, 1));
    return values;
}

// Runs the same checks for each TopologyCase; the fixture's system and client are those set up by
// Boot.
class Topology : public MixerTest, public ::testing::WithParamInterface<TopologyCase> {
protected:
    // Needs a preceding Boot. A function that returns a value cannot use ASSERT, so a missing
    // filter is recorded as a failure and an empty description is returned; the size checks in the
    // caller then fail instead of reading an empty optional.
    sim::FilterDescription Filter()
    {
        auto filter = client->Describe("Topology");
        EXPECT_TRUE(filter.has_value());
        return filter.value_or(sim::FilterDescription{});
    }
};

TEST_P(Topology, ConnectionListFollowsTheLines)
{
    const TopologyCase& c = GetParam();
    Boot(c.registry, c.technique);
    sim::FilterDescription filter = Filter();
    // Pins and nodes are the same in every case, even with all lines off. Only the connection list
    // changes, so a disabled line leaves its pins and nodes in place but unconnected.
    EXPECT_EQ(filter.pins.size(), 16u);
    EXPECT_EQ(filter.nodes.size(), 38u);
    EXPECT_EQ(filter.connections.size(), c.connections);
    EXPECT_TRUE(system->TraceContains(std::string("AC97 Mixer: ") + c.trace)) << c.trace;
    for (uint32_t pin : c.unconnectedPins) EXPECT_FALSE(filter.PinConnected(pin)) << "pin " << pin;
    for (uint32_t pin : c.connectedPins) EXPECT_TRUE(filter.PinConnected(pin)) << "pin " << pin;

    // A custom list holds each connection once, and apart from the direct
    // microphone path only connections of the default list.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> seen;
    // The insert reports false for a connection that is already in the set, so a group added twice
    // is caught here even if the total count happened to match.
    for (const auto& k : filter.connections)
        EXPECT_TRUE(seen.insert({k.fromNode, k.fromPin, k.toNode, k.toPin}).second) << k.fromNode << "->" << k.toNode;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Topology,
    ::testing::Values(
        TopologyCase{"Everything", {}, 6, 58, "Pendrix 3D support enabled.", {}, {2, 8, 12, 13, 14, 15}},
        TopologyCase{"No3d", {}, 0, 55, "No 3D support.", {2}, {8, 12, 13, 14, 15}},
        TopologyCase{"Disable3d", Disable({"3d"}), 6, 55, "Pendrix 3D support disabled.", {2}, {}},
        TopologyCase{"OtherTechnique", {}, 26, 58, "3D type 26 detected.", {}, {2}},
        TopologyCase{"DisableCd", Disable({"Cd"}), 6, 53, "Using a custom mixer topology.", {7}, {2, 6}},
        TopologyCase{"AllLinesOff",
                     Disable({"Beep", "Phone", "3d", "Video", "Aux", "Line", "Mic", "Cd", "Pcm", "MonoPcm", "MonoMix",
                              "StereoMix", "MonoOut", "HPhone", "Record", "Master"}),
                     6, 3, "Using a custom mixer topology.", {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {6}},
        TopologyCase{"MasterAndHPhoneOff", Disable({"Master", "HPhone"}), 6, 25, "Using a custom mixer topology.",
                     {0, 2, 8, 13, 15}, {1, 3, 4, 5, 6, 7, 9, 10, 11, 12, 14}},
        TopologyCase{"PcmAndMasterOnly",
                     Disable({"Beep", "Phone", "3d", "Video", "Aux", "Line", "Mic", "Cd", "MonoPcm", "MonoMix",
                              "StereoMix", "MonoOut", "HPhone", "Record"}),
                     6, 9, "Using a custom mixer topology.", {13, 14, 12}, {8, 15}},
        TopologyCase{"AdvMicOffWithoutRecord",
                     [] {
                         // The count follows in two steps. Without "Record" the eight record
                         // sources of two connections each and the capture output go: 58 - 17 =
                         // 41. "DisableAdvMic" then removes the boosted microphone playback, three
                         // more, and the direct path that would replace it needs "Record", which
                         // leaves 38.
                         auto r = Disable({"Record"});
                         r.push_back(Byte("Mixer", "DisableAdvMic", 1));
                         return r;
                     }(),
                     6, 38, "Using a custom mixer topology.", {14}, {6, 12, 15}},
        TopologyCase{"OneByteZeroEnables", {Byte("Mixer", "DisableMic", 0)}, 6, 58, "Using the default mixer topology.",
                     {}, {6}},
        TopologyCase{"FourBytesAreNotRead", {Dword("Mixer", "DisableMic", 1)}, 6, 58,
                     "Using the default mixer topology.", {}, {6}},
        TopologyCase{"AdvMicOnlyCountsOnTheCustomPath", {Byte("Mixer", "DisableAdvMic", 1)}, 6, 58,
                     "Using the default mixer topology.", {}, {6}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the default list by position, and the pin and node properties that do not depend on the
// lines.
TEST_F(MixerTest, DefaultTopologyIsTheStaticTable)
{
    Boot();
    auto filter = client->Describe("Topology");
    ASSERT_TRUE(filter);
    // Must stop the test on a mismatch, since the spot checks index the list directly, up to entry
    // 57.
    ASSERT_EQ(filter->connections.size(), 58u);
    for (const auto& [index, connection] : kDefaultEntries) EXPECT_EQ(filter->connections[index], connection) << index;
    // Pins 0 to 11 lead into the filter and pins 12 to 15 (mono, headphone, capture and line
    // output) lead out of it.
    for (uint32_t pin = 0; pin < 16; ++pin) EXPECT_EQ(filter->pins[pin].input, pin < 12) << pin;
    EXPECT_EQ(sim::GuidSymbol(filter->pins[8].name.value()), "KSNODETYPE_LEGACY_AUDIO_CONNECTOR");
    EXPECT_EQ(sim::GuidSymbol(filter->pins[14].category), "KSCATEGORY_AUDIO");
    EXPECT_EQ(filter->nodes[WSS_ADC_SELECT].kind, sim::NodeKind::Mux);
    EXPECT_EQ(filter->nodes[WSS_MIC_BOOST].kind, sim::NodeKind::Agc);
    EXPECT_EQ(filter->nodes[WSS_OUTPUT_SUM].kind, sim::NodeKind::Sum);
    EXPECT_EQ(filter->nodes[WSS_3D_VOLUME].name->ToString(), "{307E100E-9035-11D2-99D6-00600893863B}");
    EXPECT_EQ(filter->pins[2].name->ToString(), "{3D8D7AB2-E0BD-11D2-B475-00600893863B}");
    // The published names of the video input and its nodes.
    EXPECT_EQ(filter->pins[3].name->ToString(), "{915DAEC4-A434-11D2-AC52-00C04F8EFB68}");
    EXPECT_EQ(filter->pins[3].category.ToString(), "{915DAEC4-A434-11D2-AC52-00C04F8EFB68}");
    EXPECT_EQ(filter->nodes[WSS_VIDEO_VOLUME].name->ToString(), "{9B46E708-992A-11D2-AC4D-00C04F8EFB68}");
    EXPECT_EQ(filter->nodes[WSS_VIDEO_MUTE].name->ToString(), "{9B46E709-992A-11D2-AC4D-00C04F8EFB68}");
    // The record-gain node carries the same name as the video playback volume above, so the two
    // can be told apart only by their node numbers.
    EXPECT_EQ(filter->nodes[WSS_VIDEO_IN_VOLUME].name->ToString(), "{9B46E708-992A-11D2-AC4D-00C04F8EFB68}");

    // These are the links between the two subdevices: wave output enters the mixer at pin 8, and
    // the mixer's capture pin 14 feeds two different pins, so it appears twice.
    auto physical = client->PhysicalConnections();
    ASSERT_EQ(physical.size(), 3u);
    EXPECT_EQ(physical[0].fromSubdevice, "Wave");
    EXPECT_EQ(physical[0].fromPin, 3u);
    EXPECT_EQ(physical[0].toSubdevice, "Topology");
    EXPECT_EQ(physical[0].toPin, 8u);
    EXPECT_EQ(physical[1].fromSubdevice, "Topology");
    EXPECT_EQ(physical[1].fromPin, 14u);
    EXPECT_EQ(physical[1].toPin, 4u);
    // The recording output leads to the microphone bridge as well.
    EXPECT_EQ(physical[2].fromSubdevice, "Topology");
    EXPECT_EQ(physical[2].fromPin, 14u);
    EXPECT_EQ(physical[2].toSubdevice, "Wave");
    EXPECT_EQ(physical[2].toPin, 5u);
}

// ---------------------------------------------------------------------------
// Every connection of every list against what the mixer is: the signal paths
// of the codec, each with the lines it needs, written from the mixer's
// meaning rather than from the driver's groups. A list must hold exactly
// the connections of the paths whose lines exist; the default list holds
// all of them in the order of the paths below.

// Filter pins by what they carry.
constexpr uint32_t kPinBeep = 0, kPinPhone = 1, kPin3d = 2, kPinVideo = 3, kPinAux = 4, kPinLineIn = 5, kPinMic = 6,
                   kPinCd = 7, kPinWaveOut = 8, kPinMonoPcm = 9, kPinMonoMix = 10, kPinStereoMix = 11,
                   kPinMonoOut = 12, kPinHPhone = 13, kPinWaveIn = 14, kPinLineOut = 15;

// One configuration as the expected side sees it. The tests fill it by position, as in
// Lines{{"Cd"}, true, true}, so the order of the fields matters; with nothing given it describes
// the default mixer.
struct Lines {
    std::set<std::string> off;  // the lines switched off
    bool has3d = true;          // the codec's 3D enhancement
    bool advMicOff = false;     // "DisableAdvMic", which only a custom list heeds

    // Switching off a line or lacking 3D is enough for a custom list. "DisableAdvMic" is left out
    // deliberately: set alone, it keeps the default list and so has no effect.
    bool Custom() const { return !off.empty() || !has3d; }
    bool DirectMic() const { return advMicOff && Custom(); }
    // "3d" needs both its switch and the codec's support; the other lines depend on their switch
    // alone.
    bool On(const std::string& line) const { return !off.count(line) && (line != "3d" || has3d); }
    // The playback paths need at least one of these outputs. With both off the nine playback
    // sources and the two outputs vanish: 58 - 27 - 6 = 25 connections.
    bool Out() const { return On("Master") || On("HPhone"); }
    // What feeds the output mix, for the two outputs (the 3D pseudo-input
    // carries no sound of its own).
    bool PlaybackSource() const
    {
        // "MonoPcm" is not among them because it leads to the mono output's selector and never
        // reaches the output mix.
        for (const char* l : {"Beep", "Phone", "Video", "Aux", "Line", "Mic", "Cd", "Pcm"})
            if (On(l)) return true;
        return false;
    }
    bool RecordSource() const
    {
        // "Beep" and "Pcm" are missing because they have no input of their own on the record mux;
        // they can be on while the capture output still has no source.
        for (const char* l : {"Phone", "Video", "Aux", "Line", "Mic", "Cd", "MonoMix", "StereoMix"})
            if (On(l)) return true;
        return false;
    }
};

// A run of connections that stand or fall together. The condition is a plain function pointer, so
// the lambdas in the table cannot capture anything and must decide from the Lines they are given.
struct Path {
    const char* name;
    bool (*exists)(const Lines&);
    std::vector<Conn> chain;
};

// A playback source: pin -> volume -> mute -> an input of a sum.
std::vector<Conn> Playback(uint32_t pin, uint32_t volume, uint32_t mute, uint32_t sum, uint32_t input)
{
    // Node pin 0 is the output and pins from 1 up are inputs. For the CD, pin 7 goes to the volume
    // node, that to the mute node, and the mute node to input 2 of the source sum.
    return {{F, pin, volume, 1}, {volume, 0, mute, 1}, {mute, 0, sum, input}};
}
// A record source: pin -> its record-gain node -> its input of the record mux.
std::vector<Conn> Record(uint32_t pin, uint32_t gain, uint32_t input)
{
    // For the phone this gives {F, 1, 36, 1} and {36, 0, 37, 8}; the second is entry 56 of the
    // default list.
    return {{F, pin, gain, 1}, {gain, 0, WSS_ADC_SELECT, input}};
}

// The order of the rows is checked against the default list, so a new row has to go where its
// connections stand there: wave playback takes entries 0 to 2, CD 3 to 5, the boost 6 and 7. Input
// numbers of the sums and the mux stay fixed when a source is missing; with "Cd" off, input 2 is
// just left unconnected. The direct microphone row can stand last because its condition is false
// for the default list.
const Path kPaths[] = {
    {"wave playback", [](const Lines& l) { return l.On("Pcm") && l.Out(); },
     Playback(kPinWaveOut, WSS_PCM_OUT_VOLUME, WSS_PCM_OUT_MUTE, WSS_SOURCE_SUM, 1)},
    {"CD playback", [](const Lines& l) { return l.On("Cd") && l.Out(); },
     Playback(kPinCd, WSS_CD_VOLUME, WSS_CD_MUTE, WSS_SOURCE_SUM, 2)},
    {"microphone boost and select", [](const Lines&) { return true; },
     {{F, kPinMic, WSS_MIC_BOOST, 1}, {WSS_MIC_BOOST, 0, WSS_MIC_ALTERNATE, 1}}},
    {"microphone playback", [](const Lines& l) { return l.On("Mic") && l.Out() && !l.DirectMic(); },
     {{WSS_MIC_ALTERNATE, 0, WSS_MIC_VOLUME, 1}, {WSS_MIC_VOLUME, 0, WSS_MIC_MUTE, 1},
      {WSS_MIC_MUTE, 0, WSS_SOURCE_SUM, 3}}},
    {"line-in playback", [](const Lines& l) { return l.On("Line") && l.Out(); },
     Playback(kPinLineIn, WSS_LINE_VOLUME, WSS_LINE_MUTE, WSS_SOURCE_SUM, 4)},
    {"aux playback", [](const Lines& l) { return l.On("Aux") && l.Out(); },
     Playback(kPinAux, WSS_AUX_VOLUME, WSS_AUX_MUTE, WSS_SOURCE_SUM, 5)},
    {"video playback", [](const Lines& l) { return l.On("Video") && l.Out(); },
     Playback(kPinVideo, WSS_VIDEO_VOLUME, WSS_VIDEO_MUTE, WSS_SOURCE_SUM, 6)},
    {"3D depth", [](const Lines& l) { return l.On("3d") && l.Out(); },
     Playback(kPin3d, WSS_3D_VOLUME, WSS_3D_MUTE, WSS_SOURCE_SUM, 7)},
    {"sources into the output mix", [](const Lines&) { return true; }, {{WSS_SOURCE_SUM, 0, WSS_OUTPUT_SUM, 1}}},
    {"phone playback", [](const Lines& l) { return l.On("Phone") && l.Out(); },
     Playback(kPinPhone, WSS_PHONE_VOLUME, WSS_PHONE_MUTE, WSS_OUTPUT_SUM, 2)},
    {"beep playback", [](const Lines& l) { return l.On("Beep") && l.Out(); },
     Playback(kPinBeep, WSS_BEEP_VOLUME, WSS_BEEP_MUTE, WSS_OUTPUT_SUM, 3)},
    {"line output", [](const Lines& l) { return l.On("Master") && l.PlaybackSource(); },
     {{WSS_OUTPUT_SUM, 0, WSS_MASTER_VOLUME, 1}, {WSS_MASTER_VOLUME, 0, WSS_MASTER_MUTE, 1},
      {WSS_MASTER_MUTE, 0, F, kPinLineOut}}},
    {"headphone output", [](const Lines& l) { return l.On("HPhone") && l.PlaybackSource(); },
     {{WSS_OUTPUT_SUM, 0, WSS_HPHONE_VOLUME, 1}, {WSS_HPHONE_VOLUME, 0, WSS_HPHONE_MUTE, 1},
      {WSS_HPHONE_MUTE, 0, F, kPinHPhone}}},
    {"mono mix into the mono output", [](const Lines& l) { return l.On("MonoPcm") && l.On("MonoOut"); },
     {{F, kPinMonoPcm, WSS_MONO_PCM_VOLUME, 1}, {WSS_MONO_PCM_VOLUME, 0, WSS_MONO_SELECT, 1}}},
    {"microphone into the mono output", [](const Lines& l) { return l.On("Mic") && l.On("MonoOut"); },
     {{WSS_MIC_ALTERNATE, 0, WSS_MONO_MIC_VOLUME, 1}, {WSS_MONO_MIC_VOLUME, 0, WSS_MONO_SELECT, 2}}},
    {"mono output", [](const Lines& l) { return l.On("MonoOut") && (l.On("MonoPcm") || l.On("Mic")); },
     {{WSS_MONO_SELECT, 0, F, kPinMonoOut}}},
    {"microphone record", [](const Lines& l) { return l.On("Mic") && l.On("Record"); },
     {{WSS_MIC_ALTERNATE, 0, WSS_MIC_IN_VOLUME, 1}, {WSS_MIC_IN_VOLUME, 0, WSS_ADC_SELECT, 1}}},
    {"CD record", [](const Lines& l) { return l.On("Cd") && l.On("Record"); }, Record(kPinCd, WSS_CD_IN_VOLUME, 2)},
    {"video record", [](const Lines& l) { return l.On("Video") && l.On("Record"); },
     Record(kPinVideo, WSS_VIDEO_IN_VOLUME, 3)},
    {"aux record", [](const Lines& l) { return l.On("Aux") && l.On("Record"); }, Record(kPinAux, WSS_AUX_IN_VOLUME, 4)},
    {"line-in record", [](const Lines& l) { return l.On("Line") && l.On("Record"); },
     Record(kPinLineIn, WSS_LINE_IN_VOLUME, 5)},
    {"stereo mix record", [](const Lines& l) { return l.On("StereoMix") && l.On("Record"); },
     Record(kPinStereoMix, WSS_STEREO_MIX_IN_VOLUME, 6)},
    {"mono mix record", [](const Lines& l) { return l.On("MonoMix") && l.On("Record"); },
     Record(kPinMonoMix, WSS_MONO_MIX_IN_VOLUME, 7)},
    {"phone record", [](const Lines& l) { return l.On("Phone") && l.On("Record"); },
     Record(kPinPhone, WSS_PHONE_IN_VOLUME, 8)},
    {"wave capture", [](const Lines& l) { return l.On("Record") && l.RecordSource(); },
     {{WSS_ADC_SELECT, 0, F, kPinWaveIn}}},
    // Without the advanced microphone the microphone is played straight
    // from its pin, and only where recording exists.
    {"microphone playback, direct", [](const Lines& l) { return l.On("Mic") && l.On("Record") && l.DirectMic(); },
     Playback(kPinMic, WSS_MIC_VOLUME, WSS_MIC_MUTE, WSS_SOURCE_SUM, 3)},
};

// Joins the chains of the paths that exist, in table order. Even with all lines off it returns
// three connections, those of the two rows whose condition is constantly true.
std::vector<Conn> ExpectedConnections(const Lines& lines)
{
    std::vector<Conn> all;
    for (const auto& path : kPaths)
        if (path.exists(lines)) all.insert(all.end(), path.chain.begin(), path.chain.end());
    return all;
}

// A tuple gives the connection an ordering for the sort and a form that GoogleTest can print.
auto Key(const Conn& c) { return std::tuple{c.fromNode, c.fromPin, c.toNode, c.toPin}; }

// Removes the order from the comparison, because a custom list is laid out differently from the
// table above. Duplicates are kept, so a connection listed twice still makes the comparison fail.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> Sorted(const std::vector<Conn>& list)
{
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> keys;
    for (const auto& c : list) keys.push_back(Key(c));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The spelling has to match in two places: the registry value is "Disable" plus this name, and the
// conditions in the path table look the same name up in Lines::off.
const char* const kLineNames[] = {"Beep", "Phone", "3d", "Video", "Aux", "Line", "Mic", "Cd",
                                  "Pcm", "MonoPcm", "MonoMix", "StereoMix", "MonoOut", "HPhone", "Record", "Master"};

// Here the order counts as well, unlike in the test of the custom lists, which sorts both sides.
TEST_F(MixerTest, DefaultListIsEveryPathInOrder)
{
    Boot();
    auto filter = client->Describe("Topology");
    ASSERT_TRUE(filter);
    const auto expected = ExpectedConnections(Lines{});
    // Checks the path table itself first, so that a wrong row there is not mistaken for a wrong
    // list from the driver.
    ASSERT_EQ(expected.size(), 58u);
    ASSERT_EQ(filter->connections.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(Key(filter->connections[i]), Key(expected[i])) << "connection " << i;
}

// Each line off on its own, and the combinations that leave outputs or the
// record side without a source.
TEST_F(MixerTest, EveryListHoldsExactlyThePathsOfItsLines)
{
    std::vector<Lines> configurations;
    for (const char* line : kLineNames) configurations.push_back(Lines{{line}});
    // No switch is set here; the missing 3D alone has to bring about the custom list.
    configurations.push_back(Lines{{}, false});
    // "DisableAdvMic" alone: the default list must come out unchanged, with the boosted microphone
    // playback.
    configurations.push_back(Lines{{}, true, true});
    configurations.push_back(Lines{{"Cd"}, true, true});
    // Neither microphone playback path exists here, since the boosted one is switched off and the
    // direct one needs "Record".
    configurations.push_back(Lines{{"Record"}, true, true});
    configurations.push_back(Lines{{"Master", "HPhone"}});
    // "MonoOut" is on but both of its sources are off, so the connection from its selector to the
    // pin must go too.
    configurations.push_back(Lines{{"MonoPcm", "Mic"}});
    // Both outputs are on but nothing feeds the mix, so their chains must be absent. The 3D path
    // stays, because it depends on the outputs being switched on and not on a sound source.
    configurations.push_back(Lines{{"Beep", "Phone", "Video", "Aux", "Line", "Mic", "Cd", "Pcm"}});
    // The record line is on without a source, so the connection from the mux to the capture pin
    // must be absent while "Pcm" and "Beep" still play.
    configurations.push_back(Lines{{"Phone", "Video", "Aux", "Line", "Mic", "Cd", "MonoMix", "StereoMix"}});
    configurations.push_back(Lines{std::set<std::string>(std::begin(kLineNames), std::end(kLineNames))});

    for (const Lines& lines : configurations) {
        std::string what = lines.has3d ? "" : "no 3D ";
        for (const auto& l : lines.off) what += l + " ";
        if (lines.advMicOff) what += "AdvMic ";
        std::vector<sim::RegValue> registry;
        for (const auto& l : lines.off) registry.push_back(Byte("Mixer", "Disable" + l, 1));
        if (lines.advMicOff) registry.push_back(Byte("Mixer", "DisableAdvMic", 1));
        // Technique 6 stands for a codec with 3D support and 0 for one without.
        Boot(registry, lines.has3d ? 6 : 0);
        auto filter = client->Describe("Topology");
        ASSERT_TRUE(filter) << what;
        EXPECT_EQ(Sorted(filter->connections), Sorted(ExpectedConnections(lines))) << what;
        EXPECT_TRUE(system->TraceContains(lines.Custom() ? "AC97 Mixer: Using a custom mixer topology."
                                                         : "AC97 Mixer: Using the default mixer topology."))
            << what;
        // The removal check needs the running system, so it comes before the resets. Each
        // configuration then boots from scratch and carries nothing over from the previous one.
        ExpectCleanRemoval(*system);
        system.reset();
        client.reset();
    }
}

// Each group goes in front of those added before it: the last step's group
// comes first.
TEST_F(MixerTest, CustomListHoldsTheGroupsLastFirst)
{
    // Only "Pcm" and "Master" stay on, which leaves three groups, each of three connections.
    Boot(Disable({"Beep", "Phone", "3d", "Video", "Aux", "Line", "Mic", "Cd", "MonoPcm", "MonoMix", "StereoMix",
                  "MonoOut", "HPhone", "Record"}));
    auto filter = client->Describe("Topology");
    ASSERT_TRUE(filter);
    // Only the groups are reversed; inside a group the connections keep their order. Read from pin
    // 8 the sound runs through nodes 0, 1, 16, 21, 22 and 23 to pin 15, while the microphone ends
    // at node 5 because nothing uses it.
    const std::vector<Conn> expected = {
        {21, 0, 22, 1}, {22, 0, 23, 1}, {23, 0, F, 15},  // line out
        {F, 8, 0, 1},   {0, 0, 1, 1},   {1, 0, 16, 1},   // PCM
        {16, 0, 21, 1}, {F, 6, 4, 1},   {4, 0, 5, 1},    // always
    };
    EXPECT_EQ(filter->connections, expected);
}

TEST_F(MixerTest, DirectMicrophonePathReplacesTheBoostedOne)
{
    auto registry = Disable({"Cd"});
    // Takes effect only because "DisableCd" already forces a custom list.
    registry.push_back(Byte("Mixer", "DisableAdvMic", 1));
    Boot(registry);
    auto filter = client->Describe("Topology");
    ASSERT_TRUE(filter);
    // Turning the CD off removes three playback and two record connections, 58 - 5 = 53. The
    // direct path then swaps three connections for three, so the count cannot reveal it and the
    // entries are checked one by one.
    EXPECT_EQ(filter->connections.size(), 53u);
    auto has = [&](Conn c) {
        return std::find(filter->connections.begin(), filter->connections.end(), c) !=
               filter->connections.end();
    };
    // The microphone pin now feeds the volume node 6 directly, and the link from the select node 5
    // to it is gone.
    EXPECT_TRUE(has({F, 6, 6, 1}));
    EXPECT_FALSE(has({5, 0, 6, 1}));
    // Recording still takes the microphone through boost and select, so the pin feeds two nodes at
    // once.
    EXPECT_TRUE(has({5, 0, 32, 1}));
    EXPECT_TRUE(has({F, 6, 4, 1}));
}

// Out of memory while the list is built: the static table serves, and what
// was built is freed with the mixer (the removal finds no leak). With an
// empty registry the mixer's descriptor is the start's first allocation of
// its tag, the first group's array the second.
TEST_F(MixerTest, ConnectionListAllocationFailureFallsBackToTheStaticTable)
{
    // Pairs the allocation that fails, counted from 1 within the tag, with the trace of the step
    // that it hits.
    struct Case {
        ULONG nth;
        const char* message;
    };
    for (const Case& c : {Case{2, "Failed to add default connection!"},
                          Case{4, "Failed to add playback PHONE connections!"}}) {
        sim::Options options = Machine(machine::CodecModel::Ulkova);
        // Without 3D the mixer has to build a custom list although the registry is empty. Success
        // would give 55 connections, so the 58 checked below prove that the static table took
        // over.
        options.machine.primary.technique3d = 0;
        sim::System s(std::move(options));
        // Has to be armed before Boot, because the allocations counted here take place during the
        // start.
        s.Platform().FailAllocation(c.nth, PoolTag("Wdm "));
        ASSERT_EQ(s.Boot(), STATUS_SUCCESS) << TraceText(s);
        EXPECT_TRUE(s.TraceContains("AC97 Mixer: AddConnection failed to allocate descriptor!"));
        long failed = s.FindTrace(std::string("AC97 Mixer: ") + c.message);
        EXPECT_GE(failed, 0) << c.message;
        // The search begins at the failure's own trace, so the default list must be reported after
        // the failure and an earlier message would not count.
        EXPECT_GE(s.FindTrace("AC97 Mixer: Using the default mixer topology.", static_cast<size_t>(failed)), failed);
        auto filter = sim::FilterClient(s).Describe("Topology");
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->connections.size(), 58u);
        ExpectCleanRemoval(s);
    }
}

// Unlike a failed connection group, a missing descriptor has no fall-back: the error reaches the
// result of the start.
TEST_F(MixerTest, DescriptorAllocationFailureFailsTheStart)
{
    sim::System s(Machine(machine::CodecModel::Ulkova));
    s.Platform().FailAllocation(1, PoolTag("Wdm "));
    EXPECT_EQ(s.Boot(), STATUS_INSUFFICIENT_RESOURCES);
    long failed = s.FindTrace("AC97 Mixer: Failed to allocate filter descriptor!");
    EXPECT_GE(failed, 0);
    // The second message must come after the first, as the failure is passed up from the
    // allocation to the creation of the topology.
    EXPECT_GT(s.FindTrace("AC97 Mixer: Failed to create the filter topology!"), failed);
    // A failed start must leave nothing behind either.
    ExpectCleanRemoval(s);
}

// The installation data's settings are the driver's own defaults: a device
// installed from it starts exactly as one without settings, and each of its
// subdevices has its interfaces.
TEST(InstallData, SettingsAreTheDriversDefaults)
{
    std::ifstream in(RILVEX_INF, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = sim::ParseInf(text.str());
    // Parsing yields a variant, so the kind of result is checked before std::get, which would
    // throw on the wrong one.
    ASSERT_TRUE(std::holds_alternative<sim::Inf>(parsed));
    const auto& inf = std::get<sim::Inf>(parsed);
    auto settings = sim::InfDriverSettings(inf);
    ASSERT_TRUE((std::holds_alternative<std::vector<sim::RegValue>>(settings)));

    // Collects the codec register writes as offset and value in the order they happened, leaving
    // out reads and accesses to other spaces.
    auto codecWrites = [](sim::System& s) {
        std::vector<std::pair<uint16_t, uint32_t>> writes;
        for (const auto& r : s.Machine().Log().Records())
            if (r.write && r.space == machine::Space::Codec) writes.emplace_back(r.offset, r.value);
        return writes;
    };
    sim::System plain(Machine(machine::CodecModel::Ulkova));
    // The same machine as the plain one, so a difference in behaviour can come only from the
    // installed settings.
    sim::System installed(Machine(machine::CodecModel::Ulkova, std::get<std::vector<sim::RegValue>>(settings)));
    ASSERT_EQ(plain.Boot(), STATUS_SUCCESS);
    ASSERT_EQ(installed.Boot(), STATUS_SUCCESS) << TraceText(installed);
    // Compares the whole sequence, so an extra, missing or reordered write fails as much as a
    // different value.
    EXPECT_EQ(codecWrites(installed), codecWrites(plain));
    EXPECT_TRUE(installed.TraceContains("AC97 Mixer: Using the default mixer topology."));
    // Covers what the driver reports about the master volume, which the register writes alone
    // would not show.
    auto full = sim::FilterClient(installed).BasicSupport(WSS_MASTER_VOLUME, sim::kPropVolumeLevel, 72);
    auto builtIn = sim::FilterClient(plain).BasicSupport(WSS_MASTER_VOLUME, sim::kPropVolumeLevel, 72);
    EXPECT_EQ(full.value, builtIn.value);

    std::set<std::string> references;
    for (const auto& i : sim::InfInterfaces(inf)) references.insert(i.reference);
    // Checks one direction only: a subdevice without an interface fails, while an interface
    // without a subdevice goes unnoticed.
    for (const auto& name : sim::FilterClient(installed).Subdevices()) EXPECT_TRUE(references.count(name)) << name;
    ExpectCleanRemoval(plain);
    ExpectCleanRemoval(installed);
}

}  // namespace
}  // namespace systest
