/*
 * Converts between code points, UTF-8 and UTF-16LE, and compares ASCII text without regard to
 * case. Bad input is refused, not replaced: DecodeUtf8 gives no value, and Utf16LeToUtf8 gives an
 * error message with its line number and no text. DecodeUtf8 consumes its view one code point at a
 * time; Utf16LeToUtf8 joins surrogate pairs itself and writes through AppendUtf8.
 */
#include "sim/text.h"

#include <algorithm>

namespace sim::text {

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // The lead byte's top bits give the length and each later byte carries six bits: U+00E9
        // becomes C3 A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void AppendUtf16Le(std::vector<uint8_t>& out, char32_t cp)
{
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    if (cp < 0x10000) {
        unit(cp);
    } else {
        // U+1F600 leaves 0xF600, whose upper ten bits make 0xD83D and lower ten 0xDE00.
        cp -= 0x10000;
        unit(0xD800 + (cp >> 10));
        unit(0xDC00 + (cp & 0x3FF));
    }
}

// Decodes one UTF-8 sequence at the start of s, refusing overlong forms,
// surrogates and values beyond U+10FFFF.
std::optional<char32_t> DecodeUtf8(std::string_view& s)
{
    auto byte = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
    // s must not be empty: the first byte is read without a test.
    uint8_t lead = byte(0);
    size_t length;
    char32_t cp;
    char32_t minimum;
    if (lead < 0x80) {
        s.remove_prefix(1);
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (s.size() < length)
        return std::nullopt;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    // Advanced only on success, so after a refusal s still starts at the bad sequence.
    s.remove_prefix(length);
    return cp;
}

// The text after a UTF-16LE byte-order mark, as UTF-8.
Utf16Text Utf16LeToUtf8(std::string_view bytes)
{
    Utf16Text result;
    std::string& out = result.text;
    int line = 1;
    if (bytes.size() % 2 != 0) {
        return {{}, "UTF-16 text has an odd number of bytes", 1};
    }
    auto unitAt = [&bytes](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
               (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t unit = unitAt(i);
        char32_t cp = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A high surrogate at the very end gets 0 here, which fails the range test below.
            uint32_t low = (i + 2 < bytes.size()) ? unitAt(i + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF)
                return {{}, "unpaired UTF-16 surrogate", line};
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return {{}, "unpaired UTF-16 surrogate", line};
        }
        if (cp == '\n')
            ++line;
        AppendUtf8(out, cp);
    }
    return result;
}

// Independent of the locale; bytes from 0x80 up pass unchanged, so EqualsNoCase compares non-ASCII
// text exactly.
char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace sim::text
