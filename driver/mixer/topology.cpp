// The mixer's filter description and its construction: which lines exist,
// whether the codec has 3D, and the connection list the port is given.

#define STR_MODULENAME "AC97 Mixer: "

#include "mixer/topology.h"

#include "common/debug.h"
#include "common/wide.h"
#include "mixer/mixer.h"

#define ARRAY_COUNT(a) (sizeof(a) / sizeof((a)[0]))

namespace {

constexpr ULONG MIXER_POOL_TAG = ' mdW';

// The 3D stereo enhancement technique of the maker's codecs.
constexpr LONG PENDRIX_3D_TECHNIQUE = 6;

const KSDATARANGE BridgePinDataRange = {{
    sizeof(KSDATARANGE),
    0,
    0,
    0,
    {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
    {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
    {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)},
}};

// KSPIN_DESCRIPTOR wants an array of pointers to ranges, not the range itself. The cast only drops
// const to fit the PKSDATARANGE type; the range stays constant data and must not be written
// through this pointer.
const PKSDATARANGE BridgePinDataRangePointer[] = {const_cast<PKSDATARANGE>(&BridgePinDataRange)};

}  // namespace

// The three zero instance counts and KSPIN_COMMUNICATION_NONE mean that no client can open such a
// pin; it only marks where a signal enters or leaves the filter. Category and Name have their
// address taken, so both arguments must be GUID objects that live as long as the table.
#define BRIDGE_PIN(DataFlow, Category, Name)                                                 \
    {                                                                                        \
        0, 0, 0, nullptr,                                                                    \
        {                                                                                    \
            0, nullptr, 0, nullptr, ARRAY_COUNT(BridgePinDataRangePointer),                  \
                BridgePinDataRangePointer, DataFlow, KSPIN_COMMUNICATION_NONE, &(Category), \
                &(Name), {0}                                                                 \
        }                                                                                    \
    }

// The position in this table is the pin number, so the rows must stay in the order of the PIN_
// constants that the connection tables use. Inputs come first, then the four outputs. The tenth
// and eleventh rows have the same category and name, so only their position tells them apart.
const PCPIN_DESCRIPTOR MiniportPins[PIN_COUNT] = {
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSNODETYPE_SPEAKER, KSAUDFNAME_PC_SPEAKER),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSNODETYPE_PHONE_LINE, KSNODETYPE_PHONE_LINE),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, RILVEX_PIN_3D_DEPTH, RILVEX_PIN_3D_DEPTH),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSAUDFNAME_VIDEO, KSAUDFNAME_VIDEO),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSAUDFNAME_AUX, KSAUDFNAME_AUX),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSAUDFNAME_LINE_IN, KSAUDFNAME_LINE_IN),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSNODETYPE_MICROPHONE, KSNODETYPE_MICROPHONE),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSNODETYPE_CD_PLAYER, KSNODETYPE_CD_PLAYER),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO, KSNODETYPE_LEGACY_AUDIO_CONNECTOR),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO, KSAUDFNAME_MONO_MIX),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO, KSAUDFNAME_MONO_MIX),
    BRIDGE_PIN(KSPIN_DATAFLOW_IN, KSCATEGORY_AUDIO, KSAUDFNAME_STEREO_MIX),
    BRIDGE_PIN(KSPIN_DATAFLOW_OUT, KSAUDFNAME_MONO_OUT, KSAUDFNAME_MONO_OUT),
    BRIDGE_PIN(KSPIN_DATAFLOW_OUT, KSNODETYPE_HEADPHONES, KSNODETYPE_HEADPHONES),
    BRIDGE_PIN(KSPIN_DATAFLOW_OUT, KSCATEGORY_AUDIO, KSNODETYPE_LEGACY_AUDIO_CONNECTOR),
    BRIDGE_PIN(KSPIN_DATAFLOW_OUT, KSNODETYPE_SPEAKER, KSAUDFNAME_MASTER_VOLUME),
};

#undef BRIDGE_PIN

// Every row belongs to the audio property set; what differs is the property id, the verbs allowed
// and the handler that serves them.
#define AUDIO_PROPERTY(Id, Flags, Handler) {&KSPROPSETID_Audio, Id, Flags, Handler}

namespace {

// Volume also answers basic support, unlike mute and AGC, because a client has to ask for the
// range and stepping of a level, whereas an on/off value needs no range.
const PCPROPERTY_ITEM PropertiesVolume[] = {
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_VOLUMELEVEL,
                   PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET |
                       PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                   PropertyHandler_Volume),
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET,
                   PropertyHandler_CpuResources),
};

// Mute is a plain switch, so only get and set are offered.
const PCPROPERTY_ITEM PropertiesMute[] = {
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_MUTE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
                   PropertyHandler_Mute),
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET,
                   PropertyHandler_CpuResources),
};

// Serves both microphone switches, the boost and the alternate select. Both are shown to clients
// as AGC nodes because each is a single on/off value, and the handler has to tell them apart by
// the node in the request.
const PCPROPERTY_ITEM PropertiesAgc[] = {
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_AGC, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
                   PropertyHandler_Agc),
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET,
                   PropertyHandler_CpuResources),
};

