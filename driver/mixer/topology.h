// The mixer's filter: sixteen bridge pins, thirty-eight nodes, the default
// connections and the property tables of the nodes; and the lines that the
// registry can switch off.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

// The driver's own pin and node name GUIDs; the installation data gives
// them their display names.
DEFINE_GUID(RILVEX_PIN_3D_DEPTH, 0x3D8D7AB2L, 0xE0BD, 0x11D2, 0xB4, 0x75, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(RILVEX_NAME_PHONE_VOLUME, 0x307E1008L, 0x9035, 0x11D2, 0x99, 0xD6, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(RILVEX_NAME_PHONE_MUTE, 0x307E1009L, 0x9035, 0x11D2, 0x99, 0xD6, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(RILVEX_NAME_BEEP_VOLUME, 0x307E100AL, 0x9035, 0x11D2, 0x99, 0xD6, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(RILVEX_NAME_BEEP_MUTE, 0x307E100BL, 0x9035, 0x11D2, 0x99, 0xD6, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(RILVEX_NAME_HPHONE_VOLUME, 0x307E100CL, 0x9035, 0x11D2, 0x99, 0xD6, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(RILVEX_NAME_HPHONE_MUTE, 0x307E100DL, 0x9035, 0x11D2, 0x99, 0xD6, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(RILVEX_NAME_3D_DEPTH, 0x307E100EL, 0x9035, 0x11D2, 0x99, 0xD6, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(RILVEX_NAME_3D_OFF, 0x307E100FL, 0x9035, 0x11D2, 0x99, 0xD6, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);

// Filter pins.
enum MIXERPIN {
    PIN_PCBEEP_SOURCE,
    PIN_PHONE_SOURCE,
    PIN_3D_SOURCE,
    PIN_VIDEO_SOURCE,
    PIN_AUX_SOURCE,
    PIN_LINEIN_SOURCE,
    PIN_MIC_SOURCE,
    PIN_CD_SOURCE,
    PIN_WAVEOUT_SOURCE,
    PIN_MONOPCM_SOURCE,
    PIN_MONOMIX_SOURCE,
    PIN_STEREOMIX_SOURCE,
    PIN_MONOOUT_DEST,
    PIN_HPHONEOUT_DEST,
    PIN_WAVEIN_DEST,
    PIN_LINEOUT_DEST,
    PIN_COUNT
};

// Lines that a registry switch under "Mixer" takes out of the topology.
enum MIXERLINE {
    LINE_BEEP,
    LINE_PHONE,
    LINE_3D,
    LINE_VIDEO,
    LINE_AUX,
    LINE_LINE,
    LINE_MIC,
    LINE_CD,
    LINE_PCM,
    LINE_MONOPCM,
    LINE_MONOMIX,
    LINE_STEREOMIX,
    LINE_MONOOUT,
    LINE_HPHONE,
    LINE_RECORD,
    LINE_MASTER,
    LINE_COUNT
};

typedef struct {
    PCWSTR ValueName;
    BOOLEAN Default;
} BOOLEAN_DEFAULT;

extern const BOOLEAN_DEFAULT PinDefault[LINE_COUNT];

constexpr ULONG MIXER_CONNECTION_COUNT = 58;

extern const PCPIN_DESCRIPTOR MiniportPins[PIN_COUNT];
extern const PCNODE_DESCRIPTOR TopologyNodes[];
extern const PCCONNECTION_DESCRIPTOR MiniportConnections[MIXER_CONNECTION_COUNT];
extern const PCFILTER_DESCRIPTOR MiniportMixerFilterDescriptor;
extern const PCPROPERTY_ITEM PropertiesMux[2];
