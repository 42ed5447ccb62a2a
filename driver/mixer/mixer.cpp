// The mixer miniport: creation, interface queries, initialisation and the
// filter description.

#define STR_MODULENAME "AC97 Mixer: "

#include "mixer/mixer.h"

#include "common/debug.h"

NTSTATUS CreateAc97Mixer(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                         POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(ClassId);
    DOUT(DBG_MIXER, ("+CreateAc97Mixer"));

    CAc97Mixer* pMixer = new (PoolType, 'rCcP') CAc97Mixer(UnknownOuter);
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

    // Each pointer is tested because Init may have stopped before setting it. The two pool blocks
    // belong to this object and are freed, while the port and the hardware interface are counted
    // references to give back.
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
        // One pointer answers for all three interfaces, because IMiniportTopology derives from
        // IMiniport and that from IUnknown. The cast selects this base of the class, so the caller
        // gets the matching vtable.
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
        // The destructor releases a non-null pointer, so a failed query must leave null here.
        m_pPelk = nullptr;
        DERR(("Couldn't get the hardware interface!"));
        DOUT(DBG_MIXER, ("-Init"));
        return ntStatus;
    }

    ntStatus = InitPins();
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_INFO, ("Init failed to initialize the pins!"));
        DOUT(DBG_MIXER, ("-Init"));
        return ntStatus;
    }

    // The cache is filled from the codec through m_pPelk, so this cannot run before the interface
    // query above.
    ntStatus = InitControls();
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Init failed to initialize the mixer controls!"));
        DOUT(DBG_MIXER, ("-Init"));
        return ntStatus;
    }

    ntStatus = CreateFilterDescriptor();
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to create the filter topology!"));
        DOUT(DBG_MIXER, ("-Init"));
        return ntStatus;
    }

    // Taken last, so an Init that failed earlier holds no reference on the port.
    m_pPortTopology = Port;
    m_pPortTopology->AddRef();

    DOUT(DBG_MIXER, ("-Init"));
    return STATUS_SUCCESS;
}

NTSTATUS CAc97Mixer::GetDescription(PPCFILTER_DESCRIPTOR* OutFilterDescriptor)
{
    DOUT(DBG_MIXER, ("+GetDescription"));
    *OutFilterDescriptor = m_pFilterDescriptor;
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
