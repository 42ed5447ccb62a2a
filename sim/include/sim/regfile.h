// Parser for .reg settings files and single "Key\Name=value" assignments.
//
// Key names are relative to the device's driver key: "[Pelk]" is the subkey
// "Pelk" of the driver key, "[]" (or "[HKR]") is the driver key itself. A
// leading "HKR\" or "HKR," is accepted and dropped; any path beginning with
// "HKEY_" is refused. Values keep their exact registry type and data length,
// because the driver reads a value only when its data has exactly the size
// it asks for.
//
// Accepted syntax:
//   header      first non-blank line "REGEDIT4" or
//               "Windows Registry Editor Version 5.00"; the text may be UTF-8
//               (optionally with a byte-order mark) or UTF-16LE with a
//               byte-order mark
//   [Key\Sub]   section; [-Key\Sub] deletes the key (no values may follow)
//   "Name"=...  value; @=... is the key's default value (name "")
//   ; text      comment, on its own line or after a complete entry
//   data        "text"          kRegSz, UTF-16LE with the terminating 0
//               dword:1FF       kRegDword, 1 to 8 hex digits, 4 bytes LE
//               hex:01,02       kRegBinary, exactly those bytes (may be none)
//               hex(N):01,02    type N (hex), bytes as given
//               -               delete the value (RegValue::deleteValue)
//   Hex lists continue on the next line after a trailing backslash.
//   Names and strings take the escapes \" and \\ only.
// Parsing stops at the first error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim {

inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

struct RegValue {
    std::string key;   // "Pelk" or "Pelk\Sub" as written; "" for the driver key
    std::string name;  // "" for the default value "@"
    uint32_t type = kRegNone;
    std::vector<uint8_t> data;
    bool deleteValue = false;  // "Name"=- : remove the value; type and data stay empty

    bool operator==(const RegValue&) const = default;
};

struct RegParseError {
    int line = 0;  // 1-based; an assignment is line 1
    std::string message;
};

struct RegFile {
    std::vector<RegValue> values;  // in file order; a later value of the same name wins
    // Every [key] section, in order of first appearance, without repeats
    // (compared case-insensitively), so keys without values exist too.
    std::vector<std::string> keys;
    std::vector<std::string> deletedKeys;  // every [-key] section, in file order
};

std::variant<RegFile, RegParseError> ParseRegFile(std::string_view text);

// One "--set" option: "Pelk\SrcType=hex:04". The last backslash-separated
// part before the first '=' is the value name ("@" for the default value),
// the rest the key; the value takes the same syntax as in a file.
std::variant<RegValue, RegParseError> ParseRegAssignment(std::string_view text);

// "line 3: bad hex byte 'GZ'"
std::string DescribeRegParseError(const RegParseError& error);

// The real registry's limits: a key's name has at most 255 characters, and
// keys nest at most 512 levels deep.
inline constexpr size_t kRegMaxKeyNameChars = 255;
inline constexpr size_t kRegMaxKeyDepth = 512;

// Why a key path ('\' between names) breaks one of those limits; empty when
// it keeps them. Both parsers refuse such keys.
std::string RegKeyLimitError(std::string_view path);

}  // namespace sim
