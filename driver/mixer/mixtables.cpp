// The mixer's control and node tables, and the two primitives that move one
// control's value between the codec and the mixer.

#define STR_MODULENAME "AC97 Mixer: "

#include "mixer/mixer.h"

#include "common/debug.h"
#include "hw/ac97reg.h"

// Describes the codec's bit fields and the nodes built on them, and moves single field values in
// and out of codec registers. A node's row in MixerNode names its controls, a control's row here
// gives register, width and lowest bit, and ReadBitsFromMixer and WriteBitsToMixer use that row to
// cut a field out of a register word or merge it in. Rows are found by position alone, so each
// table must keep the order of its enum in mixtables.h. The two methods do not range-check the
// control, so AC97CTL_NONE (-1) must not be passed to them.
const AC97HWCONTROL Ac97HwControl[AC97CTL_COUNT] = {
    {AC97REG_MASTER_VOLUME, 6, 8},     // AC97CTL_MASTER_LEFT
    {AC97REG_MASTER_VOLUME, 6, 0},     // AC97CTL_MASTER_RIGHT
    {AC97REG_MASTER_VOLUME, 1, 15},    // AC97CTL_MASTER_MUTE
    {AC97REG_HPHONE_VOLUME, 6, 8},     // AC97CTL_HPHONE_LEFT
    {AC97REG_HPHONE_VOLUME, 6, 0},     // AC97CTL_HPHONE_RIGHT
    {AC97REG_HPHONE_VOLUME, 1, 15},    // AC97CTL_HPHONE_MUTE
    {AC97REG_MMONO_VOLUME, 6, 0},      // AC97CTL_MONO_OUT_VOLUME
    {AC97REG_MMONO_VOLUME, 1, 15},     // AC97CTL_MONO_OUT_MUTE
    {AC97REG_BEEP_VOLUME, 4, 1},       // AC97CTL_BEEP_VOLUME
    {AC97REG_BEEP_VOLUME, 1, 15},      // AC97CTL_BEEP_MUTE
    {AC97REG_PHONE_VOLUME, 5, 0},      // AC97CTL_PHONE_VOLUME
    {AC97REG_PHONE_VOLUME, 1, 15},     // AC97CTL_PHONE_MUTE
    {AC97REG_MIC_VOLUME, 5, 0},        // AC97CTL_MIC_VOLUME
    {AC97REG_MIC_VOLUME, 1, 15},       // AC97CTL_MIC_MUTE
    {AC97REG_MIC_VOLUME, 1, 6},        // AC97CTL_MIC_BOOST
    {AC97REG_GENERAL_PURPOSE, 1, 8},   // AC97CTL_MIC_SELECT
    {AC97REG_LINE_IN_VOLUME, 5, 8},    // AC97CTL_LINE_LEFT
    {AC97REG_LINE_IN_VOLUME, 5, 0},    // AC97CTL_LINE_RIGHT
    {AC97REG_LINE_IN_VOLUME, 1, 15},   // AC97CTL_LINE_MUTE
    {AC97REG_CD_VOLUME, 5, 8},         // AC97CTL_CD_LEFT
    {AC97REG_CD_VOLUME, 5, 0},         // AC97CTL_CD_RIGHT
    {AC97REG_CD_VOLUME, 1, 15},        // AC97CTL_CD_MUTE
    {AC97REG_VIDEO_VOLUME, 5, 8},      // AC97CTL_VIDEO_LEFT
    {AC97REG_VIDEO_VOLUME, 5, 0},      // AC97CTL_VIDEO_RIGHT
    {AC97REG_VIDEO_VOLUME, 1, 15},     // AC97CTL_VIDEO_MUTE
    {AC97REG_RESET, 5, 10},            // AC97CTL_3D_TECHNIQUE
    {AC97REG_3D_CONTROL, 4, 0},        // AC97CTL_3D_DEPTH
    {AC97REG_GENERAL_PURPOSE, 1, 13},  // AC97CTL_3D_ENABLE
    {AC97REG_AUX_VOLUME, 5, 8},        // AC97CTL_AUX_LEFT
    {AC97REG_AUX_VOLUME, 5, 0},        // AC97CTL_AUX_RIGHT
    {AC97REG_AUX_VOLUME, 1, 15},       // AC97CTL_AUX_MUTE
    {AC97REG_PCM_OUT_VOLUME, 5, 8},    // AC97CTL_PCM_LEFT
    {AC97REG_PCM_OUT_VOLUME, 5, 0},    // AC97CTL_PCM_RIGHT
    {AC97REG_PCM_OUT_VOLUME, 1, 15},   // AC97CTL_PCM_MUTE
    {AC97REG_RECORD_SELECT, 3, 8},     // AC97CTL_RECORD_SELECT_LEFT
    {AC97REG_RECORD_SELECT, 3, 0},     // AC97CTL_RECORD_SELECT_RIGHT
    {AC97REG_RECORD_GAIN, 4, 8},       // AC97CTL_RECORD_GAIN_LEFT
    {AC97REG_RECORD_GAIN, 4, 0},       // AC97CTL_RECORD_GAIN_RIGHT
    {AC97REG_RECORD_GAIN, 1, 15},      // AC97CTL_RECORD_GAIN_MUTE
    {AC97REG_GENERAL_PURPOSE, 1, 9},   // AC97CTL_MONO_SELECT
};

