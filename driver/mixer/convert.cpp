// Conversion between codec register steps and property values. Volume nodes
// speak 1/65536 dB; the codec's fields count steps of 1.5 dB or 3 dB from a
// fixed zero that depends on the field. The 3D depth has no dB scale: its
// node speaks the field's own depth, 0 to 15, as its basic support says.

#define STR_MODULENAME "AC97 Mixer: "

#include "mixer/convert.h"

#include "common/debug.h"
#include "common/wide.h"
#include "mixer/mixer.h"

namespace {

constexpr LONG DB_1_5 = 98304;     // 1.5 dB
constexpr LONG DB_3 = 196608;      // 3 dB
constexpr LONG DB_PLUS_12 = 786432;  // +12 dB, step 0 of an input gain field

constexpr LONG GAIN_STEPS = 31;         // input gains: +12 dB down to -34.5 dB
constexpr LONG BEEP_STEPS = 15;         // beep: 0 dB down to -45 dB
constexpr LONG ATTENUATION_STEPS = 63;  // outputs: 0 dB down to -94.5 dB
constexpr LONG RECORD_STEPS = 15;       // record gain: 0 dB up to +22.5 dB
constexpr LONG DEPTH_MAX = 15;          // 3D depth field

enum CONVERSIONCLASS {
    CLASS_GAIN,
    CLASS_3D,
    CLASS_BEEP,
    CLASS_ATTENUATION,
    CLASS_RECORD_GAIN,
    CLASS_FLAG,    // mute and AGC bits
    CLASS_SELECT,  // mux select fields
    CLASS_NONE
};

CONVERSIONCLASS ClassOf(ULONG Node)
{
    switch (Node) {
        case WSS_PCM_OUT_VOLUME:
        case WSS_CD_VOLUME:
        case WSS_MIC_VOLUME:
        case WSS_LINE_VOLUME:
        case WSS_AUX_VOLUME:
        case WSS_VIDEO_VOLUME:
        case WSS_PHONE_VOLUME:
            return CLASS_GAIN;
        case WSS_3D_VOLUME:
            return CLASS_3D;
        case WSS_BEEP_VOLUME:
            return CLASS_BEEP;
        case WSS_MASTER_VOLUME:
        case WSS_HPHONE_VOLUME:
        case WSS_MONO_PCM_VOLUME:
        case WSS_MONO_MIC_VOLUME:
            return CLASS_ATTENUATION;
        default:
            break;
    }
    if (IsRecordGainNode(Node))
        return CLASS_RECORD_GAIN;
    if (Node < WSS_NODE_COUNT) {
        switch (MixerNode[Node].Kind) {
            case NODE_MUTE:
            case NODE_AGC:
                return CLASS_FLAG;
            case NODE_MUX:
                return CLASS_SELECT;
            default:
                break;
        }
    }
    return CLASS_NONE;
}

}  // namespace

const CONTROLBOUNDS WssDefaultControlBounds[CONTROL_BOUNDS_ROWS] = {
    // the field's 15 steps of 3 dB
    {WIDE("BeepMax"), 0, WIDE("BeepMin"), -2949120, WIDE("BeepStep"), 196608},
    {WIDE("PhoneMax"), 786432, WIDE("PhoneMin"), -2260992, WIDE("PhoneStep"), 98304},
    {WIDE("3dMax"), 15, WIDE("3dMin"), 0, WIDE("3dStep"), 1},
    {WIDE("VideoMax"), 786432, WIDE("VideoMin"), -2260992, WIDE("VideoStep"), 98304},
    {WIDE("AuxMax"), 786432, WIDE("AuxMin"), -2260992, WIDE("AuxStep"), 98304},
    {WIDE("LineMax"), 786432, WIDE("LineMin"), -2260992, WIDE("LineStep"), 98304},
    {WIDE("MicMax"), 786432, WIDE("MicMin"), -2260992, WIDE("MicStep"), 98304},
    {WIDE("CdMax"), 786432, WIDE("CdMin"), -2260992, WIDE("CdStep"), 98304},
    {WIDE("PcmMax"), 786432, WIDE("PcmMin"), -2260992, WIDE("PcmStep"), 98304},
    {WIDE("MonoPcmMax"), 0, WIDE("MonoPcmMin"), -6193152, WIDE("MonoPcmStep"), 98304},
    {WIDE("MonoMixMax"), 1474560, WIDE("MonoMixMin"), 0, WIDE("MonoMixStep"), 98304},
    {WIDE("StereoMixMax"), 1474560, WIDE("StereoMixMin"), 0, WIDE("StereoMixStep"), 98304},
    {WIDE("MonoOutMax"), 0, WIDE("MonoOutMin"), -6193152, WIDE("MonoOutStep"), 98304},
    {WIDE("HPhoneMax"), 0, WIDE("HPhoneMin"), -6193152, WIDE("HPhoneStep"), 98304},
    {WIDE("RecordMax"), 1474560, WIDE("RecordMin"), 0, WIDE("RecordStep"), 98304},
    {WIDE("MasterMax"), 0, WIDE("MasterMin"), -6193152, WIDE("MasterStep"), 98304},
};

