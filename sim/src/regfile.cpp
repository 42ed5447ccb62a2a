#include "sim/regfile.h"

#include "sim/text.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

namespace sim {

namespace {

// Internal only: every error is turned into a RegParseError at the two entry
// points, so the first error ends the parse without threading results through
// every helper.
struct ParseFailure {
    int line;
    std::string message;
};

// Being noreturn, it lets functions such as ReadQuoted and ParseData end in a Fail without a
// return value, and lets callers use an optional right after the check that it is set.
[[noreturn]] void Fail(int line, std::string message)
{
    throw ParseFailure{line, std::move(message)};
}

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

// A view of one input line, without its line ending. It owns no characters, so the text it was
// split from must outlive it.
struct Line {
    int number;
    std::string_view text;
};

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view TrimLeft(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    return s;
}

std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view Trim(std::string_view s)
{
    return TrimRight(TrimLeft(s));
}

// The size test comes first, so a text shorter than the prefix is a plain mismatch.
bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && text::EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Returns 0 to 15, or -1 for any other character. Lowering the letter first lets one range check
// cover both cases.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = text::AsciiLower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 1 to 8 hex digits, nothing else.
std::optional<uint32_t> ParseHex32(std::string_view digits)
{
    // Eight digits fill 32 bits exactly, so the limit keeps the shifts below from pushing digits
    // out. Leading zeros count towards it: nine zeros are refused.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<uint32_t>(d);
    }
    return value;
}

// Shows a piece of the input in a message, shortened if long.
std::string Quoted(std::string_view s)
{
    constexpr size_t kMax = 24;
    std::string out = "'";
    out += s.substr(0, kMax);
    if (s.size() > kMax)
        out += "...";
    out += "'";
    return out;
}

// Registry string data: UTF-16LE with the terminating 0.
std::vector<uint8_t> ToRegSz(std::string_view utf8, int line)
{
    std::vector<uint8_t> data;
    // DecodeUtf8 takes the decoded character off the front of utf8, which is what ends this loop.
    // An empty string skips it and still gets its terminator, so its data is two zero bytes.
    while (!utf8.empty()) {
        std::optional<char32_t> cp = text::DecodeUtf8(utf8);
        if (!cp)
            Fail(line, "invalid UTF-8 in string");
        text::AppendUtf16Le(data, *cp);
    }
    text::AppendUtf16Le(data, 0);
    return data;
}

// The text after a UTF-16LE byte-order mark, as UTF-8.
std::string Utf16LeToUtf8(std::string_view bytes)
{
    text::Utf16Text decoded = text::Utf16LeToUtf8(bytes);
    // The decoder reports its own line, because the text has not been split into numbered lines at
    // this point.
    if (!decoded.error.empty())
        Fail(decoded.errorLine, decoded.error);
    return decoded.text;
}

std::vector<Line> SplitLines(std::string_view text)
{
    std::vector<Line> lines;
    int number = 1;
    for (;;) {
        size_t end = text.find('\n');
        std::string_view piece = text.substr(0, end);
        if (!piece.empty() && piece.back() == '\r')
            piece.remove_suffix(1);
        lines.push_back({number, piece});
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
        ++number;
    }
    return lines;
}

// Walks the lines of the input; values with continued hex lists take more
// than one.
class LineCursor {
public:
    explicit LineCursor(std::span<const Line> lines) : m_lines(lines) {}

