// DMA channels and their adapter: physically contiguous memory from the
// environment's physical memory, so a device model reaches it by physical
// address. The framework keeps a table of what it handed out, which the
// device-access check and the leak report at device removal use.
#include <platform/wavepci.h>

#include "framework.h"

namespace plat::core {

namespace {

// Device accesses to memory nobody mapped are reported up to this many
// times per system; one more line says that the rest were dropped.
constexpr ULONG kMaxDmaFindings = 16;

}  // namespace

// Appends at the end of the table. False means nothing was recorded, because the system has no
// framework record or the table already holds kMaxDmaRanges entries, and the caller then still
// owns the memory.
bool TrackDmaRange(System& system, ULONGLONG physical, PVOID address, ULONG bytes, bool common)
{
    System::Framework* fw = system.Fw();
    if (!fw || fw->dmaRangeCount == kMaxDmaRanges)
        return false;
    fw->dmaRanges[fw->dmaRangeCount++] = {physical, address, bytes, common};
    return true;
}

// An entry matches on start address and kind together, so a channel's buffer cannot be released as
// a common buffer or the other way round. False leaves the table as it was.
bool UntrackDmaRange(System& system, PVOID address, ULONG bytes, bool common)
{
    System::Framework* fw = system.Fw();
    if (!fw)
        return false;
    for (ULONG i = 0; i < fw->dmaRangeCount; ++i) {
        DmaRange& r = fw->dmaRanges[i];
        if (r.system != address || r.common != common)
            continue;
        // A wrong length is reported, but the entry still goes, since the address has already
        // identified it.
        if (r.bytes != bytes)
            system.Violation(common ? "FreeCommonBuffer" : "FreeBuffer",
                             "length differs from the allocation's");
        // The last entry fills the gap, so the table stays dense but not in order: removing index
        // 1 of 4 moves entry 3 to index 1 and leaves a count of 3.
        fw->dmaRanges[i] = fw->dmaRanges[--fw->dmaRangeCount];
        // Both spans are copies and either may describe the range just removed. Left in place,
        // they would let CheckDeviceAccess accept accesses to freed memory.
        fw->dmaRecent[0] = fw->dmaRecent[1] = {};
        return true;
    }
    return false;
}

// Only reports: the entries stay in the table and the memory is not freed here.
void ReportDmaLeaks(System& system)
{
    System::Framework* fw = system.Fw();
    if (!fw)
        return;
    for (ULONG i = 0; i < fw->dmaRangeCount; ++i) {
        const DmaRange& r = fw->dmaRanges[i];
        char message[96];
        FormatToBuffer(message, sizeof message, "leak: %s of %u bytes at physical 0x%llx",
                       r.common ? "common buffer" : "DMA channel buffer", r.bytes,
                       (unsigned long long)r.physical);
        system.Violation("RemoveDevice", message);
    }
}

}  // namespace plat::core

