// Turns a .reg settings file into the guest's compiled-in settings table:
//   rilvex_regtable SETTINGS.reg OUT.cpp
// Keys and values keep their names, types and exact data. Deletions have no
// meaning for a table that is the whole registry, so they are refused.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/regfile.h"

namespace {

std::u16string Utf16(std::string_view utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra)
            cp = c & (0x3F >> extra);
        for (size_t k = 1; k <= extra && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

bool IsHexDigit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// A u"" literal; a hex escape followed by a hex digit ends the literal so the
// escape does not swallow the digit.
std::string Literal(std::string_view utf8)
{
    std::string out = "u\"";
    bool afterEscape = false;
    for (char16_t c : Utf16(utf8)) {
        if (afterEscape && IsHexDigit(c))
            out += "\" u\"";
        afterEscape = false;
        if (c == u'\\' || c == u'"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char escape[12];
            std::snprintf(escape, sizeof escape, "\\x%X", static_cast<unsigned>(c));
            out += escape;
            afterEscape = true;
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: rilvex_regtable SETTINGS.reg OUT.cpp\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "rilvex_regtable: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto parsed = sim::ParseRegFile(text);
    if (auto* error = std::get_if<sim::RegParseError>(&parsed)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], sim::DescribeRegParseError(*error).c_str());
        return 1;
    }
    const auto& file = std::get<sim::RegFile>(parsed);
    if (!file.deletedKeys.empty()) {
        std::fprintf(stderr, "%s: key deletions are not supported\n", argv[1]);
        return 1;
    }

    std::ostringstream data;
    std::ostringstream rows;
    size_t count = 0;
    for (const auto& key : file.keys) {
        rows << "    {" << Literal(key) << ", nullptr, 0, nullptr, 0},\n";
        ++count;
    }
    for (const auto& value : file.values) {
        if (value.deleteValue) {
            std::fprintf(stderr, "%s: value deletions are not supported\n", argv[1]);
            return 1;
        }
        std::string array = "nullptr";
        if (!value.data.empty()) {
            array = "kData" + std::to_string(count);
            data << "const UCHAR " << array << "[] = {";
            for (size_t i = 0; i < value.data.size(); ++i) {
                char byte[8];
                std::snprintf(byte, sizeof byte, "0x%02X", value.data[i]);
                data << (i ? ", " : "") << byte;
            }
            data << "};\n";
        }
        rows << "    {" << Literal(value.key) << ", " << Literal(value.name) << ", " << value.type
             << ", " << array << ", " << value.data.size() << "},\n";
        ++count;
    }
    if (count == 0)
        rows << "    {u\"\", nullptr, 0, nullptr, 0},\n";

    std::ostringstream out;
    out << "// Generated from " << argv[1] << " by rilvex_regtable; do not edit.\n"
        << "#include \"settings.h\"\n\nnamespace guest {\n\nnamespace {\n"
        << data.str() << "}  // namespace\n\nconst Setting kSettings[] = {\n"
        << rows.str() << "};\nconst ULONG kSettingCount = " << count
        << ";\n\n}  // namespace guest\n";

    std::ofstream file_out(argv[2], std::ios::binary | std::ios::trunc);
    file_out << out.str();
    if (!file_out) {
        std::fprintf(stderr, "rilvex_regtable: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
