// Kernel API of the rilvex virtual platform: the types, status codes and
// kernel/HAL services a port-class adapter driver calls. Freestanding: only
// the compiler's own C headers are used, so the same header serves the
// driver library, the hosted simulator and the bare-metal guest.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

// Calling conventions. The platform's kernel services and COM methods use
// the standard call convention on x86; here everything is built by one
// compiler for one convention, so the names are empty, but the driver
// spells them where the platform's own headers need them.
#define NTAPI
#define STDMETHODCALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define IN
#define OUT
#define OPTIONAL
// Evaluates the name and throws the value away, which is enough to keep the compiler quiet about
// an unused parameter.
#define UNREFERENCED_PARAMETER(p) ((void)(p))
// The result is a signed 32-bit LONG, so mixing it with size_t arithmetic converts it. It sizes
// the structures below that end in a one-element array, where sizeof would also count that element
// and the tail padding.
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// An empty expression here: it checks no interrupt level, and a routine that uses it gets no
// warning when called too high.
#define PAGED_CODE() ((void)0)

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
// Fixed at 32 bits because a 64-bit host compiler may make long 64 bits wide, which would change
// structure layouts and the sign test in NT_SUCCESS.
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int INT;
typedef unsigned int UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
// As wide as a pointer, so a pointer or a port number survives the round trip; ULONG would cut off
// the upper half on a 64-bit build.
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
// One byte wide, so a wider flag test must be reduced to 0 or 1 first: storing (x & 0x100)
// directly always gives 0.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef ULONG ACCESS_MASK;
typedef ULONG DWORD;
typedef USHORT WORD;
typedef UCHAR BYTE;

// Wide characters are UTF-16 code units, as on the real platform. The host
// compiler's wchar_t is 32 bits wide, so the driver spells its wide literals
// u"..." (char16_t).
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const char* PCSTR;
typedef char* PSTR;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

typedef LONG NTSTATUS;
typedef LONG HRESULT;
// Tests the sign bit only. STATUS_PENDING (0x103) therefore counts as success, while the 0x8...
// codes such as STATUS_BUFFER_OVERFLOW fail the test just as the 0xC... codes do.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

// Status codes, with the values the real platform publishes.
#define STATUS_SUCCESS                   ((NTSTATUS)0x00000000L)
#define STATUS_PENDING                   ((NTSTATUS)0x00000103L)
// From here on the cast matters: where long is 64 bits wide, 0x80000002L is a positive number, and
// only the conversion to the 32-bit NTSTATUS makes it negative.
#define STATUS_DATATYPE_MISALIGNMENT     ((NTSTATUS)0x80000002L)
#define STATUS_BUFFER_OVERFLOW           ((NTSTATUS)0x80000005L)
#define STATUS_NO_MORE_ENTRIES           ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL              ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED           ((NTSTATUS)0xC0000002L)
#define STATUS_INVALID_PARAMETER         ((NTSTATUS)0xC000000DL)
#define STATUS_INVALID_DEVICE_REQUEST    ((NTSTATUS)0xC0000010L)
#define STATUS_BUFFER_TOO_SMALL          ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_NOT_FOUND     ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION     ((NTSTATUS)0xC0000035L)
#define STATUS_INSUFFICIENT_RESOURCES    ((NTSTATUS)0xC000009AL)
#define STATUS_IO_TIMEOUT                ((NTSTATUS)0xC00000B5L)
#define STATUS_NOT_SUPPORTED             ((NTSTATUS)0xC00000BBL)
#define STATUS_CANCELLED                 ((NTSTATUS)0xC0000120L)
#define STATUS_CANNOT_DELETE             ((NTSTATUS)0xC0000121L)
#define STATUS_INVALID_LEVEL             ((NTSTATUS)0xC0000148L)
#define STATUS_KEY_DELETED               ((NTSTATUS)0xC000017CL)
#define STATUS_DEVICE_CONFIGURATION_ERROR ((NTSTATUS)0xC0000182L)
#define STATUS_IO_DEVICE_ERROR           ((NTSTATUS)0xC0000185L)
#define STATUS_INVALID_DEVICE_STATE      ((NTSTATUS)0xC0000184L)
#define STATUS_NOT_FOUND                 ((NTSTATUS)0xC0000225L)
#define STATUS_NO_MATCH                  ((NTSTATUS)0xC0000272L)

// ---------------------------------------------------------------------------
// Interrupt request levels, numbered as the platform numbers them on each
// architecture: device levels lie between DISPATCH_LEVEL and PROFILE_LEVEL.
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#if defined(__x86_64__)
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15
#else
#define PROFILE_LEVEL 27
#define HIGH_LEVEL 31
#endif

