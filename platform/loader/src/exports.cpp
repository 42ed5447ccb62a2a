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
    // The interlocked increment returns the new value, hence add_fetch and not fetch_add, which
    // would give the old one.
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrementExport(LONG volatile* addend)
{
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchangeExport(LONG volatile* target, LONG value)
{
    // Unlike the increment and decrement, an exchange returns the value that was there before.
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchangeExport(LONG volatile* destination, LONG exchange, LONG comparand)
{
    // When the comparison fails, the builtin writes the value it found into the local comparand;
    // when it succeeds, comparand already equals the old value. Either way the function returns
    // what was in the destination before. With 5 stored and a comparand of 3, nothing is stored
    // and 5 comes back; with a comparand of 5, exchange is stored and 5 comes back as well.
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

// Erases a function's type so that functions of different signatures fit one column of the table.
// The result is an address to bind, not something to call as it is: a caller must first cast it
// back to the real signature and convention.
template <typename F>
constexpr void (*Fn(F* f))()
{
    // This cast is not allowed in a constant expression, so kExports, which is filled through it,
    // is const and cannot be made constexpr.
    return reinterpret_cast<void (*)()>(f);
}

// The platform's function as an x64 image calls it: a wrapper in the
// Microsoft x64 convention (GCC's and clang's ms_abi) around the host's.
#if defined(__x86_64__)
template <auto F>
struct Win64Thunk;
// Takes the function's return and parameter types apart so the wrapper can repeat them exactly. N
// is deduced as well, because noexcept is part of a function's type and a C library may declare
// memcpy and its like that way. A variadic function does not match this pattern, which is why
// DbgPrint has a wrapper written by hand.
template <typename R, typename... A, bool N, R (*F)(A...) noexcept(N)>
struct Win64Thunk<F> {
    // The attribute governs only how Call itself is entered and returns. The call to F inside uses
    // the host's convention, so the compiler moves the arguments from one set of registers and
    // stack slots to the other.
    static R __attribute__((ms_abi)) Call(A... a) { return F(a...); }
};

// Naming a function here instantiates its thunk, and the thunk's address goes into the table's
// win64 column.
template <auto F>
void (*Win64())()
{
    return Fn(&Win64Thunk<F>::Call);
}

// DbgPrint's arguments come in the Microsoft convention's variable list;
// the format says how many there are (integers and pointers, as kernel code
// passes), and they go on to the host's DbgPrint.
ULONG __attribute__((ms_abi)) DbgPrintWin64(PCSTR format, ...)
{
    // Equals the number of arguments written out in the DbgPrint call below; the array, the
    // reading loop and that call must change together.
    constexpr int kMost = 16;
    int count = 0;
    // Counts how many arguments the format consumes, since a variable list does not carry its own
    // length. A null format counts none and is passed on as it is.
    for (const char* c = format; c && *c && count < kMost; ++c) {
        if (*c != '%') continue;
        // A doubled percent sign prints one and consumes no argument. The second is skipped here,
        // or it would be taken for the start of another conversion.
        if (c[1] == '%') {
            ++c;
            continue;
        }
        // Steps over flags, width, precision and size prefixes up to the conversion letter. A star
        // takes its width or precision from the arguments and so counts too: "%-8lu" needs one
        // argument, "%*d" needs two. The test of *c comes first because strchr also finds the
        // terminating zero.
        for (++c; *c && !std::strchr("diouxXcCsSpnZ", *c); ++c)
            if (*c == '*') ++count;
        // The format ended inside a conversion. Leaving now keeps the outer loop's ++c from
        // stepping past the terminator.
        if (!*c) break;
        ++count;
    }
    // Zeroed because the call below passes the whole array, including slots the format did not ask
    // for.
    uint64_t a[kMost] = {};
    // The host's own va_list has a different layout on x86-64 where the System V convention is
    // used, so the Microsoft list needs its own type and its own start and end.
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, format);
    // In the Microsoft x64 convention each variable argument takes one eight-byte slot, so reading
    // uint64_t steps correctly over integers and pointers alike; a 32-bit value sits in the low
    // half. The second bound matters because a star can carry count past the limit: at 15, "%*d"
    // makes it 17.
    for (int i = 0; i < count && i < kMost; ++i) a[i] = __builtin_va_arg(args, uint64_t);
    __builtin_ms_va_end(args);
    // Passing more arguments than the format uses is harmless, as a variadic callee reads only
    // those it asks for. That lets one fixed call serve any count up to the limit.
    return DbgPrint(format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                    a[12], a[13], a[14], a[15]);
}
#else
// On other hosts the same table rows still compile, and those that use this helper get a null
// wrapper.
template <auto F>
void (*Win64())()
{
    return nullptr;
}
void (*const DbgPrintWin64)() = nullptr;
#endif

constexpr uint8_t kX86 = static_cast<uint8_t>(Arch::X86);
constexpr uint8_t kAmd64 = static_cast<uint8_t>(Arch::Amd64);
// The bits are 1 and 2, so this is 3 and Export::On answers true for either architecture.
constexpr uint8_t kBoth = kX86 | kAmd64;

// Short names for the table's x86 convention column. Rows that exist only on x64 carry S and 0
// there as fillers, since ConventionOn answers Win64 for that architecture without reading the
// column.
constexpr Convention C = Convention::Cdecl;
constexpr Convention S = Convention::Stdcall;
constexpr Convention F = Convention::Fastcall;

// Imports may spell the module in another case; SameModule evens that out, so "hal.dll" finds the
// rows under kHal.
constexpr const char* kHal = "HAL.dll";
constexpr const char* kKs = "ks.sys";
constexpr const char* kNt = "ntoskrnl.exe";
constexpr const char* kPc = "portcls.sys";

// The columns are module, name, architectures, x86 convention, x86 argument bytes, host function
// and x64 wrapper. Bytes count four per argument slot: the three arguments of
// KeDelayExecutionThread make 12, and the one 64-bit argument of PcGetTimeInterval makes 8.
// Fastcall rows also count arguments that travel in registers; cdecl rows have 0, as the caller
// cleans up. A name may appear twice under different modules, as KeAcquireInStackQueuedSpinLock
// does, with separate architectures. One function may serve two names: KfAcquireSpinLock also
// stands behind KeAcquireSpinLockRaiseToDpc. Keep both function columns filled or both null.
const Export kExports[] = {
    // The hardware abstraction layer. On x64 the port I/O routines, the IRQL
    // and the spin-lock acquisition are inline in the published headers.
    {kHal, "KeGetCurrentIrql", kX86, S, 0, Fn(&KeGetCurrentIrql), Win64<&KeGetCurrentIrql>()},
    {kHal, "KeQueryPerformanceCounter", kBoth, S, 4, nullptr, nullptr},
    {kHal, "KeRaiseIrqlToDpcLevel", kX86, S, 0, nullptr, nullptr},
    {kHal, "KeStallExecutionProcessor", kBoth, S, 4, Fn(&KeStallExecutionProcessor), Win64<&KeStallExecutionProcessor>()},
    {kHal, "KfAcquireSpinLock", kX86, F, 4, Fn(&KfAcquireSpinLock), Win64<&KfAcquireSpinLock>()},
    {kHal, "KfLowerIrql", kX86, F, 4, Fn(&KeLowerIrql), Win64<&KeLowerIrql>()},
    // Ours returns the old level through a pointer; the published one returns it.
    {kHal, "KfRaiseIrql", kX86, F, 4, nullptr, nullptr},
    {kHal, "KfReleaseSpinLock", kX86, F, 8, Fn(&KfReleaseSpinLock), Win64<&KfReleaseSpinLock>()},
    {kHal, "KeAcquireInStackQueuedSpinLock", kX86, F, 8, nullptr, nullptr},
    {kHal, "KeReleaseInStackQueuedSpinLock", kX86, F, 4, nullptr, nullptr},
    {kHal, "READ_PORT_BUFFER_UCHAR", kX86, S, 12, nullptr, nullptr},
    {kHal, "READ_PORT_BUFFER_ULONG", kX86, S, 12, nullptr, nullptr},
    {kHal, "READ_PORT_BUFFER_USHORT", kX86, S, 12, nullptr, nullptr},
    {kHal, "READ_PORT_UCHAR", kX86, S, 4, Fn(&READ_PORT_UCHAR), Win64<&READ_PORT_UCHAR>()},
    {kHal, "READ_PORT_ULONG", kX86, S, 4, Fn(&READ_PORT_ULONG), Win64<&READ_PORT_ULONG>()},
    {kHal, "READ_PORT_USHORT", kX86, S, 4, Fn(&READ_PORT_USHORT), Win64<&READ_PORT_USHORT>()},
    {kHal, "WRITE_PORT_BUFFER_UCHAR", kX86, S, 12, nullptr, nullptr},
    {kHal, "WRITE_PORT_BUFFER_ULONG", kX86, S, 12, nullptr, nullptr},
    {kHal, "WRITE_PORT_BUFFER_USHORT", kX86, S, 12, nullptr, nullptr},
    {kHal, "WRITE_PORT_UCHAR", kX86, S, 8, Fn(&WRITE_PORT_UCHAR), Win64<&WRITE_PORT_UCHAR>()},
    {kHal, "WRITE_PORT_ULONG", kX86, S, 8, Fn(&WRITE_PORT_ULONG), Win64<&WRITE_PORT_ULONG>()},
    {kHal, "WRITE_PORT_USHORT", kX86, S, 8, Fn(&WRITE_PORT_USHORT), Win64<&WRITE_PORT_USHORT>()},

    // Kernel streaming: the port drivers use it; the adapter driver may.
    {kKs, "KsAcquireResetValue", kBoth, S, 8, nullptr, nullptr},
    {kKs, "KsAllocateDeviceHeader", kBoth, S, 12, nullptr, nullptr},
    {kKs, "KsAllocateObjectHeader", kBoth, S, 20, nullptr, nullptr},
    {kKs, "KsDefaultDispatchPnp", kBoth, S, 8, nullptr, nullptr},
    {kKs, "KsDefaultDispatchPower", kBoth, S, 8, nullptr, nullptr},
    {kKs, "KsDispatchIrp", kBoth, S, 8, nullptr, nullptr},
    {kKs, "KsFreeDeviceHeader", kBoth, S, 4, nullptr, nullptr},
    {kKs, "KsFreeObjectHeader", kBoth, S, 4, nullptr, nullptr},
    {kKs, "KsGenerateEvent", kBoth, S, 4, nullptr, nullptr},
    {kKs, "KsPropertyHandler", kBoth, S, 12, nullptr, nullptr},
    {kKs, "KsSetDevicePnpAndBaseObject", kBoth, S, 12, nullptr, nullptr},

    // The kernel.
    {kNt, "DbgBreakPoint", kBoth, S, 0, nullptr, nullptr},
    {kNt, "DbgPrint", kBoth, C, 0, Fn(&DbgPrint), Fn(&DbgPrintWin64)},
    {kNt, "DbgPrintEx", kBoth, C, 0, nullptr, nullptr},
    {kNt, "ExAllocatePool", kBoth, S, 8, Fn(&ExAllocatePool), Win64<&ExAllocatePool>()},
    {kNt, "ExAllocatePoolWithTag", kBoth, S, 12, Fn(&ExAllocatePoolWithTag), Win64<&ExAllocatePoolWithTag>()},
    {kNt, "ExFreePool", kBoth, S, 4, Fn(&ExFreePool), Win64<&ExFreePool>()},
    {kNt, "ExFreePoolWithTag", kBoth, S, 8, Fn(&ExFreePoolWithTag), Win64<&ExFreePoolWithTag>()},
    {kNt, "ExInterlockedInsertHeadList", kBoth, S, 12, nullptr, nullptr},
    {kNt, "ExInterlockedInsertTailList", kBoth, S, 12, nullptr, nullptr},
    {kNt, "ExInterlockedRemoveHeadList", kBoth, S, 8, nullptr, nullptr},
    {kNt, "InterlockedCompareExchange", kX86, F, 12, Fn(&InterlockedCompareExchangeExport), Win64<&InterlockedCompareExchangeExport>()},
    {kNt, "InterlockedDecrement", kX86, F, 4, Fn(&InterlockedDecrementExport), Win64<&InterlockedDecrementExport>()},
    {kNt, "InterlockedExchange", kX86, F, 8, Fn(&InterlockedExchangeExport), Win64<&InterlockedExchangeExport>()},
    {kNt, "InterlockedIncrement", kX86, F, 4, Fn(&InterlockedIncrementExport), Win64<&InterlockedIncrementExport>()},
    {kNt, "IoAllocateMdl", kBoth, S, 20, nullptr, nullptr},
    {kNt, "IoFreeMdl", kBoth, S, 4, nullptr, nullptr},
    {kNt, "IoGetDeviceProperty", kBoth, S, 20, nullptr, nullptr},
    {kNt, "IoOpenDeviceRegistryKey", kBoth, S, 16, nullptr, nullptr},
    {kNt, "IoRegisterDeviceInterface", kBoth, S, 16, nullptr, nullptr},
    {kNt, "IoSetDeviceInterfaceState", kBoth, S, 8, nullptr, nullptr},
    {kNt, "IofCallDriver", kBoth, F, 8, nullptr, nullptr},
    {kNt, "IofCompleteRequest", kBoth, F, 8, nullptr, nullptr},
    {kNt, "KeAcquireInStackQueuedSpinLock", kAmd64, S, 0, nullptr, nullptr},
    {kNt, "KeAcquireSpinLockAtDpcLevel", kBoth, S, 4, Fn(&KeAcquireSpinLockAtDpcLevel), Win64<&KeAcquireSpinLockAtDpcLevel>()},
    {kNt, "KeAcquireSpinLockRaiseToDpc", kAmd64, S, 0, Fn(&KfAcquireSpinLock), Win64<&KfAcquireSpinLock>()},
    {kNt, "KeBugCheckEx", kBoth, S, 20, nullptr, nullptr},
    {kNt, "KeCancelTimer", kBoth, S, 4, nullptr, nullptr},
    {kNt, "KeDelayExecutionThread", kBoth, S, 12, Fn(&KeDelayExecutionThread), Win64<&KeDelayExecutionThread>()},
    {kNt, "KeInitializeDpc", kBoth, S, 12, nullptr, nullptr},
    {kNt, "KeInitializeEvent", kBoth, S, 12, nullptr, nullptr},
    {kNt, "KeInitializeSpinLock", kBoth, S, 4, Fn(&KeInitializeSpinLock), Win64<&KeInitializeSpinLock>()},
    {kNt, "KeInitializeTimer", kBoth, S, 4, nullptr, nullptr},
    {kNt, "KeInsertQueueDpc", kBoth, S, 12, nullptr, nullptr},
    {kNt, "KeQuerySystemTime", kX86, S, 4, Fn(&KeQuerySystemTime), Win64<&KeQuerySystemTime>()},
    {kNt, "KeReleaseInStackQueuedSpinLock", kAmd64, S, 0, nullptr, nullptr},
    {kNt, "KeReleaseSpinLock", kAmd64, S, 0, Fn(&KfReleaseSpinLock), Win64<&KfReleaseSpinLock>()},
    {kNt, "KeReleaseSpinLockFromDpcLevel", kBoth, S, 4, Fn(&KeReleaseSpinLockFromDpcLevel), Win64<&KeReleaseSpinLockFromDpcLevel>()},
    {kNt, "KeRemoveQueueDpc", kBoth, S, 4, nullptr, nullptr},
    {kNt, "KeSetEvent", kBoth, S, 12, nullptr, nullptr},
    {kNt, "KeSetTimer", kBoth, S, 16, nullptr, nullptr},
    {kNt, "KeWaitForSingleObject", kBoth, S, 20, nullptr, nullptr},
    {kNt, "MmGetSystemRoutineAddress", kBoth, S, 4, nullptr, nullptr},
    {kNt, "MmMapIoSpace", kBoth, S, 16, nullptr, nullptr},
    {kNt, "MmUnmapIoSpace", kBoth, S, 8, nullptr, nullptr},
    {kNt, "ObfDereferenceObject", kBoth, F, 4, nullptr, nullptr},
    {kNt, "ObfReferenceObject", kBoth, F, 4, nullptr, nullptr},
    {kNt, "PoCallDriver", kBoth, S, 8, nullptr, nullptr},
    {kNt, "PoRequestPowerIrp", kBoth, S, 24, nullptr, nullptr},
    {kNt, "PoSetPowerState", kBoth, S, 12, nullptr, nullptr},
    {kNt, "PoStartNextPowerIrp", kBoth, S, 4, nullptr, nullptr},
    {kNt, "RtlCompareMemory", kBoth, S, 12, Fn(&RtlCompareMemory), Win64<&RtlCompareMemory>()},
    {kNt, "RtlCopyUnicodeString", kBoth, S, 8, nullptr, nullptr},
    {kNt, "RtlInitAnsiString", kBoth, S, 8, nullptr, nullptr},
    {kNt, "RtlInitUnicodeString", kBoth, S, 8, Fn(&RtlInitUnicodeString), Win64<&RtlInitUnicodeString>()},
    {kNt, "RtlIntegerToUnicodeString", kBoth, S, 12, nullptr, nullptr},
    {kNt, "ZwClose", kBoth, S, 4, nullptr, nullptr},
    {kNt, "ZwCreateKey", kBoth, S, 28, nullptr, nullptr},
    {kNt, "ZwDeleteKey", kBoth, S, 4, nullptr, nullptr},
    {kNt, "ZwOpenKey", kBoth, S, 12, nullptr, nullptr},
    {kNt, "ZwQueryValueKey", kBoth, S, 24, nullptr, nullptr},
    {kNt, "ZwSetValueKey", kBoth, S, 24, nullptr, nullptr},
    {kNt, "memcmp", kBoth, C, 0, Fn(&::memcmp), Win64<&::memcmp>()},
    {kNt, "memcpy", kBoth, C, 0, Fn(&::memcpy), Win64<&::memcpy>()},
    {kNt, "memmove", kBoth, C, 0, Fn(&::memmove), Win64<&::memmove>()},
    {kNt, "memset", kBoth, C, 0, Fn(&::memset), Win64<&::memset>()},

    // The port-class framework.
    {kPc, "PcAddAdapterDevice", kBoth, S, 20, Fn(&PcAddAdapterDevice), Win64<&PcAddAdapterDevice>()},
    {kPc, "PcAddContentHandlers", kBoth, S, 12, nullptr, nullptr},
    {kPc, "PcCompleteIrp", kBoth, S, 12, nullptr, nullptr},
    {kPc, "PcCompletePendingPropertyRequest", kBoth, S, 8, nullptr, nullptr},
    {kPc, "PcCreateContentMixed", kBoth, S, 12, nullptr, nullptr},
    {kPc, "PcDestroyContent", kBoth, S, 4, nullptr, nullptr},
    {kPc, "PcDispatchIrp", kBoth, S, 8, nullptr, nullptr},
    {kPc, "PcForwardContentToDeviceObject", kBoth, S, 12, nullptr, nullptr},
    {kPc, "PcForwardContentToFileObject", kBoth, S, 8, nullptr, nullptr},
    {kPc, "PcForwardContentToInterface", kBoth, S, 12, nullptr, nullptr},
    {kPc, "PcForwardIrpSynchronous", kBoth, S, 8, nullptr, nullptr},
    {kPc, "PcGetContentRights", kBoth, S, 8, nullptr, nullptr},
    {kPc, "PcGetDeviceProperty", kBoth, S, 20, nullptr, nullptr},
    {kPc, "PcGetTimeInterval", kBoth, S, 8, Fn(&PcGetTimeInterval), Win64<&PcGetTimeInterval>()},
    {kPc, "PcInitializeAdapterDriver", kBoth, S, 12, Fn(&PcInitializeAdapterDriver), Win64<&PcInitializeAdapterDriver>()},
    {kPc, "PcNewDmaChannel", kBoth, S, 20, nullptr, nullptr},
    {kPc, "PcNewInterruptSync", kBoth, S, 20, Fn(&PcNewInterruptSync), Win64<&PcNewInterruptSync>()},
    {kPc, "PcNewMiniport", kBoth, S, 8, Fn(&PcNewMiniport), Win64<&PcNewMiniport>()},
    {kPc, "PcNewPort", kBoth, S, 8, Fn(&PcNewPort), Win64<&PcNewPort>()},
    {kPc, "PcNewRegistryKey", kBoth, S, 36, Fn(&PcNewRegistryKey), Win64<&PcNewRegistryKey>()},
    {kPc, "PcNewResourceList", kBoth, S, 20, nullptr, nullptr},
    {kPc, "PcNewResourceSublist", kBoth, S, 20, nullptr, nullptr},
    {kPc, "PcNewServiceGroup", kBoth, S, 8, Fn(&PcNewServiceGroup), Win64<&PcNewServiceGroup>()},
    {kPc, "PcRegisterAdapterPowerManagement", kBoth, S, 8, Fn(&PcRegisterAdapterPowerManagement), Win64<&PcRegisterAdapterPowerManagement>()},
    {kPc, "PcRegisterIoTimeout", kBoth, S, 12, nullptr, nullptr},
    {kPc, "PcRegisterPhysicalConnection", kBoth, S, 20, Fn(&PcRegisterPhysicalConnection), Win64<&PcRegisterPhysicalConnection>()},
    {kPc, "PcRegisterPhysicalConnectionFromExternal", kBoth, S, 20, nullptr, nullptr},
    {kPc, "PcRegisterPhysicalConnectionToExternal", kBoth, S, 20, nullptr, nullptr},
    {kPc, "PcRegisterSubdevice", kBoth, S, 12, Fn(&PcRegisterSubdevice), Win64<&PcRegisterSubdevice>()},
    {kPc, "PcRequestNewPowerState", kBoth, S, 8, nullptr, nullptr},
    {kPc, "PcUnregisterIoTimeout", kBoth, S, 12, nullptr, nullptr},
};

bool SameModule(std::string_view a, std::string_view b)
{
    // Equal lengths are settled first, so the loop can index b by the size of a.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds only the ASCII letters and does not depend on the locale; other characters must
        // match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The span covers a static array, so it and pointers to its entries stay valid while the program
// runs; a BoundImport can keep such a pointer.
std::span<const Export> PublishedExports() { return kExports; }

const Export* FindExport(Arch arch, std::string_view module, std::string_view name)
{
    // The function name must match exactly, case included; only the module is compared loosely.
    // The architecture is part of the key: KeReleaseSpinLock is found in ntoskrnl.exe for Amd64
    // but gives null for X86. A row that is found may still have a null impl, so a caller has to
    // test that separately before binding it.
    for (const Export& e : kExports)
        if (e.On(arch) && name == e.name && SameModule(module, e.module)) return &e;
    return nullptr;
}

std::string_view Name(Arch arch) { return arch == Arch::X86 ? "x86" : "amd64"; }

std::string_view Name(Convention convention)
{
    // There is no default case, so a compiler that checks switches over enums can point out a
    // newly added convention that lacks a name.
    switch (convention) {
    case Convention::Cdecl: return "cdecl";
    case Convention::Stdcall: return "stdcall";
    case Convention::Fastcall: return "fastcall";
    case Convention::Win64: return "win64";
    }
    // Reached only when the value is none of the four enumerators, for example after a cast from a
    // raw number.
    return "?";
}

}  // namespace plat::loader
