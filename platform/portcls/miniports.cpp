// The framework's own miniports for the two port classes: they accept Init
// and describe a filter with no pins, nodes or connections.
#include "framework.h"

namespace plat::core {

namespace {

// The interface and its IID are template parameters, so one description, one data range answer and
// one interface query serve both miniports. A derived class adds the methods that differ by class,
// such as Init.
template <class MiniportInterface, const GUID& kMiniportIid>
class CDefaultMiniportBase : public MiniportInterface, public CUnknown {
public:
    // Declares NonDelegatingQueryInterface, whose body follows the class, and routes the public
    // IUnknown methods through the outer unknown. With the nullptr given to CUnknown below, the
    // object is its own outer.
    DECLARE_STD_UNKNOWN();
    CDefaultMiniportBase() : CUnknown(nullptr) {}

    // The caller gets a pointer into this object, not a copy, so the description lasts as long as
    // the miniport does. The port keeps that pointer and covers it with the reference it holds on
    // the miniport.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override
    {
        if (!Description)
            return STATUS_INVALID_PARAMETER;
        m_descriptor.Version = 0;
        // The sizes are the strides by which a reader steps through the tables. They are filled in
        // even for an empty filter, because NodeAt refuses a NodeSize below
        // sizeof(PCNODE_DESCRIPTOR).
        m_descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
        m_descriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        *Description = &m_descriptor;
        return STATUS_SUCCESS;
    }

    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                   PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                   PVOID ResultantFormat, PULONG ResultantFormatLength) override
    {
        UNREFERENCED_PARAMETER(PinId);
        UNREFERENCED_PARAMETER(DataRange);
        UNREFERENCED_PARAMETER(MatchingDataRange);
        UNREFERENCED_PARAMETER(OutputBufferLength);
        UNREFERENCED_PARAMETER(ResultantFormat);
        UNREFERENCED_PARAMETER(ResultantFormatLength);
        // There is no pin whose formats could be matched, so the request is declined and the
        // output buffer and length stay as the caller set them.
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    PCFILTER_DESCRIPTOR m_descriptor;
};

template <class MiniportInterface, const GUID& kMiniportIid>
NTSTATUS CDefaultMiniportBase<MiniportInterface, kMiniportIid>::NonDelegatingQueryInterface(
    REFIID InterfaceId, PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // All three identifiers yield the same pointer. A topology miniport asked for
    // IID_IMiniportWavePci falls through to a null result, and that makes Init of a WavePci port
    // fail in its Query step.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, kMiniportIid)) {
        *Interface = static_cast<MiniportInterface*>(this);
        // This reference belongs to the caller. For a bound miniport it is the one that
        // ReleaseMiniport gives back.
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class CDefaultMiniportTopology final
    : public CDefaultMiniportBase<IMiniportTopology, IID_IMiniportTopology> {
public:
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) override
    {
        UNREFERENCED_PARAMETER(UnknownAdapter);
        UNREFERENCED_PARAMETER(ResourceList);
        UNREFERENCED_PARAMETER(Port);
        // Port is not kept, so CountedInit finds no added references and the port is destroyed by
        // its ordinary last release.
        return STATUS_SUCCESS;
    }
};

class CDefaultMiniportWavePci final
    : public CDefaultMiniportBase<IMiniportWavePci, IID_IMiniportWavePci> {
public:
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                  PSERVICEGROUP* ServiceGroup) override
    {
        UNREFERENCED_PARAMETER(UnknownAdapter);
        UNREFERENCED_PARAMETER(ResourceList);
        UNREFERENCED_PARAMETER(Port);
        // Success with a null group tells the port that there is none to store or release later.
        if (ServiceGroup)
            *ServiceGroup = nullptr;
        return STATUS_SUCCESS;
    }

    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                       PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                       PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                       PSERVICEGROUP* ServiceGroup) override
    {
        UNREFERENCED_PARAMETER(OuterUnknown);
        UNREFERENCED_PARAMETER(PoolType);
        UNREFERENCED_PARAMETER(PortStream);
        UNREFERENCED_PARAMETER(Pin);
        UNREFERENCED_PARAMETER(Capture);
        UNREFERENCED_PARAMETER(DataFormat);
        // Every output that was supplied is cleared before the refusal, so the caller finds no
        // stale pointer to release.
        if (Stream)
            *Stream = nullptr;
        if (DmaChannel)
            *DmaChannel = nullptr;
        if (ServiceGroup)
            *ServiceGroup = nullptr;
        return STATUS_NOT_SUPPORTED;  // a filter without pins has no streams
    }

    // No service group is handed out and no stream can exist, so there is no work to do here.
    void Service() override {}
};

template <class Miniport>
NTSTATUS NewMiniport(PMINIPORT* out)
{
    // This form of new reports exhausted pool with a null pointer, which is why the result is
    // tested. The out pointer is not tested here, since PcNewMiniport has done so.
    auto* miniport = new (NonPagedPool, kTagMiniport) Miniport();
    if (!miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Makes the reference that the caller receives along with the pointer and must release.
    miniport->AddRef();
    *out = miniport;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NewTopologyMiniport(PMINIPORT* out)
{
    return NewMiniport<CDefaultMiniportTopology>(out);
}
NTSTATUS NewWavePciMiniport(PMINIPORT* out)
{
    return NewMiniport<CDefaultMiniportWavePci>(out);
}

}  // namespace plat::core

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId)
{
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    // A forced failure is decided before the arguments are checked, so its status wins even over a
    // null OutMiniport.
    if (system->ShouldFail(plat::Call::NewMiniport, &status)) {
        if (OutMiniport)
            *OutMiniport = nullptr;
        return status;
    }
    if (!OutMiniport)
        return STATUS_INVALID_PARAMETER;
    *OutMiniport = nullptr;
    // The miniport is chosen by the class of the port it will serve. An unknown class leaves the
    // output null and is refused below.
    if (IsEqualGUIDAligned(ClassId, CLSID_PortTopology))
        return plat::core::NewTopologyMiniport(OutMiniport);
    if (IsEqualGUIDAligned(ClassId, CLSID_PortWavePci))
        return plat::core::NewWavePciMiniport(OutMiniport);
    return STATUS_INVALID_PARAMETER;
}
