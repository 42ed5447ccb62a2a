/*
 * Turns the text of a Windows INF file into sections of keyed field lists and answers questions
 * about what it would install. ParseInf decodes the text, joins continued lines, groups them by
 * section, collects the string table, and then splits and expands the fields. The query functions
 * work on the finished Inf: they go from manufacturer lines to models, from there to install
 * sections, and on to registry entries or interfaces. Helpers report bad input by throwing, and
 * ParseInf and InfInstallAddReg turn that into an InfParseError result.
 */
#include "sim/inf.h"

#include "sim/text.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

namespace sim {

namespace {

// Carries an error from a helper up to the catch in ParseInf or InfInstallAddReg. A new caller of
// a helper that can reach Fail needs the same catch, or the exception escapes to code that expects
// a variant.
struct ParseFailure {
    InfParseError error;
};

[[noreturn]] void Fail(int line, std::string message) { throw ParseFailure{{line, std::move(message)}}; }

std::string Lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool SameText(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// The result is a view into the argument, so the caller's storage must outlive it. Dropping '\r'
// is what makes CRLF files work, because SplitLines cuts at '\n' alone.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The file's text as UTF-8.
std::string Decode(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF")) return std::string(text.substr(3));
    if (!text.starts_with("\xFF\xFE")) return std::string(text);
    text::Utf16Text decoded = text::Utf16LeToUtf8(text.substr(2));
    if (!decoded.error.empty()) Fail(decoded.errorLine, decoded.error);
    return decoded.text;
}

// UTF-16LE of a UTF-8 string; a byte that is not valid UTF-8 stands for
// itself, so a stray Latin-1 character survives.
std::vector<uint8_t> ToUtf16(std::string_view utf8)
{
    std::vector<uint8_t> out;
    while (!utf8.empty()) {
        std::optional<char32_t> cp = text::DecodeUtf8(utf8);
        if (!cp) {
            cp = static_cast<uint8_t>(utf8.front());
            utf8.remove_prefix(1);
        }
        text::AppendUtf16Le(out, *cp);
    }
    return out;
}

// A physical line joined with its continuations, comment cut off.
struct RawLine {
    int number;
    std::string text;
};

// Cuts a comment that starts outside quotes; true when the text ends in a
// continuation backslash (which is removed).
bool StripComment(std::string& text)
{
    // A doubled quote flips this twice, so "" inside a quoted string leaves the state right. The
    // state starts afresh on each physical line.
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == ';' && !quoted) {
            text.resize(i);
            break;
        }
    }
    std::string_view t = Trim(text);
    if (t.ends_with('\\')) {
        text = std::string(t.substr(0, t.size() - 1));
        return true;
    }
    text = std::string(t);
    return false;
}

// Gathers physical lines in pending until one arrives without a continuation backslash, then emits
// the joined text unless it is blank. StripComment has trimmed the front of each piece, so `a,\`
// followed by an indented `b` gives `a,b`, numbered as the line of `a`.
std::vector<RawLine> SplitLines(const std::string& text)
{
    std::vector<RawLine> lines;
    int number = 0;
    size_t pos = 0;
    std::optional<RawLine> pending;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        ++number;
        pos = end + 1;
        bool continues = StripComment(line);
        if (pending) {
            pending->text += line;
        } else {
            pending = RawLine{number, line};
        }
        if (!continues) {
            if (!Trim(pending->text).empty()) lines.push_back(*pending);
            pending.reset();
        }
        if (end == text.size()) break;
    }
    if (pending && !Trim(pending->text).empty()) lines.push_back(*pending);
    return lines;
}

// The position of the first '=' outside quotes, or npos.
size_t FindEquals(std::string_view text)
{
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') quoted = !quoted;
        if (text[i] == '=' && !quoted) return i;
    }
    return std::string_view::npos;
}

using Strings = std::map<std::string, std::string>;  // by lower-case key

