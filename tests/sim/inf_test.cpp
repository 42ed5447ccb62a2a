// The INF reader: syntax, AddReg value types, errors, which sections an
// install reaches, and the driver's own installation data.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "sim/inf.h"

namespace {

using sim::Inf;
using sim::RegValue;

// Runs INF text, written inline or read from the driver's own file, through the reader and
// compares the sections, settings, devices, interfaces and names that come back. Parse handles the
// first stage, where syntax and string keys are checked, and Settings the second, where AddReg
// lines become registry values. Both turn an error result into a test failure and an empty value,
// so a caller must check sizes before it indexes. Device wraps a fragment in the smallest INF
// whose install section reaches it, and the error cases depend on its line count. Tests that
// expect an error call the sim functions directly instead.
Inf Parse(std::string_view text)
{
    auto parsed = sim::ParseInf(text);
    if (auto* e = std::get_if<sim::InfParseError>(&parsed)) {
        ADD_FAILURE() << sim::DescribeInfParseError(*e);
        return {};
    }
    return std::get<Inf>(parsed);
}

// Bad value data and over-long or over-deep keys surface here, not in Parse: the text is valid INF
// syntax until its AddReg lines are interpreted. ADD_FAILURE is used because gtest's fatal
// assertions cannot appear in a function that returns a value.
std::vector<RegValue> Settings(const Inf& inf)
{
    auto settings = sim::InfDriverSettings(inf);
    if (auto* e = std::get_if<sim::InfParseError>(&settings)) {
        ADD_FAILURE() << sim::DescribeInfParseError(*e);
        return {};
    }
    return std::get<std::vector<RegValue>>(settings);
}

// One device whose install section names the AddReg sections given.
std::string Device(std::string_view addRegSections, std::string_view sections)
{
    return "[Version]\nSignature=\"$Windows NT$\"\n[Manufacturer]\n%Mfg%=Models,NTamd64\n"
           "[Models.NTamd64]\n%Desc%=Install,PCI\\VEN_8086&DEV_2415\n[Install]\nAddReg=" +
           std::string(addRegSections) + "\n" + std::string(sections) + "\n[Strings]\nMfg=\"Maker\"\nDesc=\"Device\"\n";
}

TEST(Inf, LinesFieldsAndStrings)
{
    Inf inf = Parse(
        "\xEF\xBB\xBF; comment\n"
        "[One]\n"
        "Key = %Name%, \"a, \"\"quoted\"\" ; field\", 100%%, %12%\\x.sys ; trailing comment\n"
        "Long = a,\\\n"
        "       b\n"
        "[two]\n"
        "plain,line\n"
        "[ONE]\n"
        "Later=1\n"
        "[Strings]\n"
        "name = \"Value; with semicolon\"\n");
    const sim::InfSection* one = inf.Find("one");
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(one->lines.size(), 3u) << "repeated headers continue the section";
    EXPECT_EQ(one->lines[0].key, "Key");
    // Inside quotes a comma or semicolon is data and a doubled quote gives one quote. Outside them
    // %% gives a single percent sign, while the numeric %12% is left as written instead of being
    // looked up in [Strings].
    EXPECT_EQ(one->lines[0].fields,
              (std::vector<std::string>{"Value; with semicolon", "a, \"quoted\" ; field", "100%", "%12%\\x.sys"}));
    EXPECT_EQ(one->lines[0].number, 3);
    EXPECT_EQ(one->lines[1].fields, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(one->lines[2].key, "Later");
    const sim::InfSection* two = inf.Find("TWO");
    ASSERT_NE(two, nullptr);
    // A line without '=' has an empty key, and its text is still split into fields at the commas.
    EXPECT_EQ(two->lines[0].key, "");
    EXPECT_EQ(two->lines[0].fields, (std::vector<std::string>{"plain", "line"}));

    // The same text as UTF-16LE with its byte-order mark.
    std::string utf8 = "[S]\nk=v\n";
    std::string utf16 = "\xFF\xFE";
    // The braces build a two-character string, the ASCII byte and then a zero high byte.
    // Parentheses would mean a count and a fill character, and appending a "\0" literal would add
    // nothing.
    for (char c : utf8) utf16 += std::string{c, '\0'};
    EXPECT_EQ(Parse(utf16).Find("s")->lines[0].fields, (std::vector<std::string>{"v"}));
}

TEST(Inf, AddRegTypesAndData)
{
    // The fourth field holds the flags: the upper half selects among the types, and bit 0 marks
    // data given as binary. A dword may be one number or four separate bytes, so both forms are
    // tried. Bit 1 in Kept leaves its type as binary.
    Inf inf = Parse(Device("Values",
                           "[Values]\n"
                           "HKR,Mixer,Byte,1,01\n"
                           "HKR,Mixer,Word,0x00000001,08,80\n"
                           "HKR,Mixer,Number,0x00010001,0xFFDD8000\n"
                           "HKR,Mixer,Decimal,0x00010001,-1\n"
                           "HKR,Mixer,Bytes,0x00010001,01,02,03,04\n"
                           "HKR,,Text,,\"hi\"\n"
                           "HKR,,Empty\n"
                           "HKR,,Multi,0x00010000,a,b\n"
                           "HKR,,Expand,0x00020000,x\n"
                           "HKR,,None,0x00020001,05\n"
                           "HKR,,Typed,0x000B0001,01,00,00,00,00,00,00,00\n"
                           "HKR,,Kept,0x00000003,07\n"
                           "HKR,,Gone,0x00000004\n"
                           "HKR,Sub,,0x00000010\n"
                           "HKLM,Software\\X,Other,1,01\n"));
    std::vector<RegValue> values = Settings(inf);
    // Fifteen lines give thirteen values: the key-only line for Sub carries no value, and the HKLM
    // line lies outside the driver key. Numbers are stored low byte first, so 0xFFDD8000 becomes
    // 00 80 DD FF. Strings are UTF-16LE with a terminator, and the multi-string a,b has one after
    // each part and one more at the end, ten bytes in all. A deletion stays in the list as an
    // entry with its flag set.
    const std::vector<RegValue> expected = {
        {"Mixer", "Byte", sim::kRegBinary, {1}},
        {"Mixer", "Word", sim::kRegBinary, {0x08, 0x80}},
        {"Mixer", "Number", sim::kRegDword, {0x00, 0x80, 0xDD, 0xFF}},
        {"Mixer", "Decimal", sim::kRegDword, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"Mixer", "Bytes", sim::kRegDword, {1, 2, 3, 4}},
        {"", "Text", sim::kRegSz, {'h', 0, 'i', 0, 0, 0}},
        {"", "Empty", sim::kRegSz, {0, 0}},
        {"", "Multi", sim::kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
        {"", "Expand", sim::kRegExpandSz, {'x', 0, 0, 0}},
        {"", "None", sim::kRegNone, {5}},
        {"", "Typed", sim::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"", "Kept", sim::kRegBinary, {7}},
        {"", "Gone", sim::kRegNone, {}, true},
    };
    EXPECT_EQ(values, expected);
}

TEST(Inf, OnlyTheInstallSectionsAddRegCounts)
{
    // AddReg names two sections in one comma-separated list. [Unused] is named by nothing, and [I]
    // is reached only through the interface section, so neither may add to the driver key's
    // settings.
    Inf inf = Parse(Device("A, B",
                           "[A]\nHKR,Pelk,One,1,01\n"
                           "[B]\nHKR,Pelk,Two,1,02\n"
                           "[Unused]\nHKR,Pelk,Three,1,03\n"
                           "[Install.Interfaces]\nAddInterface={6994AD04-93EF-11D0-A3CC-00A0C9223196},Wave,I\n"
                           "[I]\nHKR,,FriendlyName,,\"interface key, not the driver key\"\n"));
    std::vector<RegValue> values = Settings(inf);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].name, "One");
    EXPECT_EQ(values[1].name, "Two");
    auto devices = sim::InfDevices(inf);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].hardwareIds, (std::vector<std::string>{"PCI\\VEN_8086&DEV_2415"}));
    auto interfaces = sim::InfInterfaces(inf);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].reference, "Wave");
}

