// The node cache's first values, from the codec's current settings in the
// shadow copy, so that the first GET of any node tells the truth about the
// hardware. Nothing is written to the codec here.

#define STR_MODULENAME "AC97 Mixer: "

#include "mixer/mixer.h"

#include "common/debug.h"

namespace {

// Which control initialises which node, in the order the nodes are filled.
// A stereo volume node takes each channel from its own field (the control
// named here is the left one); the eight record-gain nodes all start from
// the Record Gain fields.
struct NODEINIT {
    Ac97MixerControls Control;
    MixerNodes Node;
};

const NODEINIT NodeInit[] = {
    {AC97CTL_PCM_LEFT, WSS_PCM_OUT_VOLUME},
    {AC97CTL_PCM_MUTE, WSS_PCM_OUT_MUTE},
    {AC97CTL_CD_LEFT, WSS_CD_VOLUME},
    {AC97CTL_CD_MUTE, WSS_CD_MUTE},
    {AC97CTL_MIC_BOOST, WSS_MIC_BOOST},
    {AC97CTL_MIC_SELECT, WSS_MIC_ALTERNATE},
    {AC97CTL_MIC_VOLUME, WSS_MIC_VOLUME},
    {AC97CTL_MIC_MUTE, WSS_MIC_MUTE},
    {AC97CTL_LINE_LEFT, WSS_LINE_VOLUME},
    {AC97CTL_LINE_MUTE, WSS_LINE_MUTE},
    {AC97CTL_AUX_LEFT, WSS_AUX_VOLUME},
    {AC97CTL_AUX_MUTE, WSS_AUX_MUTE},
    {AC97CTL_VIDEO_LEFT, WSS_VIDEO_VOLUME},
    {AC97CTL_VIDEO_MUTE, WSS_VIDEO_MUTE},
    {AC97CTL_3D_DEPTH, WSS_3D_VOLUME},
    {AC97CTL_3D_ENABLE, WSS_3D_MUTE},
    {AC97CTL_PHONE_VOLUME, WSS_PHONE_VOLUME},
    {AC97CTL_PHONE_MUTE, WSS_PHONE_MUTE},
    {AC97CTL_BEEP_VOLUME, WSS_BEEP_VOLUME},
    {AC97CTL_BEEP_MUTE, WSS_BEEP_MUTE},
    {AC97CTL_MASTER_LEFT, WSS_MASTER_VOLUME},
    {AC97CTL_MASTER_MUTE, WSS_MASTER_MUTE},
    {AC97CTL_HPHONE_LEFT, WSS_HPHONE_VOLUME},
    {AC97CTL_HPHONE_MUTE, WSS_HPHONE_MUTE},
    {AC97CTL_MONO_OUT_VOLUME, WSS_MONO_PCM_VOLUME},
    {AC97CTL_MONO_OUT_VOLUME, WSS_MONO_MIC_VOLUME},
    {AC97CTL_MONO_SELECT, WSS_MONO_SELECT},
    {AC97CTL_RECORD_GAIN_LEFT, WSS_STEREO_MIX_IN_VOLUME},
    {AC97CTL_RECORD_GAIN_LEFT, WSS_MONO_MIX_IN_VOLUME},
    {AC97CTL_RECORD_GAIN_LEFT, WSS_CD_IN_VOLUME},
    {AC97CTL_RECORD_GAIN_LEFT, WSS_MIC_IN_VOLUME},
    {AC97CTL_RECORD_GAIN_LEFT, WSS_LINE_IN_VOLUME},
    {AC97CTL_RECORD_GAIN_LEFT, WSS_AUX_IN_VOLUME},
    {AC97CTL_RECORD_GAIN_LEFT, WSS_VIDEO_IN_VOLUME},
    {AC97CTL_RECORD_GAIN_LEFT, WSS_PHONE_IN_VOLUME},
    {AC97CTL_RECORD_SELECT_LEFT, WSS_ADC_SELECT},
};

// The record-gain node of each Record Select code (mux input minus 1).
const UCHAR RecordSourceNode[ADC_SELECT_INPUTS] = {
    WSS_MIC_IN_VOLUME,         // 0 microphone
    WSS_CD_IN_VOLUME,          // 1 CD
    WSS_VIDEO_IN_VOLUME,       // 2 video
    WSS_AUX_IN_VOLUME,         // 3 aux
    WSS_LINE_IN_VOLUME,        // 4 line
    WSS_STEREO_MIX_IN_VOLUME,  // 5 stereo mix
    WSS_MONO_MIX_IN_VOLUME,    // 6 mono mix
    WSS_PHONE_IN_VOLUME,       // 7 phone
};

}  // namespace

// Channel 0 or 1 fills that channel's entry, -1 both.
NTSTATUS CAc97Mixer::InitNode(Ac97MixerControls Control, MixerNodes Node, int Channel)
{
    DOUT(DBG_MIXER, ("+InitNode"));

    LONG lSteps = 0;
    NTSTATUS ntStatus = ReadBitsFromMixer(Control, &lSteps);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("InitNode failed to read from the mixer!"));
        DOUT(DBG_MIXER, ("-InitNode"));
        return ntStatus;
    }

    LONG lValue = ConvertHwValue(Node, lSteps);
    switch (Channel) {
        case 0:
            m_NodeValues[Node][0] = lValue;
            break;
        case 1:
            m_NodeValues[Node][1] = lValue;
            break;
        case -1:
            m_NodeValues[Node][0] = lValue;
            m_NodeValues[Node][1] = lValue;
            break;
        default:
            DERR(("Unknown channel passed to InitNode!"));
            DOUT(DBG_MIXER, ("-InitNode"));
            return STATUS_UNSUCCESSFUL;
    }

    DOUT(DBG_MIXER, ("-InitNode"));
    return STATUS_SUCCESS;
}

NTSTATUS CAc97Mixer::InitControls()
{
    DOUT(DBG_MIXER, ("+InitControls"));

    for (ULONG i = 0; i < sizeof(NodeInit) / sizeof(NodeInit[0]); i++) {
        const MIXERNODE& Node = MixerNode[NodeInit[i].Node];
        NTSTATUS ntStatus;
        if (Node.Kind == NODE_VOLUME && !Node.bMono) {
            ntStatus = InitNode(Node.Channel0, NodeInit[i].Node, 0);
            if (NT_SUCCESS(ntStatus))
                ntStatus = InitNode(Node.Channel1, NodeInit[i].Node, 1);
        } else {
            ntStatus = InitNode(NodeInit[i].Control, NodeInit[i].Node, -1);
        }
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Failed to initialize %s!", MixerNodeName[NodeInit[i].Node]));
            DOUT(DBG_MIXER, ("-InitControls"));
            return ntStatus;
        }
    }

    for (ULONG i = 0; i < ADC_SELECT_INPUTS; i++) m_RecordSourceNode[i] = RecordSourceNode[i];

    DOUT(DBG_MIXER, ("-InitControls"));
    return STATUS_SUCCESS;
}