// One field: quotes removed ("" is a quote), %key% replaced outside quotes.
std::string Field(std::string_view raw, const Strings* strings, int line)
{
    raw = Trim(raw);
    std::string out;
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '"') {
            // A doubled quote is a literal only while inside quotes: `"a""b"` gives a"b, while a
            // bare `""` opens and closes and gives an empty string.
            if (quoted && i + 1 < raw.size() && raw[i + 1] == '"') {
                out += '"';
                ++i;
            } else {
                quoted = !quoted;
            }
        } else if (c == '%' && !quoted && strings) {
            size_t close = raw.find('%', i + 1);
            if (close == std::string_view::npos) Fail(line, "unterminated string key");
            std::string_view key = raw.substr(i + 1, close - i - 1);
            if (key.empty()) {
                out += '%';
            } else if (std::all_of(key.begin(), key.end(), [](char k) { return k >= '0' && k <= '9'; })) {
                // A directory id, resolved at install (appended piece by
                // piece: GCC 12 at -O3 reports a false -Wrestrict on the
                // concatenation).
                out += '%';
                out += key;
                out += '%';
            } else {
                // The replacement is appended without being scanned again, so percent signs and
                // quotes in a string's value have no special meaning here. Keys were lowered when
                // the table was built, hence the lowered lookup.
                auto found = strings->find(Lower(key));
                if (found == strings->end()) Fail(line, "unknown string key '" + std::string(key) + "'");
                out += found->second;
            }
            i = close;
        } else {
            out += c;
        }
    }
    if (quoted) Fail(line, "unterminated quoted string");
    return out;
}

// Splits at commas outside quotes before Field expands anything, so a comma inside a string value
// cannot create a field. `a,,b` gives three fields with an empty middle one, and empty text gives
// one empty field, so the result is never empty.
std::vector<std::string> Fields(std::string_view text, const Strings* strings, int line)
{
    std::vector<std::string> fields;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"') quoted = !quoted;
        if (i == text.size() || (text[i] == ',' && !quoted)) {
            fields.push_back(Field(text.substr(start, i - start), strings, line));
            start = i + 1;
        }
    }
    return fields;
}

// Reads decimal, or hex after 0x, with an optional leading minus. The rest must be digits that fit
// 64 bits, otherwise the result is nullopt. A negative number wraps: -1 gives 0xFFFFFFFFFFFFFFFF,
// which a DWORD value cuts down to 0xFFFFFFFF but the AddReg flags check rejects as too large.
std::optional<uint64_t> Number(std::string_view text)
{
    text = Trim(text);
    bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? uint64_t(0) - value : value;
}

