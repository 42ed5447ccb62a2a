// The WavePci miniport behind the "Wave" subdevice.
#pragma once

#include <portcls.h>

#include "common/interfaces.h"

class CIchStream;

class CIchWave : public IMiniportWavePci, public IPowerNotify, public CUnknown {
private:
    PHYSICAL_ADDRESS m_SilenceBufferAddress;  // 32 zeroed bytes played out by stopping streams
    PPORTWAVEPCI m_pPort;
    PICH m_pIch;
    PPELK m_pPelk;
    PINTERRUPTSYNC m_pInterruptSync;
    PDMACHANNEL m_pDmaChannel;                // shared by all streams
    PADAPTER_OBJECT m_pDmaAdapter;            // the channel's adapter, not counted
    CIchStream* m_pStreams[3];                // the stream on each streaming pin, not counted
    CODECCONFIGURATION m_CodecConfiguration;  // copy taken at Init

    friend class CIchStream;

    void ReleaseInitReferences();

public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CIchWave);
    ~CIchWave() override;

    // IMiniport
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                   PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                   PVOID ResultantFormat, PULONG ResultantFormatLength) override;

    // IMiniportWavePci
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                  PSERVICEGROUP* ServiceGroup) override;
    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                       PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                       PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                       PSERVICEGROUP* ServiceGroup) override;
    void Service() override;

    // IPowerNotify
    void PowerChangeNotify(POWER_STATE PowerState) override;
};

NTSTATUS CreateIchWave(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                       POOL_TYPE PoolType);
