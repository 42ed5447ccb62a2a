// The adapter driver's life cycle as the operating system drives it: load,
// add device, start, remove; and the framework's records behind it.
#include "framework.h"

namespace plat::core {

// The system plays the operating system's part through LoadDriver, AddDevice, StartDevice and
// RemoveDevice, in that order. In between, the driver calls back through PcInitializeAdapterDriver
// and PcAddAdapterDevice, which record the routine the next stage will call. The driverLoaded and
// deviceAdded flags refuse stages that come too early or twice. ReleaseDevice undoes the device's
// records, both on removal and when adding fails, and RemoveDevice then reports what is left in
// the pool.
void DriverCall::Report(System& system, const char* routine, KIRQL irql, ULONG locks)
{
    KIRQL& now = ThreadIrql();
    if (now != irql) {
        system.Violation(routine, now > irql ? "returned at raised IRQL" : "returned at lowered IRQL");
        now = irql;
    }
    // Unlike the level, the lock is not put right: only a count is known here, not which lock it
    // is.
    if (ThreadLocksHeld() > locks)
        system.Violation(routine, "returned holding a spin lock");
}

namespace {

constexpr WCHAR kRegistryPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PortClassAdapter";

// Characters come from the lowest byte up, and unprintable ones become dots: 0x00416350 holds
// 0x50, 0x63, 0x41 and 0, and reads "PcA.".
void TagText(ULONG tag, char (&text)[5])
{
    for (int i = 0; i < 4; ++i) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        text[i] = c >= 0x20 && c < 0x7F ? c : '.';
    }
    text[4] = 0;
}

}  // namespace

}  // namespace plat::core