// A node with a cache entry for each channel. The volume rows name a separate field for left and
// right; the mute rows pass the same control twice, since the codec has a single mute bit for both
// channels.
#define STEREO(kind, left, right) {kind, FALSE, left, right}
// A node with one control. InitControls copies its value into both cache entries, and the property
// handlers refuse channel 1, so the AC97CTL_NONE placed there is not used as a field.
#define MONO(kind, control) {kind, TRUE, control, AC97CTL_NONE}
// All eight record-gain nodes name the same two fields of the one Record Gain register. The volume
// handler picks the node that may write them by the selected record source.
#define RECORD_GAIN STEREO(NODE_VOLUME, AC97CTL_RECORD_GAIN_LEFT, AC97CTL_RECORD_GAIN_RIGHT)

// Indexed by MixerNodes. Sums have no control at all. The ADC mux names a left and a right select
// field, while the mono mux has one bit and names it twice, so the mux handler can write both
// channels without a special case. The two mono output volumes share one field, and the mono
// select decides which of them drives it.
const MIXERNODE MixerNode[WSS_NODE_COUNT] = {
    STEREO(NODE_VOLUME, AC97CTL_PCM_LEFT, AC97CTL_PCM_RIGHT),          // WSS_PCM_OUT_VOLUME
    STEREO(NODE_MUTE, AC97CTL_PCM_MUTE, AC97CTL_PCM_MUTE),             // WSS_PCM_OUT_MUTE
    STEREO(NODE_VOLUME, AC97CTL_CD_LEFT, AC97CTL_CD_RIGHT),            // WSS_CD_VOLUME
    STEREO(NODE_MUTE, AC97CTL_CD_MUTE, AC97CTL_CD_MUTE),               // WSS_CD_MUTE
    MONO(NODE_AGC, AC97CTL_MIC_BOOST),                                 // WSS_MIC_BOOST
    MONO(NODE_AGC, AC97CTL_MIC_SELECT),                                // WSS_MIC_ALTERNATE
    MONO(NODE_VOLUME, AC97CTL_MIC_VOLUME),                             // WSS_MIC_VOLUME
    MONO(NODE_MUTE, AC97CTL_MIC_MUTE),                                 // WSS_MIC_MUTE
    STEREO(NODE_VOLUME, AC97CTL_LINE_LEFT, AC97CTL_LINE_RIGHT),        // WSS_LINE_VOLUME
    STEREO(NODE_MUTE, AC97CTL_LINE_MUTE, AC97CTL_LINE_MUTE),           // WSS_LINE_MUTE
    STEREO(NODE_VOLUME, AC97CTL_AUX_LEFT, AC97CTL_AUX_RIGHT),          // WSS_AUX_VOLUME
    STEREO(NODE_MUTE, AC97CTL_AUX_MUTE, AC97CTL_AUX_MUTE),             // WSS_AUX_MUTE
    STEREO(NODE_VOLUME, AC97CTL_VIDEO_LEFT, AC97CTL_VIDEO_RIGHT),      // WSS_VIDEO_VOLUME
    STEREO(NODE_MUTE, AC97CTL_VIDEO_MUTE, AC97CTL_VIDEO_MUTE),         // WSS_VIDEO_MUTE
    MONO(NODE_VOLUME, AC97CTL_3D_DEPTH),                               // WSS_3D_VOLUME
    MONO(NODE_MUTE, AC97CTL_3D_ENABLE),                                // WSS_3D_MUTE
    {NODE_SUM, FALSE, AC97CTL_NONE, AC97CTL_NONE},                     // WSS_SOURCE_SUM
    MONO(NODE_VOLUME, AC97CTL_PHONE_VOLUME),                           // WSS_PHONE_VOLUME
    MONO(NODE_MUTE, AC97CTL_PHONE_MUTE),                               // WSS_PHONE_MUTE
    MONO(NODE_VOLUME, AC97CTL_BEEP_VOLUME),                            // WSS_BEEP_VOLUME
    MONO(NODE_MUTE, AC97CTL_BEEP_MUTE),                                // WSS_BEEP_MUTE
    {NODE_SUM, FALSE, AC97CTL_NONE, AC97CTL_NONE},                     // WSS_OUTPUT_SUM
    STEREO(NODE_VOLUME, AC97CTL_MASTER_LEFT, AC97CTL_MASTER_RIGHT),    // WSS_MASTER_VOLUME
    STEREO(NODE_MUTE, AC97CTL_MASTER_MUTE, AC97CTL_MASTER_MUTE),       // WSS_MASTER_MUTE
    STEREO(NODE_VOLUME, AC97CTL_HPHONE_LEFT, AC97CTL_HPHONE_RIGHT),    // WSS_HPHONE_VOLUME
    STEREO(NODE_MUTE, AC97CTL_HPHONE_MUTE, AC97CTL_HPHONE_MUTE),       // WSS_HPHONE_MUTE
    MONO(NODE_VOLUME, AC97CTL_MONO_OUT_VOLUME),                        // WSS_MONO_PCM_VOLUME
    MONO(NODE_VOLUME, AC97CTL_MONO_OUT_VOLUME),                        // WSS_MONO_MIC_VOLUME
    {NODE_MUX, FALSE, AC97CTL_MONO_SELECT, AC97CTL_MONO_SELECT},       // WSS_MONO_SELECT
    RECORD_GAIN,                                                       // WSS_STEREO_MIX_IN_VOLUME
    RECORD_GAIN,                                                       // WSS_MONO_MIX_IN_VOLUME
    RECORD_GAIN,                                                       // WSS_CD_IN_VOLUME
    RECORD_GAIN,                                                       // WSS_MIC_IN_VOLUME
    RECORD_GAIN,                                                       // WSS_LINE_IN_VOLUME
    RECORD_GAIN,                                                       // WSS_AUX_IN_VOLUME
    RECORD_GAIN,                                                       // WSS_VIDEO_IN_VOLUME
    RECORD_GAIN,                                                       // WSS_PHONE_IN_VOLUME
    {NODE_MUX, FALSE, AC97CTL_RECORD_SELECT_LEFT, AC97CTL_RECORD_SELECT_RIGHT},  // WSS_ADC_SELECT
};

