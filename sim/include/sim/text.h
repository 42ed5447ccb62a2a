// Text helpers shared by the settings-file readers (.reg and INF): UTF-8 and
// UTF-16LE conversion, ASCII case and blanks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::text {

void AppendUtf8(std::string& out, char32_t cp);
void AppendUtf16Le(std::vector<uint8_t>& out, char32_t cp);

// Decodes one UTF-8 sequence at the start of s and removes it, refusing
// overlong forms, surrogates and values beyond U+10FFFF.
std::optional<char32_t> DecodeUtf8(std::string_view& s);

// UTF-16LE text (after its byte-order mark) as UTF-8. On bad input, error
// says what is wrong and errorLine where (1-based).
struct Utf16Text {
    std::string text;
    std::string error;
    int errorLine = 0;
};
Utf16Text Utf16LeToUtf8(std::string_view bytes);

char AsciiLower(char c);
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace sim::text