// A sum node has nothing to set. It still carries a table so that a client can query its CPU
// resources like those of the other nodes.
const PCPROPERTY_ITEM PropertiesSum[] = {
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET,
                   PropertyHandler_CpuResources),
};

}  // namespace

// The bound is written out and has to follow the number of rows: a larger one would leave a zeroed
// property item at the end, a smaller one does not compile.
const PCPROPERTY_ITEM PropertiesMux[2] = {
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_MUX_SOURCE,
                   PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET |
                       PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
                   PropertyHandler_Mux),
    AUDIO_PROPERTY(KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET,
                   PropertyHandler_CpuResources),
};

#undef AUDIO_PROPERTY

namespace {

// The macro takes the item count from the size of the array it is given, so it needs the array
// itself and not a pointer. A property added to one of the arrays above is then picked up without
// further change here.
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationVolume, PropertiesVolume);
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationMute, PropertiesMute);
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationMux, PropertiesMux);
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationAgc, PropertiesAgc);
DEFINE_PCAUTOMATION_TABLE_PROP(AutomationSum, PropertiesSum);

}  // namespace

// The fields are flags, automation table, node type and name. Since the automation table comes
// with the node type, each volume node in the filter shares one handler, which must look at the
// node id to find the register to use.
#define VOLUME_NODE(Name) {0, &AutomationVolume, &KSNODETYPE_VOLUME, &(Name)}
#define MUTE_NODE(Name) {0, &AutomationMute, &KSNODETYPE_MUTE, &(Name)}
#define AGC_NODE(Name) {0, &AutomationAgc, &KSNODETYPE_AGC, &(Name)}
// Sum and mux nodes pass no name GUID, so only their type describes them to a client.
#define SUM_NODE {0, &AutomationSum, &KSNODETYPE_SUM, nullptr}
#define MUX_NODE {0, &AutomationMux, &KSNODETYPE_MUX, nullptr}

// The row index is the node id used in the connection tables and handed to the property handlers,
// so a new node must be put at the place of its WSS_ constant. Names are not unique:
// KSAUDFNAME_MIC_VOLUME, for example, labels the playback, the mono out and the record volume of
// the microphone.
const PCNODE_DESCRIPTOR TopologyNodes[WSS_NODE_COUNT] = {
    VOLUME_NODE(KSAUDFNAME_WAVE_VOLUME),               // WSS_PCM_OUT_VOLUME
    MUTE_NODE(KSAUDFNAME_WAVE_MUTE),                   // WSS_PCM_OUT_MUTE
    VOLUME_NODE(KSAUDFNAME_CD_VOLUME),                 // WSS_CD_VOLUME
    MUTE_NODE(KSAUDFNAME_CD_MUTE),                     // WSS_CD_MUTE
    AGC_NODE(KSAUDFNAME_MICROPHONE_BOOST),             // WSS_MIC_BOOST
    AGC_NODE(KSAUDFNAME_ALTERNATE_MICROPHONE),         // WSS_MIC_ALTERNATE
    VOLUME_NODE(KSAUDFNAME_MIC_VOLUME),                // WSS_MIC_VOLUME
    MUTE_NODE(KSAUDFNAME_MIC_MUTE),                    // WSS_MIC_MUTE
    VOLUME_NODE(KSAUDFNAME_LINE_VOLUME),               // WSS_LINE_VOLUME
    MUTE_NODE(KSAUDFNAME_LINE_MUTE),                   // WSS_LINE_MUTE
    VOLUME_NODE(KSAUDFNAME_AUX_VOLUME),                // WSS_AUX_VOLUME
    MUTE_NODE(KSAUDFNAME_AUX_MUTE),                    // WSS_AUX_MUTE
    VOLUME_NODE(KSAUDFNAME_VIDEO_VOLUME),              // WSS_VIDEO_VOLUME
    MUTE_NODE(KSAUDFNAME_VIDEO_MUTE),                  // WSS_VIDEO_MUTE
    VOLUME_NODE(RILVEX_NAME_3D_DEPTH),                 // WSS_3D_VOLUME
    MUTE_NODE(RILVEX_NAME_3D_OFF),                     // WSS_3D_MUTE
    SUM_NODE,                                          // WSS_SOURCE_SUM
    VOLUME_NODE(RILVEX_NAME_PHONE_VOLUME),             // WSS_PHONE_VOLUME
    MUTE_NODE(RILVEX_NAME_PHONE_MUTE),                 // WSS_PHONE_MUTE
    VOLUME_NODE(RILVEX_NAME_BEEP_VOLUME),              // WSS_BEEP_VOLUME
    MUTE_NODE(RILVEX_NAME_BEEP_MUTE),                  // WSS_BEEP_MUTE
    SUM_NODE,                                          // WSS_OUTPUT_SUM
    VOLUME_NODE(KSAUDFNAME_MASTER_VOLUME),             // WSS_MASTER_VOLUME
    MUTE_NODE(KSAUDFNAME_MASTER_MUTE),                 // WSS_MASTER_MUTE
    VOLUME_NODE(RILVEX_NAME_HPHONE_VOLUME),            // WSS_HPHONE_VOLUME
    MUTE_NODE(RILVEX_NAME_HPHONE_MUTE),                // WSS_HPHONE_MUTE
    VOLUME_NODE(KSAUDFNAME_WAVE_VOLUME),               // WSS_MONO_PCM_VOLUME
    VOLUME_NODE(KSAUDFNAME_MIC_VOLUME),                // WSS_MONO_MIC_VOLUME
    MUX_NODE,                                          // WSS_MONO_SELECT
    VOLUME_NODE(KSAUDFNAME_STEREO_MIX_VOLUME),         // WSS_STEREO_MIX_IN_VOLUME
    VOLUME_NODE(KSAUDFNAME_MONO_MIX_VOLUME),           // WSS_MONO_MIX_IN_VOLUME
    VOLUME_NODE(KSAUDFNAME_CD_VOLUME),                 // WSS_CD_IN_VOLUME
    VOLUME_NODE(KSAUDFNAME_MIC_VOLUME),                // WSS_MIC_IN_VOLUME
    VOLUME_NODE(KSAUDFNAME_LINE_VOLUME),               // WSS_LINE_IN_VOLUME
    VOLUME_NODE(KSAUDFNAME_AUX_VOLUME),                // WSS_AUX_IN_VOLUME
    VOLUME_NODE(KSAUDFNAME_VIDEO_VOLUME),              // WSS_VIDEO_IN_VOLUME
    VOLUME_NODE(RILVEX_NAME_PHONE_VOLUME),             // WSS_PHONE_IN_VOLUME
    MUX_NODE,                                          // WSS_ADC_SELECT
};

