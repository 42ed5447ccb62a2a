// Codec bring-up: the codec-ready wait, the AC-link cold reset, the codec's
// register reset and checks, identification of the maker's codecs, and the
// choice of the sample-rate-conversion mode.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"
#include "common/wide.h"

namespace {

// Time-interval units are 100 ns.
constexpr ULONGLONG ONE_SECOND = 10000000;
constexpr LONGLONG COLD_RESET_HOLD = -200;         // 20 µs, relative
constexpr LONGLONG COLD_RESET_SETTLE = -10000000;  // 1 s, relative

// The maker's codec variants 0 to 3; others are not known.
constexpr ULONG PENDRIX_VARIANT_COUNT = 4;

void Delay(LONGLONG Interval)
{
    LARGE_INTEGER liInterval;
    liInterval.QuadPart = Interval;
    KeDelayExecutionThread(KernelMode, FALSE, &liInterval);
}

}  // namespace

NTSTATUS CHw::CodecReady(ULONG Mask)
{
    DOUT(DBG_HW, ("+CodecReady"));

    ULONGLONG ullStart = PcGetTimeInterval(0);
    while (PcGetTimeInterval(ullStart) < ONE_SECOND) {
        ULONG ulGlobalStatus = 0;
        NTSTATUS ntStatus = PeekIch(GLOB_STA, &ulGlobalStatus);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("CodecReady failed to read global status register!"));
            DOUT(DBG_HW, ("-CodecReady"));
            return STATUS_IO_DEVICE_ERROR;
        }
        if (ulGlobalStatus & Mask) {
            DOUT(DBG_HW, ("-CodecReady"));
            return STATUS_SUCCESS;
        }
        KeStallExecutionProcessor(1);
    }

    DOUT(DBG_HW, ("-CodecReady"));
    return STATUS_IO_TIMEOUT;
}

NTSTATUS CHw::ColdReset()
{
    DOUT(DBG_HW, ("+ColdReset"));

    // Writing the whole register also clears the GPI interrupt enable and
    // the warm reset.
    NTSTATUS ntStatus = PokeIch(GLOB_CNT, (ULONG)0);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to clear the global control register!"));
        DOUT(DBG_HW, ("-ColdReset"));
        return ntStatus;
    }

    Delay(COLD_RESET_HOLD);

    ntStatus = PokeIch(GLOB_CNT, GLOB_CNT_COLD_RESET);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to clear cold reset bit!"));
        DOUT(DBG_HW, ("-ColdReset"));
        return ntStatus;
    }

    Delay(COLD_RESET_SETTLE);

    ntStatus = CodecReady(GLOB_STA_PCR);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Primary codec not ready!"));
        DOUT(DBG_HW, ("-ColdReset"));
        return ntStatus;
    }

    DOUT(DBG_HW, ("-ColdReset"));
    return STATUS_SUCCESS;
}

// A codec that stopped its side of the AC-link (PR4) keeps its registers and
// is woken by a warm reset; the controller clears the bit itself once the
// bit clock runs again. The other control bits stay as they are.
NTSTATUS CHw::WarmReset()
{
    DOUT(DBG_HW, ("+WarmReset"));

    ULONG ulGlobalControl = 0;
    NTSTATUS ntStatus = PeekIch(GLOB_CNT, &ulGlobalControl);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to read the global control register!"));
        DOUT(DBG_HW, ("-WarmReset"));
        return ntStatus;
    }

    // A codec held in cold reset is not woken by a warm one.
    if (!(ulGlobalControl & GLOB_CNT_COLD_RESET)) {
        DOUT(DBG_HW, ("-WarmReset"));
        return STATUS_IO_TIMEOUT;
    }

    ntStatus = PokeIch(GLOB_CNT, ulGlobalControl | GLOB_CNT_WARM_RESET);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to set the warm reset bit!"));
        DOUT(DBG_HW, ("-WarmReset"));
        return ntStatus;
    }

    ntStatus = CodecReady(GLOB_STA_PCR);
    DOUT(DBG_HW, ("-WarmReset"));
    return ntStatus;
}

// Waits for the primary codec without a cold reset: a codec that does not
// answer may have stopped its link, so it gets a warm reset and another wait.
NTSTATUS CHw::CodecReadyOrWarmReset()
{
    DOUT(DBG_HW, ("+CodecReadyOrWarmReset"));

    NTSTATUS ntStatus = CodecReady(GLOB_STA_PCR);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Primary codec not ready, attempting warm reset..."));
        ntStatus = WarmReset();
    }

    DOUT(DBG_HW, ("-CodecReadyOrWarmReset"));
    return ntStatus;
}