    bool AtEnd() const { return m_index >= m_lines.size(); }
    // Valid only while AtEnd() is false; there is no bounds check here or in Number().
    const Line& Current() const { return m_lines[m_index]; }
    int Number() const { return Current().number; }
    // Returns whether there is a line to read after the step. On false the index is already past
    // the last line, so Current() must not be called any more.
    bool Advance() { return ++m_index < m_lines.size(); }

private:
    std::span<const Line> m_lines;
    size_t m_index = 0;
};

// Nothing but blanks or a comment may follow a complete entry.
void ExpectEnd(std::string_view rest, int line, std::string_view what)
{
    rest = Trim(rest);
    if (!rest.empty() && rest.front() != ';') {
        Fail(line, "unexpected text after the " + std::string(what) + ": " + Quoted(rest));
    }
}

// Reads a quoted string at the start of s (s[0] is '"') and leaves s after
// the closing quote.
std::string ReadQuoted(std::string_view& s, int line, std::string_view what)
{
    std::string out;
    // Starts behind the opening quote, which the caller has checked.
    size_t i = 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        // A backslash escapes only a quote or another backslash, so "a\\b" reads as a\b. One that
        // ends the line has nothing to escape: it is taken as text, and the missing closing quote
        // is reported below.
        if (c == '\\' && i + 1 < s.size()) {
            char escaped = s[i + 1];
            if (escaped != '"' && escaped != '\\') {
                Fail(line, "unknown escape '\\" + std::string(1, escaped) + "' in " +
                               std::string(what) + " (write \\\\ for a backslash)");
            }
            out += escaped;
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    Fail(line, "unterminated " + std::string(what) + " (missing closing '\"')");
}

// Comma-separated hex bytes; a trailing backslash continues the list on the
// next line.
std::vector<uint8_t> ParseHexList(std::string_view s, LineCursor& cursor)
{
    std::vector<uint8_t> bytes;
    // The two flags say what came last, a comma or a byte; both are false only before the first
    // item. They survive a line continuation, so "01,\" followed by "02" gives two bytes, while
    // "01\" followed by "02" fails for want of a comma.
    bool afterComma = false;
    bool afterByte = false;
    for (;;) {
        s = TrimLeft(s);
        // The list ends at the end of a line or at a comment, so the caller has no rest to check.
        // An empty list is accepted and gives empty data, but one that ends in a comma is an
        // error.
        if (s.empty() || s.front() == ';') {
            if (afterComma) {
                Fail(cursor.Number(),
                     "expected a hex byte after ',' (missing '\\' to continue the line?)");
            }
            return bytes;
        }
        if (s.front() == '\\') {
            if (!Trim(s.substr(1)).empty()) {
                Fail(cursor.Number(), "unexpected text after the line continuation '\\'");
            }
            // Taken before Advance(), since a failed step leaves the cursor with no current line
            // to ask for its number.
            int line = cursor.Number();
            if (!cursor.Advance())
                Fail(line, "line continuation '\\' at the end of the text");
            s = cursor.Current().text;
            continue;
        }
        if (s.front() == ',') {
            if (!afterByte)
                Fail(cursor.Number(), "expected a hex byte before ','");
            afterByte = false;
            afterComma = true;
            s.remove_prefix(1);
            continue;
        }
        // Blanks, commas, comments and backslashes were handled above, so the token has at least
        // one character and each round moves forward.
        size_t n = 0;
        while (n < s.size() && !IsBlank(s[n]) && s[n] != ',' && s[n] != ';' && s[n] != '\\') {
            ++n;
        }
        std::string_view token = s.substr(0, n);
        if (afterByte) {
            Fail(cursor.Number(), "expected ',' between hex bytes, got " + Quoted(token));
        }
        // One or two digits make a byte: "f" is 0x0f, while "0ff" is refused for its length
        // although its value would fit.
        std::optional<uint32_t> value = token.size() <= 2 ? ParseHex32(token) : std::nullopt;
        if (!value)
            Fail(cursor.Number(), "bad hex byte " + Quoted(token));
        bytes.push_back(static_cast<uint8_t>(*value));
        afterByte = true;
        afterComma = false;
        s.remove_prefix(n);
    }
}

// The data after '=' of a value line; fills type, data or deleteValue.
void ParseData(std::string_view s, LineCursor& cursor, RegValue& value)
{
    // Kept from the start, because a hex list may move the cursor on to later lines.
    const int line = cursor.Number();
    s = TrimLeft(s);
    if (s.empty() || s.front() == ';')
        Fail(line, "missing value after '='");

    if (s.front() == '"') {
        std::string text = ReadQuoted(s, line, "string");
        ExpectEnd(s, line, "string");
        value.type = kRegSz;
        value.data = ToRegSz(text, line);
        return;
    }
    if (s.front() == '-') {
        ExpectEnd(s.substr(1), line, "'-'");
        // Type and data keep their defaults; the flag alone marks the deletion.
        value.deleteValue = true;
        return;
    }
    if (StartsWithNoCase(s, "dword:")) {
        s.remove_prefix(6);
        size_t n = 0;
        while (n < s.size() && !IsBlank(s[n]) && s[n] != ';') ++n;
        std::optional<uint32_t> dword = ParseHex32(s.substr(0, n));
        if (!dword) {
            Fail(line, "bad dword value " + Quoted(s.substr(0, n)) + " (1 to 8 hex digits)");
        }
        ExpectEnd(s.substr(n), line, "dword");
        value.type = kRegDword;
        // Stored low byte first, as the registry keeps a dword: dword:1f becomes 1f 00 00 00.
        value.data = {static_cast<uint8_t>(*dword), static_cast<uint8_t>(*dword >> 8),
                      static_cast<uint8_t>(*dword >> 16), static_cast<uint8_t>(*dword >> 24)};
        return;
    }
    if (StartsWithNoCase(s, "hex:") || StartsWithNoCase(s, "hex(")) {
        // Removes just "hex", so s still starts with the '(' or ':' that the prefix test saw, and
        // front() has a character to read.
        s.remove_prefix(3);
        value.type = kRegBinary;
        if (s.front() == '(') {
            size_t close = s.find(')');
            if (close == std::string_view::npos)
                Fail(line, "missing ')' in hex(type)");
            // The type number is hex too, so hex(10) means type 16. Empty parentheses fail here,
            // and any number that parses is passed on without checking that it is a known type.
            std::optional<uint32_t> type = ParseHex32(s.substr(1, close - 1));
            if (!type) {
                Fail(line, "bad type " + Quoted(s.substr(1, close - 1)) +
                               " in hex(type) (1 to 8 hex digits)");
            }
            value.type = *type;
            s.remove_prefix(close + 1);
            if (s.empty() || s.front() != ':')
                Fail(line, "expected ':' after hex(type)");
        }
        s.remove_prefix(1);
        value.data = ParseHexList(s, cursor);
        return;
    }
    Fail(line, "expected a value (\"string\", dword:, hex:, hex(type): or -), got " + Quoted(s));
}

// A key path as written in a section or an assignment, relative to the
// driver key.
std::string RelativeKey(std::string_view key, int line)
{
    if (StartsWithNoCase(key, "HKEY_")) {
        Fail(line, "key paths are relative to the driver key: write [Pelk], not " + Quoted(key));
    }
    // HKR stands for the driver key itself, whose relative path is empty. HKR\Pelk and HKR,Pelk
    // both become Pelk.
    if (text::EqualsNoCase(key, "HKR")) {
        key = {};
    } else if (StartsWithNoCase(key, "HKR\\") || StartsWithNoCase(key, "HKR,")) {
        key.remove_prefix(4);
    }
    if (!key.empty()) {
        std::string_view rest = key;
        for (;;) {
            size_t slash = rest.find('\\');
            if (rest.substr(0, slash).empty())
                Fail(line, "empty part in key name " + Quoted(key));
            if (slash == std::string_view::npos)
                break;
            rest.remove_prefix(slash + 1);
        }
    }
    if (std::string error = RegKeyLimitError(key); !error.empty())
        Fail(line, error);
    return std::string(key);
}

class FileParser {
public:
    RegFile Parse(std::string_view text)
    {
        // Declared outside the branch because the lines below are views into it and must stay
        // valid until parsing ends.
        std::string converted;
        if (text.starts_with("\xEF\xBB\xBF")) {
            text.remove_prefix(3);
        } else if (text.starts_with("\xFF\xFE")) {
            converted = Utf16LeToUtf8(text.substr(2));
            text = converted;
        } else if (text.starts_with("\xFE\xFF")) {
            Fail(1, "UTF-16 big-endian text is not supported; use UTF-8 or UTF-16LE");
        }

        const std::vector<Line> lines = SplitLines(text);
        LineCursor cursor(lines);
        ParseHeader(cursor, text.find('\0') != std::string_view::npos);
        // The header parser leaves the cursor on the header line, so stepping first goes to the
        // line after it. The same step leaves the last line of a continued hex list behind.
        while (cursor.Advance()) {
            ParseLine(cursor);
        }
        return std::move(m_file);
    }

private:
    // Only blank lines may come before the header; a comment there is an error. Both headers are
    // accepted with exact case, and nothing later depends on which one was found.
    void ParseHeader(LineCursor& cursor, bool hasNul)
    {
        while (!cursor.AtEnd() && Trim(cursor.Current().text).empty()) {
            if (!cursor.Advance())
                break;
        }
        const bool atEnd = cursor.AtEnd();
        std::string_view first = atEnd ? std::string_view{} : Trim(cursor.Current().text);
        if (first == kHeader4 || first == kHeader5)
            return;
        int line = atEnd ? 1 : cursor.Number();
        // Unmarked UTF-16 has a zero byte beside each ASCII character, so its header cannot match.
        // NULs are therefore reported only once the header is missing, to give a more useful
        // message.
        if (hasNul) {
            Fail(line, "text contains NUL bytes (UTF-16 without a byte-order mark?)");
        }
        Fail(line, "missing REGEDIT4 or \"Windows Registry Editor Version 5.00\" header");
    }

    void ParseLine(LineCursor& cursor)
    {
        const int line = cursor.Number();
        std::string_view s = TrimLeft(cursor.Current().text);
        if (s.empty() || s.front() == ';')
            return;
        if (s.front() == '[') {
            ParseSection(s, line);
            return;
        }
        if (s.front() != '"' && s.front() != '@')
            Fail(line, "expected \"name\"=value");
        if (!m_inSection)
            Fail(line, "value before any [key] section");
        if (m_inDeletedKey)
            Fail(line, "value in a deleted key's section [-" + m_key + "]");

        RegValue value;
        value.key = m_key;
        // '@' names the key's default value, which is stored with an empty name.
        if (s.front() == '@') {
            s.remove_prefix(1);
        } else {
            value.name = ReadQuoted(s, line, "value name");
        }
        s = TrimLeft(s);
        if (s.empty() || s.front() != '=')
            Fail(line, "expected '=' after the value name");
        ParseData(s.substr(1), cursor, value);
        // Repeated names are not merged: each line adds an entry, in input order.
        m_file.values.push_back(std::move(value));
    }

    void ParseSection(std::string_view s, int line)
    {
        size_t close = s.find(']');
        if (close == std::string_view::npos)
            Fail(line, "missing ']' after the key name");
        ExpectEnd(s.substr(close + 1), line, "key name");
        std::string_view inner = s.substr(1, close - 1);
        const bool deleted = inner.starts_with('-');
        if (deleted)
            inner.remove_prefix(1);
        m_key = RelativeKey(inner, line);
        m_inSection = true;
        m_inDeletedKey = deleted;
        if (deleted) {
            if (m_key.empty())
                Fail(line, "the driver key itself cannot be deleted");
            m_file.deletedKeys.push_back(m_key);
            return;
        }
        // Each key once, in the case it was first written in; the set of
        // lower-cased names keeps the look-up constant-time, so a file of
        // many keys parses in time linear in its length.
        std::string folded(m_key);
        for (char& c : folded)
            c = text::AsciiLower(c);
        if (m_seenKeys.insert(std::move(folded)).second) {
            m_file.keys.push_back(m_key);
        }
    }

    RegFile m_file;
    std::unordered_set<std::string> m_seenKeys;  // m_file.keys, lower-cased
    std::string m_key;
    bool m_inSection = false;
    bool m_inDeletedKey = false;
};

// The name is written without quotes, unlike in a file. Pelk\Rate=dword:1 splits at the first '='
// and then at the last backslash before it, giving key Pelk and name Rate; later '=' signs belong
// to the data.
RegValue ParseAssignment(std::string_view text)
{
    constexpr int kLine = 1;
    text = Trim(text);
    if (text.find('\n') != std::string_view::npos)
        Fail(kLine, "an assignment is one line");
    size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        Fail(kLine, "expected Key\\Name=value");
    std::string_view path = TrimRight(text.substr(0, equals));
    size_t slash = path.rfind('\\');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty())
        Fail(kLine, "missing value name before '='");

    RegValue value;
    // Without a backslash the key stays empty, so the value belongs to the driver key.
    if (slash != std::string_view::npos)
        value.key = RelativeKey(path.substr(0, slash), kLine);
    if (name != "@")
        value.name = std::string(name);

    // A cursor over this one line lets ParseData serve both forms. A hex list that ends in a
    // continuation fails here, as there is no next line.
    const Line line{kLine, text.substr(equals + 1)};
    LineCursor cursor(std::span(&line, 1));
    ParseData(line.text, cursor, value);
    return value;
}

}  // namespace