namespace plat {

namespace {

// Out of the way of the accesses that are fine, which are nearly all.
__attribute__((noinline, cold)) void ReportUnmappedAccess(System& system, ULONGLONG physical,
                                                           ULONG bytes, bool write)
{
    System::Framework* fw = system.Fw();
    // The count runs from 0 to 17 and stops. Findings 0 to 15 are reported in full, the one at 16
    // prints the closing line and raises the count to 17, and later ones return here.
    if (fw->dmaFindings > core::kMaxDmaFindings)
        return;
    char message[128];
    if (fw->dmaFindings++ == core::kMaxDmaFindings) {
        system.Violation("DMA", "further device accesses to unmapped memory not reported");
        return;
    }
    core::FormatToBuffer(message, sizeof message,
                         "device %s %u bytes at physical 0x%llx, which is not mapped for it",
                         write ? "wrote" : "read", bytes, (unsigned long long)physical);
    system.Violation("DMA", message);
}

// CheckDeviceAccess past the spans it looks at first.
[[gnu::noinline]] void CheckFurther(System& system, System::Framework& fw, ULONGLONG physical,
                                    ULONG bytes, bool write)
{
    // An access of no bytes touches nothing and is accepted. The other recent span is tried before
    // MappingsCover because it costs only a comparison.
    if (bytes == 0 || fw.dmaRecent[1].Holds(physical, bytes) ||
        core::MappingsCover(system, physical, bytes))
        return;
    // One range must hold the whole access; one that starts in a range and runs past its end is
    // not accepted, even if another range begins there.
    for (ULONG i = 0; i < fw.dmaRangeCount; ++i) {
        const core::DmaSpan span = {fw.dmaRanges[i].physical, fw.dmaRanges[i].bytes};
        if (span.Holds(physical, bytes)) {
            // The newest hit moves to the front and the older span drops out: with A and B kept, a
            // hit in C leaves C and A. Two ranges used in turn thus both stay cached and need no
            // scan.
            fw.dmaRecent[1] = fw.dmaRecent[0];
            fw.dmaRecent[0] = span;
            return;
        }
    }
    ReportUnmappedAccess(system, physical, bytes, write);
}

}  // namespace

// Memory the device may reach: a range of the table (buffers and common
// buffers) or a mapping out. Which one holds the access does not matter, so
// the likeliest are looked at first: the range of the table hit last (the
// descriptors) and the run of mappings read last (the data), then the
// other recent range, every mapping and the whole table.
void CheckDeviceAccess(ULONGLONG physical, ULONG bytes, bool write)
{
    System* system = Current();
    if (!system)
        return;
    System::Framework* fw = system->Fw();
    // For a span of 0x100 bytes at 0x1000, 16 bytes at 0x10F0 fit exactly (offset 0xF0, 16 left),
    // while 16 bytes at 0x10F8 do not, with only 8 left.
    if (!fw || fw->dmaRecent[0].Holds(physical, bytes) || fw->dmaRun.Holds(physical, bytes))
        return;
    CheckFurther(*system, *fw, physical, bytes, write);
}

}  // namespace plat

namespace {

using plat::System;

// Contiguous memory the channel's device reaches: at or below `highest`.
// A block the memory hands out past it would be cut short by the device's
// address registers; the verifier says so.
PVOID AllocateContiguous(System& system, ULONG bytes, ULONGLONG highest, ULONGLONG* physical, bool common)
{
    plat::PhysicalMemory* memory = system.Env().physical;
    if (!memory || bytes == 0)
        return nullptr;
    PVOID address = memory->AllocateContiguousBelow(bytes, highest, physical);
    if (!address)
        return nullptr;
    if (*physical + bytes - 1 > highest) {
        char message[128];
        plat::core::FormatToBuffer(message, sizeof message,
                                   "%u bytes at physical 0x%llx handed out to a bus master that reaches 0x%llx only",
                                   bytes, (unsigned long long)*physical, (unsigned long long)highest);
        system.Violation(common ? "AllocateCommonBuffer" : "IDmaChannel::AllocateBuffer", message);
    }
    if (!plat::core::TrackDmaRange(system, *physical, address, bytes, common)) {
        memory->FreeContiguous(address, bytes);
        return nullptr;
    }
    return address;
}

// The table decides whether the address is a live buffer. An unknown or already freed one is
// reported under the caller's name and never reaches the physical memory.
void FreeContiguous(System& system, PVOID address, ULONG bytes, bool common, const char* call)
{
    if (!plat::core::UntrackDmaRange(system, address, bytes, common)) {
        system.Violation(call, "no such buffer");
        return;
    }
    if (plat::PhysicalMemory* memory = system.Env().physical)
        memory->FreeContiguous(address, bytes);
}

class CDmaChannel;

// The adapter object the channel hands out: the published adapter record
// first, so the driver reaches the operations through it.
struct Adapter {
    // Must stay the first member: AdapterSystem casts a DMA_ADAPTER pointer back to the Adapter
    // around it.
    DMA_ADAPTER adapter;
    CDmaChannel* channel;
};

PVOID AllocateCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                           BOOLEAN CacheEnabled);
VOID FreeCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                      PVOID VirtualAddress, BOOLEAN CacheEnabled);
VOID PutDmaAdapter(PDMA_ADAPTER DmaAdapter);

