// GUIDs as host code handles them: comparable values with their registry
// text form, and the published symbols and display names of the well-known
// ones the filters use.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    auto operator<=>(const Guid&) const = default;

    // "{3A5ACC00-C557-11D0-8A2B-00A0C9255AC1}"
    std::string ToString() const;
    // The registry form, with or without braces, any case.
    static std::optional<Guid> Parse(std::string_view text);

    // From any record laid out as the platform's GUID.
    template <class G>
    static Guid From(const G& g)
    {
        Guid out{static_cast<uint32_t>(g.Data1), g.Data2, g.Data3, {}};
        for (int i = 0; i < 8; ++i) out.data4[static_cast<size_t>(i)] = g.Data4[i];
        return out;
    }
};

// "KSNODETYPE_VOLUME" for a well-known GUID, else empty.
std::string_view GuidSymbol(const Guid& guid);
// The name the system shows for a well-known pin or node name ("Master
// Volume"), else empty.
std::string_view StandardDisplayName(const Guid& guid);

}  // namespace sim
