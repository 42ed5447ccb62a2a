// The wave filter's description: pins, data ranges, nodes and connections,
// in one variant per sample-rate-conversion mode. The variants differ only
// in the rates the two PCM pins admit.

#define STR_MODULENAME "rilvex ichwave: "

#include <ksmedia.h>

#include "common/debug.h"
#include "wave/ichwave.h"

namespace {

constexpr KSDATARANGE_AUDIO PcmRange(ULONG MaximumChannels, ULONG MinimumRate, ULONG MaximumRate)
{
    return {{{sizeof(KSDATARANGE_AUDIO), 0, 0, 0, {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
              {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)},
              {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)}}},
            MaximumChannels,
            16,
            16,
            MinimumRate,
            MaximumRate};
}

const KSDATARANGE_AUDIO StreamingPinDataRangePcmNoSrc = PcmRange(2, 48000, 48000);
const KSDATARANGE_AUDIO StreamingPinDataRangePcmRequiredSrc = PcmRange(2, 44100, 48000);
const KSDATARANGE_AUDIO StreamingPinDataRangePcmStandardSrc = PcmRange(2, 8000, 48000);
const KSDATARANGE_AUDIO StreamingPinDataRangePcmFullSrc = PcmRange(2, 7200, 48000);
const KSDATARANGE_AUDIO StreamingPinDataRangeMic = PcmRange(1, 8000, 48000);

const KSDATARANGE BridgePinDataRange = {{sizeof(KSDATARANGE), 0, 0, 0,
                                         {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)},
                                         {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)},
                                         {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)}}};

// The port reads the ranges only; its descriptor types want them writable.
const PKSDATARANGE StreamingPinDataRangePointerPcmNoSrc[] = {
    const_cast<PKSDATARANGE>(&StreamingPinDataRangePcmNoSrc.DataRange)};
const PKSDATARANGE StreamingPinDataRangePointerPcmRequiredSrc[] = {
    const_cast<PKSDATARANGE>(&StreamingPinDataRangePcmRequiredSrc.DataRange)};
const PKSDATARANGE StreamingPinDataRangePointerPcmStandardSrc[] = {
    const_cast<PKSDATARANGE>(&StreamingPinDataRangePcmStandardSrc.DataRange)};
const PKSDATARANGE StreamingPinDataRangePointerPcmFullSrc[] = {
    const_cast<PKSDATARANGE>(&StreamingPinDataRangePcmFullSrc.DataRange)};
const PKSDATARANGE StreamingPinDataRangePointerMic[] = {
    const_cast<PKSDATARANGE>(&StreamingPinDataRangeMic.DataRange)};
const PKSDATARANGE BridgePinDataRangePointer[] = {const_cast<PKSDATARANGE>(&BridgePinDataRange)};

constexpr PCPIN_DESCRIPTOR Pin(ULONG MaxInstances, const PKSDATARANGE* DataRanges,
                               KSPIN_DATAFLOW DataFlow, KSPIN_COMMUNICATION Communication,
                               const GUID* Category, const GUID* Name)
{
    return {MaxInstances,
            MaxInstances,
            0,
            nullptr,
            {0, nullptr, 0, nullptr, 1, DataRanges, DataFlow, Communication, Category, Name, {0}}};
}

// Pins 0 and 1 take the variant's PCM range; pins 2 to 5 are the same in
// every variant.
#define WAVE_PINS(PcmRanges)                                                                    \
    {                                                                                           \
        /* 0: PCM playback stream in */                                                         \
        Pin(1, PcmRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO,       \
            nullptr),                                                                           \
        /* 1: PCM capture stream out */                                                         \
        Pin(1, PcmRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE,       \
            &KSAUDFNAME_RECORDING_CONTROL),                                                     \
        /* 2: microphone capture stream out */                                                  \
        Pin(1, StreamingPinDataRangePointerMic, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK,   \
            &KSCATEGORY_AUDIO, nullptr),                                                        \
        /* 3: analog bridge out, to the mixer's playback input */                               \
        Pin(0, BridgePinDataRangePointer, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,         \
            &KSCATEGORY_AUDIO, nullptr),                                                        \
        /* 4: analog bridge in, from the mixer's recording output */                            \
        Pin(0, BridgePinDataRangePointer, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,          \
            &KSCATEGORY_AUDIO, &KSAUDFNAME_RECORDING_CONTROL),                                  \
        /* 5: analog bridge in, microphone path */                                              \
        Pin(0, BridgePinDataRangePointer, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,          \
            &KSCATEGORY_AUDIO, nullptr),                                                        \
    }