std::variant<RegFile, RegParseError> ParseRegFile(std::string_view text)
{
    try {
        return FileParser{}.Parse(text);
    } catch (ParseFailure& failure) {
        return RegParseError{failure.line, std::move(failure.message)};
    }
}

std::variant<RegValue, RegParseError> ParseRegAssignment(std::string_view text)
{
    try {
        return ParseAssignment(text);
    } catch (ParseFailure& failure) {
        return RegParseError{failure.line, std::move(failure.message)};
    }
}

// Returns an empty string when the path is within the limits, otherwise a message for the first
// part that breaks one. It is not static to the parser and throws no ParseFailure; RelativeKey
// adds the line number.
std::string RegKeyLimitError(std::string_view path)
{
    size_t depth = 0;
    while (!path.empty()) {
        const size_t slash = path.find('\\');
        const std::string_view name = path.substr(0, slash);
        // Characters, not bytes: continuation bytes of UTF-8 do not count.
        size_t chars = 0;
        for (char c : name)
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
                ++chars;
        if (chars > kRegMaxKeyNameChars) {
            return "key name " + Quoted(name) + " has " + std::to_string(chars) + " characters; the registry allows " +
                   std::to_string(kRegMaxKeyNameChars);
        }
        // Empty parts do not add to the depth, and a path exactly at the limit passes. Refusing
        // empty parts is left to RelativeKey.
        if (!name.empty() && ++depth > kRegMaxKeyDepth) {
            return "key nested deeper than the registry's " + std::to_string(kRegMaxKeyDepth) + " levels";
        }
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return {};
}

std::string DescribeRegParseError(const RegParseError& error)
{
    return "line " + std::to_string(error.line) + ": " + error.message;
}

}  // namespace sim
