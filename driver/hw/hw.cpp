// The hardware object: creation, interface queries and initialisation.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"
#include "common/wide.h"

NTSTATUS CreateHw(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter, POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(ClassId);
    DOUT(DBG_HW, ("+CreateHw"));

    CHw* pHw = new (PoolType, 'rCcP') CHw(UnknownOuter);
    if (!pHw) {
        DOUT(DBG_HW, ("-CreateHw"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = static_cast<IHw*>(pHw);
    (*Unknown)->AddRef();

    DOUT(DBG_HW, ("-CreateHw"));
    return STATUS_SUCCESS;
}

// Each cast picks the base whose method table the caller expects. CHw reaches IUnknown through
// several bases, so a direct conversion of this to PUNKNOWN would be ambiguous; IUnknown is
// answered through IHw. An unknown id sets *Object to null and takes no reference.
NTSTATUS CHw::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    DOUT(DBG_HW, ("+NonDelegatingQueryInterface"));

    PUNKNOWN pInterface = nullptr;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) || IsEqualGUIDAligned(InterfaceId, IID_IHw)) {
        pInterface = static_cast<IHw*>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IIch)) {
        pInterface = static_cast<IIch*>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPelk)) {
        pInterface = static_cast<IPelk*>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IAdapterPowerManagment)) {
        pInterface = static_cast<IAdapterPowerManagement*>(this);
    }

    *Object = pInterface;
    if (!pInterface) {
        DOUT(DBG_WARNING, ("WARNING!  Query for interface failed!"));
        DOUT(DBG_HW, ("-NonDelegatingQueryInterface"));
        return STATUS_INVALID_PARAMETER;
    }

    pInterface->AddRef();
    DOUT(DBG_HW, ("-NonDelegatingQueryInterface"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject,
                   PDEVICE_OBJECT PhysicalDeviceObject)
{
    UNREFERENCED_PARAMETER(PhysicalDeviceObject);
    DOUT(DBG_HW, ("+Init"));

    // The controller decodes exactly two I/O spaces and raises one interrupt;
    // anything else is not this device.
    ULONG ulPorts = ResourceList->NumberOfEntriesOfType(CmResourceTypePort);
    ULONG ulInterrupts = ResourceList->NumberOfEntriesOfType(CmResourceTypeInterrupt);
    ULONG ulDmaChannels = ResourceList->NumberOfEntriesOfType(CmResourceTypeDma);
    ULONG ulMemoryRanges = ResourceList->NumberOfEntriesOfType(CmResourceTypeMemory);
    PCM_PARTIAL_RESOURCE_DESCRIPTOR pCodecPorts = nullptr;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR pIchPorts = nullptr;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR pInterrupt = nullptr;
    if (ulPorts == 2 && ulInterrupts == 1 && ulDmaChannels == 0 && ulMemoryRanges == 0) {
        pCodecPorts = ResourceList->FindTranslatedEntry(CmResourceTypePort, 0);
        pIchPorts = ResourceList->FindTranslatedEntry(CmResourceTypePort, 1);
        pInterrupt = ResourceList->FindUntranslatedEntry(CmResourceTypeInterrupt, 0);
    }
    if (!pCodecPorts || !pIchPorts || !pInterrupt) {
        DERR(("Invalid resources given by OS!"));
        DOUT(DBG_HW, ("-Init"));
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    DOUT(DBG_INFO, ("Attempting to start Pelk driver on:"));
    DOUT(DBG_INFO, ("    Port 0x%X for the Codec", pCodecPorts->u.Port.Start.u.LowPart));
    DOUT(DBG_INFO, ("    Port 0x%X for the ICH", pIchPorts->u.Port.Start.u.LowPart));
    DOUT(DBG_INFO, ("    IRQ  0x%X", pInterrupt->u.Interrupt.Level));

    m_pCodecBase = pCodecPorts->u.Port.Start.u.LowPart;
    m_pIchBase = pIchPorts->u.Port.Start.u.LowPart;

    KeInitializeSpinLock(&m_CodecSpinLock);
    m_ulCodecNextTicket = 0;
    m_ulCodecServedTicket = 0;
    KeInitializeSpinLock(&m_PowerGateLock);
    m_bIchPoweredDown = FALSE;
    m_pDeviceObject = DeviceObject;
    m_bAccessNotAllowed = FALSE;
    m_DevicePowerState = PowerDeviceD0;

    // Missing or unusable settings leave the defaults.
    UCHAR ucDisableColdReset = 0;
    ReadRegistrySubKey(WIDE("PowerSettings"), WIDE("DisableColdReset"), sizeof(ucDisableColdReset),
                       &ucDisableColdReset);
    m_DisableColdReset = ucDisableColdReset;
    UCHAR ucAClinkOff = 1;
    ReadRegistrySubKey(WIDE("PowerSettings"), WIDE("AClinkOff"), sizeof(ucAClinkOff), &ucAClinkOff);
    m_AClinkOff = ucAClinkOff;

    // Where cold resets are forbidden, a codec that stopped its side of the
    // link (PR4) before the start gets a warm reset, as on the way back to D0.
    NTSTATUS ntStatus = m_DisableColdReset ? CodecReadyOrWarmReset() : CodecReady(GLOB_STA_PCR);
    if (!NT_SUCCESS(ntStatus)) {
        if (m_DisableColdReset) {
            DERR(("Primary codec not ready!"));
            DOUT(DBG_HW, ("-Init"));
            return ntStatus;
        }
        ntStatus = ColdReset();
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Reset of the Pelk failed!"));
            DOUT(DBG_HW, ("-Init"));
            return ntStatus;
        }
    }

    ntStatus = InitPelk();
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Initialization of Pelk failed!"));
        DOUT(DBG_HW, ("-Init"));
        return ntStatus;
    }

    DOUT(DBG_HW, ("-Init"));
    return STATUS_SUCCESS;
}