const PCPIN_DESCRIPTOR MiniportPinsNoSrc[] = WAVE_PINS(StreamingPinDataRangePointerPcmNoSrc);
const PCPIN_DESCRIPTOR MiniportPinsRequiredSrc[] =
    WAVE_PINS(StreamingPinDataRangePointerPcmRequiredSrc);
const PCPIN_DESCRIPTOR MiniportPinsStandardSrc[] =
    WAVE_PINS(StreamingPinDataRangePointerPcmStandardSrc);
const PCPIN_DESCRIPTOR MiniportPinsFullSrc[] = WAVE_PINS(StreamingPinDataRangePointerPcmFullSrc);

#undef WAVE_PINS

const PCNODE_DESCRIPTOR MiniportNodes[] = {
    {0, nullptr, &KSNODETYPE_DAC, nullptr},  // 0: DAC
    {0, nullptr, &KSNODETYPE_ADC, nullptr},  // 1: ADC of the PCM capture path
    {0, nullptr, &KSNODETYPE_ADC, nullptr},  // 2: the codec's mic ADC
};

const PCCONNECTION_DESCRIPTOR MiniportConnections[] = {
    {PCFILTER_NODE, PIN_WAVEOUT, 0, 1},         // playback stream pin into the DAC
    {0, 0, PCFILTER_NODE, PIN_WAVEOUT_BRIDGE},  // DAC out to the playback bridge pin
    {PCFILTER_NODE, PIN_WAVEIN_BRIDGE, 1, 1},   // recording bridge pin into the first ADC
    {1, 0, PCFILTER_NODE, PIN_WAVEIN},          // first ADC out to the capture stream pin
    {PCFILTER_NODE, PIN_MICIN_BRIDGE, 2, 1},    // microphone bridge pin into the mic ADC
    {2, 0, PCFILTER_NODE, PIN_MICIN},           // mic ADC out to the microphone stream pin
};

constexpr PCFILTER_DESCRIPTOR Filter(const PCPIN_DESCRIPTOR* Pins)
{
    return {0,
            nullptr,
            sizeof(PCPIN_DESCRIPTOR),
            sizeof(MiniportPinsNoSrc) / sizeof(MiniportPinsNoSrc[0]),
            Pins,
            sizeof(PCNODE_DESCRIPTOR),
            sizeof(MiniportNodes) / sizeof(MiniportNodes[0]),
            MiniportNodes,
            sizeof(MiniportConnections) / sizeof(MiniportConnections[0]),
            MiniportConnections,
            0,
            nullptr};
}

const PCFILTER_DESCRIPTOR MiniportWavePciFilterDescriptorNoSrc = Filter(MiniportPinsNoSrc);
const PCFILTER_DESCRIPTOR MiniportWavePciFilterDescriptorRequiredSrc =
    Filter(MiniportPinsRequiredSrc);
const PCFILTER_DESCRIPTOR MiniportWavePciFilterDescriptorStandardSrc =
    Filter(MiniportPinsStandardSrc);
const PCFILTER_DESCRIPTOR MiniportWavePciFilterDescriptorFullSrc = Filter(MiniportPinsFullSrc);

}  // namespace

NTSTATUS CIchWave::GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor)
{
    DOUT(DBG_WAVE, ("+GetDescription"));

    const PCFILTER_DESCRIPTOR* pDescriptor;
    switch (m_CodecConfiguration.ulSrcMode) {
    case RequiredSrc:
        pDescriptor = &MiniportWavePciFilterDescriptorRequiredSrc;
        break;
    case StandardSrc:
        pDescriptor = &MiniportWavePciFilterDescriptorStandardSrc;
        break;
    case FullSrc:
        pDescriptor = &MiniportWavePciFilterDescriptorFullSrc;
        break;
    default:
        pDescriptor = &MiniportWavePciFilterDescriptorNoSrc;
        break;
    }
    // The port only reads the descriptor.
    *OutFilterDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(pDescriptor);

    DOUT(DBG_WAVE, ("-GetDescription"));
    return STATUS_SUCCESS;
}

// The port driver intersects against the declared ranges itself.
NTSTATUS CIchWave::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                         PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                         PVOID ResultantFormat, PULONG ResultantFormatLength)
{
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(DataRange);
    UNREFERENCED_PARAMETER(MatchingDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);
    DOUT(DBG_WAVE, ("+DataRangeIntersection"));
    DOUT(DBG_WAVE, ("-DataRangeIntersection"));
    return STATUS_NOT_IMPLEMENTED;
}