int ControlBoundsRow(ULONG Node)
{
    switch (Node) {
        case WSS_BEEP_VOLUME: return 0;
        case WSS_PHONE_VOLUME: return 1;
        case WSS_3D_VOLUME: return 2;
        case WSS_VIDEO_VOLUME: return 3;
        case WSS_AUX_VOLUME: return 4;
        case WSS_LINE_VOLUME: return 5;
        case WSS_MIC_VOLUME: return 6;
        case WSS_CD_VOLUME: return 7;
        case WSS_PCM_OUT_VOLUME: return 8;
        case WSS_MONO_PCM_VOLUME:
        case WSS_MONO_MIC_VOLUME: return 12;
        case WSS_HPHONE_VOLUME: return 13;
        case WSS_MASTER_VOLUME: return 15;
        default: return IsRecordGainNode(Node) ? 14 : -1;
    }
}

// Mute and AGC bits read as 0 or 1 and mux fields as their select code, so
// a node never claims a state the codec does not have.
LONG CAc97Mixer::ConvertHwValue(ULONG Node, LONG HwValue)
{
    DOUT(DBG_MIXER, ("+ConvertHwValue"));

    LONG h = HwValue > 0 ? HwValue : 0;
    LONG lResult = 0;
    switch (ClassOf(Node)) {
        case CLASS_GAIN: lResult = DB_PLUS_12 - h * DB_1_5; break;
        case CLASS_3D: lResult = h; break;
        case CLASS_BEEP: lResult = -h * DB_3; break;
        case CLASS_ATTENUATION: lResult = -h * DB_1_5; break;
        case CLASS_RECORD_GAIN: lResult = h * DB_1_5; break;
        case CLASS_FLAG: lResult = h != 0 ? 1 : 0; break;
        case CLASS_SELECT: lResult = h; break;
        case CLASS_NONE:
            DOUT(DBG_REGS, ("ConvertHwValue received bad node (%d)!", (int)Node));
            break;
    }

    DOUT(DBG_MIXER, ("-ConvertHwValue"));
    return lResult;
}

// The gain, beep and attenuation classes take the loudest step that is not
// louder than the value; the record gain the smallest gain not below it.
LONG CAc97Mixer::ConvertWssValue(ULONG Node, LONG WssValue)
{
    DOUT(DBG_MIXER, ("+ConvertWssValue"));

    LONG v = WssValue;
    LONG lSteps = 0;
    switch (ClassOf(Node)) {
        case CLASS_GAIN:
            lSteps = GAIN_STEPS;
            if (v != VOLUME_MINUS_INFINITY)
                for (LONG i = 0; i <= GAIN_STEPS; i++)
                    if (DB_PLUS_12 - i * DB_1_5 <= v) {
                        lSteps = i;
                        break;
                    }
            break;
        case CLASS_3D:
            // Minus infinity is below every depth.
            lSteps = v < 0 ? 0 : (v > DEPTH_MAX ? DEPTH_MAX : v);
            break;
        case CLASS_BEEP:
            lSteps = BEEP_STEPS;
            if (v != VOLUME_MINUS_INFINITY)
                for (LONG i = 0; i <= BEEP_STEPS; i++)
                    if (-i * DB_3 <= v) {
                        lSteps = i;
                        break;
                    }
            break;
        case CLASS_ATTENUATION:
            lSteps = ATTENUATION_STEPS;
            if (v != VOLUME_MINUS_INFINITY)
                for (LONG i = 0; i <= ATTENUATION_STEPS; i++)
                    if (-i * DB_1_5 <= v) {
                        lSteps = i;
                        break;
                    }
            break;
        case CLASS_RECORD_GAIN:
            lSteps = RECORD_STEPS;
            if (v == VOLUME_MINUS_INFINITY) {
                lSteps = 0;
            } else {
                for (LONG i = 0; i <= RECORD_STEPS; i++)
                    if (i * DB_1_5 >= v) {
                        lSteps = i;
                        break;
                    }
            }
            break;
        default:
            DERR(("ConvertWssValue received bad node!"));
            break;
    }

    DOUT(DBG_MIXER, ("-ConvertWssValue"));
    return lSteps;
}