namespace plat {

System::Framework* System::Framework::Create(System& system)
{
    if (!system.m_env.memory)
        return nullptr;
    void* raw = system.m_env.memory->Allocate(sizeof(Framework));
    if (!raw)
        return nullptr;
    // No constructor runs, so the zeroed bytes are the initial state: no ports, no driver loaded,
    // no device added. The memory comes straight from the source and so does not appear in the
    // pool's leak counts.
    RtlZeroMemory(raw, sizeof(Framework));
    auto* fw = static_cast<Framework*>(raw);
    RtlInitUnicodeString(&fw->registryPath, core::kRegistryPath);
    return fw;
}

void System::Framework::Destroy(System& system)
{
    Framework* fw = system.m_fw;
    if (!fw)
        return;
    // Ports still alive now were leaked; they must not reach back into a
    // system that is gone.
    for (core::PortCore* port = fw->ports; port; port = port->next) port->system = nullptr;
    if (system.m_env.memory) {
        // Still set only when the device was not removed before the system went.
        if (system.m_deviceExtension)
            system.m_env.memory->Release(system.m_deviceExtension);
        system.m_env.memory->Release(fw);
    }
    system.m_deviceExtension = nullptr;
}

void System::Framework::LinkPort(System& system, core::PortCore* port)
{
    Framework* fw = system.m_fw;
    if (!fw) {
        port->system = nullptr;
        return;
    }
    // New ports go in at the head. Without a framework there is no list, and the port is left with
    // no system to refer to.
    port->prev = nullptr;
    port->next = fw->ports;
    if (fw->ports)
        fw->ports->prev = port;
    fw->ports = port;
}

void System::Framework::UnlinkPort(System& system, core::PortCore* port)
{
    Framework* fw = system.m_fw;
    if (!fw)
        return;
    // A port with no predecessor moves the head only if it is the head. As its links are cleared
    // below, unlinking it a second time changes nothing.
    if (port->prev)
        port->prev->next = port->next;
    else if (fw->ports == port)
        fw->ports = port->next;
    if (port->next)
        port->next->prev = port->prev;
    port->next = port->prev = nullptr;
}

NTSTATUS System::Framework::InitializeAdapterDriver(System& system, PDRIVER_OBJECT driver,
                                                    PDRIVER_ADD_DEVICE addDevice)
{
    // The driver must pass back the very object DriverEntry was given. The routine is only stored
    // here; AddDevice calls it later.
    if (driver != &system.m_driver || !addDevice)
        return STATUS_INVALID_PARAMETER;
    system.m_addDevice = addDevice;
    return STATUS_SUCCESS;
}

NTSTATUS System::Framework::AddAdapterDevice(System& system, PDRIVER_OBJECT driver,
                                             PDEVICE_OBJECT pdo, PCPFNSTARTDEVICE startDevice,
                                             ULONG maxObjects, ULONG extensionSize)
{
    Framework* fw = system.m_fw;
    if (driver != &system.m_driver || pdo != &system.m_pdo || !startDevice)
        return STATUS_INVALID_PARAMETER;
    if (fw->deviceAdded)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (extensionSize > 0x10000)
        return STATUS_INVALID_PARAMETER;

    // The extension belongs to the device object, not to the pool: it is
    // not counted among pool allocations and goes with the device.
    SIZE_T bytes = sizeof(PDEVICE_OBJECT) + extensionSize;
    void* extension = system.m_env.memory ? system.m_env.memory->Allocate(bytes) : nullptr;
    if (!extension)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(extension, bytes);
    static_cast<PDEVICE_OBJECT*>(extension)[0] = pdo;

    system.m_deviceExtension = extension;
    system.m_fdo = {};
    system.m_fdo.DeviceExtension = extension;
    system.m_fdo.DriverObject = driver;
    system.m_fdo.DeviceObjectExtension = &system;
    driver->DeviceObject = &system.m_fdo;
    system.m_startDevice = startDevice;
    fw->maxObjects = maxObjects;
    fw->deviceAdded = true;
    return STATUS_SUCCESS;
}

// Copes with a device that was only partly set up: zero counts and null pointers skip their steps.
// AddDevice relies on this after a failed add.
void System::Framework::ReleaseDevice(System& system)
{
    // Streams a client left open go first, as their handles are closed.
    core::CloseAllStreams(system);
    // Connections first: they hold the same ports the subdevices hold.
    for (ULONG i = system.m_connectionCount; i > 0; --i) {
        ConnectionRecord& record = system.m_connections[i - 1];
        // One check per record, so a level changed by one release is reported and restored before
        // the next one.
        core::DriverCall call(system, "Release");
        record.toPort->Release();
        record.fromPort->Release();
        record = {};
    }
    system.m_connectionCount = 0;
    for (ULONG i = system.m_subdeviceCount; i > 0; --i) {
        SubdeviceRecord& record = system.m_subdevices[i - 1];
        // The miniport goes while the record still holds its reference to the port; the Release
        // below may be the port's last.
        if (core::PortCore* port = core::FindPort(record.port))
            core::ReleaseMiniport(system, port);
        core::DriverCall call(system, "Release");
        record.port->Release();
        record = {};
    }
    system.m_subdeviceCount = 0;
    if (system.m_powerManagement) {
        core::DriverCall call(system, "Release");
        system.m_powerManagement->Release();
        system.m_powerManagement = nullptr;
    }
    system.m_deviceStarted = false;
    system.m_devicePowerState = PowerDeviceUnspecified;
    if (system.m_deviceExtension && system.m_env.memory)
        system.m_env.memory->Release(system.m_deviceExtension);
    system.m_deviceExtension = nullptr;
    system.m_fdo = {};
    system.m_driver.DeviceObject = nullptr;
    system.m_startDevice = nullptr;
    // Allows the device to be added again. The driver stays loaded and its add routine stays
    // recorded.
    if (system.m_fw)
        system.m_fw->deviceAdded = false;
    core::ReportDmaLeaks(system);
}

NTSTATUS System::LoadDriver(NTSTATUS (*driverEntry)(PDRIVER_OBJECT, PUNICODE_STRING))
{
    if (!m_fw)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!driverEntry)
        return STATUS_INVALID_PARAMETER;
    if (m_fw->driverLoaded)
        return STATUS_INVALID_DEVICE_REQUEST;
    m_driver = {};
    m_driver.DriverSection = this;
    m_addDevice = nullptr;
    NTSTATUS status;
    {
        core::DriverCall call(*this, "DriverEntry");
        status = driverEntry(&m_driver, &m_fw->registryPath);
    }
    if (NT_SUCCESS(status) && !m_addDevice)
        status = STATUS_INVALID_DEVICE_STATE;
    m_fw->driverLoaded = NT_SUCCESS(status);
    if (!m_fw->driverLoaded)
        m_addDevice = nullptr;
    return status;
}