#undef STEREO
#undef MONO
#undef RECORD_GAIN

// Parallel to MixerNodes, so a new node needs its name at the same position. A name missing at the
// end would still compile and leave a null pointer for the trace in InitControls.
const char* const MixerNodeName[WSS_NODE_COUNT] = {
    "WSS_PCM_OUT_VOLUME",
    "WSS_PCM_OUT_MUTE",
    "WSS_CD_VOLUME",
    "WSS_CD_MUTE",
    "WSS_MIC_BOOST",
    "WSS_MIC_ALTERNATE",
    "WSS_MIC_VOLUME",
    "WSS_MIC_MUTE",
    "WSS_LINE_VOLUME",
    "WSS_LINE_MUTE",
    "WSS_AUX_VOLUME",
    "WSS_AUX_MUTE",
    "WSS_VIDEO_VOLUME",
    "WSS_VIDEO_MUTE",
    "WSS_3D_VOLUME",
    "WSS_3D_MUTE",
    "WSS_SOURCE_SUM",
    "WSS_PHONE_VOLUME",
    "WSS_PHONE_MUTE",
    "WSS_BEEP_VOLUME",
    "WSS_BEEP_MUTE",
    "WSS_OUTPUT_SUM",
    "WSS_MASTER_VOLUME",
    "WSS_MASTER_MUTE",
    "WSS_HPHONE_VOLUME",
    "WSS_HPHONE_MUTE",
    "WSS_MONO_PCM_VOLUME",
    "WSS_MONO_MIC_VOLUME",
    "WSS_MONO_SELECT",
    "WSS_STEREO_MIX_IN_VOLUME",
    "WSS_MONO_MIX_IN_VOLUME",
    "WSS_CD_IN_VOLUME",
    "WSS_MIC_IN_VOLUME",
    "WSS_LINE_IN_VOLUME",
    "WSS_AUX_IN_VOLUME",
    "WSS_VIDEO_IN_VOLUME",
    "WSS_PHONE_IN_VOLUME",
    "WSS_ADC_SELECT",
};

