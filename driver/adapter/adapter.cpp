// Driver entry and device start: registers the driver with the framework,
// creates the hardware object, installs the "Topology" and "Wave"
// subdevices and connects their bridge pins.

#define STR_MODULENAME "rilvex Entry: "

#include "adapter/adapter.h"

#include "common/debug.h"
#include "common/wide.h"
#include "hw/hw.h"
#include "mixer/mixer.h"
#include "wave/ichwave.h"

namespace {

// Control passes through three stages: DriverEntry hands AddDevice to the port class library,
// AddDevice hands it StartDevice, and StartDevice builds the audio device when the system starts
// it. The one hardware object is created and initialised first, then passed as an IUnknown to the
// power registration and to both subdevices, so they share it. InstallSubdevice pairs a port with
// a miniport and returns a reference to the port, which StartDevice needs only until the pins are
// connected. Errors before the connections release what is held and end the start.
constexpr ULONG MAX_MINIPORTS = 2;

// Bridge pins of the physical connections between the two filters.
constexpr ULONG WAVE_PIN_PLAYBACK_BRIDGE = 3;
// Pin numbers index the pin descriptors of each filter, so reordering a descriptor table means
// changing these too. Recorded sound runs from mixer pin 14 to this pin.
constexpr ULONG WAVE_PIN_CAPTURE_BRIDGE = 4;
constexpr ULONG WAVE_PIN_MIC_BRIDGE = 5;
// Playback enters the mixer here, from wave pin 3.
constexpr ULONG TOPOLOGY_PIN_WAVE_IN = 8;
// This single output feeds two connections, 14 to 4 for capture and 14 to 5 for the microphone.
constexpr ULONG TOPOLOGY_PIN_WAVE_OUT = 14;

}  // namespace

// Does no hardware work. It only registers AddDevice, and a failure status returned from here
// makes the system unload the driver.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName)
{
    DOUT(DBG_STARTUP, ("+DriverEntry"));
    DOUT(DBG_INFO, ("Entering rilvex.sys!"));

    NTSTATUS ntStatus = PcInitializeAdapterDriver(DriverObject, RegistryPathName, AddDevice);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("PcInitializeAdapterDriver failed with status 0x%X!", (ULONG)ntStatus));
        DOUT(DBG_STARTUP, ("-DriverEntry"));
        return ntStatus;
    }

    DOUT(DBG_STARTUP, ("-DriverEntry"));
    return STATUS_SUCCESS;
}