#undef VOLUME_NODE
#undef MUTE_NODE
#undef AGC_NODE
#undef SUM_NODE
#undef MUX_NODE

// A node's output is its pin 0, its inputs count from 1; PCFILTER_NODE
// stands for the filter, whose "pin" is then a filter pin.
#define F PCFILTER_NODE

// Each row reads from node, from pin, to node, to pin. The count given to the port is
// MIXER_CONNECTION_COUNT and not the number of rows, so the constant must equal the 58 rows here;
// a spare element would be zero-filled and read as a real connection. One output may feed several
// inputs, as WSS_MIC_ALTERNATE does for playback, mono out and recording, but each input number of
// a sum or mux is used once.
const PCCONNECTION_DESCRIPTOR MiniportConnections[MIXER_CONNECTION_COUNT] = {
    {F, PIN_WAVEOUT_SOURCE, WSS_PCM_OUT_VOLUME, 1},
    {WSS_PCM_OUT_VOLUME, 0, WSS_PCM_OUT_MUTE, 1},
    {WSS_PCM_OUT_MUTE, 0, WSS_SOURCE_SUM, 1},
    {F, PIN_CD_SOURCE, WSS_CD_VOLUME, 1},
    {WSS_CD_VOLUME, 0, WSS_CD_MUTE, 1},
    {WSS_CD_MUTE, 0, WSS_SOURCE_SUM, 2},
    {F, PIN_MIC_SOURCE, WSS_MIC_BOOST, 1},
    {WSS_MIC_BOOST, 0, WSS_MIC_ALTERNATE, 1},
    {WSS_MIC_ALTERNATE, 0, WSS_MIC_VOLUME, 1},
    {WSS_MIC_VOLUME, 0, WSS_MIC_MUTE, 1},
    {WSS_MIC_MUTE, 0, WSS_SOURCE_SUM, 3},
    {F, PIN_LINEIN_SOURCE, WSS_LINE_VOLUME, 1},
    {WSS_LINE_VOLUME, 0, WSS_LINE_MUTE, 1},
    {WSS_LINE_MUTE, 0, WSS_SOURCE_SUM, 4},
    {F, PIN_AUX_SOURCE, WSS_AUX_VOLUME, 1},
    {WSS_AUX_VOLUME, 0, WSS_AUX_MUTE, 1},
    {WSS_AUX_MUTE, 0, WSS_SOURCE_SUM, 5},
    {F, PIN_VIDEO_SOURCE, WSS_VIDEO_VOLUME, 1},
    {WSS_VIDEO_VOLUME, 0, WSS_VIDEO_MUTE, 1},
    {WSS_VIDEO_MUTE, 0, WSS_SOURCE_SUM, 6},
    {F, PIN_3D_SOURCE, WSS_3D_VOLUME, 1},
    {WSS_3D_VOLUME, 0, WSS_3D_MUTE, 1},
    {WSS_3D_MUTE, 0, WSS_SOURCE_SUM, 7},
    {WSS_SOURCE_SUM, 0, WSS_OUTPUT_SUM, 1},
    {F, PIN_PHONE_SOURCE, WSS_PHONE_VOLUME, 1},
    {WSS_PHONE_VOLUME, 0, WSS_PHONE_MUTE, 1},
    {WSS_PHONE_MUTE, 0, WSS_OUTPUT_SUM, 2},
    {F, PIN_PCBEEP_SOURCE, WSS_BEEP_VOLUME, 1},
    {WSS_BEEP_VOLUME, 0, WSS_BEEP_MUTE, 1},
    {WSS_BEEP_MUTE, 0, WSS_OUTPUT_SUM, 3},
    {WSS_OUTPUT_SUM, 0, WSS_MASTER_VOLUME, 1},
    {WSS_MASTER_VOLUME, 0, WSS_MASTER_MUTE, 1},
    {WSS_MASTER_MUTE, 0, F, PIN_LINEOUT_DEST},
    {WSS_OUTPUT_SUM, 0, WSS_HPHONE_VOLUME, 1},
    {WSS_HPHONE_VOLUME, 0, WSS_HPHONE_MUTE, 1},
    {WSS_HPHONE_MUTE, 0, F, PIN_HPHONEOUT_DEST},
    {F, PIN_MONOPCM_SOURCE, WSS_MONO_PCM_VOLUME, 1},
    {WSS_MONO_PCM_VOLUME, 0, WSS_MONO_SELECT, 1},
    {WSS_MIC_ALTERNATE, 0, WSS_MONO_MIC_VOLUME, 1},
    {WSS_MONO_MIC_VOLUME, 0, WSS_MONO_SELECT, 2},
    {WSS_MONO_SELECT, 0, F, PIN_MONOOUT_DEST},
    {WSS_MIC_ALTERNATE, 0, WSS_MIC_IN_VOLUME, 1},
    {WSS_MIC_IN_VOLUME, 0, WSS_ADC_SELECT, 1},
    {F, PIN_CD_SOURCE, WSS_CD_IN_VOLUME, 1},
    {WSS_CD_IN_VOLUME, 0, WSS_ADC_SELECT, 2},
    {F, PIN_VIDEO_SOURCE, WSS_VIDEO_IN_VOLUME, 1},
    {WSS_VIDEO_IN_VOLUME, 0, WSS_ADC_SELECT, 3},
    {F, PIN_AUX_SOURCE, WSS_AUX_IN_VOLUME, 1},
    {WSS_AUX_IN_VOLUME, 0, WSS_ADC_SELECT, 4},
    {F, PIN_LINEIN_SOURCE, WSS_LINE_IN_VOLUME, 1},
    {WSS_LINE_IN_VOLUME, 0, WSS_ADC_SELECT, 5},
    {F, PIN_STEREOMIX_SOURCE, WSS_STEREO_MIX_IN_VOLUME, 1},
    {WSS_STEREO_MIX_IN_VOLUME, 0, WSS_ADC_SELECT, 6},
    {F, PIN_MONOMIX_SOURCE, WSS_MONO_MIX_IN_VOLUME, 1},
    {WSS_MONO_MIX_IN_VOLUME, 0, WSS_ADC_SELECT, 7},
    {F, PIN_PHONE_SOURCE, WSS_PHONE_IN_VOLUME, 1},
    {WSS_PHONE_IN_VOLUME, 0, WSS_ADC_SELECT, 8},
    {WSS_ADC_SELECT, 0, F, PIN_WAVEIN_DEST},
};

