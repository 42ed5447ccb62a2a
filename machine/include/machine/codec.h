// AC'97 codecs on the simulated AC-link: the maker's four audio codec
// variants, another maker's audio codec with and without variable rate, and
// a modem codec. A codec is a register file with reset defaults, write masks
// and the side effects of a few registers; the AC-link timing, reset wiring
// and readiness belong to the controller (ich.h).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

namespace machine {

enum class CodecModel { Tesmar, Ulkova, Framp, Ulkova3, Other, OtherNoVra };

// "Tesmar", "Ulkova", ... as the enumerator reads.
const char* ModelName(CodecModel model);

struct CodecOptions {
    CodecModel model = CodecModel::Ulkova;
    std::optional<uint16_t> vendorId1, vendorId2;  // override the model's IDs
    std::optional<uint8_t> technique3d;            // override bits 14:10 of the Reset register
};

// A register's stuck value, or none: used like std::optional<uint16_t>, and
// held in one word so that the controller compares it in one step.
class StuckValue {
public:
    constexpr StuckValue() = default;
    constexpr StuckValue(std::nullopt_t) {}
    constexpr StuckValue(uint16_t value) : m_word(kSet | value) {}
    constexpr StuckValue(std::optional<uint16_t> value) : m_word(value ? kSet | *value : 0) {}

    constexpr bool has_value() const { return m_word != 0; }
    constexpr explicit operator bool() const { return has_value(); }
    constexpr uint16_t operator*() const { return static_cast<uint16_t>(m_word); }
    constexpr uint16_t value_or(uint16_t other) const { return has_value() ? **this : other; }
    constexpr void reset() { m_word = 0; }
    // The value and whether there is one, as one word: 0 when there is none.
    constexpr uint32_t Word() const { return m_word; }
    constexpr bool operator==(const StuckValue&) const = default;

private:
    static constexpr uint32_t kSet = 1u << 16;
    uint32_t m_word = 0;
};

// Fault knobs of one codec. They may be changed at any time; the controller
// looks at them on every access.
struct CodecFaults {
    bool absent = false;                   // never answers, never ready
    bool neverReady = false;               // the link runs but the codec never reports ready
    std::optional<uint64_t> readyDelayNs;  // replaces Config::codecReadyDelayNs
    std::bitset<128> ignoreWrites;         // by byte offset: writes are dropped
    std::array<StuckValue, 128> stuck{};  // by byte offset: always reads this value
    // By byte offset: reads of the register go unanswered (the controller
    // completes them with all ones and sets RCS), every time or only the
    // n-th read from now.
    struct ReadFault {
        bool always = false;
        uint32_t nth = 0;  // 1: the next read; counts down with every read of the register
    };
    std::array<ReadFault, 128> failReads{};
};

// Maker's identification values.
inline constexpr uint16_t kMakerVendorId1 = 0x5156;
// The other maker ("NRV"): ID1 holds 'N' 'R', ID2 'V' and a device byte.
inline constexpr uint16_t kOtherVendorId1 = 0x4E52;
inline constexpr uint16_t kOtherVendorId2 = 0x5610;       // Other
inline constexpr uint16_t kOtherNoVraVendorId2 = 0x5600;  // OtherNoVra
inline constexpr uint16_t kModemVendorId2 = 0x5680;       // the modem codec, same maker
inline constexpr uint16_t kModemExtendedId = 0x4001;      // secondary codec, line 1

struct CodecTraits {
    uint16_t vendorId1;
    uint16_t vendorId2;
    uint8_t technique3d;   // 0 = no 3D enhancement
    bool vra;              // variable-rate PCM (Extended Audio ID bit 0)
    bool vrm;              // variable-rate mic (bit 3)
    bool vendorRegisters;  // the Ulkova vendor registers 0x60-0x68
    bool sixBitVolumes;    // master/headphone/mono fields are 6 bits (else 5)
};

// The model's traits with the options' overrides applied.
CodecTraits TraitsOf(const CodecOptions& options);

class Codec {
public:
    static Codec Audio(const CodecOptions& options);
    static Codec Modem();

