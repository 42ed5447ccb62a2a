// The .reg settings parser: exact types and data lengths, sections, errors
// with the line they occur on, encodings, and single assignments.
#include "sim/regfile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using sim::ParseRegAssignment;
using sim::ParseRegFile;
using sim::RegFile;
using sim::RegParseError;
using sim::RegValue;

// The file, or a test failure that shows the parse error.
RegFile ParseOk(const std::string& text)
{
    // On a parse error this adds a non-fatal failure and hands back an empty RegFile, because
    // gtest's ASSERT macros cannot be used in a function that returns a value. The calling test
    // therefore keeps running and must check the number of values before it indexes into them.
    auto result = ParseRegFile(text);
    if (auto* error = std::get_if<RegParseError>(&result)) {
        ADD_FAILURE() << "unexpected " << sim::DescribeRegParseError(*error) << "\nin:\n" << text;
        return {};
    }
    // The error case has already returned, so the variant holds a RegFile here and std::get cannot
    // throw; the move takes the file out without copying its vectors.
    return std::get<RegFile>(std::move(result));
}

// Puts a carriage return before every newline. The input must use bare newlines, since a text that
// already has CR LF would come out with two carriage returns per line.
std::string WithCrLf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// One value line and what it must parse to under the key Pelk. The line may hold embedded newlines
// when the value continues over several physical lines. Rows that leave out the last field expect
// an ordinary value, not a deletion.
struct GoodValue {
    const char* line;
    const char* name;
    uint32_t type;
    Bytes data;
    bool deleteValue = false;
};

// Quoted strings are expected as UTF-16 little-endian with a two-byte terminator, so "ab" takes
// six bytes and the empty string two. A dword is stored low byte first: FfEeDdCc gives CC DD EE
// FF. Data written as hex is kept exactly as listed, even for string types: hex(7):41,00,00,00
// stays four bytes and gets no extra terminator.
const GoodValue kGoodValues[] = {
    {R"("SrcType"=hex:04)", "SrcType", sim::kRegBinary, {0x04}},
    {R"("Empty"="")", "Empty", sim::kRegSz, {0, 0}},
    {R"("S"="ab")", "S", sim::kRegSz, {'a', 0, 'b', 0, 0, 0}},
    {R"("S"="q\"x\\")", "S", sim::kRegSz, {'q', 0, '"', 0, 'x', 0, '\\', 0, 0, 0}},
    {"\"S\"=\"\xC3\xA9\"", "S", sim::kRegSz, {0xE9, 0, 0, 0}},
    {"\"S\"=\"\xF0\x9F\x98\x80\"", "S", sim::kRegSz, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
    {R"("S"="x;y=z" ; comment)", "S", sim::kRegSz, {'x', 0, ';', 0, 'y', 0, '=', 0, 'z', 0, 0, 0}},
    {R"("D"=dword:00000001)", "D", sim::kRegDword, {1, 0, 0, 0}},
    {R"("D"=dword:1)", "D", sim::kRegDword, {1, 0, 0, 0}},
    {R"("D"=DWORD:FfEeDdCc)", "D", sim::kRegDword, {0xCC, 0xDD, 0xEE, 0xFF}},
    {R"("B"=hex:)", "B", sim::kRegBinary, {}},
    {R"("B"=hex:01, 2 ,fF)", "B", sim::kRegBinary, {0x01, 0x02, 0xFF}},
    {R"("B"=hex:01 ; comment)", "B", sim::kRegBinary, {0x01}},
    {R"(@=hex:7f)", "", sim::kRegBinary, {0x7F}},
    {R"(""=hex:7f)", "", sim::kRegBinary, {0x7F}},
    {R"("Na\"me\\"=hex:01)", "Na\"me\\", sim::kRegBinary, {0x01}},
    {R"("Spaced Name" = dword:2)", "Spaced Name", sim::kRegDword, {2, 0, 0, 0}},
    {R"("Q"=hex(b):01,00,00,00,00,00,00,80)", "Q", sim::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0x80}},
    {R"("E"=hex(2):41,00,00,00)", "E", sim::kRegExpandSz, {0x41, 0, 0, 0}},
    {R"("M"=hex(7):41,00,00,00,00,00)", "M", sim::kRegMultiSz, {0x41, 0, 0, 0, 0, 0}},
    {R"("N"=hex(0):)", "N", sim::kRegNone, {}},
    {R"("T"=hex(FFFF0001):01)", "T", 0xFFFF0001u, {0x01}},
    {"\"C\"=hex:01,02,\\\n  03,\\\n  04", "C", sim::kRegBinary, {1, 2, 3, 4}},
    {"\"C\"=hex(7):41,00,\\\n  00,00", "C", sim::kRegMultiSz, {0x41, 0, 0, 0}},
    {"\"C\"=hex:\\\n  01", "C", sim::kRegBinary, {0x01}},
    {R"("Gone"=-)", "Gone", sim::kRegNone, {}, true},
};