// Serves as the template that CreateFilterDescriptor copies. Only the connection fields are ever
// replaced in the copy, so pins and nodes of disabled lines remain listed and keep their numbers;
// they just have no connections.
const PCFILTER_DESCRIPTOR MiniportMixerFilterDescriptor = {
    0,                                // Version
    nullptr,                          // AutomationTable
    sizeof(PCPIN_DESCRIPTOR),         // PinSize
    PIN_COUNT,                        // PinCount
    MiniportPins,                     // Pins
    sizeof(PCNODE_DESCRIPTOR),        // NodeSize
    WSS_NODE_COUNT,                   // NodeCount
    TopologyNodes,                    // Nodes
    MIXER_CONNECTION_COUNT,           // ConnectionCount
    MiniportConnections,              // Connections
    0,                                // CategoryCount
    nullptr                           // Categories
};

const BOOLEAN_DEFAULT PinDefault[LINE_COUNT] = {
    {WIDE("DisableBeep"), TRUE},
    {WIDE("DisablePhone"), TRUE},
    {WIDE("Disable3d"), TRUE},
    {WIDE("DisableVideo"), TRUE},
    {WIDE("DisableAux"), TRUE},
    {WIDE("DisableLine"), TRUE},
    {WIDE("DisableMic"), TRUE},
    {WIDE("DisableCd"), TRUE},
    {WIDE("DisablePcm"), TRUE},
    {WIDE("DisableMonoPcm"), TRUE},
    {WIDE("DisableMonoMix"), TRUE},
    {WIDE("DisableStereoMix"), TRUE},
    {WIDE("DisableMonoOut"), TRUE},
    {WIDE("DisableHPhone"), TRUE},
    {WIDE("DisableRecord"), TRUE},
    {WIDE("DisableMaster"), TRUE},
};

