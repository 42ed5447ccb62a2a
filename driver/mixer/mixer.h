// The Topology miniport: the codec's analog mixer as kernel-streaming nodes.
#pragma once

#include <portcls.h>

#include "common/interfaces.h"

class CAc97Mixer : public IMiniportTopology, public CUnknown {
private:
    PPCFILTER_DESCRIPTOR m_pFilterDescriptor;  // instance copy, owned
    PKSTOPOLOGY_CONNECTION m_pConnections;     // custom connection list, owned
    PPELK m_pPelk;
    BOOLEAN m_bLineEnabled[16];                // line switches from the registry
    PPORTTOPOLOGY m_pPortTopology;
    BOOLEAN m_bUseDefaultTopology;             // the static connection table serves
    LONG m_NodeValues[38][2];                  // last value of each node, left and right
    UCHAR m_RecordSourceNode[8];               // record-gain node of each Record Select code

public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CAc97Mixer);
    ~CAc97Mixer() override;

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                   PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                   PVOID ResultantFormat, PULONG ResultantFormatLength) override;

    // IMiniportTopology
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                  PPORTTOPOLOGY Port) override;
};

NTSTATUS CreateAc97Mixer(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                         POOL_TYPE PoolType);