// Shifts the field down to bit 0 and masks it to its width. For AC97CTL_CD_LEFT (width 5, shift 8)
// a register of 0x0A05 gives 0x0A after the shift, and the mask 0x1F leaves 10. The result is raw
// register steps, which InitNode passes through ConvertHwValue. On failure Value is left
// untouched.
NTSTATUS CAc97Mixer::ReadBitsFromMixer(Ac97MixerControls Control, PLONG Value)
{
    DOUT(DBG_MIXER, ("+ReadBitsFromMixer"));

    const AC97HWCONTROL& Field = Ac97HwControl[Control];
    USHORT usRegister = 0;
    NTSTATUS ntStatus = m_pPelk->PeekPelk((int)Field.Register, &usRegister);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("ReadBitsFromMixer failed to read the codec register!"));
        DOUT(DBG_MIXER, ("-ReadBitsFromMixer"));
        return ntStatus;
    }

    *Value = (LONG)((usRegister >> Field.Shift) & ((1u << Field.Width) - 1));

    DOUT(DBG_MIXER, ("-ReadBitsFromMixer"));
    return STATUS_SUCCESS;
}

// Read-modify-write of the register in one step of the hardware object,
// against every other codec access: the register's other fields keep the
// values the driver last wrote, even when another processor is writing one
// of them at the same moment. The value is cut to the field's width, so a
// caller's stray bits never reach a neighbouring field.
NTSTATUS CAc97Mixer::WriteBitsToMixer(Ac97MixerControls Control, LONG Value)
{
    DOUT(DBG_MIXER, ("+WriteBitsToMixer"));

    const AC97HWCONTROL& Field = Ac97HwControl[Control];
    ULONG ulFieldMask = (1u << Field.Width) - 1;
    USHORT usMask = (USHORT)(ulFieldMask << Field.Shift);
    USHORT usValue = (USHORT)(((ULONG)Value & ulFieldMask) << Field.Shift);

    NTSTATUS ntStatus = m_pPelk->ModifyPelk((int)Field.Register, usMask, usValue);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("WriteBitsToMixer failed to write the codec register!"));
        DOUT(DBG_MIXER, ("-WriteBitsToMixer"));
        return ntStatus;
    }

    DOUT(DBG_MIXER, ("-WriteBitsToMixer"));
    return STATUS_SUCCESS;
}
