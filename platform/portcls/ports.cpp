// The framework's port drivers. A port binds one miniport at Init: it asks
// the miniport for its class's interface, initialises it, takes its filter
// descriptor and keeps the miniport until the port is destroyed. The
// WavePci port's streams are in wavepci_port.cpp, its DMA channels in
// dma.cpp.
#include "framework.h"

namespace plat::core {

namespace {

// Carries the life cycle shared by both port classes: the constructor links the port to the
// current system, Init binds one miniport through the derived class's BindMiniport and takes its
// descriptor, and the destructor lets the miniport go and unlinks. State sits in m_core, which
// framework code outside the class reaches through the system's port list. Port and miniport may
// reference each other, so CountedInit records how many port references the miniport took and
// NonDelegatingRelease uses that number to break the cycle.
template <class PortInterface, const GUID& kPortIid>
class CPortBase : public PortInterface, public CUnknown {
public:
    // The constructor passes a null outer unknown, so Release forwards to the port's own
    // NonDelegatingRelease below, where the cycle with the miniport is broken.
    DECLARE_STD_UNKNOWN();

    CPortBase() : CUnknown(nullptr)
    {
        // The cast goes through PortInterface so that self equals the pointer
        // NonDelegatingQueryInterface hands out for IID_IUnknown. FindPort compares addresses, so
        // the two must stay the same.
        m_core.self = static_cast<PUNKNOWN>(static_cast<PortInterface*>(this));
        // The port belongs to the system current at construction. Without one it is never linked,
        // and Init refuses to run.
        m_core.system = Current();
        if (m_core.system)
            System::Framework::LinkPort(*m_core.system, &m_core);
    }

    ~CPortBase() override
    {
        // The miniport goes while the port is still listed, and unlinking comes last because the
        // list points at m_core inside this object. If the miniport was already let go,
        // ReleaseMiniport finds null pointers and does nothing.
        if (m_core.system) {
            ReleaseMiniport(*m_core.system, &m_core);
            System::Framework::UnlinkPort(*m_core.system, &m_core);
        }
    }

    // A miniport usually keeps a reference to its port. When a release
    // leaves only those, nothing else can reach the port any more: it lets
    // its miniport go, whose destructor drops them, and the port goes too.
    ULONG NonDelegatingRelease() override
    {
        // With one client reference and one taken by the miniport, the count is 2 and
        // miniportReferences is 1, so 2 == 1 + 1 and the miniport is released. If its destructor
        // drops its reference the count becomes 1, and the release below takes it to 0. The
        // caller's own reference, not yet dropped, keeps the port alive meanwhile. ReleaseMiniport
        // zeroes miniportReferences first, so the nested release skips this branch.
        if (m_core.system && m_core.miniportReferences > 0 &&
            __atomic_load_n(&m_lRefCount, __ATOMIC_ACQUIRE) == m_core.miniportReferences + 1)
            ReleaseMiniport(*m_core.system, &m_core);
        return CUnknown::NonDelegatingRelease();
    }

    NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                  PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override
    {
        UNREFERENCED_PARAMETER(Irp);
        System* system = m_core.system;
        if (!system)
            return STATUS_UNSUCCESSFUL;
        NTSTATUS status;
        if (system->ShouldFail(Call::PortInit, &status))
            return status;
        if (!UnknownMiniport || !DeviceObject)
            return STATUS_INVALID_PARAMETER;
        // A bound port rejects a second Init, which would otherwise overwrite the miniport
        // reference it holds.
        if (m_core.initialized)
            return STATUS_INVALID_DEVICE_REQUEST;

        // On failure BindMiniport has already released what it acquired, so there is nothing to
        // undo here. From its success on, m_core owns the references.
        status = BindMiniport(*system, UnknownMiniport, UnknownAdapter, ResourceList);
        if (!NT_SUCCESS(status))
            return status;

        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        {
            DriverCall call(*system, "GetDescription");
            status = m_core.miniport->GetDescription(&descriptor);
        }
        if (!NT_SUCCESS(status)) {
            // This also releases a service group that BindMiniport stored, leaving the port
            // unbound.
            ReleaseMiniport(*system, &m_core);
            return status;
        }
        m_core.descriptor = descriptor;
        m_core.device = DeviceObject;
        // Set last, because PortDescriptor, PortMiniport and PortServiceGroup take it to mean that
        // the fields are filled in. NewRegistryKey tests it too, so a miniport calling that from
        // its own Init or GetDescription gets STATUS_INVALID_DEVICE_STATE.
        m_core.initialized = true;
        return STATUS_SUCCESS;
    }