// One table serves every channel, and its address is also the mark by which AdapterSystem
// recognises an adapter made here.
DMA_OPERATIONS kOperations = {sizeof(DMA_OPERATIONS), PutDmaAdapter, AllocateCommonBuffer,
                              FreeCommonBuffer};

class CDmaChannel final : public IDmaChannel, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CDmaChannel);

    ~CDmaChannel() override
    {
        // A buffer the owner did not free goes with the channel, as the
        // framework's own channel frees it.
        FreeBuffer();
    }

    void Setup(System* system, ULONG maximumLength, ULONGLONG highest)
    {
        m_system = system;
        m_maximum = maximumLength;
        m_highest = highest;
        m_adapter.adapter.Version = 1;
        m_adapter.adapter.Size = sizeof(DMA_ADAPTER);
        m_adapter.adapter.DmaOperations = &kOperations;
        m_adapter.channel = this;
    }

    System* Owner() { return m_system; }
    ULONGLONG Highest() const { return m_highest; }

    NTSTATUS AllocateBuffer(ULONG BufferSize, PPHYSICAL_ADDRESS PhysicalAddressConstraint) override
    {
        UNREFERENCED_PARAMETER(PhysicalAddressConstraint);
        if (!m_system)
            return STATUS_UNSUCCESSFUL;
        NTSTATUS status;
        if (m_system->ShouldFail(plat::Call::AllocateDmaBuffer, &status))
            return status;
        if (m_address)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (BufferSize == 0 || (m_maximum && BufferSize > m_maximum))
            return STATUS_INVALID_PARAMETER;
        ULONGLONG physical = 0;
        PVOID address = AllocateContiguous(*m_system, BufferSize, m_highest, &physical, false);
        if (!address)
            return STATUS_INSUFFICIENT_RESOURCES;
        m_address = address;
        m_physical = physical;
        m_allocated = BufferSize;
        m_size = BufferSize;
        return STATUS_SUCCESS;
    }

    void FreeBuffer() override
    {
        if (!m_address || !m_system)
            return;
        // Passes m_allocated, not m_size, which SetBufferSize may have lowered; a lowered size
        // would be reported as a length mismatch.
        FreeContiguous(*m_system, m_address, m_allocated, false, "IDmaChannel::FreeBuffer");
        // Clearing the address makes a repeated call, such as the destructor's, do nothing, and
        // lets AllocateBuffer succeed again.
        m_address = nullptr;
        m_physical = 0;
        m_allocated = 0;
        m_size = 0;
    }

    ULONG TransferCount() override { return 0; }
    ULONG MaximumBufferSize() override { return m_maximum; }
    ULONG AllocatedBufferSize() override { return m_allocated; }
    ULONG BufferSize() override { return m_size; }
    void SetBufferSize(ULONG BufferSize) override
    {
        // Clamped to the allocation: with 4096 bytes allocated, 8192 becomes 4096 and 1024 stays.
        // Without a buffer the result is 0. The allocation itself is unchanged, so the size can be
        // raised again later.
        m_size = BufferSize <= m_allocated ? BufferSize : m_allocated;
    }
    PVOID SystemAddress() override { return m_address; }
    PHYSICAL_ADDRESS PhysicalAddress() override
    {
        PHYSICAL_ADDRESS a;
        a.QuadPart = (LONGLONG)m_physical;
        return a;
    }
    PADAPTER_OBJECT GetAdapterObject() override
    {
        // Points inside the channel and takes no reference, so it is valid only while the channel
        // lives.
        return reinterpret_cast<PADAPTER_OBJECT>(&m_adapter.adapter);
    }
    void CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override
    {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    void CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override
    {
        RtlCopyMemory(Destination, Source, ByteCount);
    }

private:
    System* m_system;
    Adapter m_adapter;
    PVOID m_address;
    ULONGLONG m_physical;
    ULONG m_allocated;
    ULONG m_size;
    ULONG m_maximum;
    ULONGLONG m_highest;  // the last physical address the device reaches
};

