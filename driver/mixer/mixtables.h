// The mixer's vocabulary: the codec bit fields it drives (controls), the
// kernel-streaming nodes it exposes, and the tables that tie the two.
#pragma once

#include <wdm.h>

// One codec bit field: register index (byte offset / 2), width and lowest
// bit. Its mask is (2^Width - 1) << Shift.
typedef struct {
    ULONG Register;
    ULONG Width;
    ULONG Shift;
} AC97HWCONTROL;

enum Ac97MixerControls {
    AC97CTL_MASTER_LEFT,
    AC97CTL_MASTER_RIGHT,
    AC97CTL_MASTER_MUTE,
    AC97CTL_HPHONE_LEFT,
    AC97CTL_HPHONE_RIGHT,
    AC97CTL_HPHONE_MUTE,
    AC97CTL_MONO_OUT_VOLUME,
    AC97CTL_MONO_OUT_MUTE,
    AC97CTL_BEEP_VOLUME,
    AC97CTL_BEEP_MUTE,
    AC97CTL_PHONE_VOLUME,
    AC97CTL_PHONE_MUTE,
    AC97CTL_MIC_VOLUME,
    AC97CTL_MIC_MUTE,
    AC97CTL_MIC_BOOST,
    AC97CTL_MIC_SELECT,
    AC97CTL_LINE_LEFT,
    AC97CTL_LINE_RIGHT,
    AC97CTL_LINE_MUTE,
    AC97CTL_CD_LEFT,
    AC97CTL_CD_RIGHT,
    AC97CTL_CD_MUTE,
    AC97CTL_VIDEO_LEFT,
    AC97CTL_VIDEO_RIGHT,
    AC97CTL_VIDEO_MUTE,
    AC97CTL_3D_TECHNIQUE,
    AC97CTL_3D_DEPTH,
    AC97CTL_3D_ENABLE,
    AC97CTL_AUX_LEFT,
    AC97CTL_AUX_RIGHT,
    AC97CTL_AUX_MUTE,
    AC97CTL_PCM_LEFT,
    AC97CTL_PCM_RIGHT,
    AC97CTL_PCM_MUTE,
    AC97CTL_RECORD_SELECT_LEFT,
    AC97CTL_RECORD_SELECT_RIGHT,
    AC97CTL_RECORD_GAIN_LEFT,
    AC97CTL_RECORD_GAIN_RIGHT,
    AC97CTL_RECORD_GAIN_MUTE,
    AC97CTL_MONO_SELECT,
    AC97CTL_COUNT,
    AC97CTL_NONE = -1  // a node channel that drives no field
};

enum MixerNodes {
    WSS_PCM_OUT_VOLUME,
    WSS_PCM_OUT_MUTE,
    WSS_CD_VOLUME,
    WSS_CD_MUTE,
    WSS_MIC_BOOST,
    WSS_MIC_ALTERNATE,
    WSS_MIC_VOLUME,
    WSS_MIC_MUTE,
    WSS_LINE_VOLUME,
    WSS_LINE_MUTE,
    WSS_AUX_VOLUME,
    WSS_AUX_MUTE,
    WSS_VIDEO_VOLUME,
    WSS_VIDEO_MUTE,
    WSS_3D_VOLUME,
    WSS_3D_MUTE,
    WSS_SOURCE_SUM,
    WSS_PHONE_VOLUME,
    WSS_PHONE_MUTE,
    WSS_BEEP_VOLUME,
    WSS_BEEP_MUTE,
    WSS_OUTPUT_SUM,
    WSS_MASTER_VOLUME,
    WSS_MASTER_MUTE,
    WSS_HPHONE_VOLUME,
    WSS_HPHONE_MUTE,
    WSS_MONO_PCM_VOLUME,
    WSS_MONO_MIC_VOLUME,
    WSS_MONO_SELECT,
    WSS_STEREO_MIX_IN_VOLUME,
    WSS_MONO_MIX_IN_VOLUME,
    WSS_CD_IN_VOLUME,
    WSS_MIC_IN_VOLUME,
    WSS_LINE_IN_VOLUME,
    WSS_AUX_IN_VOLUME,
    WSS_VIDEO_IN_VOLUME,
    WSS_PHONE_IN_VOLUME,
    WSS_ADC_SELECT,
    WSS_NODE_COUNT
};

// What a node is, which decides its property handler.
enum MIXERNODEKIND {
    NODE_VOLUME,
    NODE_MUTE,
    NODE_AGC,
    NODE_SUM,
    NODE_MUX
};

// A node's controls by channel. A mono node has no channel 1 control; a
// mux drives both its controls with the one value it has.
typedef struct {
    MIXERNODEKIND Kind;
    BOOLEAN bMono;
    Ac97MixerControls Channel0;
    Ac97MixerControls Channel1;
} MIXERNODE;

extern const AC97HWCONTROL Ac97HwControl[AC97CTL_COUNT];
extern const MIXERNODE MixerNode[WSS_NODE_COUNT];

// The enumerator names of the nodes, as traces and tools show them.
extern const char* const MixerNodeName[WSS_NODE_COUNT];

// The mux inputs of the two mux nodes.
constexpr LONG ADC_SELECT_INPUTS = 8;
constexpr LONG MONO_SELECT_INPUTS = 2;

inline bool IsRecordGainNode(ULONG Node)
{
    return Node >= WSS_STEREO_MIX_IN_VOLUME && Node <= WSS_PHONE_IN_VOLUME;
}