    NTSTATUS GetDeviceProperty(ULONG DeviceProperty, ULONG BufferLength, PVOID PropertyBuffer,
                               PULONG ResultLength) override
    {
        UNREFERENCED_PARAMETER(DeviceProperty);
        UNREFERENCED_PARAMETER(BufferLength);
        UNREFERENCED_PARAMETER(PropertyBuffer);
        // The length is zeroed so that a caller ignoring the status does not use a stale value.
        if (ResultLength)
            *ResultLength = 0;
        return STATUS_NOT_IMPLEMENTED;
    }

    NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                            ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                            POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                            PULONG Disposition) override
    {
        // The key is opened for m_core.device, which is known only once Init has succeeded.
        if (!m_core.initialized) {
            if (OutRegistryKey)
                *OutRegistryKey = nullptr;
            return STATUS_INVALID_DEVICE_STATE;
        }
        return PcNewRegistryKey(OutRegistryKey, OuterUnknown, RegistryKeyType, DesiredAccess,
                                m_core.device, static_cast<PUNKNOWN>(this), ObjectAttributes,
                                CreateOptions, Disposition);
    }

protected:
    // Queries the miniport for the class's interface and initialises it; on
    // success m_core.miniport holds the queried interface.
    virtual NTSTATUS BindMiniport(System& system, PUNKNOWN miniport, PUNKNOWN adapter,
                                  PRESOURCELIST resources) = 0;

    // Runs the miniport's Init and notes how many references to the port
    // it kept.
    template <class InitCall>
    NTSTATUS CountedInit(System& system, const char* routine, InitCall init)
    {
        // Only the net change across the call counts: a count of 1 before and 2 after gives taken
        // = 1. References the miniport takes later are not included.
        LONG before = __atomic_load_n(&m_lRefCount, __ATOMIC_ACQUIRE);
        NTSTATUS status;
        {
            DriverCall call(system, routine);
            status = init();
        }
        LONG taken = __atomic_load_n(&m_lRefCount, __ATOMIC_ACQUIRE) - before;
        // A failed Init, or one that leaves the count no higher, records 0, which turns off the
        // cycle check in NonDelegatingRelease.
        m_core.miniportReferences = NT_SUCCESS(status) && taken > 0 ? taken : 0;
        return status;
    }

    template <class MiniportInterface>
    NTSTATUS Query(System& system, PUNKNOWN miniport, REFIID iid, MiniportInterface** out)
    {
        *out = nullptr;
        NTSTATUS status;
        {
            DriverCall call(system, "QueryInterface");
            status = miniport->QueryInterface(iid, reinterpret_cast<PVOID*>(out));
        }
        // Success with a null interface is turned into a failure, so callers may use the pointer
        // whenever the status is a success.
        if (NT_SUCCESS(status) && !*out)
            status = STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status))
            *out = nullptr;
        return status;
    }

    // Linked into the system's port list by address, so it must stay in place until UnlinkPort.
    PortCore m_core;
};

