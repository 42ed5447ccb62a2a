/*
 * Converts GUIDs to and from their text form and looks up names for the audio GUIDs it knows. Both
 * lookups search one constant table, which pairs each GUID with its symbol and, where it stands
 * for a name, the text to show people. An unknown GUID gives an empty result, not an error.
 */
#include "sim/guid.h"

#include <cstdio>

#include <ksmedia.h>

namespace sim {

namespace {

struct KnownGuid {
    const GUID* guid;
    const char* symbol;
    const char* display;  // null for types that are not names
};

// The name of the recording control, which the wave filter's capture pin
// carries.
RILVEX_GUID(RecordingControl, 0x185FEDFAL, 0x9905, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);

// The symbol is made from the macro's argument, so it cannot drift from the constant's name. The
// recording control is written out in full below because its symbol differs from the local
// variable's name.
#define KNOWN(g, display) {&g, #g, display}
const KnownGuid kKnown[] = {
    KNOWN(KSCATEGORY_AUDIO, nullptr),
    KNOWN(KSCATEGORY_RENDER, nullptr),
    KNOWN(KSCATEGORY_CAPTURE, nullptr),
    KNOWN(KSCATEGORY_TOPOLOGY, nullptr),
    KNOWN(KSNODETYPE_MICROPHONE, "Microphone"),
    KNOWN(KSNODETYPE_SPEAKER, "Speakers"),
    KNOWN(KSNODETYPE_HEADPHONES, "Headphones"),
    KNOWN(KSNODETYPE_PHONE_LINE, "Phone Line"),
    KNOWN(KSNODETYPE_LEGACY_AUDIO_CONNECTOR, "Legacy Audio Connector"),
    KNOWN(KSNODETYPE_CD_PLAYER, "CD Player"),
    KNOWN(KSNODETYPE_DAC, nullptr),
    KNOWN(KSNODETYPE_ADC, nullptr),
    KNOWN(KSNODETYPE_SRC, nullptr),
    KNOWN(KSNODETYPE_SUPERMIX, nullptr),
    KNOWN(KSNODETYPE_MUX, nullptr),
    KNOWN(KSNODETYPE_SUM, nullptr),
    KNOWN(KSNODETYPE_MUTE, nullptr),
    KNOWN(KSNODETYPE_VOLUME, nullptr),
    KNOWN(KSNODETYPE_TONE, nullptr),
    KNOWN(KSNODETYPE_AGC, nullptr),
    KNOWN(KSNODETYPE_3D_EFFECTS, nullptr),
    KNOWN(KSAUDFNAME_MASTER_VOLUME, "Master Volume"),
    KNOWN(KSAUDFNAME_MASTER_MUTE, "Master Mute"),
    KNOWN(KSAUDFNAME_WAVE_VOLUME, "Wave Volume"),
    KNOWN(KSAUDFNAME_WAVE_MUTE, "Wave Mute"),
    KNOWN(KSAUDFNAME_CD_VOLUME, "CD Volume"),
    KNOWN(KSAUDFNAME_CD_MUTE, "CD Mute"),
    KNOWN(KSAUDFNAME_LINE_VOLUME, "Line Volume"),
    KNOWN(KSAUDFNAME_LINE_MUTE, "Line Mute"),
    KNOWN(KSAUDFNAME_MIC_VOLUME, "Mic Volume"),
    KNOWN(KSAUDFNAME_MIC_MUTE, "Mic Mute"),
    KNOWN(KSAUDFNAME_RECORDING_SOURCE, "Recording Source"),
    KNOWN(KSAUDFNAME_PC_SPEAKER_VOLUME, "PC Speaker Volume"),
    KNOWN(KSAUDFNAME_PC_SPEAKER_MUTE, "PC Speaker Mute"),
    KNOWN(KSAUDFNAME_LINE_IN, "Line In"),
    KNOWN(KSAUDFNAME_AUX_VOLUME, "Aux Volume"),
    KNOWN(KSAUDFNAME_AUX_MUTE, "Aux Mute"),
    KNOWN(KSAUDFNAME_AUX, "Aux"),
    KNOWN(KSAUDFNAME_PC_SPEAKER, "PC Speaker"),
    KNOWN(KSAUDFNAME_MONO_OUT, "Mono Out"),
    KNOWN(KSAUDFNAME_STEREO_MIX, "Stereo Mix"),
    KNOWN(KSAUDFNAME_MONO_MIX, "Mono Mix"),
    KNOWN(KSAUDFNAME_STEREO_MIX_VOLUME, "Stereo Mix Volume"),
    KNOWN(KSAUDFNAME_MONO_MIX_VOLUME, "Mono Mix Volume"),
    KNOWN(KSAUDFNAME_MICROPHONE_BOOST, "Microphone Boost"),
    KNOWN(KSAUDFNAME_ALTERNATE_MICROPHONE, "Alternate Microphone"),
    KNOWN(KSAUDFNAME_VIDEO_VOLUME, "Video Volume"),
    KNOWN(KSAUDFNAME_VIDEO_MUTE, "Video Mute"),
    KNOWN(KSAUDFNAME_VIDEO, "Video"),
    {&RecordingControl, "KSAUDFNAME_RECORDING_CONTROL", "Recording Control"},
};
#undef KNOWN

// A linear search that converts each entry before comparing; null when the GUID is not in the
// table.
const KnownGuid* Find(const Guid& guid)
{
    for (const auto& k : kKnown)
        if (Guid::From(*k.guid) == guid) return &k;
    return nullptr;
}

// Takes either case; -1 marks any other character, which lets Parse refuse it.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string Guid::ToString() const
{
    // The text takes 38 characters and a terminating null, so 40 is enough.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
}

std::optional<Guid> Guid::Parse(std::string_view text)
{
    // Braces are dropped only as a pair. With just one of them the text has 37 characters and
    // fails the length check.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    // Hex digits by position, with dashes after the 8th, 12th, 16th, 20th.
    std::array<uint8_t, 16> bytes{};
    // Counts hex digits only, apart from i, so the dashes do not shift the bytes. The 36
    // characters less 4 dashes leave 32 digits, exactly filling the 16 bytes.
    size_t digit = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int v = HexDigit(text[i]);
        if (v < 0) return std::nullopt;
        // The high digit comes first: for "9A" the byte becomes 0x09, then 0x9A.
        bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] << 4 | v);
        ++digit;
    }
    Guid g;
    // The text writes the first three fields as numbers, most significant digit first, so shifts
    // build them the same way on any host byte order: bytes 18 5F ED FA give 0x185FEDFA. The last
    // eight bytes are copied in text order.
    g.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    g.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    g.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    for (size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

std::string_view GuidSymbol(const Guid& guid)
{
    const KnownGuid* k = Find(guid);
    // The view refers to a string literal in the table, so it stays valid after the call.
    return k ? k->symbol : std::string_view{};
}

std::string_view StandardDisplayName(const Guid& guid)
{
    const KnownGuid* k = Find(guid);
    // The null check matters because a string_view must not be built from a null pointer. Callers
    // get the same empty view for an unknown GUID and for a known one without a display name.
    return k && k->display ? k->display : std::string_view{};
}

}  // namespace sim