// The groups of the custom connection list, each the path of one line.
namespace {

// Goes into every custom list, whatever lines exist. The microphone's first two steps sit here
// because its playback, record and mono out paths all start at WSS_MIC_ALTERNATE; adding them in
// each of those groups would list the same connection more than once.
const KSTOPOLOGY_CONNECTION ConnectionsDefault[] = {
    {WSS_SOURCE_SUM, 0, WSS_OUTPUT_SUM, 1},
    {F, PIN_MIC_SOURCE, WSS_MIC_BOOST, 1},
    {WSS_MIC_BOOST, 0, WSS_MIC_ALTERNATE, 1},
};
// Beep and phone enter at WSS_OUTPUT_SUM, behind WSS_SOURCE_SUM, so they are mixed in after the
// other sources. The input numbers here and in the groups below are those of the static table and
// stay fixed even when lines in between are missing.
const KSTOPOLOGY_CONNECTION ConnectionsBeep[] = {
    {F, PIN_PCBEEP_SOURCE, WSS_BEEP_VOLUME, 1},
    {WSS_BEEP_VOLUME, 0, WSS_BEEP_MUTE, 1},
    {WSS_BEEP_MUTE, 0, WSS_OUTPUT_SUM, 3},
};
const KSTOPOLOGY_CONNECTION ConnectionsPhone[] = {
    {F, PIN_PHONE_SOURCE, WSS_PHONE_VOLUME, 1},
    {WSS_PHONE_VOLUME, 0, WSS_PHONE_MUTE, 1},
    {WSS_PHONE_MUTE, 0, WSS_OUTPUT_SUM, 2},
};
// The record groups start again at the filter pin, not behind the playback mute, so the playback
// volume and mute nodes are not on the record path. The last number is the input of WSS_ADC_SELECT
// and thus the value that stands for this source in the mux, here 8.
const KSTOPOLOGY_CONNECTION ConnectionsPhoneRecord[] = {
    {F, PIN_PHONE_SOURCE, WSS_PHONE_IN_VOLUME, 1},
    {WSS_PHONE_IN_VOLUME, 0, WSS_ADC_SELECT, 8},
};
// The 3D depth control is modelled as a source of its own with a volume and a mute, feeding input
// 7 of the source sum.
const KSTOPOLOGY_CONNECTION Connections3d[] = {
    {F, PIN_3D_SOURCE, WSS_3D_VOLUME, 1},
    {WSS_3D_VOLUME, 0, WSS_3D_MUTE, 1},
    {WSS_3D_MUTE, 0, WSS_SOURCE_SUM, 7},
};
const KSTOPOLOGY_CONNECTION ConnectionsVideo[] = {
    {F, PIN_VIDEO_SOURCE, WSS_VIDEO_VOLUME, 1},
    {WSS_VIDEO_VOLUME, 0, WSS_VIDEO_MUTE, 1},
    {WSS_VIDEO_MUTE, 0, WSS_SOURCE_SUM, 6},
};
const KSTOPOLOGY_CONNECTION ConnectionsVideoRecord[] = {
    {F, PIN_VIDEO_SOURCE, WSS_VIDEO_IN_VOLUME, 1},
    {WSS_VIDEO_IN_VOLUME, 0, WSS_ADC_SELECT, 3},
};
const KSTOPOLOGY_CONNECTION ConnectionsAux[] = {
    {F, PIN_AUX_SOURCE, WSS_AUX_VOLUME, 1},
    {WSS_AUX_VOLUME, 0, WSS_AUX_MUTE, 1},
    {WSS_AUX_MUTE, 0, WSS_SOURCE_SUM, 5},
};
const KSTOPOLOGY_CONNECTION ConnectionsAuxRecord[] = {
    {F, PIN_AUX_SOURCE, WSS_AUX_IN_VOLUME, 1},
    {WSS_AUX_IN_VOLUME, 0, WSS_ADC_SELECT, 4},
};
const KSTOPOLOGY_CONNECTION ConnectionsLine[] = {
    {F, PIN_LINEIN_SOURCE, WSS_LINE_VOLUME, 1},
    {WSS_LINE_VOLUME, 0, WSS_LINE_MUTE, 1},
    {WSS_LINE_MUTE, 0, WSS_SOURCE_SUM, 4},
};
const KSTOPOLOGY_CONNECTION ConnectionsLineRecord[] = {
    {F, PIN_LINEIN_SOURCE, WSS_LINE_IN_VOLUME, 1},
    {WSS_LINE_IN_VOLUME, 0, WSS_ADC_SELECT, 5},
};
// Takes the place of ConnectionsMic when "DisableAdvMic" is set; the two are never added together,
// since both drive input 1 of WSS_MIC_VOLUME. The microphone pin then has two connections, this
// one and the one to WSS_MIC_BOOST from the default group.
const KSTOPOLOGY_CONNECTION ConnectionsMicDirect[] = {
    {F, PIN_MIC_SOURCE, WSS_MIC_VOLUME, 1},
    {WSS_MIC_VOLUME, 0, WSS_MIC_MUTE, 1},
    {WSS_MIC_MUTE, 0, WSS_SOURCE_SUM, 3},
};
// Begins at a node instead of a filter pin, so it relies on ConnectionsDefault to tie
// WSS_MIC_ALTERNATE to the microphone pin.
const KSTOPOLOGY_CONNECTION ConnectionsMic[] = {
    {WSS_MIC_ALTERNATE, 0, WSS_MIC_VOLUME, 1},
    {WSS_MIC_VOLUME, 0, WSS_MIC_MUTE, 1},
    {WSS_MIC_MUTE, 0, WSS_SOURCE_SUM, 3},
};
const KSTOPOLOGY_CONNECTION ConnectionsMicRecord[] = {
    {WSS_MIC_ALTERNATE, 0, WSS_MIC_IN_VOLUME, 1},
    {WSS_MIC_IN_VOLUME, 0, WSS_ADC_SELECT, 1},
};
// Input 2 of the mono select; input 1 is the mono PCM path. The mux output itself is connected by
// ConnectionsMonoOut.
const KSTOPOLOGY_CONNECTION ConnectionsMicMonoOut[] = {
    {WSS_MIC_ALTERNATE, 0, WSS_MONO_MIC_VOLUME, 1},
    {WSS_MONO_MIC_VOLUME, 0, WSS_MONO_SELECT, 2},
};
const KSTOPOLOGY_CONNECTION ConnectionsCd[] = {
    {F, PIN_CD_SOURCE, WSS_CD_VOLUME, 1},
    {WSS_CD_VOLUME, 0, WSS_CD_MUTE, 1},
    {WSS_CD_MUTE, 0, WSS_SOURCE_SUM, 2},
};
const KSTOPOLOGY_CONNECTION ConnectionsCdRecord[] = {
    {F, PIN_CD_SOURCE, WSS_CD_IN_VOLUME, 1},
    {WSS_CD_IN_VOLUME, 0, WSS_ADC_SELECT, 2},
};
const KSTOPOLOGY_CONNECTION ConnectionsPcm[] = {
    {F, PIN_WAVEOUT_SOURCE, WSS_PCM_OUT_VOLUME, 1},
    {WSS_PCM_OUT_VOLUME, 0, WSS_PCM_OUT_MUTE, 1},
    {WSS_PCM_OUT_MUTE, 0, WSS_SOURCE_SUM, 1},
};
// Leads only to the mono select, never to the output sum, so this line counts as a source for mono
// out but not for master or headphone.
const KSTOPOLOGY_CONNECTION ConnectionsMonoPcm[] = {
    {F, PIN_MONOPCM_SOURCE, WSS_MONO_PCM_VOLUME, 1},
    {WSS_MONO_PCM_VOLUME, 0, WSS_MONO_SELECT, 1},
};
// The two mix lines exist for recording only and have no playback group.
const KSTOPOLOGY_CONNECTION ConnectionsMonoMix[] = {
    {F, PIN_MONOMIX_SOURCE, WSS_MONO_MIX_IN_VOLUME, 1},
    {WSS_MONO_MIX_IN_VOLUME, 0, WSS_ADC_SELECT, 7},
};
const KSTOPOLOGY_CONNECTION ConnectionsStereoMix[] = {
    {F, PIN_STEREOMIX_SOURCE, WSS_STEREO_MIX_IN_VOLUME, 1},
    {WSS_STEREO_MIX_IN_VOLUME, 0, WSS_ADC_SELECT, 6},
};
const KSTOPOLOGY_CONNECTION ConnectionsMonoOut[] = {
    {WSS_MONO_SELECT, 0, F, PIN_MONOOUT_DEST},
};
// Headphone and master both branch off WSS_OUTPUT_SUM, each with its own volume and mute, so they
// carry the same mix at separate levels.
const KSTOPOLOGY_CONNECTION ConnectionsHPhone[] = {
    {WSS_OUTPUT_SUM, 0, WSS_HPHONE_VOLUME, 1},
    {WSS_HPHONE_VOLUME, 0, WSS_HPHONE_MUTE, 1},
    {WSS_HPHONE_MUTE, 0, F, PIN_HPHONEOUT_DEST},
};
const KSTOPOLOGY_CONNECTION ConnectionsWaveIn[] = {
    {WSS_ADC_SELECT, 0, F, PIN_WAVEIN_DEST},
};
const KSTOPOLOGY_CONNECTION ConnectionsLineOut[] = {
    {WSS_OUTPUT_SUM, 0, WSS_MASTER_VOLUME, 1},
    {WSS_MASTER_VOLUME, 0, WSS_MASTER_MUTE, 1},
    {WSS_MASTER_MUTE, 0, F, PIN_LINEOUT_DEST},
};

}  // namespace