template <class PortInterface, const GUID& kPortIid>
NTSTATUS CPortBase<PortInterface, kPortIid>::NonDelegatingQueryInterface(REFIID InterfaceId,
                                                                         PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // One pointer answers for all three interfaces, since the class's port interface derives from
    // IPort and IUnknown. The caller owns the reference added here.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IPort) || IsEqualGUIDAligned(InterfaceId, kPortIid)) {
        *Interface = static_cast<PortInterface*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class CPortTopology final : public CPortBase<IPortTopology, IID_IPortTopology> {
protected:
    NTSTATUS BindMiniport(System& system, PUNKNOWN unknown, PUNKNOWN adapter,
                          PRESOURCELIST resources) override
    {
        PMINIPORTTOPOLOGY miniport;
        NTSTATUS status = Query(system, unknown, IID_IMiniportTopology, &miniport);
        if (!NT_SUCCESS(status))
            return status;
        // The miniport receives this port and may keep a reference to it, which CountedInit
        // measures.
        status = CountedInit(system, "IMiniportTopology::Init",
                             [&] { return miniport->Init(adapter, resources, this); });
        if (!NT_SUCCESS(status)) {
            // The reference from Query is dropped here because m_core.miniport has not been set,
            // so no later cleanup would find it.
            DriverCall call(system, "Release");
            miniport->Release();
            return status;
        }
        // The reference from Query passes to m_core, and ReleaseMiniport gives it up.
        m_core.miniport = miniport;
        return STATUS_SUCCESS;
    }
};

class CPortWavePci final : public CPortBase<IPortWavePci, IID_IPortWavePci> {
public:
    // The group's deferred call serves its members (the port's streams).
    void Notify(PSERVICEGROUP ServiceGroup) override
    {
        SchedulePoint(m_core.system, plat::Scheduler::Point::FrameworkCall, this, "Notify");
        if (ServiceGroup)
            ServiceGroup->RequestService();
    }

    // Only MaximumLength and Dma64BitAddresses shape the channel; the other settings are ignored.
    // There is no check of m_core.initialized, so a miniport can create channels during its own
    // Init.
    NTSTATUS NewMasterDmaChannel(PDMACHANNEL* OutDmaChannel, PUNKNOWN OuterUnknown,
                                 POOL_TYPE PoolType, PRESOURCELIST ResourceList,
                                 BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses,
                                 BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount, DMA_WIDTH DmaWidth,
                                 DMA_SPEED DmaSpeed, ULONG MaximumLength, ULONG DmaPort) override
    {
        UNREFERENCED_PARAMETER(PoolType);
        UNREFERENCED_PARAMETER(ResourceList);
        UNREFERENCED_PARAMETER(ScatterGather);
        UNREFERENCED_PARAMETER(Dma32BitAddresses);
        UNREFERENCED_PARAMETER(IgnoreCount);
        UNREFERENCED_PARAMETER(DmaWidth);
        UNREFERENCED_PARAMETER(DmaSpeed);
        UNREFERENCED_PARAMETER(DmaPort);
        if (OutDmaChannel)
            *OutDmaChannel = nullptr;
        NTSTATUS status;
        if (m_core.system && m_core.system->ShouldFail(Call::NewMasterDmaChannel, &status))
            return status;
        if (!OutDmaChannel)
            return STATUS_INVALID_PARAMETER;
        // The qualified name is needed because this method hides the namespace function of the
        // same name.
        return plat::core::NewMasterDmaChannel(OutDmaChannel, OuterUnknown, MaximumLength, Dma64BitAddresses != FALSE);
    }

protected:
    NTSTATUS BindMiniport(System& system, PUNKNOWN unknown, PUNKNOWN adapter,
                          PRESOURCELIST resources) override
    {
        PMINIPORTWAVEPCI miniport;
        NTSTATUS status = Query(system, unknown, IID_IMiniportWavePci, &miniport);
        if (!NT_SUCCESS(status))
            return status;
        // Starts as null because the miniport may return no group, and the failure path below
        // tests it.
        PSERVICEGROUP serviceGroup = nullptr;
        status = CountedInit(system, "IMiniportWavePci::Init", [&] {
            return miniport->Init(adapter, resources, this, &serviceGroup);
        });
        if (!NT_SUCCESS(status)) {
            DriverCall call(system, "Release");
            // A miniport can hand out its group and still fail, so both references are dropped
            // here.
            if (serviceGroup)
                serviceGroup->Release();
            miniport->Release();
            return status;
        }
        m_core.miniport = miniport;
        // The port takes over the reference the miniport returned, without adding another.
        m_core.serviceGroup = serviceGroup;
        return STATUS_SUCCESS;
    }
};

template <class Port>
NTSTATUS NewPort(PPORT* out)
{
    auto* port = new (NonPagedPool, kTagPort) Port();
    if (!port)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A new object's count starts at zero, so this is the caller's one reference.
    port->AddRef();
    *out = port;
    return STATUS_SUCCESS;
}

}  // namespace

