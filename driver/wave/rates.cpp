// Sample-rate programming: checks a stream's rate against the codec's
// sample-rate-conversion mode and writes the codec's rate registers.

#define STR_MODULENAME "rilvex ichwave: "

#include "common/debug.h"
#include "hw/ac97reg.h"
#include "wave/ichwave.h"

namespace {

// The codec's converters run from 512 times 48 kHz; in the full mode the
// rate registers take this clock's divisor.
constexpr float SRC_CLOCK = 24576000.0f;
constexpr ULONG PHASE_SCALE = 0x1000000;

const ULONG StandardRates[] = {8000, 11025, 16000, 22050, 44100, 48000};

// The microphone pin's range.
constexpr ULONG MIC_RATE_MIN = 8000;
constexpr ULONG MIC_RATE_MAX = 48000;

BOOLEAN IsStandardRate(ULONG SampleRate)
{
    for (ULONG i = 0; i < sizeof(StandardRates) / sizeof(StandardRates[0]); i++) {
        if (StandardRates[i] == SampleRate) {
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

NTSTATUS CIchWave::SetSampleRate(ULONG SampleRate, BOOLEAN Capture)
{
    DOUT(DBG_WAVE, ("+SetSampleRate"));

    const ULONG ulSrcMode = m_CodecConfiguration.ulSrcMode;
    BOOLEAN bAccepted = TRUE;
    switch (ulSrcMode) {
    case NoSrc:
        bAccepted = SampleRate == 48000;
        break;
    case RequiredSrc:
        bAccepted = SampleRate == 44100 || SampleRate == 48000;
        break;
    case StandardSrc:
        if (!IsStandardRate(SampleRate)) {
            DOUT(DBG_WARNING, ("Invlaid sample rate!"));
            DOUT(DBG_WAVE, ("-SetSampleRate"));
            return STATUS_INVALID_PARAMETER;
        }
        break;
    default:
        break;
    }
    if (!bAccepted) {
        DOUT(DBG_WARNING, ("Invalid sample rate!"));
        DOUT(DBG_WAVE, ("-SetSampleRate"));
        return STATUS_INVALID_PARAMETER;
    }

    const int RateRegister = Capture ? AC97REG_PCM_LR_ADC_RATE : AC97REG_PCM_FRONT_RATE;
    NTSTATUS ntStatus = STATUS_SUCCESS;
    if (ulSrcMode == RequiredSrc || ulSrcMode == StandardSrc) {
        ntStatus = m_pPelk->PokePelk(RateRegister, (USHORT)SampleRate);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("SetSampleRate failed!"));
        }
    } else if (ulSrcMode == FullSrc) {
        // A divisor of 0 modulo 65536 (rate 0, 375, or above twice the
        // clock) cannot be programmed: the register would wrap to 0 and
        // the phase increment divide by it.
        ULONG ulDivisor = SampleRate ? (ULONG)(SRC_CLOCK / SampleRate + 0.5) : 0;
        if ((ulDivisor & 0xFFFF) == 0) {
            DOUT(DBG_WARNING, ("Invalid sample rate!"));
            DOUT(DBG_WAVE, ("-SetSampleRate"));
            return STATUS_INVALID_PARAMETER;
        }
        ULONG ulPhaseIncrement = PHASE_SCALE / (ulDivisor & 0xFFFF) + 1;

        ntStatus = m_pPelk->PokePelk(RateRegister, (USHORT)ulDivisor);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("SetSampleRate failed to set the divisor!"));
        } else {
            ntStatus = m_pPelk->PokePelk(
                Capture ? AC97REG_PENDRIX_ADC_PHASE : AC97REG_PENDRIX_DAC_PHASE,
                (USHORT)ulPhaseIncrement);
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("SetSampleRate failed to set the phase increment!"));
            }
        }
    }

    DOUT(DBG_WAVE, ("-SetSampleRate"));
    return ntStatus;
}

// The mic ADC has a rate register of its own, which counts in Hz while the
// codec's variable-rate mic bit (VRM) is on; with VRM off it runs at 48 kHz.
// The bring-up turns on only variable-rate PCM, so VRM is turned on here,
// where the codec has it and the SRC mode runs the codec at variable rates;
// in the software mode, or on a codec without it, the mic runs at 48 kHz.
// The mic ADC has no divisor: in the full mode it takes the mic range's
// rates in Hz.
NTSTATUS CIchWave::SetMicSampleRate(ULONG SampleRate)
{
    DOUT(DBG_WAVE, ("+SetMicSampleRate"));

    const ULONG ulSrcMode = m_CodecConfiguration.ulSrcMode;
    USHORT usExtendedId = 0;
    const BOOLEAN bVariable =
        (ulSrcMode == RequiredSrc || ulSrcMode == StandardSrc || ulSrcMode == FullSrc) &&
        NT_SUCCESS(m_pPelk->PeekPelk(AC97REG_EXT_AUDIO_ID, TRUE, &usExtendedId)) &&
        (usExtendedId & AC97_EXT_AUDIO_VRM);

    BOOLEAN bAccepted = SampleRate == 48000;
    if (bVariable) {
        switch (ulSrcMode) {
        case RequiredSrc:
            bAccepted = SampleRate == 44100 || SampleRate == 48000;
            break;
        case StandardSrc:
            if (!IsStandardRate(SampleRate)) {
                DOUT(DBG_WARNING, ("Invlaid sample rate!"));
                DOUT(DBG_WAVE, ("-SetMicSampleRate"));
                return STATUS_INVALID_PARAMETER;
            }
            bAccepted = TRUE;
            break;
        default:
            bAccepted = SampleRate >= MIC_RATE_MIN && SampleRate <= MIC_RATE_MAX;
            break;
        }
    }
    if (!bAccepted) {
        DOUT(DBG_WARNING, ("Invalid sample rate!"));
        DOUT(DBG_WAVE, ("-SetMicSampleRate"));
        return STATUS_INVALID_PARAMETER;
    }
    if (!bVariable) {
        DOUT(DBG_WAVE, ("-SetMicSampleRate"));
        return STATUS_SUCCESS;
    }

    // The shadow holds what the driver last wrote to the register.
    USHORT usControl = 0;
    NTSTATUS ntStatus = m_pPelk->PeekPelk(AC97REG_EXT_AUDIO_CTRL, TRUE, &usControl);
    if (NT_SUCCESS(ntStatus) && !(usControl & AC97_EXT_AUDIO_VRM)) {
        ntStatus = m_pPelk->PokePelk(AC97REG_EXT_AUDIO_CTRL, (USHORT)(usControl | AC97_EXT_AUDIO_VRM));
    }
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("SetMicSampleRate failed to turn on the variable mic rate!"));
        DOUT(DBG_WAVE, ("-SetMicSampleRate"));
        return ntStatus;
    }
    ntStatus = m_pPelk->PokePelk(AC97REG_MIC_ADC_RATE, (USHORT)SampleRate);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("SetMicSampleRate failed!"));
    }

    DOUT(DBG_WAVE, ("-SetMicSampleRate"));
    return ntStatus;
}