#undef F

// Fills m_bLineEnabled and m_bUseDefaultTopology, which CreateFilterDescriptor reads, so it must
// run first. The registry decides each line, then the codec can overrule the 3D line. If the codec
// can't be read the error is returned, although the line table has already been filled from the
// registry by then.
NTSTATUS CAc97Mixer::InitPins()
{
    DOUT(DBG_MIXER, ("+InitPins"));

    // Starts as TRUE and is only ever cleared below: a single missing line is enough to need a
    // custom list.
    m_bUseDefaultTopology = TRUE;
    UCHAR ucDisable = 0;
    for (ULONG i = 0; i < LINE_COUNT; i++) {
        NTSTATUS ntStatus =
            m_pPelk->ReadMixerRegistrySubKey(PinDefault[i].ValueName, sizeof(ucDisable), &ucDisable);
        // A value that was read wins, with nonzero meaning disabled: "DisableAux" = 1 gives FALSE,
        // 0 gives TRUE. If the read fails, ucDisable may still hold the value of an earlier round,
        // so it is ignored and the table's default is used.
        m_bLineEnabled[i] = NT_SUCCESS(ntStatus) ? (ucDisable == 0) : PinDefault[i].Default;
        if (!m_bLineEnabled[i])
            m_bUseDefaultTopology = FALSE;
    }

    LONG lTechnique = 0;
    NTSTATUS ntStatus = ReadBitsFromMixer(AC97CTL_3D_TECHNIQUE, &lTechnique);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("InitPins couldn't determine 3D state!"));
        DOUT(DBG_MIXER, ("-InitPins"));
        return ntStatus;
    }

    // Technique 0 means that the codec has no 3D enhancement. The line is turned off even if the
    // registry allows it, and the static table is ruled out because it contains the 3D path.
    if (lTechnique == 0) {
        DOUT(DBG_INFO, ("No 3D support."));
        m_bUseDefaultTopology = FALSE;
        m_bLineEnabled[LINE_3D] = FALSE;
    } else if (lTechnique == PENDRIX_3D_TECHNIQUE) {
        if (m_bLineEnabled[LINE_3D])
            DOUT(DBG_INFO, ("Pendrix 3D support enabled."));
        else
            DOUT(DBG_INFO, ("Pendrix 3D support disabled."));
    } else {
        // Other techniques are only logged; like the known one they leave the line as the registry
        // set it.
        DOUT(DBG_INFO, ("3D type %d detected.", (int)lTechnique));
    }

    DOUT(DBG_MIXER, ("-InitPins"));
    return STATUS_SUCCESS;
}

