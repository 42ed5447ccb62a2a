// Device power and S/PDIF control of a running system.
#include <platform/system.h>

#include "hw/hw.h"
#include "sim/system.h"

namespace sim {

std::string PowerStateName(uint32_t deviceState)
{
    // Appended rather than concatenated: GCC 12 at -O3 reports a false
    // -Wrestrict on the inlined "literal + temporary" insert.
    if (deviceState >= PowerDeviceD0 && deviceState <= PowerDeviceD3) {
        std::string name = "D";
        name += std::to_string(deviceState - PowerDeviceD0);
        return name;
    }
    return std::to_string(deviceState);
}

int32_t System::RequestPower(uint32_t deviceState)
{
    NTSTATUS status = STATUS_SUCCESS;
    Enter([&] {
        status = Platform().RequestDevicePower(static_cast<DEVICE_POWER_STATE>(deviceState));
    });
    return status;
}

PowerView System::PowerStatus()
{
    PowerView view;
    view.frameworkState = Platform().DevicePowerState();
    view.powerDown = Machine().CodecRegister(0, 0x26);
    view.globalControl = Machine().GlobalControl();
    const uint32_t status = Machine().GlobalStatus(NowNs());
    view.ad3 = (status & machine::bits::kStaAd3) != 0;
    view.md3 = (status & machine::bits::kStaMd3) != 0;
    // The framework's registration is the object's IAdapterPowerManagement,
    // so the object is reached without a call into the driver.
    if (PUNKNOWN registration = Started() ? Platform().PowerManagement() : nullptr) {
        const CHw* object = static_cast<CHw*>(static_cast<IAdapterPowerManagement*>(registration));
        view.driverState = object->DevicePowerState();
        view.accessNotAllowed = object->AccessNotAllowed();
        view.ichPoweredDown = object->IchPoweredDownFlag();
    }
    return view;
}

int32_t System::SetSpdif(bool on)
{
    IIch* ich = Ich();
    if (!ich)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    Enter([&] { status = on ? ich->TurnOnSPDIF() : ich->TurnOffSPDIF(); });
    return status;
}

}  // namespace sim
