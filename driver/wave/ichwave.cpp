// The wave miniport: creation, interface queries, initialisation and the
// filter description.

#define STR_MODULENAME "rilvex ichwave: "

#include "wave/ichwave.h"

#include "common/debug.h"

namespace {

// Skeleton filter: the six pins with their data flow, no data ranges, nodes
// or connections. The full descriptors come with the streaming path.
const PCPIN_DESCRIPTOR MiniportPins[] = {
    // 0: PCM playback stream in
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, nullptr,
      nullptr, {0}}},
    // 1: PCM capture stream out
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, nullptr,
      nullptr, {0}}},
    // 2: microphone capture stream out
    {1, 1, 0, nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, nullptr,
      nullptr, {0}}},
    // 3: analog bridge out, to the mixer's playback input
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr,
      nullptr, {0}}},
    // 4: analog bridge in, from the mixer's recording output
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr,
      nullptr, {0}}},
    // 5: analog bridge in, microphone path
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 0, nullptr, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, nullptr,
      nullptr, {0}}},
};

const PCFILTER_DESCRIPTOR MiniportFilterDescriptor = {
    0,                                               // Version
    nullptr,                                         // AutomationTable
    sizeof(PCPIN_DESCRIPTOR),                        // PinSize
    sizeof(MiniportPins) / sizeof(MiniportPins[0]),  // PinCount
    MiniportPins,                                    // Pins
    sizeof(PCNODE_DESCRIPTOR),                       // NodeSize
    0,                                               // NodeCount
    nullptr,                                         // Nodes
    0,                                               // ConnectionCount
    nullptr,                                         // Connections
    0,                                               // CategoryCount
    nullptr                                          // Categories
};

}  // namespace

NTSTATUS CreateIchWave(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                       POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(ClassId);
    DOUT(DBG_WAVE, ("+CreateIchWave"));

    CIchWave* pWave = new (PoolType, PoolTag("PcCr")) CIchWave(UnknownOuter);
    if (!pWave) {
        DOUT(DBG_WAVE, ("-CreateIchWave"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = static_cast<PMINIPORTWAVEPCI>(pWave);
    (*Unknown)->AddRef();

    DOUT(DBG_WAVE, ("-CreateIchWave"));
    return STATUS_SUCCESS;
}

CIchWave::~CIchWave()
{
    DOUT(DBG_WAVE, ("+~CIchWave"));

    if (m_pInterruptSync) {
        m_pInterruptSync->Disconnect();
        m_pInterruptSync->Release();
        m_pInterruptSync = nullptr;
    }
    m_pDmaAdapter = nullptr;
    if (m_pDmaChannel) {
        m_pDmaChannel->FreeBuffer();
        m_pDmaChannel->Release();
        m_pDmaChannel = nullptr;
    }
    if (m_pPort) {
        m_pPort->Release();
        m_pPort = nullptr;
    }
    if (m_pIch) {
        m_pIch->Release();
        m_pIch = nullptr;
    }
    if (m_pPelk) {
        m_pPelk->Release();
        m_pPelk = nullptr;
    }

    DOUT(DBG_WAVE, ("-~CIchWave"));
}

NTSTATUS CIchWave::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    DOUT(DBG_WAVE, ("+NonDelegatingQueryInterface"));

    PUNKNOWN pInterface = nullptr;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWavePci)) {
        pInterface = static_cast<PMINIPORTWAVEPCI>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPowerNotify)) {
        pInterface = static_cast<PPOWERNOTIFY>(this);
    }

    *Object = pInterface;
    if (!pInterface) {
        DOUT(DBG_WARNING, ("WARNING!  Query for interface failed!"));
        DOUT(DBG_WAVE, ("-NonDelegatingQueryInterface"));
        return STATUS_INVALID_PARAMETER;
    }

    pInterface->AddRef();
    DOUT(DBG_WAVE, ("-NonDelegatingQueryInterface"));
    return STATUS_SUCCESS;
}