// Converts the fields from index first onward, one byte per field: `1f` and `0x1F` both give 31.
// An empty field is an error, so a trailing comma fails, but having no fields from first on gives
// an empty result.
std::vector<uint8_t> HexBytes(const std::vector<std::string>& fields, size_t first, int line)
{
    std::vector<uint8_t> bytes;
    for (size_t i = first; i < fields.size(); ++i) {
        std::string_view f = Trim(fields[i]);
        if (f.starts_with("0x") || f.starts_with("0X")) f.remove_prefix(2);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value, 16);
        if (f.empty() || f.size() > 2 || ec != std::errc() || end != f.data() + f.size())
            Fail(line, "bad hex byte '" + fields[i] + "'");
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

// Takes the fields as root, subkey, value name, flags and then data from index 4. The flags choose
// both the registry type and how the data fields are read; missing or blank flags count as 0, a
// plain string.
InfAddReg AddRegEntry(const InfLine& line)
{
    const auto& f = line.fields;
    if (f.empty() || f[0].empty()) Fail(line.number, "AddReg line without a registry root");
    InfAddReg entry;
    entry.line = line.number;
    // Upper-cased so that the later comparisons with "HKR" and "HKLM" can be exact.
    for (char c : f[0]) entry.root += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    entry.subkey = f.size() > 1 ? f[1] : "";
    if (std::string error = RegKeyLimitError(entry.subkey); !error.empty()) Fail(line.number, error);
    entry.name = f.size() > 2 ? f[2] : "";
    uint32_t flags = 0;
    if (f.size() > 3 && !Trim(f[3]).empty()) {
        auto n = Number(f[3]);
        if (!n || *n > 0xFFFFFFFFu) Fail(line.number, "bad AddReg flags '" + f[3] + "'");
        flags = static_cast<uint32_t>(*n);
    }
    // Key-only and delete entries return before the unsupported-flag check and before a type or
    // data is set; with both bits given, key-only wins.
    if (flags & 0x10) {
        entry.keyOnly = true;
        return entry;
    }
    if (flags & 0x4) {
        entry.deleteValue = true;
        return entry;
    }
    constexpr uint32_t kIgnored = 0x2 | 0x8 | 0x20 | 0x1000 | 0x4000;
    if (flags & ~(kIgnored | 0xFFFF0001u)) Fail(line.number, "unsupported AddReg flags '" + f[3] + "'");
    // The type is coded in the upper 16 bits together with bit 0, so 0x00010003 selects the same
    // case as 0x00010001.
    uint32_t typeBits = flags & 0xFFFF0001u;
    auto strings = [&](size_t first) {
        std::vector<std::string> out;
        for (size_t i = first; i < f.size(); ++i) out.push_back(f[i]);
        return out;
    };
    switch (typeBits) {
        case 0x00000000:
        case 0x00020000: {
            entry.type = typeBits ? kRegExpandSz : kRegSz;
            entry.data = ToUtf16(f.size() > 4 ? f[4] : "");
            entry.data.insert(entry.data.end(), {0, 0});
            break;
        }
        case 0x00010000: {
            entry.type = kRegMultiSz;
            for (const auto& s : strings(4)) {
                auto part = ToUtf16(s);
                entry.data.insert(entry.data.end(), part.begin(), part.end());
                entry.data.insert(entry.data.end(), {0, 0});
            }
            // A further zero unit ends the list: fields `a` and `b` give 61 00 00 00 62 00 00 00
            // 00 00.
            entry.data.insert(entry.data.end(), {0, 0});
            break;
        }
        case 0x00010001: {
            entry.type = kRegDword;
            // A single data field is a number, decimal unless it has 0x, stored low byte first:
            // 258 gives 02 01 00 00. With another count the fields are bytes in hex, so `10` means
            // 10 in the first form and 16 in the second.
            if (f.size() == 5) {
                auto n = Number(f[4]);
                if (!n) Fail(line.number, "bad DWORD value '" + f[4] + "'");
                auto v = static_cast<uint32_t>(*n);
                entry.data = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
            } else {
                entry.data = HexBytes(f, 4, line.number);
            }
            break;
        }
        case 0x00020001:
            entry.type = kRegNone;
            entry.data = HexBytes(f, 4, line.number);
            break;
        default:
            // Without a case of its own, the type number is the upper half of the flags:
            // 0x000B0001 gives type 11. Bit 0 alone means binary.
            entry.type = typeBits == 1 ? kRegBinary : typeBits >> 16;
            entry.data = HexBytes(f, 4, line.number);
            break;
    }
    return entry;
}

// Each directive's section names, from the lines whose key is `key`.
std::vector<std::string> Directive(const InfSection& section, std::string_view key)
{
    std::vector<std::string> names;
    for (const auto& line : section.lines)
        if (SameText(line.key, key))
            for (const auto& f : line.fields)
                if (!Trim(f).empty()) names.emplace_back(Trim(f));
    return names;
}

std::vector<std::string> InstallSections(const Inf& inf)
{
    std::vector<std::string> names;
    for (const auto& device : InfDevices(inf))
        if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return SameText(n, device.installSection); }))
            names.push_back(device.installSection);
    return names;
}

}  // namespace

// The pointer refers into sections, so it is valid only while the Inf lives and that vector is
// unchanged. ParseInf merges sections of the same name, so in its results the first match is the
// only one.
const InfSection* Inf::Find(std::string_view name) const
{
    for (const auto& s : sections)
        if (SameText(s.name, name)) return &s;
    return nullptr;
}