NTSTATUS CHw::CheckForPendrixCodec()
{
    DOUT(DBG_HW, ("+CheckForPendrixCodec"));

    USHORT usId1 = 0;
    NTSTATUS ntStatus = ReadPelk(AC97REG_VENDOR_ID1, FALSE, &usId1);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Codec read of ID1 failed!"));
        DOUT(DBG_HW, ("-CheckForPendrixCodec"));
        return ntStatus;
    }

    if (usId1 != PENDRIX_VENDOR_ID1) {
        m_CodecConfiguration.ulCodecType = CodecUnknown;
        DOUT(DBG_HW, ("-CheckForPendrixCodec"));
        return STATUS_UNSUCCESSFUL;
    }

    USHORT usId2 = 0;
    ntStatus = ReadPelk(AC97REG_VENDOR_ID2, FALSE, &usId2);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Codec read of ID2 failed!"));
        DOUT(DBG_HW, ("-CheckForPendrixCodec"));
        return ntStatus;
    }

    if ((usId2 & PENDRIX_VENDOR_ID2_MASK) != PENDRIX_VENDOR_ID2) {
        DOUT(DBG_HW, ("-CheckForPendrixCodec"));
        return STATUS_UNSUCCESSFUL;
    }

    // Bits 7..4 of the low byte give bits 3..0 of the variant and bit 3 gives
    // bit 4; bits 2..0 are the revision.
    ULONG ulVariant = ((usId2 >> 4) & 0xF) | ((usId2 & 0x8) << 1);
    if (ulVariant >= PENDRIX_VARIANT_COUNT) {
        DOUT(DBG_HW, ("-CheckForPendrixCodec"));
        return STATUS_UNSUCCESSFUL;
    }

    static const struct {
        const char* pszMessage;
        CodecType Type;
    } Variants[PENDRIX_VARIANT_COUNT] = {
        {"Tesmar codec detected.", CodecTesmar},
        {"Ulkova codec detected.", CodecUlkova},
        {"Framp codec detected.", CodecTesmar},
        {"Ulkova codec detected.", CodecUlkova},
    };
    DOUT(DBG_INFO, ("%s", Variants[ulVariant].pszMessage));
    m_CodecConfiguration.ulCodecType = Variants[ulVariant].Type;

    DOUT(DBG_HW, ("-CheckForPendrixCodec"));
    return STATUS_SUCCESS;
}

// Sets the codec's variable-rate audio bit and reads it back: *pbKept says
// whether the codec has variable-rate audio (a codec without it reads 0).
NTSTATUS CHw::TurnOnVra(PBOOLEAN pbKept)
{
    *pbKept = FALSE;
    NTSTATUS ntStatus = WritePelk(AC97REG_EXT_AUDIO_CTRL, AC97_EXT_AUDIO_CTRL_VRA);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Couldn't set the VRA bit!"));
        return ntStatus;
    }
    USHORT usValue = 0;
    ntStatus = ReadPelk(AC97REG_EXT_AUDIO_CTRL, FALSE, &usValue);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Couldn't determine VRA status!"));
        return ntStatus;
    }
    *pbKept = (usValue & AC97_EXT_AUDIO_CTRL_VRA) ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