TEST(RegFileValues, TypesAndExactBytes)
{
    // Every row is parsed twice, once with LF and once with CR LF line ends, so rows with a
    // backslash continuation also cover a carriage return between the backslash and the newline.
    for (const GoodValue& good : kGoodValues) {
        for (const std::string& text :
             {"REGEDIT4\n[Pelk]\n" + std::string(good.line) + "\n",
              WithCrLf("REGEDIT4\n[Pelk]\n" + std::string(good.line) + "\n")}) {
            SCOPED_TRACE(text);
            RegFile file = ParseOk(text);
            // This must stop the test, because a failed parse yields a file without values and the
            // index below would run past the end. The rows after a failing one are then not tried.
            ASSERT_EQ(file.values.size(), 1u);
            const RegValue& value = file.values[0];
            EXPECT_EQ(value.key, "Pelk");
            EXPECT_EQ(value.name, good.name);
            EXPECT_EQ(value.type, good.type);
            EXPECT_EQ(value.data, good.data);
            EXPECT_EQ(value.deleteValue, good.deleteValue);
        }
    }
}

TEST(RegFileStructure, SectionsKeysAndDeletions)
{
    // Seven headings lead to five listed keys. [-Pendrix] goes to the deleted keys instead, and
    // [pelk] differs only in case from [HKR\Pelk], which is listed as Pelk without its HKR prefix.
    // The empty heading [] stands for the driver key itself and is listed as an empty string.
    RegFile file = ParseOk(
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "; settings for the first device\n"
        "[PowerSettings]\n"
        "\"DisableColdReset\"=hex:01\n"
        "  ; indented comment\n"
        "[Mixer]\n"
        "[Pelk\\Sub]  ; a key without values\n"
        "[-Pendrix]\n"
        "[HKR\\Pelk]\n"
        "\"SrcType\"=hex:02\n"
        "[pelk]\n"
        "\"SrcType\"=hex:03\n"
        "[]\n"
        "@=\"root\"\n");
    // The order is that of first appearance, and a key without values, such as Mixer, is listed
    // too.
    EXPECT_EQ(file.keys,
              (std::vector<std::string>{"PowerSettings", "Mixer", "Pelk\\Sub", "Pelk", ""}));
    EXPECT_EQ(file.deletedKeys, (std::vector<std::string>{"Pendrix"}));
    ASSERT_EQ(file.values.size(), 4u);
    EXPECT_EQ(file.values[0].key, "PowerSettings");
    EXPECT_EQ(file.values[0].name, "DisableColdReset");
    EXPECT_EQ(file.values[1].key, "Pelk");
    EXPECT_EQ(file.values[1].data, Bytes{0x02});
    // A value carries its key as its own heading spells it, so this one says pelk although the key
    // list has only Pelk. Code that matches values to keys has to ignore case.
    EXPECT_EQ(file.values[2].key, "pelk");
    EXPECT_EQ(file.values[2].data, Bytes{0x03});
    // Under [] the key is empty, and the name @ is reported as an empty name, so both fields are
    // blank for the root's default value.
    EXPECT_EQ(file.values[3].key, "");
    EXPECT_EQ(file.values[3].name, "");
}

