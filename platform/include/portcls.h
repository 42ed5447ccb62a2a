// Port-class framework of the rilvex virtual platform: the interfaces between
// an adapter driver, its miniports and the port drivers, the filter
// descriptors, and the framework's services.
#pragma once

#include "wdm.h"
#include "ks.h"
#include "stdunk.h"

// Class and interface ids, with their published values.
RILVEX_GUID(CLSID_PortTopology, 0xb4c90a32, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(CLSID_PortWavePci, 0xb4c90a54, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(CLSID_MiniportDriverFmSynth, 0xb4c90ae0, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
// The b4c90a.. ids here differ only in their first field, so one wrong digit there can name
// another interface: 0xb4c90a24 is IMiniport and 0xb4c90a25 is IPort.
RILVEX_GUID(IID_IPort, 0xb4c90a25, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(IID_IMiniport, 0xb4c90a24, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(IID_IPortTopology, 0xb4c90a30, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(IID_IMiniportTopology, 0xb4c90a31, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(IID_IPortWavePci, 0xb4c90a50, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(IID_IPortWavePciStream, 0xb4c90a51, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(IID_IMiniportWavePci, 0xb4c90a52, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(IID_IMiniportWavePciStream, 0xb4c90a53, 0x5791, 0x11d0, 0x86, 0xf9, 0x00, 0xa0, 0xc9, 0x11, 0xb5, 0x44);
RILVEX_GUID(IID_IResourceList, 0x22c6ac60, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac, 0xfe);
RILVEX_GUID(IID_IDmaChannel, 0x22c6ac61, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac, 0xfe);
RILVEX_GUID(IID_IInterruptSync, 0x22c6ac63, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac, 0xfe);
RILVEX_GUID(IID_IServiceSink, 0x22c6ac64, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac, 0xfe);
RILVEX_GUID(IID_IServiceGroup, 0x22c6ac65, 0x851b, 0x11d0, 0x9a, 0x7f, 0x00, 0xaa, 0x00, 0x38, 0xac, 0xfe);
RILVEX_GUID(IID_IRegistryKey, 0xe8da4302, 0xf304, 0x11d0, 0x95, 0x8b, 0x00, 0xc0, 0x4f, 0xb9, 0x25, 0xd3);
// This id is spelled Managment while the interface below is IAdapterPowerManagement; a
// QueryInterface for it has to use the spelling given here.
RILVEX_GUID(IID_IAdapterPowerManagment, 0x793417d0, 0x35fe, 0x11d1, 0xad, 0x08, 0x00, 0xa0, 0xc9, 0x0a, 0xb1, 0xb0);
RILVEX_GUID(IID_IPowerNotify, 0x3dd648b8, 0x969f, 0x11d1, 0x95, 0xa9, 0x00, 0xc0, 0x4f, 0xb9, 0x25, 0xd3);

// ---------------------------------------------------------------------------
// Resource list.
struct IResourceList : IUnknown {
    virtual ULONG NumberOfEntries() = 0;
    virtual ULONG NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) = 0;
    // Index counts within Type, not over the whole list: with two ports and then one interrupt in
    // the list, the interrupt is index 0 of its type. A miss yields a null pointer, so check it
    // before reading the descriptor.
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    virtual PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) = 0;
    virtual NTSTATUS AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                              PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) = 0;
    // Used to build a smaller list for one miniport out of the adapter's full list. Index again
    // counts within Type, in Parent.
    virtual NTSTATUS AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) = 0;
};
typedef IResourceList* PRESOURCELIST;

// ---------------------------------------------------------------------------
// Registry keys.
typedef enum {
    // The values run from 0 to 4. NewRegistryKey and PcNewRegistryKey take them as a plain ULONG,
    // so the compiler does not catch a wrong number.
    GeneralRegistryKey,
    DeviceRegistryKey,
    DriverRegistryKey,
    HwProfileRegistryKey,
    DeviceInterfaceRegistryKey
} PORTCLASS_REGISTRY_KEY_TYPE;

struct IRegistryKey : IUnknown {
    virtual NTSTATUS QueryKey(ULONG KeyInformationClass, PVOID KeyInformation, ULONG Length,
                              PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateKey(ULONG Index, ULONG KeyInformationClass, PVOID KeyInformation,
                                  ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS QueryValueKey(PUNICODE_STRING ValueName,
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) = 0;
    virtual NTSTATUS EnumerateValueKey(ULONG Index,
                                       KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                       PVOID KeyValueInformation, ULONG Length,
                                       PULONG ResultLength) = 0;
    // DataSize is in bytes and, for a string, includes the terminator: "ab" in UTF-16 takes 6
    // bytes, not 2 or 4.
    virtual NTSTATUS SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data,
                                 ULONG DataSize) = 0;
    virtual NTSTATUS QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) = 0;
    // The subkey comes back with a reference the caller must release, separately from the
    // reference on this key.
    virtual NTSTATUS NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                               ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName,
                               ULONG CreateOptions, PULONG Disposition) = 0;
    virtual NTSTATUS DeleteKey() = 0;
};
typedef IRegistryKey* PREGISTRYKEY;

// ---------------------------------------------------------------------------
// Service sinks and groups: deferred work at DISPATCH_LEVEL.
struct IServiceSink : IUnknown {
    virtual void RequestService() = 0;
};
typedef IServiceSink* PSERVICESINK;

// A group is itself a sink, so code holding a PSERVICESINK can request service without knowing
// whether one object or a set of members will run.
struct IServiceGroup : IServiceSink {
    virtual NTSTATUS AddMember(PSERVICESINK ServiceSink) = 0;
    // The member is found by its pointer, so pass the same PSERVICESINK that was given to
    // AddMember. Remove a sink before its object goes away, or the next request could reach freed
    // memory.
    virtual void RemoveMember(PSERVICESINK ServiceSink) = 0;
    // Has to come before the first RequestDelayedService, since it sets up what the delayed
    // requests run on.
    virtual void SupportDelayedService() = 0;
    virtual void RequestDelayedService(ULONGLONG ullDelay) = 0;
    virtual void CancelDelayedService() = 0;
};
typedef IServiceGroup* PSERVICEGROUP;

// ---------------------------------------------------------------------------
// Interrupt synchronisation.
struct IInterruptSync;
// Runs at the interrupt's IRQL, so it may not block or touch pageable memory. As a service
// routine, it returns STATUS_SUCCESS to claim the interrupt and a failure status to pass it on.
typedef NTSTATUS (*PINTERRUPTSYNCROUTINE)(IInterruptSync* InterruptSync, PVOID DynamicContext);

typedef enum {
    // The mode decides how far an interrupt travels down the registered routines. With A and B
    // both claiming it, Normal stops after A, All runs A and B once, and Repeat runs A and B again
    // until a whole pass goes by unclaimed. Counting starts at 1, so a zeroed mode matches none of
    // them.
    InterruptSyncModeNormal = 1,
    InterruptSyncModeAll,
    InterruptSyncModeRepeat
} INTERRUPTSYNCMODE;

struct IInterruptSync : IUnknown {
    // The way for other code to touch state shared with the interrupt routines: Routine runs while
    // they are held off, and its status is what the call returns.
    virtual NTSTATUS CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE Routine, PVOID DynamicContext) = 0;
    virtual PKINTERRUPT GetKInterrupt() = 0;
    // An interrupt can arrive before Connect has even returned, so the routines and the state
    // behind their context must be ready first.
    virtual NTSTATUS Connect() = 0;
    virtual void Disconnect() = 0;
    // First puts the routine at the head of the list instead of the tail. That matters in Normal
    // mode, where an earlier routine's claim keeps later ones from running.
    virtual NTSTATUS RegisterServiceRoutine(PINTERRUPTSYNCROUTINE Routine, PVOID DynamicContext,
                                            BOOLEAN First) = 0;
};
typedef IInterruptSync* PINTERRUPTSYNC;

// ---------------------------------------------------------------------------
// DMA channel.
struct IDmaChannel : IUnknown {
    virtual NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    // Three sizes are in play: the channel's limit, what AllocateBuffer obtained, and the part in
    // use. With a limit of 0x10000 and 0x8000 allocated, SetBufferSize(0x6000) changes just
    // BufferSize. The size in use must not exceed the allocated one.
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG BufferSize) = 0;
    // The CPU's address of the same buffer that PhysicalAddress gives for programming the device.
    // An offset into one is valid in the other, but the two addresses are not interchangeable.
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PADAPTER_OBJECT GetAdapterObject() = 0;
    // Both copies take the destination first. In CopyTo the destination lies in the channel's
    // buffer; in CopyFrom the source does.
    virtual void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
    virtual void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) = 0;
};
typedef IDmaChannel* PDMACHANNEL;

// ---------------------------------------------------------------------------
// Filter descriptors.
struct PCPROPERTY_ITEM;
struct PCPROPERTY_REQUEST;
// A property item holds a handler of this type, and the request the handler receives points back
// to the item, hence the forward declarations above.
typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PCPROPERTY_REQUEST* PropertyRequest);

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;  // PCPROPERTY_ITEM_FLAG_*
    PCPFNPROPERTY_HANDLER Handler;
};
typedef const PCPROPERTY_ITEM* PPCPROPERTY_ITEM;
// These equal the KSPROPERTY_TYPE bits, so a request's Verb can be tested against an item's Flags
// without translation.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT
#define PCPROPERTY_ITEM_FLAG_DEFAULTVALUES 0x00010000

struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;
    // The stream when the request came in on a pin, otherwise null; MajorTarget is the miniport. A
    // handler shared by filter and pin tables must check this before using it.
    PUNKNOWN MinorTarget;
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    // In and out. For a ULONG property, a size of 0 is a query: the handler sets 4 here and
    // returns STATUS_BUFFER_OVERFLOW. A size of 2 is too small, and with 4 or more it uses Value
    // and sets 4.
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};
typedef PCPROPERTY_REQUEST* PPCPROPERTY_REQUEST;

struct PCMETHOD_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    // Untyped, unlike a property's handler, so the compiler does not check the signature of the
    // function stored here.
    PVOID Handler;
};
struct PCEVENT_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PVOID Handler;
};

struct PCAUTOMATION_TABLE {
    // The stride from one item to the next. A driver may use larger items that begin with a
    // PCPROPERTY_ITEM, and a walk must step by this size rather than by sizeof(PCPROPERTY_ITEM).
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
};
typedef const PCAUTOMATION_TABLE* PPCAUTOMATION_TABLE;

// PropertyTable must be a real array in scope. Given a pointer, the count would be computed from
// the pointer's size: 8 / 24 is 0 on a 64-bit build, leaving a table with no properties. The
// initializer is positional, so it must follow the field order of PCAUTOMATION_TABLE.
#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationName, PropertyTable)                     \
    const PCAUTOMATION_TABLE AutomationName = {sizeof(PropertyTable[0]),                  \
                                               sizeof(PropertyTable) / sizeof(PropertyTable[0]), \
                                               (const PCPROPERTY_ITEM*)PropertyTable,     \
                                               0, 0, nullptr, 0, 0, nullptr, 0}