std::variant<Inf, InfParseError> ParseInf(std::string_view input)
{
    try {
        std::string text = Decode(input);
        struct RawSection {
            std::string name;
            std::vector<RawLine> lines;
        };
        std::vector<RawSection> raw;
        for (auto& line : SplitLines(text)) {
            std::string_view t = Trim(line.text);
            if (t.starts_with('[')) {
                size_t close = t.find(']');
                if (close == std::string_view::npos) Fail(line.number, "section header without ']'");
                if (!Trim(t.substr(close + 1)).empty()) Fail(line.number, "text after a section header");
                std::string name(Trim(t.substr(1, close - 1)));
                if (name.empty()) Fail(line.number, "empty section name");
                // A repeated header moves the existing section to the end, because lines are
                // appended to raw.back(). The sections thus end up ordered by last header: A, B, A
                // leaves B, A.
                auto same = std::find_if(raw.begin(), raw.end(), [&](const auto& s) { return SameText(s.name, name); });
                if (same == raw.end()) raw.push_back({name, {}});
                else std::rotate(same, same + 1, raw.end());  // later lines join the section
                continue;
            }
            if (raw.empty()) Fail(line.number, "line outside any section");
            raw.back().lines.push_back(line);
        }

        // The table has to be complete before other sections are split, since [Strings] may come
        // after lines that use its keys.
        Strings strings;
        for (const auto& s : raw) {
            if (!SameText(s.name, "Strings")) continue;
            for (const auto& line : s.lines) {
                size_t eq = FindEquals(line.text);
                if (eq == std::string::npos) Fail(line.number, "string without '='");
                strings[Lower(Trim(std::string_view(line.text).substr(0, eq)))] =
                    Field(std::string_view(line.text).substr(eq + 1), nullptr, line.number);
            }
        }

        Inf inf;
        for (const auto& s : raw) {
            InfSection section{s.name, {}};
            bool isStrings = SameText(s.name, "Strings");
            for (const auto& line : s.lines) {
                std::string_view t = line.text;
                size_t eq = FindEquals(t);
                InfLine parsed;
                parsed.number = line.number;
                if (eq != std::string_view::npos) {
                    // Keys are stored trimmed but otherwise as written; quotes and %key% are
                    // handled in the fields alone.
                    parsed.key = std::string(Trim(t.substr(0, eq)));
                    t = t.substr(eq + 1);
                }
                parsed.fields = Fields(t, isStrings ? nullptr : &strings, line.number);
                section.lines.push_back(std::move(parsed));
            }
            inf.sections.push_back(std::move(section));
        }
        return inf;
    } catch (const ParseFailure& failure) {
        return failure.error;
    }
}

std::vector<InfDevice> InfDevices(const Inf& inf)
{
    std::vector<InfDevice> devices;
    const InfSection* manufacturer = inf.Find("Manufacturer");
    if (!manufacturer) return devices;
    for (const auto& line : manufacturer->lines) {
        if (line.fields.empty()) continue;
        std::string base(Trim(line.fields[0]));
        // `Maker = Models, NTamd64` names the sections Models and Models.NTamd64; those that do
        // not exist are skipped below.
        std::vector<std::string> models{base};
        for (size_t i = 1; i < line.fields.size(); ++i)
            models.push_back(base + "." + std::string(Trim(line.fields[i])));
        for (const auto& name : models) {
            const InfSection* section = inf.Find(name);
            if (!section) continue;
            for (const auto& model : section->lines) {
                if (model.fields.empty()) continue;
                InfDevice device{model.key, std::string(Trim(model.fields[0])), {}};
                for (size_t i = 1; i < model.fields.size(); ++i) device.hardwareIds.emplace_back(Trim(model.fields[i]));
                devices.push_back(std::move(device));
            }
        }
    }
    return devices;
}

