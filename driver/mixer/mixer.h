// The Topology miniport: the codec's analog mixer as kernel-streaming nodes.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "common/interfaces.h"
#include "mixer/mixtables.h"
#include "mixer/props.h"
#include "mixer/topology.h"

class CAc97Mixer : public IMiniportTopology, public CUnknown {
private:
    PPCFILTER_DESCRIPTOR m_pFilterDescriptor;  // instance copy, owned
    PKSTOPOLOGY_CONNECTION m_pConnections;     // custom connection list, owned
    PPELK m_pPelk;
    BOOLEAN m_bLineEnabled[LINE_COUNT];      // line switches from the registry
    PPORTTOPOLOGY m_pPortTopology;
    BOOLEAN m_bUseDefaultTopology;             // the static connection table serves
    LONG m_NodeValues[WSS_NODE_COUNT][2];      // last value of each node, left and right
    UCHAR m_RecordSourceNode[ADC_SELECT_INPUTS];  // record-gain node of each Record Select code

    // Codec bit access, through the shadow on the read side.
    NTSTATUS ReadBitsFromMixer(Ac97MixerControls Control, PLONG Value);
    NTSTATUS WriteBitsToMixer(Ac97MixerControls Control, LONG Value);

    // A node's answer: read from its codec field while the node drives it,
    // from the node cache while another node holds the field.
    BOOLEAN NodeDrivesCodec(ULONG Node);
    NTSTATUS ReadNodeValue(ULONG Node, LONG Channel, PLONG Value);

    // Node cache from the codec's current settings.
    NTSTATUS InitNode(Ac97MixerControls Control, MixerNodes Node, int Channel);
    NTSTATUS InitControls();

    // Line switches, 3D detection and the filter description.
    NTSTATUS InitPins();
    NTSTATUS CreateFilterDescriptor();
    NTSTATUS AddConnection(const KSTOPOLOGY_CONNECTION* Group, ULONG GroupCount,
                           ULONG CurrentCount, PULONG Total);

    // Register steps to property values and back.
    LONG ConvertHwValue(ULONG Node, LONG HwValue);
    LONG ConvertWssValue(ULONG Node, LONG WssValue);

    friend NTSTATUS NTAPI PropertyHandler_Volume(PPCPROPERTY_REQUEST PropertyRequest);
    friend NTSTATUS NTAPI PropertyHandler_BasicSupport(PPCPROPERTY_REQUEST PropertyRequest);
    friend NTSTATUS NTAPI PropertyHandler_Mute(PPCPROPERTY_REQUEST PropertyRequest);
    friend NTSTATUS NTAPI PropertyHandler_Agc(PPCPROPERTY_REQUEST PropertyRequest);
    friend NTSTATUS NTAPI PropertyHandler_Mux(PPCPROPERTY_REQUEST PropertyRequest);

public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CAc97Mixer);
    ~CAc97Mixer() override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) override;
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat,
                          PULONG ResultantFormatLength) override;

    // IMiniportTopology
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override;
};

NTSTATUS NTAPI CreateAc97Mixer(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                         POOL_TYPE PoolType);