// Both views share the same eight bytes, with the low half first as on a little-endian machine. A
// QuadPart of 0x100000002 reads as LowPart 2 and HighPart 1; -1 reads as LowPart 0xFFFFFFFF and
// HighPart -1.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Lengths count bytes, not characters: u"Ab" has Length 4 and, with room for its terminator,
// MaximumLength 6. Code must stop at Length, since Buffer need not be terminated.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
} POOL_TYPE;

typedef enum _KPROCESSOR_MODE_VALUES { KernelMode = 0, UserMode = 1 } KPROCESSOR_MODE_VALUES;
// One byte, unlike the enumeration that names its values, so structures and parameters use this
// type.
typedef CHAR KPROCESSOR_MODE;

// Must go through KeInitializeSpinLock before the first acquire, and must stay at one address
// while in use, because the services take it by pointer.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// The kernel's device and driver objects, laid out as the platform
// publishes them: a driver reads DeviceExtension and DriverObject, and a
// framework that hosts a real driver image passes these very structures.
// Most members are the I/O manager's; ours uses few of them.
typedef short CSHORT;
typedef CHAR CCHAR;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY;

typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    BOOLEAN Busy;
} KDEVICE_QUEUE;

typedef struct _WAIT_CONTEXT_BLOCK {
    KDEVICE_QUEUE_ENTRY WaitQueueEntry;
    PVOID DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PVOID BufferChainingDpc;
} WAIT_CONTEXT_BLOCK;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    LIST_ENTRY DpcListEntry;
    PVOID DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;
} KDPC;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT;

typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    struct _DEVICE_OBJECT* NextDevice;
    struct _DEVICE_OBJECT* AttachedDevice;
    struct _IRP* CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    // The I/O manager's own extension of the object: here the framework's
    // record of the device.
    PVOID DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _IRP* PIRP;
typedef NTSTATUS (*PDRIVER_DISPATCH)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    // The loader's record of the image: here the framework's record of the
    // driver.
    PVOID DriverSection;
    struct _DRIVER_EXTENSION* DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PVOID DriverInit;
    PVOID DriverStartIo;
    PVOID DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

// A device's alignment requirement for transfers, as a mask of the low bits.
#define FILE_BYTE_ALIGNMENT 0x00000000
#define FILE_WORD_ALIGNMENT 0x00000001
#define FILE_LONG_ALIGNMENT 0x00000003
#define FILE_QUAD_ALIGNMENT 0x00000007

// Registry query tables are not offered; the type exists for the interface.
typedef struct _RTL_QUERY_REGISTRY_TABLE* PRTL_QUERY_REGISTRY_TABLE;

typedef struct _IRP {
    NTSTATUS Status;
    ULONG_PTR Information;
} IRP;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    PVOID RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

typedef struct _KINTERRUPT* PKINTERRUPT;
typedef struct _ADAPTER_OBJECT* PADAPTER_OBJECT;

// ---------------------------------------------------------------------------
// Power.
// A fixed underlying type: a power request may carry any raw 32-bit value,
// and the driver, not the compiler, decides what one outside D0 to D3 means.
typedef enum _DEVICE_POWER_STATE : LONG {
    // Numbers run one ahead of the state names: D0 is 1 and D3 is 4. A zero-filled field therefore
    // means unspecified, not full power.
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;

// Nothing in the union says which member is valid; the request's type has to tell. The same number
// differs in meaning: 4 is PowerSystemSleeping3 in one view and PowerDeviceD3 in the other.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    // Fills the 18 flags above up to 32 bits; a new flag must take its bit from here or the fields
    // below move.
    ULONG Reserved : 14;
    ULONG Address;
    ULONG UINumber;
    // Indexed by SYSTEM_POWER_STATE, so entry 0 belongs to the unspecified state and
    // PowerSystemWorking is entry 1.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;

// ---------------------------------------------------------------------------
// Hardware resources, as the plug-and-play manager hands them out.
typedef UCHAR CM_RESOURCE_TYPE;
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4

#define CM_RESOURCE_PORT_IO 0x0001
// Level-sensitive is the absence of the latched bit. Test for it with (Flags &
// CM_RESOURCE_INTERRUPT_LATCHED) == 0, as masking with this zero never matches.
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001

#pragma pack(push, 4)
// Packing to 4 puts the union at offset 4 rather than 8. On a 64-bit build an entry takes 20 bytes
// instead of 24, and array stepping depends on that size.
typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    // Type selects the member to read. Generic, Port and Memory have the same layout, but
    // Interrupt and Dma do not.
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            ULONG_PTR Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;
#pragma pack(pop)

// Count entries follow in one block, though the array declares one. With 20-byte entries, a list
// of three takes 8 + 3 * 20 = 68 bytes, so copying by sizeof keeps just the first.
typedef struct _CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
} CM_PARTIAL_RESOURCE_LIST, *PCM_PARTIAL_RESOURCE_LIST;