    // What the codec answers to a read of the register at `offset` (0x00 to
    // 0x7F within the codec's window); odd offsets read 0. Inline: the
    // analog mixer reads its levels for every piece the DAC gets.
    uint16_t Read(uint8_t offset) const
    {
        offset &= 0x7F;
        if (const StuckValue stuck = m_faults.stuck[offset])
            return *stuck;
        if (offset & 1)
            return 0;
        const Register& r = At(offset);
        return r.kind == Kind::PowerDown ? PowerDownRead(r.value) : r.value;
    }
    void Write(uint8_t offset, uint16_t value);

    // Cold reset: every register back to its default.
    void ColdReset();
    // Warm reset: the link runs again; registers are kept, PR4 clears.
    void WarmReset();
    // PR4 is set: the codec has stopped its side of the link.
    bool LinkPoweredDown() const;
    // The analog sections that are not powered down, as 0x26 bits 3:0
    // (ADC, DAC, mixer, reference); 0 for a codec without that register.
    uint16_t PoweredSections() const;

    // Whether a read of the register that reached the codec goes unanswered
    // by the read faults; counts the read.
    bool ReadFails(uint8_t offset);

    // Changes whenever a register's value may have changed (a write, a
    // reset): two codecs of the same version hold the same values. Stuck
    // values are not part of it.
    uint64_t Version() const { return m_version; }

    bool IsModem() const { return m_modem; }
    CodecFaults& Faults() { return m_faults; }
    const CodecFaults& Faults() const { return m_faults; }

private:
    enum class Kind : uint8_t {
        Absent,         // reads 0, ignores writes
        Storage,        // writable bits as masked, the rest read-only
        RegisterReset,  // 0x00: read-only; any write resets the audio registers
        ModemReset,     // 0x3C of the modem codec: read-only; any write resets it
        PowerDown,      // 0x26: bits 15:8 written, 3:0 the ready status
        ExtStatus,      // 0x2A: clearing VRA or VRM returns the rates they gate to 48 kHz
        GatedRate,      // a rate register, written only while its 0x2A enable bit is set
        FiveBitVolume,  // a 6-bit volume field with only 5 bits behind it
    };
    struct Register {
        uint16_t value = 0;
        uint16_t reset = 0;
        uint16_t writable = 0;
        uint16_t gate = 0;  // GatedRate: the enable bit in 0x2A
        Kind kind = Kind::Absent;
    };

    // 0x26 as read: the written bits 15:8 and the ready status below, from
    // its power-down bits: PR0 takes the ADCs, PR1 the DACs, PR2 the analog
    // mixer, PR3 the mixer and the reference voltage.
    static constexpr uint16_t ReadyBits(uint16_t powerDown)
    {
        uint16_t ready = 0x000F;
        if (powerDown & 0x0100)
            ready &= ~0x0001;
        if (powerDown & 0x0200)
            ready &= ~0x0002;
        if (powerDown & 0x0400)
            ready &= ~0x0004;
        if (powerDown & 0x0800)
            ready &= ~0x000C;
        return ready;
    }
    static constexpr uint16_t PowerDownRead(uint16_t value)
    {
        return static_cast<uint16_t>((value & 0xFF00) | ReadyBits(value));
    }
    void Define(uint8_t offset, Kind kind, uint16_t reset, uint16_t writable = 0,
                uint16_t gate = 0);
    void ResetRegisters();
    void Changed();  // a version no codec had before
    Register& At(uint8_t offset) { return m_regs[offset >> 1]; }
    const Register& At(uint8_t offset) const { return m_regs[offset >> 1]; }

    std::array<Register, 64> m_regs{};
    CodecFaults m_faults;
    bool m_modem = false;
    uint64_t m_version = 0;
};

}  // namespace machine