NTSTATUS CIchWave::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                        PSERVICEGROUP* ServiceGroup)
{
    UNREFERENCED_PARAMETER(ServiceGroup);
    DOUT(DBG_WAVE, ("+Init"));

    if (ResourceList->NumberOfEntriesOfType(CmResourceTypeInterrupt) != 1) {
        DERR(("Invalid resources given by OS!"));
        DOUT(DBG_WAVE, ("-Init"));
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    NTSTATUS ntStatus = UnknownAdapter->QueryInterface(IID_IIch, (PVOID*)&m_pIch);
    if (!NT_SUCCESS(ntStatus)) {
        m_pIch = nullptr;
        DERR(("Couldn't get the ich interface!"));
        DOUT(DBG_WAVE, ("-Init"));
        return ntStatus;
    }

    ntStatus = UnknownAdapter->QueryInterface(IID_IPelk, (PVOID*)&m_pPelk);
    if (!NT_SUCCESS(ntStatus)) {
        m_pPelk = nullptr;
        ReleaseInitReferences();
        DERR(("Couldn't get the pelk interface!"));
        DOUT(DBG_WAVE, ("-Init"));
        return ntStatus;
    }

    ntStatus = m_pPelk->GetCodecConfiguration(&m_CodecConfiguration);
    if (!NT_SUCCESS(ntStatus)) {
        ReleaseInitReferences();
        DERR(("Init failed to get condec configuration!"));
        DOUT(DBG_WAVE, ("-Init"));
        return ntStatus;
    }

    // Skeleton: the interrupt, the DMA channel and the silence buffer are
    // filled in with the streaming path.

    m_pPort = Port;
    m_pPort->AddRef();

    for (ULONG i = 0; i < sizeof(m_pStreams) / sizeof(m_pStreams[0]); i++) {
        m_pStreams[i] = nullptr;
    }

    DOUT(DBG_WAVE, ("-Init"));
    return STATUS_SUCCESS;
}

// What a failed Init has taken, released in reverse order, so that a failed
// Init leaves no references behind.
void CIchWave::ReleaseInitReferences()
{
    DOUT(DBG_WAVE, ("+ReleaseInitReferences"));

    if (m_pInterruptSync) {
        m_pInterruptSync->Release();
        m_pInterruptSync = nullptr;
    }
    if (m_pPelk) {
        m_pPelk->Release();
        m_pPelk = nullptr;
    }
    if (m_pIch) {
        m_pIch->Release();
        m_pIch = nullptr;
    }

    DOUT(DBG_WAVE, ("-ReleaseInitReferences"));
}

NTSTATUS CIchWave::GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor)
{
    DOUT(DBG_WAVE, ("+GetDescription"));
    // The port only reads the descriptor.
    *OutFilterDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(&MiniportFilterDescriptor);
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

// Skeleton: streams are filled in with the streaming path.
NTSTATUS CIchWave::NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown,
                             POOL_TYPE PoolType, PPORTWAVEPCISTREAM PortStream, ULONG Pin,
                             BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                             PSERVICEGROUP* ServiceGroup)
{
    UNREFERENCED_PARAMETER(Stream);
    UNREFERENCED_PARAMETER(OuterUnknown);
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(PortStream);
    UNREFERENCED_PARAMETER(Pin);
    UNREFERENCED_PARAMETER(Capture);
    UNREFERENCED_PARAMETER(DataFormat);
    UNREFERENCED_PARAMETER(DmaChannel);
    UNREFERENCED_PARAMETER(ServiceGroup);
    DOUT(DBG_WAVE, ("+NewStream"));
    DOUT(DBG_WAVE, ("-NewStream"));
    return STATUS_NOT_IMPLEMENTED;
}

// Each stream has its own service group; the miniport has nothing to serve.
void CIchWave::Service()
{
    DOUT(DBG_WAVE, ("+Service"));
    DOUT(DBG_WAVE, ("-Service"));
}

// Skeleton: forwarding to the streams is filled in with the streaming path.
void CIchWave::PowerChangeNotify(POWER_STATE PowerState)
{
    UNREFERENCED_PARAMETER(PowerState);
    DOUT(DBG_POWERENTRY, ("+PowerChangeNotify"));
    DOUT(DBG_POWERENTRY, ("-PowerChangeNotify"));
}