struct KSPIN_DESCRIPTOR {
    ULONG InterfacesCount;
    const KSPIN_INTERFACE* Interfaces;
    ULONG MediumsCount;
    const KSPIN_MEDIUM* Mediums;
    ULONG DataRangesCount;
    // An array of pointers, because ranges differ in size: an audio range is longer than a bare
    // KSDATARANGE.
    const PKSDATARANGE* DataRanges;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;
    // A plain brace initializer sets Reserved, the first member. Its 8 bytes cover
    // ConstrainedDataRangesCount, so a zero there means no constrained ranges.
    union {
        LONGLONG Reserved;
        struct {
            ULONG ConstrainedDataRangesCount;
            PKSDATARANGE* ConstrainedDataRanges;
        };
    };
};

struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
};
typedef const PCPIN_DESCRIPTOR* PPCPIN_DESCRIPTOR;

struct PCNODE_DESCRIPTOR {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};
typedef const PCNODE_DESCRIPTOR* PPCNODE_DESCRIPTOR;

typedef KSTOPOLOGY_CONNECTION PCCONNECTION_DESCRIPTOR;
typedef PCCONNECTION_DESCRIPTOR* PPCCONNECTION_DESCRIPTOR;
// Stands for the filter itself in a connection, which makes the pin number beside it a filter pin:
// {PCFILTER_NODE, 0, 0, 1} joins filter pin 0 to pin 1 of node 0.
#define PCFILTER_NODE KSFILTER_NODE