TEST(Inf, ErrorsNameTheirLine)
{
    struct Case {
        std::string text;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"k=v\n", 1, "line outside any section"},
        {"[A\n", 1, "section header without ']'"},
        {"[A]\nk=%Missing%\n", 2, "unknown string key 'Missing'"},
        {"[A]\n\nk=\"open\n", 3, "unterminated quoted string"},
        {"[Strings]\nnothing\n", 2, "string without '='"},
    };
    for (const auto& c : cases) {
        auto parsed = sim::ParseInf(c.text);
        auto* e = std::get_if<sim::InfParseError>(&parsed);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(e->line, c.line) << c.text;
        EXPECT_EQ(e->message, c.message) << c.text;
    }
    std::string deep = "k";
    // One part plus 512 more makes 513 levels. The name below is 256 characters long.
    for (int i = 0; i < 512; ++i) deep += "\\k";
    const std::string tooDeep = "HKR," + deep + ",X,1,01\n";
    const std::string tooLong = "HKR,Mixer\\" + std::string(256, 'n') + ",X,1,01\n";
    for (const std::string& addReg : {std::string("HKR,Mixer,X,1,1FF\n"), std::string("HKR,Mixer,X,0x00010001,ten\n"),
                                      std::string("HKR,Mixer,X,0x80,00\n"), tooDeep, tooLong}) {
        // The inner Parse has to succeed, or it adds its own failure; the error expected here
        // comes from reading the settings. The first three entries fail on a byte above FF, a word
        // where a number belongs and a flag value that is refused.
        auto settings = sim::InfDriverSettings(Parse(Device("V", std::string("[V]\n") + addReg)));
        auto* e = std::get_if<sim::InfParseError>(&settings);
        ASSERT_NE(e, nullptr) << addReg;
        EXPECT_EQ(e->line, 10) << addReg;
    }
}