NTSTATUS CDmaChannel::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<INonDelegatingUnknown*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    // The cast selects the IDmaChannel base; with several bases, the object's own address need not
    // be the interface's.
    if (IsEqualGUIDAligned(InterfaceId, IID_IDmaChannel)) {
        *Interface = static_cast<IDmaChannel*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

System* AdapterSystem(PDMA_ADAPTER adapter)
{
    // The operations pointer is compared before the cast, since only an adapter embedded in an
    // Adapter has a channel pointer behind it.
    if (!adapter || adapter->DmaOperations != &kOperations)
        return nullptr;
    return reinterpret_cast<Adapter*>(adapter)->channel->Owner();
}

PVOID AllocateCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                           BOOLEAN CacheEnabled)
{
    UNREFERENCED_PARAMETER(CacheEnabled);
    if (LogicalAddress)
        LogicalAddress->QuadPart = 0;
    System* system = AdapterSystem(DmaAdapter);
    if (!system || !LogicalAddress)
        return nullptr;
    if (plat::ThreadIrql() != PASSIVE_LEVEL)
        system->Violation("AllocateCommonBuffer", "called above PASSIVE_LEVEL");
    NTSTATUS status;
    if (system->ShouldFail(plat::Call::AllocateCommonBuffer, &status))
        return nullptr;
    ULONGLONG physical = 0;
    PVOID address = AllocateContiguous(*system, Length, reinterpret_cast<Adapter*>(DmaAdapter)->channel->Highest(),
                                       &physical, true);
    if (address)
        LogicalAddress->QuadPart = (LONGLONG)physical;
    return address;
}

VOID FreeCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                      PVOID VirtualAddress, BOOLEAN CacheEnabled)
{
    UNREFERENCED_PARAMETER(CacheEnabled);
    System* system = AdapterSystem(DmaAdapter);
    if (!system)
        return;
    if (plat::ThreadIrql() != PASSIVE_LEVEL)
        system->Violation("FreeCommonBuffer", "called above PASSIVE_LEVEL");
    // The logical address is compared here because FreeContiguous is not given it, and before that
    // call because it removes the entry. A mismatch is only reported; the buffer is still released
    // by its virtual address.
    System::Framework* fw = system->Fw();
    if (fw) {
        for (ULONG i = 0; i < fw->dmaRangeCount; ++i) {
            const plat::core::DmaRange& r = fw->dmaRanges[i];
            if (r.common && r.system == VirtualAddress &&
                r.physical != (ULONGLONG)LogicalAddress.QuadPart)
                system->Violation("FreeCommonBuffer", "logical address differs from the allocation's");
        }
    }
    FreeContiguous(*system, VirtualAddress, Length, true, "FreeCommonBuffer");
}

// Nothing to release: the adapter is part of its channel and goes when the channel does.
VOID PutDmaAdapter(PDMA_ADAPTER DmaAdapter)
{
    UNREFERENCED_PARAMETER(DmaAdapter);
}

}  // namespace

namespace plat::core {

NTSTATUS NewMasterDmaChannel(PDMACHANNEL* out, PUNKNOWN outer, ULONG maximumLength, bool addresses64)
{
    System* system = Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    auto* channel = new (NonPagedPool, kTagDmaChannel) CDmaChannel(outer);
    if (!channel)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A bus master without 64-bit addressing reaches the first 4 GB.
    channel->Setup(system, maximumLength, addresses64 ? ~0ull : 0xFFFFFFFFull);
    channel->NonDelegatingAddRef();
    *out = channel;
    return STATUS_SUCCESS;
}

}  // namespace plat::core
