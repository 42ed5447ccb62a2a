// Device power requests, delivered the way the port-class framework does on
// the real platform: the adapter's power management is asked first and told
// afterwards, and the miniports that want to hear about power changes are
// told around it. Going down, the miniports hear first, so that streams stop
// while the hardware still works; coming back to D0, the adapter goes first,
// so that the hardware works again before the miniports resume their streams.
#include <platform/ports.h>

#include "framework.h"

namespace plat {

namespace {

// What the bus driver of a PCI function that supports D1 and D2 reports:
// every sleeping state maps to D3, and nothing wakes the system.
void FillBusCapabilities(DEVICE_CAPABILITIES& caps)
{
    caps = {};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.DeviceD1 = 1;
    caps.DeviceD2 = 1;
    caps.Address = (31u << 16) | 5u;  // device 31, function 5
    caps.UINumber = 0xFFFFFFFF;
    caps.DeviceState[PowerSystemUnspecified] = PowerDeviceUnspecified;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
        caps.DeviceState[s] = PowerDeviceD3;
    caps.SystemWake = PowerSystemUnspecified;
    caps.DeviceWake = PowerDeviceUnspecified;
    caps.D3Latency = 100;  // 10 ms, in 100 µs units
}

PADAPTERPOWERMANAGEMENT Adapter(PUNKNOWN registration)
{
    return static_cast<PADAPTERPOWERMANAGEMENT>(registration);
}

}  // namespace

namespace core {

DeviceTurn::DeviceTurn(System& system, Kind kind, bool take)
    : m_system(&system), m_fw(take ? system.Fw() : nullptr), m_kind(kind)
{
    if (!m_fw)
        return;
    const ULONG_PTR self = ThreadId();
    // Only another processor's request holds a turn this one waits for:
    // one processor never finds one taken by anyone but itself.
    while (!TryTake(self)) {
        LARGE_INTEGER interval;
        interval.QuadPart = -100;  // 10 us
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

DeviceTurn::~DeviceTurn()
{
    if (m_fw)
        Give();
}

bool DeviceTurn::TryTake(ULONG_PTR self)
{
    TakeSpinLock(m_system, "DeviceTurn", &m_fw->turnLock);
    const bool powerFree = !m_fw->powerOwner || m_fw->powerOwner == self;
    const bool createFree = !m_fw->createOwner || m_fw->createOwner == self;
    bool taken = false;
    switch (m_kind) {
        case Kind::Power:
            taken = powerFree && createFree && (!m_fw->closes || m_fw->powerOwner == self);
            if (taken) {
                m_fw->powerOwner = self;
                ++m_fw->powerDepth;
            }
            break;
        case Kind::Create:
            taken = powerFree && createFree;
            if (taken) {
                m_fw->createOwner = self;
                ++m_fw->createDepth;
            }
            break;
        case Kind::Close:
            taken = powerFree;
            if (taken)
                ++m_fw->closes;
            break;
    }
    GiveSpinLock(m_system, "DeviceTurn", &m_fw->turnLock);
    return taken;
}

void DeviceTurn::Give()
{
    TakeSpinLock(m_system, "DeviceTurn", &m_fw->turnLock);
    switch (m_kind) {
        case Kind::Power:
            if (--m_fw->powerDepth == 0)
                m_fw->powerOwner = 0;
            break;
        case Kind::Create:
            if (--m_fw->createDepth == 0)
                m_fw->createOwner = 0;
            break;
        case Kind::Close:
            --m_fw->closes;
            break;
    }
    GiveSpinLock(m_system, "DeviceTurn", &m_fw->turnLock);
}

}  // namespace core

void System::DeviceStarted()
{
    m_deviceStarted = true;
    m_devicePowerState = PowerDeviceD0;
    FillBusCapabilities(m_capabilities);
    if (!m_powerManagement)
        return;
    core::DriverCall call(*this, "QueryDeviceCapabilities");
    Adapter(m_powerManagement)->QueryDeviceCapabilities(&m_capabilities);
}

NTSTATUS System::RequestDevicePower(DEVICE_POWER_STATE state)
{
    if (!m_fw || !m_fw->deviceAdded || !m_deviceStarted)
        return STATUS_INVALID_DEVICE_STATE;

    // Power requests reach drivers in a system thread at passive level,
    // one at a time, never while a stream is being created or closed.
    KIRQL& irql = ThreadIrql();
    KIRQL caller = irql;
    irql = PASSIVE_LEVEL;
    core::DeviceTurn turn(*this, core::DeviceTurn::Kind::Power, true);
    core::EventSpan span(*this, Activity::Power, {.state = static_cast<ULONG>(state)});

    POWER_STATE power;
    power.DeviceState = state;
    NTSTATUS status = STATUS_SUCCESS;
    if (m_powerManagement) {
        core::DriverCall call(*this, "QueryPowerChangeState");
        status = Adapter(m_powerManagement)->QueryPowerChangeState(power);
    }
    if (!NT_SUCCESS(status)) {
        irql = caller;
        return status;
    }

    auto tellAdapter = [&] {
        if (!m_powerManagement)
            return;
        core::DriverCall call(*this, "PowerChangeState");
        Adapter(m_powerManagement)->PowerChangeState(power);
    };
    // Miniports are asked in the order their subdevices were registered.
    auto tellMiniports = [&] {
        for (ULONG i = 0; i < m_subdeviceCount; ++i) {
            PUNKNOWN miniport = PortMiniport(m_subdevices[i].port);
            if (!miniport)
                continue;
            PVOID notify = nullptr;
            NTSTATUS queried;
            {
                core::DriverCall call(*this, "QueryInterface");
                queried = miniport->QueryInterface(IID_IPowerNotify, &notify);
            }
            if (!NT_SUCCESS(queried) || !notify)
                continue;
            auto* sink = static_cast<PPOWERNOTIFY>(notify);
            {
                core::DriverCall call(*this, "PowerChangeNotify");
                sink->PowerChangeNotify(power);
            }
            core::DriverCall call(*this, "Release");
            sink->Release();
        }
    };

    if (state == PowerDeviceD0) {
        tellAdapter();
        tellMiniports();
    } else {
        tellMiniports();
        tellAdapter();
    }
    m_devicePowerState = state;
    irql = caller;
    return STATUS_SUCCESS;
}

}  // namespace plat