// The driver's installation data.
TEST(Inf, DriverInstallsItsDevicesSettingsAndNames)
{
    // Binary mode hands the reader the file's bytes untouched, including any byte-order mark and
    // the original line ends.
    std::ifstream in(RILVEX_INF, std::ios::binary);
    ASSERT_TRUE(in) << RILVEX_INF;
    std::stringstream text;
    text << in.rdbuf();
    Inf inf = Parse(text.str());

    std::vector<std::string> ids;
    for (const auto& d : sim::InfDevices(inf)) ids.insert(ids.end(), d.hardwareIds.begin(), d.hardwareIds.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "PCI\\VEN_8086&DEV_2415"), ids.end());

    // Every setting has the exact size the driver reads it with.
    std::map<std::string, size_t> sizes;
    // Looking up a name that was never stored inserts a size of 0, so a missing setting fails the
    // size checks below instead of throwing. The map is case-sensitive, so names must be spelled
    // here as in the INF.
    for (const auto& v : Settings(inf)) sizes[v.key + "\\" + v.name] = v.data.size();
    for (const char* line : {"Beep", "Phone", "3d", "Video", "Aux", "Line", "Mic", "Cd", "Pcm", "MonoPcm", "MonoMix",
                             "StereoMix", "MonoOut", "HPhone", "Record", "Master", "AdvMic"})
        EXPECT_EQ(sizes[std::string("Mixer\\Disable") + line], 1u) << line;
    for (const char* bound : {"MasterMin", "MasterMax", "MasterStep", "3dMax", "BeepMin", "RecordMax"})
        EXPECT_EQ(sizes[std::string("Mixer\\") + bound], 4u) << bound;
    for (const char* reg : {"MasterVolume", "PcmOutVolume", "RecordGain", "GeneralPurpose", "3DControl"})
        EXPECT_EQ(sizes[std::string("Pelk\\") + reg], 2u) << reg;
    for (const char* setting : {"PowerSettings\\DisableColdReset", "PowerSettings\\AClinkOff", "Pelk\\SrcType",
                                "Pendrix\\NonPendrixOverride"})
        EXPECT_EQ(sizes[setting], 1u) << setting;
    for (const auto& v : Settings(inf))
        if (v.key == "Mixer" && v.name == "MasterMin") {
            // Read low byte first this is 0xFFA18000, or -6193152 as a signed number; divided by
            // 65536 it gives -94.5. If the value were absent this loop would check nothing, but
            // the size check on MasterMin above would already have failed.
            EXPECT_EQ(v.data, (std::vector<uint8_t>{0x00, 0x80, 0xA1, 0xFF}));  // -94.5 dB
        }

    auto names = sim::InfMediaCategoryNames(inf);
    for (const char* guid : {"{307E1008-9035-11D2-99D6-00600893863B}", "{307E1009-9035-11D2-99D6-00600893863B}",
                             "{307E100A-9035-11D2-99D6-00600893863B}", "{307E100B-9035-11D2-99D6-00600893863B}",
                             "{307E100C-9035-11D2-99D6-00600893863B}", "{307E100D-9035-11D2-99D6-00600893863B}",
                             "{307E100E-9035-11D2-99D6-00600893863B}", "{307E100F-9035-11D2-99D6-00600893863B}",
                             "{3D8D7AB2-E0BD-11D2-B475-00600893863B}"}) {
        // The map is keyed by the parsed GUID, so the spelling in the INF need not match this list
        // letter for letter.
        auto found = names.find(*sim::Guid::Parse(guid));
        ASSERT_NE(found, names.end()) << guid;
        EXPECT_FALSE(found->second.empty()) << guid;
    }

    std::map<std::string, int> interfaces;
    // Several AddInterface lines can share one reference string, so the entries are counted, not
    // merely looked for.
    for (const auto& i : sim::InfInterfaces(inf)) ++interfaces[i.reference];
    EXPECT_EQ(interfaces["Wave"], 3);
    EXPECT_EQ(interfaces["Topology"], 2);
}

}  // namespace