// Each group goes in front of those added before it. On failure the list and
// the running count stay as they were.
NTSTATUS CAc97Mixer::AddConnection(const KSTOPOLOGY_CONNECTION* Group, ULONG GroupCount,
                                   ULONG CurrentCount, PULONG Total)
{
    DOUT(DBG_MIXER, ("+AddConnection"));

    // The list has no spare room, so each call allocates a block of the exact new size. Paged pool
    // requires an IRQL below DISPATCH_LEVEL. The size can't overflow with the groups of this file,
    // which add up to at most 58 entries.
    PKSTOPOLOGY_CONNECTION pNew = (PKSTOPOLOGY_CONNECTION)ExAllocatePoolWithTag(
        PagedPool, (GroupCount + CurrentCount) * sizeof(KSTOPOLOGY_CONNECTION), MIXER_POOL_TAG);
    if (!pNew) {
        DERR(("AddConnection failed to allocate descriptor!"));
        DOUT(DBG_MIXER, ("-AddConnection"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // With 3 entries in the list and a group of 3, the group takes places 0 to 2 and the old
    // entries move to 3 to 5, giving a total of 6.
    RtlCopyMemory(pNew, Group, GroupCount * sizeof(KSTOPOLOGY_CONNECTION));
    // Null on the first call, when there is nothing to carry over. Otherwise CurrentCount must be
    // the exact length of the present list, as it sets how much is read from the old block.
    if (m_pConnections) {
        RtlCopyMemory(pNew + GroupCount, m_pConnections,
                      CurrentCount * sizeof(KSTOPOLOGY_CONNECTION));
        ExFreePool(m_pConnections);
    }
    // The member is switched only after the old entries have been copied and their block freed, so
    // it always owns exactly one list.
    m_pConnections = pNew;
    *Total += GroupCount;

    DOUT(DBG_MIXER, ("-AddConnection"));
    return STATUS_SUCCESS;
}

// With every line present and 3D on the codec the static table serves;
// otherwise the list is built from the paths of the lines that exist, and
// outputs without a source are left unconnected. A failed allocation on the
// way falls back to the static table; the partial list is freed with the
// mixer.
NTSTATUS CAc97Mixer::CreateFilterDescriptor()
{
    DOUT(DBG_MIXER, ("+CreateFilterDescriptor"));

    m_pFilterDescriptor =
        (PPCFILTER_DESCRIPTOR)ExAllocatePoolWithTag(PagedPool, sizeof(PCFILTER_DESCRIPTOR), MIXER_POOL_TAG);
    if (!m_pFilterDescriptor) {
        DERR(("Failed to allocate filter descriptor!"));
        DOUT(DBG_MIXER, ("-CreateFilterDescriptor"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(m_pFilterDescriptor, &MiniportMixerFilterDescriptor, sizeof(PCFILTER_DESCRIPTOR));

    if (m_bUseDefaultTopology) {
        DOUT(DBG_INFO, ("Using the default mixer topology."));
        DOUT(DBG_MIXER, ("-CreateFilterDescriptor"));
        return STATUS_SUCCESS;
    }

    DOUT(DBG_INFO, ("Using a custom mixer topology."));

    const BOOLEAN* Line = m_bLineEnabled;
    ULONG ulCount = 0;
    auto Add = [&](const KSTOPOLOGY_CONNECTION* Group, ULONG GroupCount, const char* Message) {
        if (NT_SUCCESS(AddConnection(Group, GroupCount, ulCount, &ulCount)))
            return true;
        DERR(("%s", Message));
        DOUT(DBG_INFO, ("Using the default mixer topology."));
        return false;
    };
#define ADD(Condition, Group, Message)                        \
    if ((Condition) && !Add(Group, ARRAY_COUNT(Group), Message)) { \
        DOUT(DBG_MIXER, ("-CreateFilterDescriptor"));         \
        return STATUS_SUCCESS;                                \
    }

    BOOLEAN bOut = Line[LINE_MASTER] || Line[LINE_HPHONE];
    BOOLEAN bPlaybackSource = Line[LINE_BEEP] || Line[LINE_PHONE] || Line[LINE_VIDEO] ||
                              Line[LINE_AUX] || Line[LINE_LINE] || Line[LINE_MIC] ||
                              Line[LINE_CD] || Line[LINE_PCM];
    BOOLEAN bRecordSource = Line[LINE_PHONE] || Line[LINE_VIDEO] || Line[LINE_AUX] ||
                            Line[LINE_LINE] || Line[LINE_MIC] || Line[LINE_CD] ||
                            Line[LINE_MONOMIX] || Line[LINE_STEREOMIX];

    ADD(TRUE, ConnectionsDefault, "Failed to add default connection!");
    ADD(Line[LINE_BEEP] && bOut, ConnectionsBeep, "Failed to add playback BEEP connection!");
    ADD(Line[LINE_PHONE] && bOut, ConnectionsPhone, "Failed to add playback PHONE connections!");
    ADD(Line[LINE_PHONE] && Line[LINE_RECORD], ConnectionsPhoneRecord,
        "Failed to add record PHONE connections!");
    ADD(Line[LINE_3D] && bOut, Connections3d, "Failed to add playback 3D connections!");
    ADD(Line[LINE_VIDEO] && bOut, ConnectionsVideo, "Failed to add playback VIDEO connections!");
    ADD(Line[LINE_VIDEO] && Line[LINE_RECORD], ConnectionsVideoRecord,
        "Failed to add record VIDEO connections!");
    ADD(Line[LINE_AUX] && bOut, ConnectionsAux, "Failed to add playback AUX connections!");
    ADD(Line[LINE_AUX] && Line[LINE_RECORD], ConnectionsAuxRecord,
        "Failed to add record AUX connections!");
    ADD(Line[LINE_LINE] && bOut, ConnectionsLine, "Failed to add playback LINE connections!");
    ADD(Line[LINE_LINE] && Line[LINE_RECORD], ConnectionsLineRecord,
        "Failed to add record LINE connections!");

    // With "DisableAdvMic" the microphone reaches the output mix straight
    // from its pin, and only when recording exists; the record and mono
    // paths still start behind the boost and the alternate select.
    if (Line[LINE_MIC]) {
        UCHAR ucAdvMic = 0;
        if (!NT_SUCCESS(m_pPelk->ReadMixerRegistrySubKey(WIDE("DisableAdvMic"), sizeof(ucAdvMic),
                                                         &ucAdvMic)))
            ucAdvMic = 0;
        if (ucAdvMic) {
            ADD(Line[LINE_RECORD], ConnectionsMicDirect, "Failed to add record MIC connections!");
        } else {
            ADD(bOut, ConnectionsMic, "Failed to add playback MIC connections!");
        }
        ADD(Line[LINE_RECORD], ConnectionsMicRecord, "Failed to add record MIC connections!");
        ADD(Line[LINE_MONOOUT], ConnectionsMicMonoOut, "Failed to add monoout MIC connections!");
    }

    ADD(Line[LINE_CD] && bOut, ConnectionsCd, "Failed to add playback CD connections!");
    ADD(Line[LINE_CD] && Line[LINE_RECORD], ConnectionsCdRecord,
        "Failed to add record CD connections!");
    ADD(Line[LINE_PCM] && bOut, ConnectionsPcm, "Failed to add PCM connection!");
    ADD(Line[LINE_MONOPCM] && Line[LINE_MONOOUT], ConnectionsMonoPcm,
        "Failed to add MONO_PCM connection!");
    ADD(Line[LINE_MONOMIX] && Line[LINE_RECORD], ConnectionsMonoMix,
        "Failed to add MONO_MIX connection!");
    ADD(Line[LINE_STEREOMIX] && Line[LINE_RECORD], ConnectionsStereoMix,
        "Failed to add STEREO_MIX connection!");
    ADD(Line[LINE_MONOOUT] && (Line[LINE_MONOPCM] || Line[LINE_MIC]), ConnectionsMonoOut,
        "Failed to add MONOOUT connection!");
    ADD(Line[LINE_HPHONE] && bPlaybackSource, ConnectionsHPhone, "Failed to add HPHONE connection!");
    ADD(Line[LINE_RECORD] && bRecordSource, ConnectionsWaveIn, "Failed to add WAVEIN connection!");
    ADD(Line[LINE_MASTER] && bPlaybackSource, ConnectionsLineOut,
        "Failed to add LINEOUT connection!");
#undef ADD

    m_pFilterDescriptor->Connections = (const PCCONNECTION_DESCRIPTOR*)m_pConnections;
    m_pFilterDescriptor->ConnectionCount = ulCount;

    DOUT(DBG_MIXER, ("-CreateFilterDescriptor"));
    return STATUS_SUCCESS;
}
