// The codec register table and the restore of the codec's registers: at
// start from the registry and defaults, after a power-down from the shadow.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"
#include "common/wide.h"

namespace {

// A configurable register: set at start, put back after a power-down.
constexpr UCHAR SHREG_INIT_RESTORE = SHREG_INIT | SHREG_RESTORE;
// A register the driver programs later: its value at start is read into the
// shadow, so that one never programmed comes back as the codec had it.
constexpr UCHAR SHREG_SHADOW_RESTORE = SHREG_SHADOW | SHREG_RESTORE;

// A rate register that was never programmed is restored to this rate.
constexpr USHORT AC97_RATE_UNPROGRAMMED = 0x0200;

}  // namespace

const AC97REGISTER Ac97Register[AC97REG_COUNT] = {
    {0x0000, SHREG_SHADOW, 0, nullptr},                         // 0x00 Reset
    {0x0000, SHREG_INIT_RESTORE, 0, WIDE("MasterVolume")},           // 0x02 Master Volume
    {0x0000, SHREG_INIT_RESTORE, 0, WIDE("HPhoneVolume")},           // 0x04 Headphone Volume
    {0x0000, SHREG_INIT_RESTORE, 0, WIDE("MonoOutVolume")},          // 0x06 Master Volume Mono
    {0x0000, 0, 0, nullptr},                                    // 0x08
    {0x0000, SHREG_INIT_RESTORE, 0, WIDE("BeepVolume")},             // 0x0A PC Beep Volume
    {0x8008, SHREG_INIT_RESTORE, 0, WIDE("PhoneVolume")},            // 0x0C Phone Volume
    {0x8008, SHREG_INIT_RESTORE, 0, WIDE("MicVolume")},              // 0x0E Mic Volume
    {0x0808, SHREG_INIT_RESTORE, 0, WIDE("LineInVolume")},           // 0x10 Line In Volume
    {0x0808, SHREG_INIT_RESTORE, 0, WIDE("CdVolume")},               // 0x12 CD Volume
    {0x0808, SHREG_INIT_RESTORE, 0, WIDE("VideoVolume")},            // 0x14 Video Volume
    {0x0808, SHREG_INIT_RESTORE, 0, WIDE("AuxVolume")},              // 0x16 Aux Volume
    {0x0808, SHREG_INIT_RESTORE, 0, WIDE("PcmOutVolume")},           // 0x18 PCM Out Volume
    {0x0000, SHREG_INIT_RESTORE, 0, WIDE("RecordSelect")},           // 0x1A Record Select
    {0x0000, SHREG_INIT_RESTORE, 0, WIDE("RecordGain")},             // 0x1C Record Gain
    {0x0000, 0, 0, nullptr},                                    // 0x1E
    {0x0000, SHREG_INIT_RESTORE, 0, WIDE("GeneralPurpose")},         // 0x20 General Purpose
    {0x0008, SHREG_INIT_RESTORE, 0, WIDE("3DControl")},              // 0x22 3D Control
    {0x0000, 0, 0, nullptr},                                    // 0x24
    {0x0000, 0, 0, nullptr},                                    // 0x26 Powerdown: power changes
    {0x0000, SHREG_SHADOW, 0, nullptr},                         // 0x28 Extended Audio ID
    {0x0000, SHREG_RESTORE, 0, nullptr},                        // 0x2A Ext. Audio Status/Control
    {0x0000, SHREG_SHADOW_RESTORE, 0, nullptr},                 // 0x2C PCM Front DAC Rate
    {0x0000, 0, 0, nullptr},                                    // 0x2E
    {0x0000, 0, 0, nullptr},                                    // 0x30
    {0x0000, SHREG_SHADOW_RESTORE, 0, nullptr},                 // 0x32 PCM L/R ADC Rate
    {0x0000, 0, 0, nullptr},                                    // 0x34
    {0x0000, 0, 0, nullptr},                                    // 0x36
    {0x0000, 0, 0, nullptr},                                    // 0x38
    {0x0000, 0, 0, nullptr},                                    // 0x3A
    {0x0000, SHREG_SHADOW, 0, nullptr},                         // 0x3C Extended Modem ID
    {0x0000, 0, 0, nullptr},                                    // 0x3E
    {0x0000, 0, 0, nullptr},                                    // 0x40
    {0x0000, 0, 0, nullptr},                                    // 0x42
    {0x0000, 0, 0, nullptr},                                    // 0x44
    {0x0000, 0, 0, nullptr},                                    // 0x46
    {0x0000, 0, 0, nullptr},                                    // 0x48
    {0x0000, 0, 0, nullptr},                                    // 0x4A
    {0x0000, 0, 0, nullptr},                                    // 0x4C
    {0x0000, 0, 0, nullptr},                                    // 0x4E
    {0x0000, 0, 0, nullptr},                                    // 0x50
    {0x0000, 0, 0, nullptr},                                    // 0x52
    {0x0000, 0, 0, nullptr},                                    // 0x54
    {0x0000, 0, 0, nullptr},                                    // 0x56
    {0x0000, 0, 0, nullptr},                                    // 0x58
    {0x0000, SHREG_SHADOW, 0, nullptr},                         // 0x5A vendor, on no codec
    {0x0000, 0, 0, nullptr},                                    // 0x5C
    {0x0000, 0, 0, nullptr},                                    // 0x5E
    {0x0000, SHREG_RESTORE, SHREG_CODEC_ULKOVA, nullptr},       // 0x60 vendor SRC bits
    {0x0000, 0, 0, nullptr},                                    // 0x62
    {0x0000, SHREG_SHADOW_RESTORE, SHREG_CODEC_ULKOVA, nullptr},  // 0x64 vendor DAC phase
    {0x0000, SHREG_SHADOW_RESTORE, SHREG_CODEC_ULKOVA, nullptr},  // 0x66 vendor ADC phase
    {0x0000, SHREG_INIT_RESTORE, SHREG_CODEC_ULKOVA, WIDE("SPDIFControl")},  // 0x68 vendor S/PDIF
    {0x0000, 0, 0, nullptr},                                    // 0x6A
    {0x0000, 0, 0, nullptr},                                    // 0x6C
    {0x0000, 0, 0, nullptr},                                    // 0x6E
    {0x0000, 0, 0, nullptr},                                    // 0x70
    {0x0000, 0, 0, nullptr},                                    // 0x72
    {0x0000, 0, 0, nullptr},                                    // 0x74
    {0x0000, 0, 0, nullptr},                                    // 0x76
    {0x0000, 0, 0, nullptr},                                    // 0x78
    {0x0000, 0, 0, nullptr},                                    // 0x7A
    {0x0000, SHREG_SHADOW, 0, nullptr},                         // 0x7C Vendor ID1
    {0x0000, SHREG_SHADOW, 0, nullptr},                         // 0x7E Vendor ID2
};