// The detection of the SRC mode for the codec type held; it also rewrites
// the VRA bit (and for CodecUlkova the vendor SRC bits) that a register
// reset clears.
NTSTATUS CHw::SetupSrc()
{
    DOUT(DBG_HW, ("+SetupSrc"));

    NTSTATUS ntStatus;
    USHORT usValue = 0;
    switch (m_CodecConfiguration.ulCodecType) {
        case CodecTesmar:
            DOUT(DBG_INFO, ("Using software SRC."));
            m_CodecConfiguration.ulSrcMode = NoSrc;
            break;

        case CodecUlkova:
            ntStatus = WritePelk(AC97REG_EXT_AUDIO_CTRL, AC97_EXT_AUDIO_CTRL_VRA);
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("Couldn't set the VRA bit!"));
                DOUT(DBG_HW, ("-SetupSrc"));
                return ntStatus;
            }
            ntStatus = ReadPelk(AC97REG_PENDRIX_SRC, FALSE, &usValue);
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("Couldn't read the DSRC/ASRC bits!"));
                DOUT(DBG_HW, ("-SetupSrc"));
                return ntStatus;
            }
            ntStatus = WritePelk(AC97REG_PENDRIX_SRC, (USHORT)(usValue | PENDRIX_SRC_DSRC_ASRC));
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("Couldn't write the DSRC/ASRC bits!"));
                DOUT(DBG_HW, ("-SetupSrc"));
                return ntStatus;
            }
            DOUT(DBG_INFO, ("Using full SRC."));
            m_CodecConfiguration.ulSrcMode = FullSrc;
            break;

        default:
        {
            // Another maker's codec: variable-rate audio if it keeps the VRA bit.
            BOOLEAN bVra = FALSE;
            ntStatus = TurnOnVra(&bVra);
            if (!NT_SUCCESS(ntStatus)) {
                DOUT(DBG_HW, ("-SetupSrc"));
                return ntStatus;
            }
            if (bVra) {
                DOUT(DBG_INFO, ("Using standard SRC."));
                m_CodecConfiguration.ulSrcMode = StandardSrc;
            } else {
                DOUT(DBG_INFO, ("Using software SRC."));
                m_CodecConfiguration.ulSrcMode = NoSrc;
            }
            break;
        }
    }

    DOUT(DBG_HW, ("-SetupSrc"));
    return STATUS_SUCCESS;
}

