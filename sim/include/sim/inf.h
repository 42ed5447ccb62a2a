// Reader of installation (INF) files: sections, lines and fields with the
// [Strings] substitutions done, and what an install of the device would put
// in the registry.
//
// Accepted syntax:
//   text        UTF-8 (optionally with a byte-order mark) or UTF-16LE with a
//               byte-order mark
//   [Section]   section header; names compare without regard to case
//   key = a,b   a line with a key; "a,b" without "=" is a line of fields
//   ; text      comment, outside quotes
//   "text"      quoted field; "" inside stands for one quote
//   %key%       replaced by the [Strings] value of key (any case); %% is "%";
//               a number (%12%, a directory id) stays as written
//   a trailing backslash continues the line on the next one
//
// AddReg lines: root, subkey, value name, flags, value... with the flags
//   0x00000000 REG_SZ, 0x00010000 REG_MULTI_SZ, 0x00020000 REG_EXPAND_SZ,
//   0x00000001 REG_BINARY (hex bytes), 0x00010001 REG_DWORD (one number,
//   decimal or 0x hex, or four hex bytes), 0x00020001 REG_NONE, (T << 16) | 1
//   type T with hex bytes; 0x4 deletes the value, 0x10 makes the key only;
//   0x2, 0x8, 0x20, 0x1000 and 0x4000 do not change what is written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sim/guid.h"
#include "sim/regfile.h"

namespace sim {

struct InfLine {
    int number = 0;                   // 1-based line of the file where it starts
    std::string key;                  // empty for a line without "="
    std::vector<std::string> fields;  // substituted and unquoted
};

struct InfSection {
    std::string name;
    std::vector<InfLine> lines;
};

struct Inf {
    std::vector<InfSection> sections;  // in file order; repeated headers merge
    const InfSection* Find(std::string_view name) const;
};

struct InfParseError {
    int line = 0;
    std::string message;
};

std::variant<Inf, InfParseError> ParseInf(std::string_view text);

struct InfAddReg {
    int line = 0;
    std::string root;  // "HKR", "HKLM", ... as written, upper case
    std::string subkey;
    std::string name;
    uint32_t type = kRegSz;
    std::vector<uint8_t> data;
    bool deleteValue = false;
    bool keyOnly = false;
};

struct InfDevice {
    std::string description;
    std::string installSection;
    std::vector<std::string> hardwareIds;
};

struct InfInterface {
    Guid category;
    std::string reference;
};

// The devices of the [Manufacturer] models sections, every decoration.
std::vector<InfDevice> InfDevices(const Inf& inf);

// The AddReg lines of the devices' install sections, in order (each
// section once).
std::variant<std::vector<InfAddReg>, InfParseError> InfInstallAddReg(const Inf& inf);

// The HKR lines of the install sections as values relative to the driver
// key, as "--registry" takes them.
std::variant<std::vector<RegValue>, InfParseError> InfDriverSettings(const Inf& inf);

// The display names registered under MediaCategories, by GUID.
std::map<Guid, std::string> InfMediaCategoryNames(const Inf& inf);

// AddInterface lines of the install sections' ".Interfaces" sections.
std::vector<InfInterface> InfInterfaces(const Inf& inf);

// "line 3: unknown string key 'Foo'"
std::string DescribeInfParseError(const InfParseError& error);

}  // namespace sim
