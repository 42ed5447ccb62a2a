// The one table of what the platform provides to a loaded image: every
// published export a port-class adapter driver may import, with the module
// that exports it, the architectures it exists on, its calling convention at
// the boundary on x86 (with the bytes of arguments a stdcall or fastcall
// callee pops; x64 has the one Microsoft convention) and the platform's
// function with the published meaning. A name the platform publishes but
// does not implement has no function: an image importing it is refused.
//
// sys/exports/<module>.txt lists the same names for the image checker; a
// test keeps the two equal.
#include "platform/loader.h"

#include <portcls.h>
#include <wdm.h>

#include <cstring>

namespace plat::loader {

namespace {

// The x86 kernel exports the interlocked operations as fastcall functions;
// our headers make them inline, so the table gives them bodies here.
LONG InterlockedIncrementExport(LONG volatile* addend)
{
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrementExport(LONG volatile* addend)
{
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchangeExport(LONG volatile* target, LONG value)
{
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchangeExport(LONG volatile* destination, LONG exchange, LONG comparand)
{
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

template <typename F>
constexpr void (*Fn(F* f))()
{
    return reinterpret_cast<void (*)()>(f);
}

constexpr uint8_t kX86 = static_cast<uint8_t>(Arch::X86);
constexpr uint8_t kAmd64 = static_cast<uint8_t>(Arch::Amd64);
constexpr uint8_t kBoth = kX86 | kAmd64;

constexpr Convention C = Convention::Cdecl;
constexpr Convention S = Convention::Stdcall;
constexpr Convention F = Convention::Fastcall;

constexpr const char* kHal = "HAL.dll";
constexpr const char* kKs = "ks.sys";
constexpr const char* kNt = "ntoskrnl.exe";
constexpr const char* kPc = "portcls.sys";

const Export kExports[] = {
    // The hardware abstraction layer. On x64 the port I/O routines, the IRQL
    // and the spin-lock acquisition are inline in the published headers.
    {kHal, "KeGetCurrentIrql", kX86, S, 0, Fn(&KeGetCurrentIrql)},
    {kHal, "KeQueryPerformanceCounter", kBoth, S, 4, nullptr},
    {kHal, "KeRaiseIrqlToDpcLevel", kX86, S, 0, nullptr},
    {kHal, "KeStallExecutionProcessor", kBoth, S, 4, Fn(&KeStallExecutionProcessor)},
    {kHal, "KfAcquireSpinLock", kX86, F, 4, Fn(&KfAcquireSpinLock)},
    {kHal, "KfLowerIrql", kX86, F, 4, Fn(&KeLowerIrql)},
    // Ours returns the old level through a pointer; the published one returns it.
    {kHal, "KfRaiseIrql", kX86, F, 4, nullptr},
    {kHal, "KfReleaseSpinLock", kX86, F, 8, Fn(&KfReleaseSpinLock)},
    {kHal, "KeAcquireInStackQueuedSpinLock", kX86, F, 8, nullptr},
    {kHal, "KeReleaseInStackQueuedSpinLock", kX86, F, 4, nullptr},
    {kHal, "READ_PORT_BUFFER_UCHAR", kX86, S, 12, nullptr},
    {kHal, "READ_PORT_BUFFER_ULONG", kX86, S, 12, nullptr},
    {kHal, "READ_PORT_BUFFER_USHORT", kX86, S, 12, nullptr},
    {kHal, "READ_PORT_UCHAR", kX86, S, 4, Fn(&READ_PORT_UCHAR)},
    {kHal, "READ_PORT_ULONG", kX86, S, 4, Fn(&READ_PORT_ULONG)},
    {kHal, "READ_PORT_USHORT", kX86, S, 4, Fn(&READ_PORT_USHORT)},
    {kHal, "WRITE_PORT_BUFFER_UCHAR", kX86, S, 12, nullptr},
    {kHal, "WRITE_PORT_BUFFER_ULONG", kX86, S, 12, nullptr},
    {kHal, "WRITE_PORT_BUFFER_USHORT", kX86, S, 12, nullptr},
    {kHal, "WRITE_PORT_UCHAR", kX86, S, 8, Fn(&WRITE_PORT_UCHAR)},
    {kHal, "WRITE_PORT_ULONG", kX86, S, 8, Fn(&WRITE_PORT_ULONG)},
    {kHal, "WRITE_PORT_USHORT", kX86, S, 8, Fn(&WRITE_PORT_USHORT)},

    // Kernel streaming: the port drivers use it; the adapter driver may.
    {kKs, "KsAcquireResetValue", kBoth, S, 8, nullptr},
    {kKs, "KsAllocateDeviceHeader", kBoth, S, 12, nullptr},
    {kKs, "KsAllocateObjectHeader", kBoth, S, 20, nullptr},
    {kKs, "KsDefaultDispatchPnp", kBoth, S, 8, nullptr},
    {kKs, "KsDefaultDispatchPower", kBoth, S, 8, nullptr},
    {kKs, "KsDispatchIrp", kBoth, S, 8, nullptr},
    {kKs, "KsFreeDeviceHeader", kBoth, S, 4, nullptr},
    {kKs, "KsFreeObjectHeader", kBoth, S, 4, nullptr},
    {kKs, "KsGenerateEvent", kBoth, S, 4, nullptr},
    {kKs, "KsPropertyHandler", kBoth, S, 12, nullptr},
    {kKs, "KsSetDevicePnpAndBaseObject", kBoth, S, 12, nullptr},

    // The kernel.
    {kNt, "DbgBreakPoint", kBoth, S, 0, nullptr},
    {kNt, "DbgPrint", kBoth, C, 0, Fn(&DbgPrint)},
    {kNt, "DbgPrintEx", kBoth, C, 0, nullptr},
    {kNt, "ExAllocatePool", kBoth, S, 8, Fn(&ExAllocatePool)},
    {kNt, "ExAllocatePoolWithTag", kBoth, S, 12, Fn(&ExAllocatePoolWithTag)},
    {kNt, "ExFreePool", kBoth, S, 4, Fn(&ExFreePool)},
    {kNt, "ExFreePoolWithTag", kBoth, S, 8, Fn(&ExFreePoolWithTag)},
    {kNt, "ExInterlockedInsertHeadList", kBoth, S, 12, nullptr},
    {kNt, "ExInterlockedInsertTailList", kBoth, S, 12, nullptr},
    {kNt, "ExInterlockedRemoveHeadList", kBoth, S, 8, nullptr},
    {kNt, "InterlockedCompareExchange", kX86, F, 12, Fn(&InterlockedCompareExchangeExport)},
    {kNt, "InterlockedDecrement", kX86, F, 4, Fn(&InterlockedDecrementExport)},
    {kNt, "InterlockedExchange", kX86, F, 8, Fn(&InterlockedExchangeExport)},
    {kNt, "InterlockedIncrement", kX86, F, 4, Fn(&InterlockedIncrementExport)},
    {kNt, "IoAllocateMdl", kBoth, S, 20, nullptr},
    {kNt, "IoFreeMdl", kBoth, S, 4, nullptr},
    {kNt, "IoGetDeviceProperty", kBoth, S, 20, nullptr},
    {kNt, "IoOpenDeviceRegistryKey", kBoth, S, 16, nullptr},
    {kNt, "IoRegisterDeviceInterface", kBoth, S, 16, nullptr},
    {kNt, "IoSetDeviceInterfaceState", kBoth, S, 8, nullptr},
    {kNt, "IofCallDriver", kBoth, F, 8, nullptr},
    {kNt, "IofCompleteRequest", kBoth, F, 8, nullptr},
    {kNt, "KeAcquireInStackQueuedSpinLock", kAmd64, S, 0, nullptr},
    {kNt, "KeAcquireSpinLockAtDpcLevel", kBoth, S, 4, Fn(&KeAcquireSpinLockAtDpcLevel)},
    {kNt, "KeAcquireSpinLockRaiseToDpc", kAmd64, S, 0, Fn(&KfAcquireSpinLock)},
    {kNt, "KeBugCheckEx", kBoth, S, 20, nullptr},
    {kNt, "KeCancelTimer", kBoth, S, 4, nullptr},
    {kNt, "KeDelayExecutionThread", kBoth, S, 12, Fn(&KeDelayExecutionThread)},
    {kNt, "KeInitializeDpc", kBoth, S, 12, nullptr},
    {kNt, "KeInitializeEvent", kBoth, S, 12, nullptr},
    {kNt, "KeInitializeSpinLock", kBoth, S, 4, Fn(&KeInitializeSpinLock)},
    {kNt, "KeInitializeTimer", kBoth, S, 4, nullptr},
    {kNt, "KeInsertQueueDpc", kBoth, S, 12, nullptr},
    {kNt, "KeQuerySystemTime", kX86, S, 4, Fn(&KeQuerySystemTime)},
    {kNt, "KeReleaseInStackQueuedSpinLock", kAmd64, S, 0, nullptr},
    {kNt, "KeReleaseSpinLock", kAmd64, S, 0, Fn(&KfReleaseSpinLock)},
    {kNt, "KeReleaseSpinLockFromDpcLevel", kBoth, S, 4, Fn(&KeReleaseSpinLockFromDpcLevel)},
    {kNt, "KeRemoveQueueDpc", kBoth, S, 4, nullptr},
    {kNt, "KeSetEvent", kBoth, S, 12, nullptr},
    {kNt, "KeSetTimer", kBoth, S, 16, nullptr},
    {kNt, "KeWaitForSingleObject", kBoth, S, 20, nullptr},
    {kNt, "MmGetSystemRoutineAddress", kBoth, S, 4, nullptr},
    {kNt, "MmMapIoSpace", kBoth, S, 16, nullptr},
    {kNt, "MmUnmapIoSpace", kBoth, S, 8, nullptr},
    {kNt, "ObfDereferenceObject", kBoth, F, 4, nullptr},
    {kNt, "ObfReferenceObject", kBoth, F, 4, nullptr},
    {kNt, "PoCallDriver", kBoth, S, 8, nullptr},
    {kNt, "PoRequestPowerIrp", kBoth, S, 24, nullptr},
    {kNt, "PoSetPowerState", kBoth, S, 12, nullptr},
    {kNt, "PoStartNextPowerIrp", kBoth, S, 4, nullptr},
    {kNt, "RtlCompareMemory", kBoth, S, 12, Fn(&RtlCompareMemory)},
    {kNt, "RtlCopyUnicodeString", kBoth, S, 8, nullptr},
    {kNt, "RtlInitAnsiString", kBoth, S, 8, nullptr},
    {kNt, "RtlInitUnicodeString", kBoth, S, 8, Fn(&RtlInitUnicodeString)},
    {kNt, "RtlIntegerToUnicodeString", kBoth, S, 12, nullptr},
    {kNt, "ZwClose", kBoth, S, 4, nullptr},
    {kNt, "ZwCreateKey", kBoth, S, 28, nullptr},
    {kNt, "ZwDeleteKey", kBoth, S, 4, nullptr},
    {kNt, "ZwOpenKey", kBoth, S, 12, nullptr},
    {kNt, "ZwQueryValueKey", kBoth, S, 24, nullptr},
    {kNt, "ZwSetValueKey", kBoth, S, 24, nullptr},
    {kNt, "memcmp", kBoth, C, 0, Fn(&::memcmp)},
    {kNt, "memcpy", kBoth, C, 0, Fn(&::memcpy)},
    {kNt, "memmove", kBoth, C, 0, Fn(&::memmove)},
    {kNt, "memset", kBoth, C, 0, Fn(&::memset)},

    // The port-class framework.
    {kPc, "PcAddAdapterDevice", kBoth, S, 20, Fn(&PcAddAdapterDevice)},
    {kPc, "PcAddContentHandlers", kBoth, S, 12, nullptr},
    {kPc, "PcCompleteIrp", kBoth, S, 12, nullptr},
    {kPc, "PcCompletePendingPropertyRequest", kBoth, S, 8, nullptr},
    {kPc, "PcCreateContentMixed", kBoth, S, 12, nullptr},
    {kPc, "PcDestroyContent", kBoth, S, 4, nullptr},
    {kPc, "PcDispatchIrp", kBoth, S, 8, nullptr},
    {kPc, "PcForwardContentToDeviceObject", kBoth, S, 12, nullptr},
    {kPc, "PcForwardContentToFileObject", kBoth, S, 8, nullptr},
    {kPc, "PcForwardContentToInterface", kBoth, S, 12, nullptr},
    {kPc, "PcForwardIrpSynchronous", kBoth, S, 8, nullptr},
    {kPc, "PcGetContentRights", kBoth, S, 8, nullptr},
    {kPc, "PcGetDeviceProperty", kBoth, S, 20, nullptr},
    {kPc, "PcGetTimeInterval", kBoth, S, 8, Fn(&PcGetTimeInterval)},
    {kPc, "PcInitializeAdapterDriver", kBoth, S, 12, Fn(&PcInitializeAdapterDriver)},
    {kPc, "PcNewDmaChannel", kBoth, S, 20, nullptr},
    {kPc, "PcNewInterruptSync", kBoth, S, 20, Fn(&PcNewInterruptSync)},
    {kPc, "PcNewMiniport", kBoth, S, 8, Fn(&PcNewMiniport)},
    {kPc, "PcNewPort", kBoth, S, 8, Fn(&PcNewPort)},
    {kPc, "PcNewRegistryKey", kBoth, S, 36, Fn(&PcNewRegistryKey)},
    {kPc, "PcNewResourceList", kBoth, S, 20, nullptr},
    {kPc, "PcNewResourceSublist", kBoth, S, 20, nullptr},
    {kPc, "PcNewServiceGroup", kBoth, S, 8, Fn(&PcNewServiceGroup)},
    {kPc, "PcRegisterAdapterPowerManagement", kBoth, S, 8, Fn(&PcRegisterAdapterPowerManagement)},
    {kPc, "PcRegisterIoTimeout", kBoth, S, 12, nullptr},
    {kPc, "PcRegisterPhysicalConnection", kBoth, S, 20, Fn(&PcRegisterPhysicalConnection)},
    {kPc, "PcRegisterPhysicalConnectionFromExternal", kBoth, S, 20, nullptr},
    {kPc, "PcRegisterPhysicalConnectionToExternal", kBoth, S, 20, nullptr},
    {kPc, "PcRegisterSubdevice", kBoth, S, 12, Fn(&PcRegisterSubdevice)},
    {kPc, "PcRequestNewPowerState", kBoth, S, 8, nullptr},
    {kPc, "PcUnregisterIoTimeout", kBoth, S, 12, nullptr},
};

bool SameModule(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::span<const Export> PublishedExports() { return kExports; }

const Export* FindExport(Arch arch, std::string_view module, std::string_view name)
{
    for (const Export& e : kExports)
        if (e.On(arch) && name == e.name && SameModule(module, e.module)) return &e;
    return nullptr;
}

std::string_view Name(Arch arch) { return arch == Arch::X86 ? "x86" : "amd64"; }

std::string_view Name(Convention convention)
{
    switch (convention) {
    case Convention::Cdecl: return "cdecl";
    case Convention::Stdcall: return "stdcall";
    case Convention::Fastcall: return "fastcall";
    case Convention::Win64: return "win64";
    }
    return "?";
}

}  // namespace plat::loader