NTSTATUS System::AddDevice()
{
    if (!m_fw || !m_fw->driverLoaded || !m_addDevice)
        return STATUS_INVALID_DEVICE_STATE;
    if (m_fw->deviceAdded)
        return STATUS_INVALID_DEVICE_REQUEST;
    m_pdo = {};
    NTSTATUS status;
    {
        core::DriverCall call(*this, "AddDevice");
        status = m_addDevice(&m_driver, &m_pdo);
    }
    // Success counts only if the driver really called PcAddAdapterDevice, which sets deviceAdded.
    if (NT_SUCCESS(status) && !m_fw->deviceAdded)
        status = STATUS_INVALID_DEVICE_STATE;
    // Also undoes a device that was added before the driver's routine went on to fail.
    if (!NT_SUCCESS(status))
        Framework::ReleaseDevice(*this);
    return status;
}

NTSTATUS System::StartDevice(const ResourceEntry* entries, ULONG count)
{
    if (!m_fw || !m_fw->deviceAdded || !m_startDevice)
        return STATUS_INVALID_DEVICE_STATE;
    PRESOURCELIST resources = nullptr;
    // Built at the caller's own level, before the level is changed.
    NTSTATUS status = NewResourceList(&resources, entries, count);
    if (!NT_SUCCESS(status))
        return status;

    // The plug-and-play manager's thread runs at passive level.
    KIRQL& irql = ThreadIrql();
    KIRQL caller = irql;
    // Set before the DriverCall is made, since that object takes the current level as the one to
    // return to. Set afterwards, the change itself would be reported as the driver's.
    irql = PASSIVE_LEVEL;
    IRP irp = {STATUS_SUCCESS, 0};
    {
        core::DriverCall call(*this, "StartDevice");
        status = m_startDevice(&m_fdo, &irp, resources);
    }
    // Drops the framework's own reference whether or not the start succeeded.
    resources->Release();
    // A failed start releases nothing else: the device stays added until RemoveDevice.
    if (NT_SUCCESS(status))
        DeviceStarted();
    irql = caller;
    return status;
}

// Returns the number of pool blocks still live, 0 when the driver left none. They are reported but
// not freed; that happens when the system is destroyed.
ULONG System::RemoveDevice()
{
    KIRQL& irql = ThreadIrql();
    KIRQL caller = irql;
    irql = PASSIVE_LEVEL;
    Framework::ReleaseDevice(*this);
    irql = caller;

    PoolTagUsage usage[kMaxTags];
    // The result may exceed kMaxTags while only that many entries are written, so the loop stops
    // at both bounds. With three tags too many, the last message says "leak: 3 more tags".
    ULONG tags = PoolUsage(usage, kMaxTags);
    for (ULONG i = 0; i < tags && i < kMaxTags; ++i) {
        char tag[5];
        core::TagText(usage[i].tag, tag);
        char message[96];
        // Reads, for instance, "leak: tag 'PcPt', 2 allocations, 640 bytes".
        core::FormatToBuffer(message, sizeof message, "leak: tag '%s', %u allocation%s, %llu bytes",
                             tag, usage[i].allocations, usage[i].allocations == 1 ? "" : "s",
                             (unsigned long long)usage[i].bytes);
        Violation("RemoveDevice", message);
    }
    if (tags > kMaxTags) {
        char message[64];
        core::FormatToBuffer(message, sizeof message, "leak: %u more tags", tags - kMaxTags);
        Violation("RemoveDevice", message);
    }
    return LiveAllocations();
}

}  // namespace plat

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    UNREFERENCED_PARAMETER(RegistryPathName);
    plat::System* system = plat::Current();
    // A system whose framework could not be allocated is refused like no system at all.
    if (!system || !system->Fw())
        return STATUS_UNSUCCESSFUL;
    return plat::System::Framework::InitializeAdapterDriver(*system, DriverObject, AddDevice);
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                            ULONG DeviceExtensionSize)
{
    plat::System* system = plat::Current();
    // This test must stay ahead of the call: AddAdapterDevice reads the framework's flags without
    // checking the pointer.
    if (!system || !system->Fw())
        return STATUS_UNSUCCESSFUL;
    return plat::System::Framework::AddAdapterDevice(*system, DriverObject, PhysicalDeviceObject,
                                                     StartDevice, MaxObjects, DeviceExtensionSize);
}