// Runs once per device found. The hardware is not touched yet, because its resources arrive only
// with StartDevice.
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    DOUT(DBG_STARTUP, ("+AddDevice"));

    // MAX_MINIPORTS caps the subdevices this device may register. Topology and Wave use up both,
    // so a third needs a larger value. The final 0 asks for the default device extension size.
    NTSTATUS ntStatus =
        PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, MAX_MINIPORTS, 0);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Portclass PcAddAdapterDevice failed!"));
        DOUT(DBG_STARTUP, ("-AddDevice"));
        return ntStatus;
    }

    DOUT(DBG_STARTUP, ("-AddDevice"));
    return STATUS_SUCCESS;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    DOUT(DBG_STARTUP, ("+StartDevice"));

    PUNKNOWN pUnknownCommon = nullptr;
    NTSTATUS ntStatus = CreateHw(&pUnknownCommon, IID_IHw, nullptr, NonPagedPool);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Unable to create hardware interface object!"));
        DOUT(DBG_STARTUP, ("-StartDevice"));
        return ntStatus;
    }

    PHW pHw = nullptr;
    ntStatus = pUnknownCommon->QueryInterface(IID_IHw, (PVOID*)&pHw);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Query for hardware interface failed!"));
        pUnknownCommon->Release();
        DOUT(DBG_STARTUP, ("-StartDevice"));
        return ntStatus;
    }

    // The framework keeps a device object in the first slot of the
    // extension; the hardware object is handed it but does not use it.
    ntStatus = pHw->Init(ResourceList, DeviceObject,
                         ((PDEVICE_OBJECT*)DeviceObject->DeviceExtension)[0]);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to initialize the hardware object!"));
        pUnknownCommon->Release();
        pHw->Release();
        DOUT(DBG_STARTUP, ("-StartDevice"));
        return ntStatus;
    }
    pHw->Release();

    ntStatus = PcRegisterAdapterPowerManagement(pUnknownCommon, DeviceObject);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to register for power management!"));
        pUnknownCommon->Release();
        DOUT(DBG_STARTUP, ("-StartDevice"));
        return ntStatus;
    }

    // The mixer goes first: the wave filter's bridge pins lead to it.
    PUNKNOWN pUnknownTopology = nullptr;
    ntStatus = InstallSubdevice(DeviceObject, Irp, WIDE("Topology"), CLSID_PortTopology,
                                CLSID_PortTopology, CreateAc97Mixer, pUnknownCommon,
                                ResourceList, GUID_NULL, nullptr, &pUnknownTopology);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to install the mixer!"));
        pUnknownCommon->Release();
        DOUT(DBG_STARTUP, ("-StartDevice"));
        return ntStatus;
    }

    PUNKNOWN pUnknownWave = nullptr;
    ntStatus = InstallSubdevice(DeviceObject, Irp, WIDE("Wave"), CLSID_PortWavePci,
                                CLSID_PortWavePci, CreateIchWave, pUnknownCommon, ResourceList,
                                IID_IPortWavePci, nullptr, &pUnknownWave);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to install the wave driver!"));
        pUnknownTopology->Release();
        pUnknownCommon->Release();
        DOUT(DBG_STARTUP, ("-StartDevice"));
        return ntStatus;
    }

    // From here the miniports and the power registration keep the hardware
    // object alive.
    pUnknownCommon->Release();

    // A missing connection is reported but does not fail the start.
    ntStatus = PcRegisterPhysicalConnection(DeviceObject, pUnknownWave, WAVE_PIN_PLAYBACK_BRIDGE,
                                            pUnknownTopology, TOPOLOGY_PIN_WAVE_IN);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to connect PCM out streaming pins!"));
    } else {
        ntStatus = PcRegisterPhysicalConnection(DeviceObject, pUnknownTopology,
                                                TOPOLOGY_PIN_WAVE_OUT, pUnknownWave,
                                                WAVE_PIN_CAPTURE_BRIDGE);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Failed to connect PCM in streaming pins!"));
        } else {
            // The mixer has no pin of the microphone alone: its recording
            // output is the one that leads to the wave filter's capture side
            // and the boosted, selected microphone reaches it, which is
            // what the codec's mic ADC takes.
            ntStatus = PcRegisterPhysicalConnection(DeviceObject, pUnknownTopology,
                                                    TOPOLOGY_PIN_WAVE_OUT, pUnknownWave,
                                                    WAVE_PIN_MIC_BRIDGE);
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("Failed to connect the microphone streaming pins!"));
            }
        }
    }

    pUnknownTopology->Release();
    pUnknownWave->Release();

    if (NT_SUCCESS(ntStatus)) {
        DOUT(DBG_INFO, ("Start device completed successfully!"));
    }

    DOUT(DBG_STARTUP, ("-StartDevice"));
    return STATUS_SUCCESS;
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          REFGUID MiniportClassId, PFNCREATEINSTANCE MiniportCreate,
                          PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          REFGUID PortInterfaceId, PUNKNOWN* OutPortInterface,
                          PUNKNOWN* OutPortUnknown)
{
    DOUT(DBG_STARTUP, ("+InstallSubdevice"));

    PPORT pPort = nullptr;
    NTSTATUS ntStatus = PcNewPort(&pPort, PortClassId);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to create the port driver object!"));
        DOUT(DBG_STARTUP, ("-InstallSubdevice"));
        return STATUS_UNSUCCESSFUL;
    }

    PUNKNOWN pMiniport = nullptr;
    if (MiniportCreate) {
        ntStatus = MiniportCreate(&pMiniport, MiniportClassId, nullptr, NonPagedPool);
    } else {
        PMINIPORT pDefaultMiniport = nullptr;
        ntStatus = PcNewMiniport(&pDefaultMiniport, MiniportClassId);
        pMiniport = pDefaultMiniport;
        DOUT(DBG_INFO, ("Installed default miniport."));
    }
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to create the miniport!"));
        pPort->Release();
        DOUT(DBG_STARTUP, ("-InstallSubdevice"));
        return ntStatus;
    }

    ntStatus = pPort->Init(DeviceObject, Irp, pMiniport, UnknownAdapter, ResourceList);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to initialize the port object!"));
        pPort->Release();
        pMiniport->Release();
        DOUT(DBG_STARTUP, ("-InstallSubdevice"));
        return ntStatus;
    }

    // The port holds its own reference to the miniport.
    pMiniport->Release();

    ntStatus = PcRegisterSubdevice(DeviceObject, const_cast<PWSTR>(Name), pPort);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to register the subdevice!"));
        pPort->Release();
        DOUT(DBG_STARTUP, ("-InstallSubdevice"));
        return ntStatus;
    }

    if (OutPortInterface) {
        ntStatus = pPort->QueryInterface(PortInterfaceId, (PVOID*)OutPortInterface);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Couldn't query port interface!"));
            pPort->Release();
            DOUT(DBG_STARTUP, ("-InstallSubdevice"));
            return STATUS_UNSUCCESSFUL;
        }
    }

    if (OutPortUnknown) {
        ntStatus = pPort->QueryInterface(IID_IUnknown, (PVOID*)OutPortUnknown);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Failed to deposit port as an unknown!"));
            pPort->Release();
            DOUT(DBG_STARTUP, ("-InstallSubdevice"));
            return ntStatus;
        }
    }

    pPort->Release();
    DOUT(DBG_STARTUP, ("-InstallSubdevice"));
    return STATUS_SUCCESS;
}
