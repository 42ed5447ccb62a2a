// The adapter driver's entry points: driver entry, device add and start, and
// the installation of one subdevice.
#pragma once

#include <portcls.h>

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT DriverObject,
                                      PUNICODE_STRING RegistryPathName);

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);

NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

// Creates the port and the miniport of one subdevice, binds them and
// registers the subdevice under Name. MiniportCreate null takes the
// framework's own miniport for MiniportClassId. The caller owns what comes
// back through OutPortInterface and OutPortUnknown; either may be null.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PCWSTR Name, REFGUID PortClassId,
                          REFGUID MiniportClassId, PFNCREATEINSTANCE MiniportCreate,
                          PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                          REFGUID PortInterfaceId, PUNKNOWN* OutPortInterface,
                          PUNKNOWN* OutPortUnknown);
