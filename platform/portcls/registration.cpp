// Subdevice, physical connection and power-management registration. The
// framework keeps a reference to every object registered here until the
// device is removed.
#include "framework.h"

namespace plat::core {

// Compares without regard to case, but for the letters A to Z alone: 'W' (87) becomes 119, which
// is 'w'. Both names must be non-null and end in zero.
bool SameName(const WCHAR* a, const WCHAR* b)
{
    for (;; ++a, ++b) {
        WCHAR x = *a >= u'A' && *a <= u'Z' ? (WCHAR)(*a + 32) : *a;
        WCHAR y = *b >= u'A' && *b <= u'Z' ? (WCHAR)(*b + 32) : *b;
        // Also ends the walk when one name is shorter. For "Wave" and "Wave2" the fifth step
        // compares 0 with '2', so neither pointer runs past its terminator.
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

namespace {

// A subdevice's port, found through the port object itself so that any of
// the port's interface pointers identifies it.
bool IsRegisteredPort(System& system, PortCore* port)
{
    // Without this test, a null port would match any record for which FindPort also returns null.
    if (!port)
        return false;
    for (ULONG i = 0; i < system.SubdeviceCount(); ++i)
        if (FindPort(system.Subdevice(i).port) == port)
            return true;
    return false;
}

bool PinExists(const PortCore* port, ULONG pin)
{
    // With a PinCount of 4, pins 0 to 3 are accepted. A port without a descriptor gives nothing to
    // check against, so any number passes.
    return !port->descriptor || pin < port->descriptor->PinCount;
}

}  // namespace

}  // namespace plat::core

namespace plat {

NTSTATUS System::Framework::RegisterSubdevice(System& system, PDEVICE_OBJECT device, PCWSTR name,
                                              PUNKNOWN unknown)
{
    // Registration is accepted for the system's own device object, and not before the device has
    // been added.
    if (!device || device != &system.m_fdo || !system.m_fw->deviceAdded)
        return STATUS_INVALID_PARAMETER;
    if (!name || !unknown)
        return STATUS_INVALID_PARAMETER;
    // The capacity includes the terminator: an array of 8 would take names of up to 7 characters.
    // The loop gives up when length reaches the capacity, so it reads no further into an overlong
    // name.
    constexpr ULONG kNameChars = sizeof(SubdeviceRecord::name) / sizeof(WCHAR);
    ULONG length = 0;
    while (name[length] != 0)
        if (++length >= kNameChars)
            return STATUS_INVALID_PARAMETER;
    if (length == 0)
        return STATUS_INVALID_PARAMETER;

    // The object must be a port on the system's list. A port that has not been initialised gets a
    // different status, because it is the right object at the wrong time.
    core::PortCore* port = core::FindPort(unknown);
    if (!port)
        return STATUS_INVALID_PARAMETER;
    if (!port->initialized)
        return STATUS_INVALID_DEVICE_STATE;
    // Names are unique without regard to case, so "Wave" and "WAVE" collide.
    for (ULONG i = 0; i < system.m_subdeviceCount; ++i)
        if (core::SameName(system.m_subdevices[i].name, name))
            return STATUS_OBJECT_NAME_COLLISION;
    // The smaller of the configured limit and the array's capacity applies. If maxObjects is 2 and
    // the array is larger, a third subdevice is refused.
    ULONG limit =
        system.m_fw->maxObjects < kMaxSubdevices ? system.m_fw->maxObjects : kMaxSubdevices;
    if (system.m_subdeviceCount >= limit)
        return STATUS_INSUFFICIENT_RESOURCES;

    // Reached after every check has passed, so a refusal leaves no half-filled record. Records
    // stay in order of registration, which is the order in which power changes are announced.
    SubdeviceRecord& record = system.m_subdevices[system.m_subdeviceCount++];
    // Runs up to and including length, so that the terminator is copied as well.
    for (ULONG i = 0; i <= length; ++i) record.name[i] = name[i];
    record.port = unknown;
    unknown->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS System::Framework::RegisterPhysicalConnection(System& system, PDEVICE_OBJECT device,
                                                       PUNKNOWN from, ULONG fromPin, PUNKNOWN to,
                                                       ULONG toPin)
{
    if (!device || device != &system.m_fdo || !system.m_fw->deviceAdded)
        return STATUS_INVALID_PARAMETER;
    core::PortCore* fromPort = core::FindPort(from);
    core::PortCore* toPort = core::FindPort(to);
    // Both ends must already be registered as subdevices, so connections come after them. A
    // pointer that is not a port arrives here as null and is refused.
    if (!core::IsRegisteredPort(system, fromPort) || !core::IsRegisteredPort(system, toPort))
        return STATUS_INVALID_PARAMETER;
    if (!core::PinExists(fromPort, fromPin) || !core::PinExists(toPort, toPin))
        return STATUS_INVALID_PARAMETER;
    if (system.m_connectionCount >= kMaxConnections)
        return STATUS_INSUFFICIENT_RESOURCES;

    ConnectionRecord& record = system.m_connections[system.m_connectionCount++];
    record = {from, fromPin, to, toPin};
    // Each end is referenced separately, even if both are the same port, so the record needs two
    // releases.
    from->AddRef();
    to->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS System::Framework::RegisterAdapterPowerManagement(System& system, PUNKNOWN unknown,
                                                           PVOID context)
{
    if (!unknown)
        return STATUS_INVALID_PARAMETER;
    // The context carries the device object and must be the system's own.
    if (context != &system.m_fdo || !system.m_fw->deviceAdded)
        return STATUS_INVALID_PARAMETER;
    // The first registration stays in force, and a second is refused before its object is even
    // queried.
    if (system.m_powerManagement)
        return STATUS_INVALID_DEVICE_REQUEST;
    PVOID power = nullptr;
    NTSTATUS status;
    {
        core::DriverCall call(system, "QueryInterface");
        status = unknown->QueryInterface(IID_IAdapterPowerManagment, &power);
    }
    if (!NT_SUCCESS(status))
        return status;
    if (!power)
        return STATUS_INVALID_PARAMETER;
    // The reference that QueryInterface added is the one kept, so no AddRef follows. The untyped
    // pointer must first become the interface that was asked for and only then its base.
    system.m_powerManagement = static_cast<PUNKNOWN>(static_cast<PADAPTERPOWERMANAGEMENT>(power));
    return STATUS_SUCCESS;
}

}  // namespace plat

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown)
{
    plat::System* system = plat::Current();
    // The framework state must exist, because the function called below reads it without a test of
    // its own.
    if (!system || !system->Fw())
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    if (system->ShouldFail(plat::Call::RegisterSubdevice, &status))
        return status;
    return plat::System::Framework::RegisterSubdevice(*system, DeviceObject, Name, Unknown);
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                      ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin)
{
    plat::System* system = plat::Current();
    if (!system || !system->Fw())
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    // A forced failure returns before either port is looked up, so no record or reference is made.
    if (system->ShouldFail(plat::Call::RegisterPhysicalConnection, &status))
        return status;
    return plat::System::Framework::RegisterPhysicalConnection(*system, DeviceObject, FromUnknown,
                                                               FromPin, ToUnknown, ToPin);
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1)
{
    plat::System* system = plat::Current();
    if (!system || !system->Fw())
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    // Returning here means the adapter object is not queried at all and a later attempt can still
    // register it.
    if (system->ShouldFail(plat::Call::RegisterAdapterPowerManagement, &status))
        return status;
    return plat::System::Framework::RegisterAdapterPowerManagement(*system, Unknown, pvContext1);
}
