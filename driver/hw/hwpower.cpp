// Device power management of the hardware object.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"

// Skeleton: the power transitions (codec power-down values, AC-link shut-off
// and the way back to D0) are filled in with the power management path.
void CHw::PowerChangeState(POWER_STATE NewState)
{
    UNREFERENCED_PARAMETER(NewState);
    DOUT(DBG_POWERENTRY, ("+PowerChangeState"));
    DOUT(DBG_POWERENTRY, ("-PowerChangeState"));
}

// The adapter never refuses a transition.
NTSTATUS CHw::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    UNREFERENCED_PARAMETER(NewStateQuery);
    DOUT(DBG_POWERENTRY, ("+QueryPowerChangeState"));
    DOUT(DBG_POWERENTRY, ("-QueryPowerChangeState"));
    return STATUS_SUCCESS;
}

// The framework's capabilities stand as they are.
NTSTATUS CHw::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    DOUT(DBG_POWERENTRY, ("+QueryDeviceCapabilities"));
    DOUT(DBG_POWERENTRY, ("-QueryDeviceCapabilities"));
    return STATUS_SUCCESS;
}

BOOLEAN CHw::IchPoweredDown()
{
    DOUT(DBG_POWERENTRY, ("+IchPoweredDown"));
    BOOLEAN bPoweredDown = m_bIchPoweredDown;
    DOUT(DBG_POWERENTRY, ("-IchPoweredDown"));
    return bPoweredDown;
}

NTSTATUS CHw::ClearPowerFlag()
{
    DOUT(DBG_POWERENTRY, ("+ClearPowerFlag"));
    m_bIchPoweredDown = FALSE;
    DOUT(DBG_POWERENTRY, ("-ClearPowerFlag"));
    return STATUS_SUCCESS;
}