// A whole file that must be refused, with the 1-based line where the error is reported.
struct BadInput {
    const char* text;
    int line;
    const char* message;  // a part of the expected message
};

const BadInput kBadInputs[] = {
    {"", 1, "missing REGEDIT4"},
    {"\n  \nREGEDIT5\n", 3, "missing REGEDIT4"},
    {"; comment\nREGEDIT4\n", 1, "missing REGEDIT4"},
    {"Windows Registry Editor Version 4.00\n", 1, "missing REGEDIT4"},
    {"REGEDIT4\n\"A\"=hex:01\n", 2, "value before any [key] section"},
    {"REGEDIT4\n[Pelk\n", 2, "missing ']'"},
    {"REGEDIT4\n[Pelk] x\n", 2, "unexpected text"},
    {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Pelk]\n", 2, "relative to the driver key"},
    {"REGEDIT4\n[-HKEY_CURRENT_USER\\X]\n", 2, "relative to the driver key"},
    {"REGEDIT4\n[Pelk\\\\Sub]\n", 2, "empty part in key name"},
    {"REGEDIT4\n[Pelk\\]\n", 2, "empty part in key name"},
    {"REGEDIT4\n[-]\n", 2, "driver key itself cannot be deleted"},
    {"REGEDIT4\n[-Gone]\n\"A\"=hex:01\n", 3, "deleted key"},
    {"REGEDIT4\n[Pelk]\nSrcType=hex:04\n", 3, "expected \"name\"=value"},
    {"REGEDIT4\n[Pelk]\n\"A\" hex:01\n", 3, "expected '='"},
    {"REGEDIT4\n[Pelk]\n\"A=hex:01\n", 3, "unterminated value name"},
    {"REGEDIT4\n[Pelk]\n\"A\"=\"abc\n\"B\"=hex:01\n", 3, "unterminated string"},
    {"REGEDIT4\n[Pelk]\n\"A\"=\"C:\\path\"\n", 3, "unknown escape '\\p'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=\"x\" y\n", 3, "unexpected text after the string"},
    {"REGEDIT4\n[Pelk]\n\"A\"=\"\xFF\"\n", 3, "invalid UTF-8"},
    {"REGEDIT4\n[Pelk]\n\"A\"=\n", 3, "missing value"},
    {"REGEDIT4\n[Pelk]\n\"A\"=- x\n", 3, "unexpected text"},
    {"REGEDIT4\n[Pelk]\n\"A\"=qword:01\n", 3, "expected a value"},
    {"REGEDIT4\n[Pelk]\n\"A\"=dword:\n", 3, "bad dword value"},
    {"REGEDIT4\n[Pelk]\n\"A\"=dword:123456789\n", 3, "bad dword value '123456789'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=dword:0x1\n", 3, "bad dword value"},
    {"REGEDIT4\n[Pelk]\n\"A\"=dword:1 2\n", 3, "unexpected text"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:GZ\n", 3, "bad hex byte 'GZ'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:123\n", 3, "bad hex byte '123'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:01,,02\n", 3, "expected a hex byte before ','"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:,01\n", 3, "expected a hex byte before ','"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:01 02\n", 3, "expected ','"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:01,\n  02\n", 3, "missing '\\' to continue"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:01,\\", 3, "continuation"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:01,\\ 02\n", 3, "continuation"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:01,\\\n  02,\\\n  zz\n", 5, "bad hex byte 'zz'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex(:01\n", 3, "missing ')'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex():01\n", 3, "bad type"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex(g):01\n", 3, "bad type 'g'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex(2)01\n", 3, "expected ':'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:zz\n\"B\"=hex:yy\n", 3, "'zz'"},
    {"REGEDIT4\n[Pelk]\n\"A\"=hex:01\n[Bad\n\"B\"=hex:yy\n", 4, "missing ']'"},
};

TEST(RegFileErrors, FirstErrorWithItsLine)
{
    for (const BadInput& bad : kBadInputs) {
        SCOPED_TRACE(bad.text);
        auto result = ParseRegFile(bad.text);
        const auto* error = std::get_if<RegParseError>(&result);
        // A text that parses after all gives a null pointer here, so the test has to stop before
        // the error is read.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->line, bad.line);
        // Only a part of the message has to match, so the wording around it can change without
        // touching the table.
        EXPECT_NE(error->message.find(bad.message), std::string::npos) << error->message;
    }
}

// Keys as deep and names as long as the real registry allows, and one more.
std::string Path(size_t levels, const std::string& name = "k")
{
    std::string path = name;
    // The count starts at 1 because the path already holds its first level: Path(3) gives k\k\k.
    // Asking for 0 levels still gives one.
    for (size_t i = 1; i < levels; ++i) path += "\\" + name;
    return path;
}

TEST(RegFileErrors, KeysBeyondTheRegistrysLimits)
{
    const std::string longest(sim::kRegMaxKeyNameChars, 'n');
    // The accented letter takes two bytes in UTF-8, so this name is 256 bytes long but 255
    // characters. It is accepted only if the limit counts characters, not bytes.
    const std::string accented = "\xC3\xA9" + std::string(sim::kRegMaxKeyNameChars - 1, 'n');  // 255 characters
    for (const std::string& key : {Path(sim::kRegMaxKeyDepth), "Pelk\\" + longest, accented}) {
        // A failed parse returns no values, so at(0) throws here instead of reading out of bounds.
        EXPECT_EQ(ParseOk("REGEDIT4\n[" + key + "]\n\"A\"=hex:01\n").values.at(0).key, key);
        // The last backslash splits off the value name, so a key at the full depth is still
        // accepted with \A after it; the name does not count as a level.
        EXPECT_TRUE(std::holds_alternative<RegValue>(ParseRegAssignment(key + "\\A=hex:01")));
    }
    const std::pair<std::string, const char*> refused[] = {
        {Path(sim::kRegMaxKeyDepth + 1), "key nested deeper than the registry's 512 levels"},
        {Path(150'000), "key nested deeper than the registry's 512 levels"},
        {"Pelk\\" + longest + "n", "has 256 characters; the registry allows 255"},
    };
    for (const auto& [key, message] : refused) {
        // The trace is cut to 40 characters because the key with 150,000 levels is 299,999
        // characters long.
        SCOPED_TRACE(key.substr(0, 40));
        for (auto result : {ParseRegFile("REGEDIT4\n\n[" + key + "]\n"), ParseRegFile("REGEDIT4\n\n[-" + key + "]\n")}) {
            const auto* error = std::get_if<RegParseError>(&result);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->line, 3);
            EXPECT_NE(error->message.find(message), std::string::npos) << error->message;
        }
        auto assignment = ParseRegAssignment(key + "\\A=hex:01");
        const auto* error = std::get_if<RegParseError>(&assignment);
        ASSERT_NE(error, nullptr);
        EXPECT_NE(error->message.find(message), std::string::npos) << error->message;
    }
}

TEST(RegFileErrors, DescribedWithTheLine)
{
    EXPECT_EQ(sim::DescribeRegParseError({3, "bad hex byte 'GZ'"}), "line 3: bad hex byte 'GZ'");
}

// Writes each UTF-16 unit low byte first and does not check surrogates, so a test can also build a
// file with an unpaired one. Without the byte order mark the result is an input the parser
// refuses.
std::string Utf16Le(const std::u16string& text, bool withBom = true)
{
    std::string out = withBom ? "\xFF\xFE" : "";
    for (char16_t unit : text) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>(unit >> 8);
    }
    return out;
}

TEST(RegFileHeaders, AcceptedHeadersAndEncodings)
{
    const std::string body = "[Pelk]\n\"S\"=\"\xC3\xA9\"\n";
    // The letter is C3 A9 in the UTF-8 files and the single unit 00E9 in the UTF-16 one; both must
    // end up as E9 00 plus the terminator.
    const Bytes eAcute{0xE9, 0, 0, 0};
    // The same section comes behind both headers, after leading blank lines and with trailing
    // spaces, behind a UTF-8 byte order mark, and as UTF-16 little-endian. All five must give
    // identical data.
    for (const std::string& text : {
             "REGEDIT4\n" + body,
             "Windows Registry Editor Version 5.00\n\n" + body,
             "\n  \nREGEDIT4  \n" + body,
             "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n" + WithCrLf(body),
             Utf16Le(u"Windows Registry Editor Version 5.00\r\n\r\n[Pelk]\r\n\"S\"=\"\u00E9\"\r\n"),
         }) {
        SCOPED_TRACE(text);
        RegFile file = ParseOk(text);
        ASSERT_EQ(file.values.size(), 1u);
        EXPECT_EQ(file.values[0].data, eAcute);
    }

    // Characters beyond the basic plane travel through a UTF-16 file intact.
    RegFile file = ParseOk(Utf16Le(u"REGEDIT4\n[Pelk]\n\"S\"=\"\U0001F600\"\n"));
    ASSERT_EQ(file.values.size(), 1u);
    // U+1F600 less 10000 hex is F600, which splits into the surrogates D83D and DE00; low byte
    // first these are 3D D8 00 DE, followed by the terminator.
    EXPECT_EQ(file.values[0].data, (Bytes{0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

TEST(RegFileHeaders, BrokenEncodings)
{
    struct Case {
        // A std::string keeps its length, which these texts need: they contain NUL bytes, and a
        // plain C string would end at the first one.
        std::string text;
        int line;
        const char* message;
    };
    // The second row adds one byte to 20, so the last unit is incomplete. The third has D800
    // followed by the closing quote instead of a low surrogate, and its error still carries the
    // line of the decoded text. The last passes its length of 4 explicitly to keep the NUL in the
    // middle.
    const Case cases[] = {
        {Utf16Le(u"REGEDIT4\n", false), 1, "NUL bytes"},
        {Utf16Le(u"REGEDIT4\n") + "x", 1, "odd number of bytes"},
        {Utf16Le(u"REGEDIT4\n[Pelk]\n\"S\"=\"\xD800\"\n"), 3, "unpaired UTF-16 surrogate"},
        {std::string("\xFE\xFF\0R", 4), 1, "big-endian"},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.message);
        auto result = ParseRegFile(bad.text);
        const auto* error = std::get_if<RegParseError>(&result);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->line, bad.line);
        EXPECT_NE(error->message.find(bad.message), std::string::npos) << error->message;
    }
}

// A single Key\Name=value text and the parts it must split into, with the key and the name held
// apart.
struct GoodAssignment {
    const char* text;
    const char* key;
    const char* name;
    uint32_t type;
    Bytes data;
    bool deleteValue = false;
};

const GoodAssignment kGoodAssignments[] = {
    {R"(Pelk\SrcType=hex:04)", "Pelk", "SrcType", sim::kRegBinary, {0x04}},
    {R"(PowerSettings\Sub\AClinkOff=dword:1)",
     "PowerSettings\\Sub",
     "AClinkOff",
     sim::kRegDword,
     {1, 0, 0, 0}},
    {R"(HKR\Pelk\SrcType=hex:04)", "Pelk", "SrcType", sim::kRegBinary, {0x04}},
    {R"(Top="a=b")", "", "Top", sim::kRegSz, {'a', 0, '=', 0, 'b', 0, 0, 0}},
    {R"(Mixer\@=hex:)", "Mixer", "", sim::kRegBinary, {}},
    {R"(Pelk\MasterVolume="")", "Pelk", "MasterVolume", sim::kRegSz, {0, 0}},
    {R"(Pelk\Q=hex(b):01,02,03,04,05,06,07,08)",
     "Pelk",
     "Q",
     sim::kRegQword,
     {1, 2, 3, 4, 5, 6, 7, 8}},
    {R"(  Pelk\SrcType = hex:04  )", "Pelk", "SrcType", sim::kRegBinary, {0x04}},
    {R"(Pelk\SrcType=-)", "Pelk", "SrcType", sim::kRegNone, {}, true},
};

TEST(RegAssignment, KeyNameAndValue)
{
    for (const GoodAssignment& good : kGoodAssignments) {
        SCOPED_TRACE(good.text);
        auto result = ParseRegAssignment(good.text);
        if (const auto* error = std::get_if<RegParseError>(&result)) {
            ADD_FAILURE() << error->message;
            // Skips only this row, since std::get below would throw on a result that holds an
            // error; the remaining rows still run.
            continue;
        }
        // The fields are filled by position, so their order here must follow the declaration of
        // RegValue.
        const RegValue expected{good.key, good.name, good.type, good.data, good.deleteValue};
        EXPECT_EQ(std::get<RegValue>(result), expected);
    }
}

TEST(RegAssignment, Refused)
{
    // An empty name is refused both with and without a key before it; the default value has to be
    // written as @. A trailing backslash cannot continue the value, and a second line is refused
    // even when both lines would be valid alone.
    const std::pair<const char*, const char*> cases[] = {
        {R"(Pelk\SrcType)", "expected Key\\Name=value"},
        {R"(Pelk\=hex:04)", "missing value name"},
        {R"(=hex:04)", "missing value name"},
        {R"(Pelk\SrcType=hex:GZ)", "bad hex byte 'GZ'"},
        {R"(Pelk\SrcType=)", "missing value"},
        {R"(Pelk\SrcType=04)", "expected a value"},
        {R"(HKEY_LOCAL_MACHINE\Pelk\SrcType=hex:04)", "relative to the driver key"},
        {R"(Pelk\\SrcType=hex:04)", "empty part in key name"},
        {R"(Pelk\SrcType=hex:01,\)", "continuation"},
        {"Pelk\\A=hex:01\nPelk\\B=hex:02", "one line"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto result = ParseRegAssignment(text);
        const auto* error = std::get_if<RegParseError>(&result);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->line, 1);
        EXPECT_NE(error->message.find(message), std::string::npos) << error->message;
    }
}

}  // namespace

// Keys are listed once each in the case first written, however many there
// are and however their case differs.
TEST(RegFileStructure, ManyKeysEachListedOnce)
{
    // ParseOk is still visible here, since names in an unnamed namespace can be used throughout
    // the rest of the same source file.
    std::string text = "REGEDIT4\n";
    for (int i = 0; i < 5000; ++i) text += "[Pelk\\Key" + std::to_string(i) + "]\n\"V\"=dword:1\n";
    // The first two headings repeat existing keys in another case and must add nothing; only
    // Pelk\New is new, which makes 5000 + 1 = 5001 keys.
    text += "[PELK\\KEY17]\n[pelk\\key4999]\n[Pelk\\New]\n";
    const RegFile file = ParseOk(text);
    ASSERT_EQ(file.keys.size(), 5001u);
    // The headings were written in counting order, so index 17 is Key17, and its spelling must not
    // have changed to the later PELK\KEY17.
    EXPECT_EQ(file.keys[17], "Pelk\\Key17");
    EXPECT_EQ(file.keys[4999], "Pelk\\Key4999");
    EXPECT_EQ(file.keys.back(), "Pelk\\New");
    // The three headings added last have no values, so the count stays at one for each of the 5000
    // numbered keys.
    EXPECT_EQ(file.values.size(), 5000u);
}
