// The mixer miniport: creation, interface queries, initialisation and the
// filter description.

#define STR_MODULENAME "AC97 Mixer: "

#include "mixer/mixer.h"

#include "common/debug.h"

namespace {

// Skeleton filter: the sixteen bridge pins with their data flow, no data
// ranges, nodes or connections. The topology comes with the mixer's tables.
#define MIXER_BRIDGE_PIN(DataFlow)                                                        \
    {                                                                                     \
        0, 0, 0, nullptr,                                                                 \
        {                                                                                 \
            0, nullptr, 0, nullptr, 0, nullptr, DataFlow, KSPIN_COMMUNICATION_NONE, nullptr, \
                nullptr, {0}                                                              \
        }                                                                                 \
    }

const PCPIN_DESCRIPTOR MiniportPins[] = {
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 0: PC beep
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 1: phone
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 2: 3D depth source
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 3: video
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 4: aux
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 5: line in
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 6: microphone
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 7: CD
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 8: wave playback bridge
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 9: mono mix, source of the mono output
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 10: mono mix, record source
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_IN),   // 11: stereo mix, record source
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_OUT),  // 12: mono output
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_OUT),  // 13: headphone output
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_OUT),  // 14: wave capture bridge
    MIXER_BRIDGE_PIN(KSPIN_DATAFLOW_OUT),  // 15: line (master) output
};

#undef MIXER_BRIDGE_PIN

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

NTSTATUS CreateAc97Mixer(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                         POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(ClassId);
    DOUT(DBG_MIXER, ("+CreateAc97Mixer"));

    CAc97Mixer* pMixer = new (PoolType, PoolTag("PcCr")) CAc97Mixer(UnknownOuter);
    if (!pMixer) {
        DOUT(DBG_MIXER, ("-CreateAc97Mixer"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = static_cast<PMINIPORTTOPOLOGY>(pMixer);
    (*Unknown)->AddRef();

    DOUT(DBG_MIXER, ("-CreateAc97Mixer"));
    return STATUS_SUCCESS;
}

CAc97Mixer::~CAc97Mixer()
{
    DOUT(DBG_MIXER, ("+~CAc97Mixer"));

    if (m_pPortTopology) {
        m_pPortTopology->Release();
        m_pPortTopology = nullptr;
    }
    if (m_pFilterDescriptor) {
        ExFreePool(m_pFilterDescriptor);
        m_pFilterDescriptor = nullptr;
    }
    if (m_pConnections) {
        ExFreePool(m_pConnections);
        m_pConnections = nullptr;
    }
    if (m_pPelk) {
        m_pPelk->Release();
        m_pPelk = nullptr;
    }

    DOUT(DBG_MIXER, ("-~CAc97Mixer"));
}

NTSTATUS CAc97Mixer::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    DOUT(DBG_MIXER, ("+NonDelegatingQueryInterface"));

    PUNKNOWN pInterface = nullptr;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportTopology)) {
        pInterface = static_cast<PMINIPORTTOPOLOGY>(this);
    }

    *Object = pInterface;
    if (!pInterface) {
        DOUT(DBG_WARNING, ("WARNING!  Query for interface failed!"));
        DOUT(DBG_MIXER, ("-NonDelegatingQueryInterface"));
        return STATUS_INVALID_PARAMETER;
    }

    pInterface->AddRef();
    DOUT(DBG_MIXER, ("-NonDelegatingQueryInterface"));
    return STATUS_SUCCESS;
}

// A failed Init leaves what it took to the destructor.
NTSTATUS CAc97Mixer::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          PPORTTOPOLOGY Port)
{
    UNREFERENCED_PARAMETER(ResourceList);
    DOUT(DBG_MIXER, ("+Init"));

    NTSTATUS ntStatus = UnknownAdapter->QueryInterface(IID_IPelk, (PVOID*)&m_pPelk);
    if (!NT_SUCCESS(ntStatus)) {
        m_pPelk = nullptr;
        DERR(("Couldn't get the hardware interface!"));
        DOUT(DBG_MIXER, ("-Init"));
        return ntStatus;
    }

    // Skeleton: the line switches, the node cache and the instance filter
    // descriptor are filled in with the mixer's tables.

    m_pPortTopology = Port;
    m_pPortTopology->AddRef();

    DOUT(DBG_MIXER, ("-Init"));
    return STATUS_SUCCESS;
}

NTSTATUS CAc97Mixer::GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor)
{
    DOUT(DBG_MIXER, ("+GetDescription"));
    // The port only reads the descriptor.
    *OutFilterDescriptor = const_cast<PPCFILTER_DESCRIPTOR>(&MiniportFilterDescriptor);
    DOUT(DBG_MIXER, ("-GetDescription"));
    return STATUS_SUCCESS;
}

// The port driver applies its own default intersection to the bridge pins.
NTSTATUS CAc97Mixer::DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                           PKSDATARANGE MatchingDataRange,
                                           ULONG OutputBufferLength, PVOID ResultantFormat,
                                           PULONG ResultantFormatLength)
{
    UNREFERENCED_PARAMETER(PinId);
    UNREFERENCED_PARAMETER(DataRange);
    UNREFERENCED_PARAMETER(MatchingDataRange);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(ResultantFormat);
    UNREFERENCED_PARAMETER(ResultantFormatLength);
    DOUT(DBG_MIXER, ("+DataRangeIntersection"));
    DOUT(DBG_MIXER, ("-DataRangeIntersection"));
    return STATUS_NOT_IMPLEMENTED;
}
