// The WavePci miniport behind the "Wave" subdevice.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "common/interfaces.h"

class CIchStream;

// Pins of the wave filter.
constexpr ULONG PIN_WAVEOUT = 0;         // PCM playback stream in
constexpr ULONG PIN_WAVEIN = 1;          // PCM capture stream out
constexpr ULONG PIN_MICIN = 2;           // microphone capture stream out
constexpr ULONG PIN_WAVEOUT_BRIDGE = 3;  // analog out, to the mixer
constexpr ULONG PIN_WAVEIN_BRIDGE = 4;   // analog in, from the mixer's recording output
constexpr ULONG PIN_MICIN_BRIDGE = 5;    // analog in, microphone path
constexpr ULONG PIN_STREAM_COUNT = 3;    // pins 0 to 2 carry streams

class CIchWave : public IMiniportWavePci, public IPowerNotify, public CUnknown {
private:
    PHYSICAL_ADDRESS m_SilenceBufferAddress;  // 32 zeroed bytes played out by stopping streams
    PPORTWAVEPCI m_pPort;
    PICH m_pIch;
    PPELK m_pPelk;
    PINTERRUPTSYNC m_pInterruptSync;
    PDMACHANNEL m_pDmaChannel;                // shared by all streams
    PADAPTER_OBJECT m_pDmaAdapter;            // the channel's adapter, not counted
    CIchStream* m_pStreams[PIN_STREAM_COUNT];  // the stream on each streaming pin, not counted
    CODECCONFIGURATION m_CodecConfiguration;  // copy taken at Init

    friend class CIchStream;
    friend NTSTATUS NTAPI InterruptServiceRoutine(PINTERRUPTSYNC InterruptSync,
                                                  PVOID DynamicContext);

    void ReleaseInitReferences();
    NTSTATUS SetSampleRate(ULONG SampleRate, BOOLEAN Capture);
    // The microphone pin's rate, on the codec's mic ADC.
    NTSTATUS SetMicSampleRate(ULONG SampleRate);
    // The rate of a stream on the given pin: the mic ADC for the microphone
    // pin, the DAC or the PCM ADC by the capture flag otherwise.
    NTSTATUS SetStreamRate(ULONG SampleRate, ULONG Pin, BOOLEAN Capture)
    {
        return Pin == PIN_MICIN ? SetMicSampleRate(SampleRate) : SetSampleRate(SampleRate, Capture);
    }
    // Enters a stream in the pin table (or clears its entry with null) in
    // step with the interrupt routine, which reads the table unlocked.
    void SetPinStream(ULONG Pin, CIchStream* Stream);

public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CIchWave);
    ~CIchWave() override;

    // IMiniport
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor) override;
    STDMETHODIMP_(NTSTATUS)
    DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                          ULONG OutputBufferLength, PVOID ResultantFormat,
                          PULONG ResultantFormatLength) override;

    // IMiniportWavePci
    STDMETHODIMP_(NTSTATUS)
    Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
         PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(NTSTATUS)
    NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
              PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
              PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override;
    STDMETHODIMP_(void) Service() override;

    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE PowerState) override;
};

NTSTATUS NTAPI CreateIchWave(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                             POOL_TYPE PoolType);

// The adapter's interrupt routine; its context is the miniport's
// IMiniportWavePci interface.
NTSTATUS NTAPI InterruptServiceRoutine(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext);

// The stream format both NewStream and SetFormat accept: 16-bit PCM in a
// KSDATAFORMAT_WAVEFORMATEX, two channels on the PCM pins and one on the
// microphone pin (the mic ADC is mono).
BOOLEAN IsValidStreamFormat(PKSDATAFORMAT DataFormat, ULONG Pin);
// A format at least this long holds the rate, channels and bits that the
// format traces show.
constexpr ULONG FORMAT_TRACE_SIZE = sizeof(KSDATAFORMAT) + FIELD_OFFSET(WAVEFORMATEX, cbSize);
// A KSDATAFORMAT followed by a WAVEFORMATEX, 82 bytes: the structure that
// holds both is padded to 88, but a client need not send the padding.
constexpr ULONG FORMAT_MIN_SIZE = sizeof(KSDATAFORMAT) + FIELD_OFFSET(WAVEFORMATEX, cbSize) + sizeof(USHORT);