// The port classes are local to this file, so other framework code creates them through this
// function and the next.
NTSTATUS NewTopologyPort(PPORT* out)
{
    return NewPort<CPortTopology>(out);
}
NTSTATUS NewWavePciPort(PPORT* out)
{
    return NewPort<CPortWavePci>(out);
}

// The descriptor and device fields keep their old values; clearing initialized is what makes the
// accessors below stop returning them.
void ReleaseMiniport(System& system, PortCore* port)
{
    // Cleared before the release: the miniport's destructor may release the
    // port, which must then find nothing left to let go.
    PSERVICEGROUP serviceGroup = port->serviceGroup;
    PMINIPORT miniport = port->miniport;
    port->serviceGroup = nullptr;
    port->miniport = nullptr;
    port->miniportReferences = 0;
    port->initialized = false;
    // Either release may lead to the port's destruction, so from here on only the local copies are
    // used and port is not touched.
    if (serviceGroup) {
        DriverCall call(system, "Release");
        serviceGroup->Release();
    }
    if (miniport) {
        DriverCall call(system, "Release");
        miniport->Release();
    }
}

PortCore* FindPort(PUNKNOWN unknown)
{
    System* system = Current();
    if (!unknown || !system || !system->Fw())
        return nullptr;
    // Matches by address alone, so an object that is not a listed port is simply not found.
    for (PortCore* port = system->Fw()->ports; port; port = port->next)
        if (port->self == unknown)
            return port;
    return nullptr;
}

}  // namespace plat::core

namespace plat {

// Null for an object that is not a port of the current system, and for a port before Init succeeds
// or after its miniport is let go.
const PCFILTER_DESCRIPTOR* PortDescriptor(PUNKNOWN port)
{
    core::PortCore* core = core::FindPort(port);
    return core && core->initialized ? core->descriptor : nullptr;
}

// The pointer is borrowed: no reference is added, so it lasts only as long as the port keeps its
// miniport.
PUNKNOWN PortMiniport(PUNKNOWN port)
{
    core::PortCore* core = core::FindPort(port);
    return core && core->initialized ? static_cast<PUNKNOWN>(core->miniport) : nullptr;
}

// Also borrowed. Null is possible for an initialised port too, as when a WavePci miniport supplied
// no group.
PSERVICEGROUP PortServiceGroup(PUNKNOWN port)
{
    core::PortCore* core = core::FindPort(port);
    return core && core->initialized ? core->serviceGroup : nullptr;
}

}  // namespace plat

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    if (system->ShouldFail(plat::Call::NewPort, &status)) {
        // ShouldFail is consulted before the arguments are checked, so OutPort may still be null
        // here.
        if (OutPort)
            *OutPort = nullptr;
        return status;
    }
    if (!OutPort)
        return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (IsEqualGUIDAligned(ClassId, CLSID_PortTopology))
        return plat::core::NewTopologyPort(OutPort);
    if (IsEqualGUIDAligned(ClassId, CLSID_PortWavePci))
        return plat::core::NewWavePciPort(OutPort);
    // Only the two port classes this framework carries are known.
    return STATUS_INVALID_PARAMETER;
}