// A forced SRC mode. The rate modes need variable-rate audio: it is turned
// on and must read back set, or the codec could not run at the rates the
// wave filter would offer; a codec without it falls back to 48 kHz only.
// Full SRC needs detection, so 4 forces the required mode.
NTSTATUS CHw::SetupForcedSrc(UCHAR ucSrcType)
{
    DOUT(DBG_HW, ("+SetupForcedSrc"));

    ULONG ulSrcMode = NoSrc;
    if (ucSrcType == RequiredSrc || ucSrcType == FullSrc) {
        ulSrcMode = RequiredSrc;
    } else if (ucSrcType == StandardSrc) {
        ulSrcMode = StandardSrc;
    }

    if (ulSrcMode != NoSrc) {
        BOOLEAN bVra = FALSE;
        const NTSTATUS ntStatus = TurnOnVra(&bVra);
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_HW, ("-SetupForcedSrc"));
            return ntStatus;
        }
        if (!bVra) {
            DOUT(DBG_INFO, ("WARNING!  The codec has no variable rate audio; forced SRC mode not possible!"));
            ulSrcMode = NoSrc;
        }
    }

    switch (ulSrcMode) {
        case RequiredSrc:
            DOUT(DBG_INFO, ("Using required SRC."));
            break;
        case StandardSrc:
            DOUT(DBG_INFO, ("Using standard SRC."));
            break;
        default:
            DOUT(DBG_INFO, ("Using software SRC."));
            break;
    }
    m_CodecConfiguration.ulSrcMode = ulSrcMode;

    DOUT(DBG_HW, ("-SetupForcedSrc"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::ResetPelk()
{
    DOUT(DBG_HW, ("+ResetPelk"));

    // Master Volume is the probe: muted after a register reset, and it must
    // keep a written 0 before the codec counts as answering.
    USHORT usMasterVolume = m_Ac97Shadow[AC97REG_MASTER_VOLUME];

    NTSTATUS ntStatus = WritePelk(AC97REG_RESET, 0);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Pelk reset failed!"));
        DOUT(DBG_HW, ("-ResetPelk"));
        return ntStatus;
    }

    USHORT usValue = 0;
    ntStatus = ReadPelk(AC97REG_MASTER_VOLUME, FALSE, &usValue);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Initial codec read failed!"));
        DOUT(DBG_HW, ("-ResetPelk"));
        return ntStatus;
    }

    BOOLEAN bPassed = FALSE;
    ULONGLONG ullStart = PcGetTimeInterval(0);
    while (!bPassed && PcGetTimeInterval(ullStart) < ONE_SECOND) {
        ntStatus = ReadPelk(AC97REG_MASTER_VOLUME, FALSE, &usValue);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Some codec read failed!"));
            DOUT(DBG_HW, ("-ResetPelk"));
            return ntStatus;
        }
        bPassed = (usValue == AC97_MASTER_VOLUME_RESET);
    }
    if (!bPassed) {
        DERR(("First codec check timed out!"));
        DOUT(DBG_HW, ("-ResetPelk"));
        return STATUS_IO_TIMEOUT;
    }

    bPassed = FALSE;
    ullStart = PcGetTimeInterval(0);
    while (!bPassed && PcGetTimeInterval(ullStart) < ONE_SECOND) {
        ntStatus = WritePelk(AC97REG_MASTER_VOLUME, 0);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Some codec write failed!"));
            DOUT(DBG_HW, ("-ResetPelk"));
            return ntStatus;
        }
        ntStatus = ReadPelk(AC97REG_MASTER_VOLUME, FALSE, &usValue);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Some codec read failed!"));
            DOUT(DBG_HW, ("-ResetPelk"));
            return ntStatus;
        }
        if (usValue == 0) {
            ntStatus = WritePelk(AC97REG_MASTER_VOLUME, usMasterVolume);
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("Some codec write failed!"));
                DOUT(DBG_HW, ("-ResetPelk"));
                return ntStatus;
            }
            bPassed = TRUE;
        }
    }
    if (!bPassed) {
        DERR(("Second codec check timed out!"));
        DOUT(DBG_HW, ("-ResetPelk"));
        return STATUS_IO_TIMEOUT;
    }

    // A forced SRC mode is never redetected.
    if (!ReadRegistryByte(WIDE("Pelk"), WIDE("SrcType"))) {
        ntStatus = SetupSrc();
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_HW, ("-ResetPelk"));
            return ntStatus;
        }
    }

    DOUT(DBG_HW, ("-ResetPelk"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::InitPelk()
{
    DOUT(DBG_HW, ("+InitPelk"));

    m_CodecConfiguration.ulCodecType = CodecUnknown;
    m_CodecConfiguration.bDualCodec = FALSE;
    m_CodecConfiguration.bAggressivePowerManagement = FALSE;
    m_CodecConfiguration.bSingleCodec = TRUE;
    m_CodecConfiguration.ulSrcMode = NoSrc;

    // The codec is not identified yet, so this pass stores a provisional SRC
    // mode; the final one is chosen below.
    NTSTATUS ntStatus = ResetPelk();
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("InitPelk failed to initialize the codec!"));
        DOUT(DBG_HW, ("-InitPelk"));
        return ntStatus;
    }

    UCHAR ucNonPendrixOverride = ReadRegistryByte(WIDE("Pendrix"), WIDE("NonPendrixOverride"));

    ntStatus = CheckForPendrixCodec();
    if (!NT_SUCCESS(ntStatus)) {
        if (!ucNonPendrixOverride) {
            DERR(("Unknown codec detected."));
            DOUT(DBG_HW, ("-InitPelk"));
            return STATUS_UNSUCCESSFUL;
        }
        DOUT(DBG_INFO, ("Vendor specific registers will be disabled!"));
    }

    ntStatus = RestorePelk();
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("InitPelk failed to initialize the codec!"));
        DOUT(DBG_HW, ("-InitPelk"));
        return ntStatus;
    }

    ntStatus = CodecReady(GLOB_STA_SCR);
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_INFO, ("Single audio codec configuration."));
        USHORT usModemId = 0;
        ntStatus = ReadPelk(AC97REG_EXT_MODEM_ID, FALSE, &usModemId);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Failed to determine modem support!"));
            DOUT(DBG_HW, ("-InitPelk"));
            return ntStatus;
        }
        DOUT(DBG_INFO, ("Audio codec only detected."));
    } else {
        DOUT(DBG_INFO, ("Dual audio/modem codec configuration."));
        m_CodecConfiguration.bSingleCodec = FALSE;
        m_CodecConfiguration.bDualCodec = TRUE;
    }

    if (ReadRegistryByte(WIDE("PowerSettings"), WIDE("UseAggressivePowerManagement"))) {
        m_CodecConfiguration.bAggressivePowerManagement = TRUE;
    }

    UCHAR ucSrcType = ReadRegistryByte(WIDE("Pelk"), WIDE("SrcType"));
    if (ucSrcType) {
        if (m_CodecConfiguration.ulCodecType == CodecUnknown) {
            DOUT(DBG_INFO, ("WARNING!  Registry override of SRC detection"));
            DOUT(DBG_INFO, ("NOT recommended for non-Pendrix codecs!"));
        }
        ntStatus = SetupForcedSrc(ucSrcType);
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_HW, ("-InitPelk"));
            return ntStatus;
        }
    } else {
        ntStatus = SetupSrc();
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_HW, ("-InitPelk"));
            return ntStatus;
        }
    }

    DOUT(DBG_HW, ("-InitPelk"));
    return STATUS_SUCCESS;
}