// ---------------------------------------------------------------------------
// Registry.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
// KEY_READ and KEY_WRITE are sets of bits that overlap in 0x20000. Check for a whole set with
// (access & KEY_READ) == KEY_READ; a nonzero test would accept a write-only mask.
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001

// Both dispositions are nonzero, so compare against the value instead of testing for truth.
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_QWORD 11

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2
} KEY_VALUE_INFORMATION_CLASS;

// Data starts at offset 12 while sizeof is 16. A query buffer needs 12 plus the data's bytes: 16
// for a REG_DWORD. DataLength counts the data alone.
typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// NameLength is in bytes and Name carries no terminator, so the character count is NameLength /
// sizeof(WCHAR).
typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

// ---------------------------------------------------------------------------
// Kernel services.
#ifdef __cplusplus
extern "C" {
#endif

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID ExFreePool(PVOID P);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Returns the level from before the acquire, which the matching KfReleaseSpinLock needs back. A
// deferred call that returns with a lock still held is reported as a violation.
KIRQL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
VOID KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// This pair leaves the level alone, so the caller must already be at DISPATCH_LEVEL, and the two
// must be used together.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
KIRQL KeGetCurrentIrql(void);
VOID KfRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);

// Interval counts 100 ns units, and a negative value is relative to now: -10000 waits one
// millisecond.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
VOID KeStallExecutionProcessor(ULONG MicroSeconds);
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);

// Points the destination at the source's characters without copying them, so the source must
// outlive the string.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlZeroMemory(PVOID Destination, SIZE_T Length);
VOID RtlCopyMemory(PVOID Destination, const void* Source, SIZE_T Length);
VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill);
// Returns how many leading bytes match, not an ordering: the blocks are equal when the result is
// Length, and 0 means the first byte differs.
SIZE_T RtlCompareMemory(const void* Source1, const void* Source2, SIZE_T Length);

// Reports STATUS_SUCCESS even when there is no current system and the text is dropped, so the
// result does not show that anything was printed.
ULONG DbgPrint(PCSTR Format, ...);
ULONG vDbgPrintEx(PCSTR Format, va_list Args);

// Port I/O through the hardware abstraction layer. The port number is
// carried in the pointer's value, as on the real platform.
UCHAR READ_PORT_UCHAR(PUCHAR Port);
USHORT READ_PORT_USHORT(PUSHORT Port);
ULONG READ_PORT_ULONG(PULONG Port);
VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value);

#ifdef __cplusplus
}
#endif

// Takes a pointer here but KeReleaseSpinLock takes the value. The old level is stored after the
// lock is held, and each acquirer should keep it in its own variable.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(SpinLock))
#define KeReleaseSpinLock(SpinLock, NewIrql) KfReleaseSpinLock((SpinLock), (NewIrql))
#define KeRaiseIrql(NewIrql, OldIrql) KfRaiseIrql((NewIrql), (OldIrql))

// A pool tag whose bytes in memory read as the four characters given, so
// PoolTag("PcCr") is the tag the memory dump shows as "PcCr".
constexpr ULONG PoolTag(const char (&s)[5])
{
    // The array reference admits only four characters plus the terminator. Going through UCHAR
    // stops sign extension, where a byte of 0xE9 would otherwise set all the higher bits. "PcCr"
    // gives 0x72436350, stored low byte first.
    return (ULONG)(UCHAR)s[0] | ((ULONG)(UCHAR)s[1] << 8) | ((ULONG)(UCHAR)s[2] << 16) |
           ((ULONG)(UCHAR)s[3] << 24);
}

// ---------------------------------------------------------------------------
// DMA adapter: common buffers for descriptor lists and other device memory.
typedef struct _DMA_ADAPTER* PDMA_ADAPTER;
// Yields two addresses for one buffer: the return value is for the processor, and LogicalAddress
// receives the one to program into the device. Null means the allocation failed.
typedef PVOID (*PALLOCATE_COMMON_BUFFER)(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                         PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled);
// Length, both addresses and CacheEnabled must be those of the allocation, so the owner has to
// keep them all.
typedef VOID (*PFREE_COMMON_BUFFER)(PDMA_ADAPTER DmaAdapter, ULONG Length,
                                    PHYSICAL_ADDRESS LogicalAddress, PVOID VirtualAddress,
                                    BOOLEAN CacheEnabled);
// Gives up the adapter, so common buffers must be freed first, while the operations table can
// still be used.
typedef VOID (*PPUT_DMA_ADAPTER)(PDMA_ADAPTER DmaAdapter);

typedef struct _DMA_OPERATIONS {
    ULONG Size;
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
} DMA_OPERATIONS, *PDMA_OPERATIONS;

typedef struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
} DMA_ADAPTER;

// Values are ordinals, not bit counts: Width32Bits is 2.
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;
