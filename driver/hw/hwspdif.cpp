// S/PDIF output of the maker's codec, switched through its vendor S/PDIF
// register. The value goes through the shadow, so the last setting comes
// back with the other registers after a power-down. Only the codec type
// whose vendor range has that register has the output: on the maker's
// other codecs the register does not exist, and on another maker's codec
// 0x68 is a register of that maker's own, so the request is refused there
// without touching the codec.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"

namespace {

// The codec types whose vendor range carries the S/PDIF register, as the
// register table says.
bool HasSpdif(ULONG ulCodecType)
{
    const UCHAR ucMask = Ac97Register[AC97REG_PENDRIX_SPDIF].ucCodecMask;
    return (ulCodecType == CodecTesmar && (ucMask & SHREG_CODEC_TESMAR)) ||
           (ulCodecType == CodecUlkova && (ucMask & SHREG_CODEC_ULKOVA));
}

}  // namespace

NTSTATUS CHw::TurnOnSPDIF()
{
    DOUT(DBG_HW, ("+TurnOnSPDIF"));

    if (!HasSpdif(m_CodecConfiguration.ulCodecType)) {
        DERR(("TurnOnSPDIF: this codec has no S/PDIF output!"));
        DOUT(DBG_HW, ("-TurnOnSPDIF"));
        return STATUS_NOT_SUPPORTED;
    }

    NTSTATUS ntStatus = PokePelk(AC97REG_PENDRIX_SPDIF, PENDRIX_SPDIF_ON);
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_REGS, ("Failed to set AC97REG_PENDRIX_SPDIF!"));
        DOUT(DBG_HW, ("-TurnOnSPDIF"));
        return ntStatus;
    }

    DOUT(DBG_HW, ("-TurnOnSPDIF"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::TurnOffSPDIF()
{
    DOUT(DBG_HW, ("+TurnOffSPDIF"));

    if (!HasSpdif(m_CodecConfiguration.ulCodecType)) {
        DERR(("TurnOffSPDIF: this codec has no S/PDIF output!"));
        DOUT(DBG_HW, ("-TurnOffSPDIF"));
        return STATUS_NOT_SUPPORTED;
    }

    NTSTATUS ntStatus = PokePelk(AC97REG_PENDRIX_SPDIF, PENDRIX_SPDIF_OFF);
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_REGS, ("Failed to set AC97REG_PENDRIX_SPDIF!"));
        DOUT(DBG_HW, ("-TurnOffSPDIF"));
        return ntStatus;
    }

    DOUT(DBG_HW, ("-TurnOffSPDIF"));
    return STATUS_SUCCESS;
}