struct PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    // A pin's id is its position here. Connections, PcRegisterPhysicalConnection and NewStream all
    // use that number, so reordering the array means changing them too. Nodes are numbered by
    // position in the same way.
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
typedef PCFILTER_DESCRIPTOR* PPCFILTER_DESCRIPTOR;

// ---------------------------------------------------------------------------
// Ports and miniports.
struct IPort : IUnknown {
    // The port calls the miniport's own Init from here, passing the adapter and resource list on,
    // so the miniport must already exist. Registering the subdevice comes after this succeeds.
    virtual NTSTATUS Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                          PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) = 0;
    virtual NTSTATUS GetDeviceProperty(ULONG DeviceProperty, ULONG BufferLength,
                                       PVOID PropertyBuffer, PULONG ResultLength) = 0;
    virtual NTSTATUS NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                    ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                    POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                    PULONG Disposition) = 0;
};
typedef IPort* PPORT;

struct IMiniport : IUnknown {
    // Hands out a pointer to the miniport's own descriptor, which the port goes on reading after
    // the call; it must outlive the call and is not freed by the port.
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) = 0;
    virtual NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                           PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                           PVOID ResultantFormat, PULONG ResultantFormatLength) = 0;
};
typedef IMiniport* PMINIPORT;

struct IPortTopology : IPort {};
typedef IPortTopology* PPORTTOPOLOGY;

struct IMiniportTopology : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTTOPOLOGY Port) = 0;
};
typedef IMiniportTopology* PMINIPORTTOPOLOGY;

struct IPortWavePciStream : IUnknown {
    // For a 6000-byte packet starting on a page boundary, with 4096-byte pages and a frame at
    // least that large, successive calls give 4096 bytes with flags 0 and then 1904 bytes with
    // flags 1. The physical address is for the device, the virtual one for the CPU.
    virtual NTSTATUS GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress,
                                PULONG ByteCount, PULONG Flags) = 0;
    virtual NTSTATUS ReleaseMapping(PVOID Tag) = 0;
    virtual NTSTATUS TerminatePacket() = 0;
};
typedef IPortWavePciStream* PPORTWAVEPCISTREAM;

struct IMiniportWavePciStream : IUnknown {
    virtual NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) = 0;
    virtual NTSTATUS SetState(KSSTATE State) = 0;
    virtual NTSTATUS GetPosition(PULONGLONG Position) = 0;
    // Converts a byte position, in place, to time in 100 ns units. At 48000 Hz with 4 bytes per
    // sample frame, 192000 bytes become 10000000, one second.
    virtual NTSTATUS NormalizePhysicalPosition(PLONGLONG PhysicalPosition) = 0;
    virtual NTSTATUS GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) = 0;
    // Both tags are included. With 6, 7 and 8 out and the packet owning 6 and 7 cancelled, the
    // call is (6, 7) and the count must be 2, leaving 8 in place. The device must be off those
    // mappings before this returns, since their memory may then be reused.
    virtual NTSTATUS RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) = 0;
    // The cue to call GetMapping again until it refuses. A miniport that stops asking before a
    // refusal is not called for packets that arrive later.
    virtual void MappingAvailable() = 0;
    virtual void Service() = 0;
};
typedef IMiniportWavePciStream* PMINIPORTWAVEPCISTREAM;