NTSTATUS CHw::RestorePelk()
{
    DOUT(DBG_HW, ("+RestorePelk"));

    for (int i = 0; i < AC97REG_COUNT; i++) {
        const AC97REGISTER& Reg = Ac97Register[i];

        // The vendor range exists only on the codecs its mask names; another
        // maker's vendor registers are never touched.
        if (i >= AC97REG_VENDOR_FIRST && i <= AC97REG_VENDOR_LAST) {
            ULONG ulCodecType = m_CodecConfiguration.ulCodecType;
            if ((ulCodecType == CodecTesmar && !(Reg.ucCodecMask & SHREG_CODEC_TESMAR)) ||
                (ulCodecType == CodecUlkova && !(Reg.ucCodecMask & SHREG_CODEC_ULKOVA)) ||
                ulCodecType == CodecUnknown) {
                continue;
            }
        }

        NTSTATUS ntStatus;
        if (!m_bIchPoweredDown) {
            if (Reg.ucFlags & SHREG_INIT) {
                USHORT usValue = Reg.wDefault;
                if (Reg.pwszRegistryName) {
                    ReadRegistrySubKey(WIDE("Pelk"), Reg.pwszRegistryName, sizeof(usValue),
                                       &usValue);
                }
                // Only the on/off bit of the S/PDIF setting is configurable.
                if (i == AC97REG_PENDRIX_SPDIF) {
                    usValue = (USHORT)((usValue & PENDRIX_SPDIF_ON) | PENDRIX_SPDIF_FIXED);
                }
                ntStatus = WritePelk(i, usValue);
                if (!NT_SUCCESS(ntStatus)) {
                    DOUT(DBG_REGS, ("Failed to restore register #%d!", i));
                    DOUT(DBG_HW, ("-RestorePelk"));
                    return ntStatus;
                }
            } else if (Reg.ucFlags & SHREG_SHADOW) {
                // Read into a local, so that a failed read leaves the shadow as it was.
                USHORT usValue = 0;
                ntStatus = ReadPelk(i, FALSE, &usValue);
                if (!NT_SUCCESS(ntStatus)) {
                    DOUT(DBG_REGS, ("Failed to init shadow register #%d!", i));
                    DOUT(DBG_HW, ("-RestorePelk"));
                    return ntStatus;
                }
                m_Ac97Shadow[i] = usValue;
            }
        } else if (Reg.ucFlags & SHREG_RESTORE) {
            USHORT usValue = m_Ac97Shadow[i];
            if ((i == AC97REG_PCM_FRONT_RATE || i == AC97REG_PCM_LR_ADC_RATE) && usValue == 0) {
                usValue = AC97_RATE_UNPROGRAMMED;
            }
            ntStatus = WritePelk(i, usValue);
            if (!NT_SUCCESS(ntStatus)) {
                DOUT(DBG_REGS, ("Failed to restore register #%d!", i));
                DOUT(DBG_HW, ("-RestorePelk"));
                return ntStatus;
            }
        }
    }

    DOUT(DBG_HW, ("-RestorePelk"));
    return STATUS_SUCCESS;
}
