/*
 * Models an audio or modem codec as a table of 16-bit registers, each with a reset value, a
 * writable mask, a gate and a kind that decides what a write does. Audio resolves a model and its
 * overrides into traits and turns those into register definitions, while Modem uses a fixed set.
 * From then on Write dispatches on the kind, and the resets restore what Define recorded. Each of
 * these paths takes a new version number from one counter shared by all codecs.
 */
#include "machine/codec.h"

#include <atomic>
#include <initializer_list>

namespace machine {

const char* ModelName(CodecModel model)
{
    switch (model) {
        case CodecModel::Tesmar:
            return "Tesmar";
        case CodecModel::Ulkova:
            return "Ulkova";
        case CodecModel::Framp:
            return "Framp";
        case CodecModel::Ulkova3:
            return "Ulkova3";
        case CodecModel::Other:
            return "Other";
        case CodecModel::OtherNoVra:
            return "OtherNoVra";
    }
    return "?";
}

namespace {

constexpr uint16_t kRate48k = 0xBB80;
constexpr uint16_t kVra = 0x0001;
constexpr uint16_t kVrm = 0x0008;
constexpr uint16_t kPr4 = 0x1000;

// Reset register capability bits of every model: headphone out (ID4).
constexpr uint16_t kCapabilities = 0x0010;

// The rows follow the member order of CodecTraits, so swapping two members of the same type there
// would silently change what they mean.
CodecTraits ModelTraits(CodecModel model)
{
    switch (model) {
        case CodecModel::Tesmar:
            return {kMakerVendorId1, 0x5A00, 6, true, true, false, true};
        case CodecModel::Ulkova:
            return {kMakerVendorId1, 0x5A10, 6, true, true, true, true};
        case CodecModel::Framp:
            return {kMakerVendorId1, 0x5A20, 6, true, true, false, true};
        case CodecModel::Ulkova3:
            return {kMakerVendorId1, 0x5A30, 6, true, true, true, true};
        case CodecModel::Other:
            return {kOtherVendorId1, kOtherVendorId2, 0, true, true, false, false};
        case CodecModel::OtherNoVra:
            return {kOtherVendorId1, kOtherNoVraVendorId2, 0, false, false, false, false};
    }
    return {};
}

// A codec with 5-bit attenuators answers a written 6-bit value with bit 5
// set as 1 1111 (the maximum it has): that is how software finds the width.
uint16_t FoldSixthBit(uint16_t value)
{
    // Each channel is folded on its own and the mute bit survives: 0xA005 has bit 13 set, so its
    // upper field becomes 0x1F and the result is 0x9F05.
    for (unsigned shift : {0u, 8u}) {
        if (value & (0x20u << shift)) {
            value = static_cast<uint16_t>((value & ~(0x3Fu << shift)) | (0x1Fu << shift));
        }
    }
    return value;
}

}  // namespace

CodecTraits TraitsOf(const CodecOptions& options)
{
    CodecTraits traits = ModelTraits(options.model);
    if (options.vendorId1)
        traits.vendorId1 = *options.vendorId1;
    if (options.vendorId2)
        traits.vendorId2 = *options.vendorId2;
    // Five bits are kept because Audio shifts the number to bits 10 to 14 of register 0x00. An
    // override of 0x20 therefore becomes 0 and counts as no 3D enhancement.
    if (options.technique3d)
        traits.technique3d = *options.technique3d & 0x1F;
    return traits;
}

Codec Codec::Audio(const CodecOptions& options)
{
    const CodecTraits t = TraitsOf(options);
    const bool has3d = t.technique3d != 0;
    const Kind volume = t.sixBitVolumes ? Kind::Storage : Kind::FiveBitVolume;
    // Used twice below: as the value of 0x28 and as the writable mask of 0x2A, so software cannot
    // switch on a variable rate the codec does not announce.
    const uint16_t extendedId = (t.vra ? kVra : 0) | (t.vrm ? kVrm : 0);

    Codec c;
    // Technique 6 gives 6 << 10 = 0x1800, and with the capability bit the register resets to
    // 0x1810.
    c.Define(0x00, Kind::RegisterReset, static_cast<uint16_t>(t.technique3d << 10) | kCapabilities);
    c.Define(0x02, volume, 0x8000, 0xBF3F);         // master
    c.Define(0x04, volume, 0x8000, 0xBF3F);         // headphone
    c.Define(0x06, volume, 0x8000, 0x803F);         // mono
    c.Define(0x0A, Kind::Storage, 0x0000, 0x801E);  // PC beep: volume only, no generator
    c.Define(0x0C, Kind::Storage, 0x8008, 0x801F);  // phone
    c.Define(0x0E, Kind::Storage, 0x8008, 0x805F);  // mic, with the 20 dB boost
    for (uint8_t offset = 0x10; offset <= 0x18; offset += 2) {
        c.Define(offset, Kind::Storage, 0x8808, 0x9F1F);  // line, CD, video, aux, PCM out
    }
    c.Define(0x1A, Kind::Storage, 0x0000, 0x0707);  // record select
    c.Define(0x1C, Kind::Storage, 0x8000, 0x8F0F);  // record gain
    // General purpose: POP and 3D only with a 3D enhancement; LD, MIX, MS, LPBK.
    c.Define(0x20, Kind::Storage, 0x0000, has3d ? 0xB380 : 0x1380);
    if (has3d)
        c.Define(0x22, Kind::Storage, 0x0000, 0x000F);  // 3D depth
    c.Define(0x26, Kind::PowerDown, 0x0000, 0xFF00);
    c.Define(0x28, Kind::Storage, extendedId);
    c.Define(0x2A, Kind::ExtStatus, 0x0000, extendedId);
    if (t.vra) {
        c.Define(0x2C, Kind::GatedRate, kRate48k, 0xFFFF, kVra);  // PCM front DAC
        c.Define(0x32, Kind::GatedRate, kRate48k, 0xFFFF, kVra);  // PCM L/R ADC
    } else {
        c.Define(0x2C, Kind::Storage, kRate48k);
        c.Define(0x32, Kind::Storage, kRate48k);
    }
    if (t.vrm) {
        c.Define(0x34, Kind::GatedRate, kRate48k, 0xFFFF, kVrm);
    } else {
        c.Define(0x34, Kind::Storage, kRate48k);
    }
    if (t.vendorRegisters) {
        c.Define(0x60, Kind::Storage, 0x0000, 0x0300);  // DSRC/ASRC
        c.Define(0x64, Kind::Storage, 0x8000, 0xFFFF);  // DAC phase increment
        c.Define(0x66, Kind::Storage, 0x8000, 0xFFFF);  // ADC phase increment
        c.Define(0x68, Kind::Storage, 0x0000, 0xC920);  // S/PDIF control
    }
    c.Define(0x7C, Kind::Storage, t.vendorId1);
    c.Define(0x7E, Kind::Storage, t.vendorId2);
    return c;
}

// Register 0x26 is not defined here, so LinkPoweredDown answers false and PoweredSections 0 for a
// modem.
Codec Codec::Modem()
{
    Codec c;
    c.m_modem = true;
    c.Define(0x3C, Kind::ModemReset, kModemExtendedId);
    // Power-down bits above, ready status of MREF, ADC1 and DAC1 below.
    c.Define(0x3E, Kind::Storage, 0x000E, 0xFF00);
    c.Define(0x40, Kind::Storage, 0x1F40, 0xFFFF);  // line 1 rate, 8000 Hz
    c.Define(0x46, Kind::Storage, 0x8080, 0x8F8F);  // line 1 DAC/ADC level
    c.Define(0x7C, Kind::Storage, kOtherVendorId1);
    c.Define(0x7E, Kind::Storage, kModemVendorId2);
    return c;
}

namespace {
std::atomic<uint64_t> g_lastVersion{0};
}  // namespace

// fetch_add returns the old count, so adding 1 makes the first version 1. Relaxed order is enough
// because the number only has to be unique; it publishes no other data.
void Codec::Changed() { m_version = g_lastVersion.fetch_add(1, std::memory_order_relaxed) + 1; }

void Codec::Define(uint8_t offset, Kind kind, uint16_t reset, uint16_t writable, uint16_t gate)
{
    At(offset) = {reset, reset, writable, gate, kind};
    Changed();
}

void Codec::ResetRegisters()
{
    // Enable bits in 0x2A and the rates they gate go back together, so no rate outlives its
    // enable. Injected faults are left alone.
    for (Register& r : m_regs) r.value = r.reset;
    Changed();
}

void Codec::ColdReset()
{
    ResetRegisters();
}

// Clears PR4 alone; the other power-down bits and all other registers keep their values, unlike
// after ColdReset.
void Codec::WarmReset()
{
    Register& pd = At(0x26);
    if (pd.kind == Kind::PowerDown)
        pd.value &= ~kPr4;
    Changed();
}

bool Codec::LinkPoweredDown() const
{
    const Register& pd = At(0x26);
    return pd.kind == Kind::PowerDown && (pd.value & kPr4) != 0;
}

uint16_t Codec::PoweredSections() const
{
    const Register& pd = At(0x26);
    return pd.kind == Kind::PowerDown ? ReadyBits(pd.value) : 0;
}

// Asking has a side effect: each call counts nth down. With nth at 3, two reads succeed, the third
// fails and later ones succeed again. A permanent fault leaves the count untouched.
bool Codec::ReadFails(uint8_t offset)
{
    CodecFaults::ReadFault& fault = m_faults.failReads[offset & 0x7F];
    if (fault.always)
        return true;
    if (fault.nth == 0)
        return false;
    return --fault.nth == 0;
}

void Codec::Write(uint8_t offset, uint16_t value)
{
    offset &= 0x7F;
    if ((offset & 1) || m_faults.ignoreWrites[offset])
        return;
    // Taken before the kind is looked at, so the version also moves for writes that end up storing
    // nothing, such as one to a closed rate register.
    Changed();
    Register& r = At(offset);
    auto store = [&r](uint16_t v) {
        r.value = static_cast<uint16_t>((r.value & ~r.writable) | (v & r.writable));
    };
    switch (r.kind) {
        case Kind::Absent:
            return;
        case Kind::Storage:
        case Kind::PowerDown:
            store(value);
            return;
        case Kind::FiveBitVolume:
            // Folding must come before masking, which would drop bit 5. Writing 0xFFFF to 0x02
            // stores 0x9F1F, both channels at the five-bit maximum with mute set.
            store(FoldSixthBit(value));
            return;
        case Kind::RegisterReset:
        case Kind::ModemReset:
            // The written value is ignored: any write here resets the whole table.
            ResetRegisters();
            return;
        case Kind::GatedRate:
            if (At(0x2A).value & r.gate)
                store(value);
            return;
        case Kind::ExtStatus: {
            const uint16_t before = r.value;
            store(value);
            // Holds just the enables that went from 1 to 0. Going from 0x0009 to 0x0008 gives
            // 0x0001, so 0x2C and 0x32 return to 48000 while 0x34 keeps its rate.
            const uint16_t cleared = before & ~r.value;
            for (Register& rate : m_regs) {
                if (rate.kind == Kind::GatedRate && (rate.gate & cleared))
                    rate.value = rate.reset;
            }
            return;
        }
    }
}

}  // namespace machine