struct IPortWavePci : IPort {
    // Called by the miniport, usually from its interrupt routine, to have the group's Service work
    // run later at DISPATCH_LEVEL.
    virtual void Notify(PSERVICEGROUP ServiceGroup) = 0;
    // Four BOOLEANs stand in a row, so swapped arguments still compile; check their order at each
    // call.
    virtual NTSTATUS NewMasterDmaChannel(PDMACHANNEL* OutDmaChannel, PUNKNOWN OuterUnknown,
                                         POOL_TYPE PoolType, PRESOURCELIST ResourceList,
                                         BOOLEAN ScatterGather, BOOLEAN Dma32BitAddresses,
                                         BOOLEAN Dma64BitAddresses, BOOLEAN IgnoreCount,
                                         DMA_WIDTH DmaWidth, DMA_SPEED DmaSpeed,
                                         ULONG MaximumLength, ULONG DmaPort) = 0;
};
typedef IPortWavePci* PPORTWAVEPCI;

struct IMiniportWavePci : IMiniport {
    virtual NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                          PSERVICEGROUP* ServiceGroup) = 0;
    // Stream, DmaChannel and ServiceGroup are handed out with references that the port later
    // releases. A miniport that keeps PortStream needs its own reference on it.
    virtual NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown,
                               POOL_TYPE PoolType, PPORTWAVEPCISTREAM PortStream, ULONG Pin,
                               BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                               PSERVICEGROUP* ServiceGroup) = 0;
    virtual void Service() = 0;
};
typedef IMiniportWavePci* PMINIPORTWAVEPCI;

// ---------------------------------------------------------------------------
// Power.
struct IPowerNotify : IUnknown {
    virtual void PowerChangeNotify(POWER_STATE PowerState) = 0;
};
typedef IPowerNotify* PPOWERNOTIFY;

struct IAdapterPowerManagement : IUnknown {
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    // Asked before a change and able to refuse it; PowerChangeState returns nothing, so by then
    // the adapter must comply.
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// ---------------------------------------------------------------------------
// Framework services.
typedef NTSTATUS (*PDRIVER_ADD_DEVICE)(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
typedef NTSTATUS (*PFNCREATEINSTANCE)(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType);

// Called from DriverEntry. AddDevice then runs for a device and calls PcAddAdapterDevice, whose
// StartDevice runs later, once resources are assigned; ports and miniports are created there.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);
// The functional device object made here gets a device extension laid out as
//   [0]  PDEVICE_OBJECT  the physical device object, reserved by the framework
//   then DeviceExtensionSize bytes for the driver, zero-filled,
// so ((PDEVICE_OBJECT*)DeviceObject->DeviceExtension)[0] is the device below
// this one. The extension is not pool memory (it does not count among pool
// allocations); the framework frees it when the device is removed.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PCWSTR Name, PUNKNOWN Unknown);
// Both subdevices must be registered first. The signal runs from FromPin to ToPin, each numbered
// in its own filter's descriptor.
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1);
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown, ULONG RegistryKeyType,
                          ACCESS_MASK DesiredAccess, PVOID DeviceObject, PVOID SubDevice,
                          POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions, PULONG Disposition);
NTSTATUS PcNewInterruptSync(PINTERRUPTSYNC* OutInterruptSync, PUNKNOWN OuterUnknown,
                            PRESOURCELIST ResourceList, ULONG ResourceIndex, INTERRUPTSYNCMODE Mode);
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown);
// Works in 100 ns units. Take a start with PcGetTimeInterval(0), then pass it back to get the time
// elapsed: a 10 ms timeout has passed once the result reaches 100000.
ULONGLONG PcGetTimeInterval(ULONGLONG Since);

// The driver's entry point, called once at load.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName);