std::variant<std::vector<InfAddReg>, InfParseError> InfInstallAddReg(const Inf& inf)
{
    try {
        std::vector<InfAddReg> entries;
        std::set<std::string> done;
        for (const auto& install : InstallSections(inf)) {
            const InfSection* section = inf.Find(install);
            if (!section) continue;
            for (const auto& name : Directive(*section, "AddReg")) {
                // An AddReg section named by several install sections, or twice by one,
                // contributes its entries once, at its first mention.
                if (!done.insert(Lower(name)).second) continue;
                const InfSection* addReg = inf.Find(name);
                if (!addReg) continue;
                for (const auto& line : addReg->lines) entries.push_back(AddRegEntry(line));
            }
        }
        return entries;
    } catch (const ParseFailure& failure) {
        return failure.error;
    }
}

// Reduces the registry entries to the values under HKR, keeping their order. Deletions stay in the
// list as values with the delete flag set and no data, so a consumer must check that flag.
std::variant<std::vector<RegValue>, InfParseError> InfDriverSettings(const Inf& inf)
{
    auto entries = InfInstallAddReg(inf);
    if (auto* e = std::get_if<InfParseError>(&entries)) return *e;
    std::vector<RegValue> values;
    for (auto& entry : std::get<std::vector<InfAddReg>>(entries)) {
        if (entry.root != "HKR" || entry.keyOnly) continue;
        RegValue value{entry.subkey, entry.name, entry.type, std::move(entry.data), entry.deleteValue};
        if (value.deleteValue) {
            value.type = kRegNone;
            value.data.clear();
        }
        values.push_back(std::move(value));
    }
    return values;
}

// An INF whose AddReg lines cannot be read gives an empty map, the same as one that names no
// categories. If a GUID is named twice, the later name wins.
std::map<Guid, std::string> InfMediaCategoryNames(const Inf& inf)
{
    std::map<Guid, std::string> names;
    auto entries = InfInstallAddReg(inf);
    auto* list = std::get_if<std::vector<InfAddReg>>(&entries);
    if (!list) return names;
    const std::string prefix = "system\\currentcontrolset\\control\\mediacategories\\";
    for (const auto& entry : *list) {
        if (entry.root != "HKLM" || entry.type != kRegSz || !SameText(entry.name, "Name")) continue;
        std::string subkey = Lower(entry.subkey);
        if (!subkey.starts_with(prefix)) continue;
        // Lower keeps the length, so the prefix size also fits the original subkey.
        auto guid = Guid::Parse(std::string_view(entry.subkey).substr(prefix.size()));
        if (!guid) continue;
        std::string name;
        // The data holds little-endian 16-bit units: 41 00 gives 0x41. Reading stops at the
        // terminator that AddRegEntry appended.
        for (size_t i = 0; i + 1 < entry.data.size(); i += 2) {
            char32_t unit = entry.data[i] | entry.data[i + 1] << 8;
            if (unit == 0) break;
            text::AppendUtf8(name, unit);
        }
        names[*guid] = name;
    }
    return names;
}

// For an install section X this reads the AddInterface lines of X.Interfaces, each giving a GUID
// and a name. Lines with fewer than two fields or an unreadable GUID are skipped without an error.
std::vector<InfInterface> InfInterfaces(const Inf& inf)
{
    std::vector<InfInterface> interfaces;
    for (const auto& install : InstallSections(inf)) {
        const InfSection* section = inf.Find(install + ".Interfaces");
        if (!section) continue;
        for (const auto& line : section->lines) {
            if (!SameText(line.key, "AddInterface") || line.fields.size() < 2) continue;
            if (auto guid = Guid::Parse(Trim(line.fields[0])))
                interfaces.push_back({*guid, std::string(Trim(line.fields[1]))});
        }
    }
    return interfaces;
}

std::string DescribeInfParseError(const InfParseError& error)
{
    return "line " + std::to_string(error.line) + ": " + error.message;
}

}  // namespace sim
