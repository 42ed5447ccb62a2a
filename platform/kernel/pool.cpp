// The kernel pool: blocks from the environment's memory source, each with a
// header in one list, so live allocations can be counted per tag and a
// pointer can be checked before it is freed without touching its memory.
#include "internal.h"

namespace plat {

// Every allocation joins the tail of a doubly linked list whose headers sit directly before the
// caller's bytes, so the list runs from oldest to newest. PoolAllocate builds and links a header,
// lookups walk the list comparing addresses, and PoolFree unlinks a block before giving its memory
// back. The exported routines find the current system, have misuse reported under their own names,
// and leave the work to these methods.
struct System::PoolBlock {
    PoolBlock* next;
    PoolBlock* prev;
    void* raw;  // what the memory source gave
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
};

namespace {

constexpr SIZE_T kAlign = 16;
// Room for three pointers, the size and 8 bytes for tag and type, rounded up to kAlign. With
// 8-byte pointers and sizes that is 40, rounded to 48. Being a multiple of 16, it keeps the
// caller's pointer as aligned as the header.
constexpr SIZE_T kHeader = (sizeof(void*) * 3 + sizeof(SIZE_T) + 8 + kAlign - 1) & ~(kAlign - 1);

}  // namespace

void* System::PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag)
{
    static_assert(sizeof(PoolBlock) <= kHeader, "pool header does not fit");

    // An armed fault counts down only on allocations that match its tag, and tag 0 matches all of
    // them. Armed with 3, it lets two matching requests through and fails the third; the counter
    // is then 0, which disarms it.
    if (m_failAllocationIn != 0 && (m_failAllocationTag == 0 || m_failAllocationTag == tag)) {
        if (--m_failAllocationIn == 0) {
            m_failAllocationTag = 0;
            return nullptr;
        }
    }
    if (!m_env.memory)
        return nullptr;
    // Keeps the sum passed to Allocate from wrapping round to a small number. A request for 0
    // bytes passes and gets a header of its own, so it can be freed like the others.
    if (bytes > ~(SIZE_T)0 - kHeader - kAlign)
        return nullptr;

    void* raw = m_env.memory->Allocate(kHeader + bytes + kAlign - 1);
    if (!raw)
        return nullptr;
    // Rounds up to the next multiple of 16: raw 0x1008 gives a header at 0x1010 and, with a
    // 48-byte header, a caller's pointer of 0x1040. The unrounded address is kept in raw because
    // Release needs it.
    ULONG_PTR aligned = ((ULONG_PTR)raw + kAlign - 1) & ~(ULONG_PTR)(kAlign - 1);
    auto* block = reinterpret_cast<PoolBlock*>(aligned);
    block->next = nullptr;
    block->prev = m_poolTail;
    block->raw = raw;
    block->size = bytes;
    block->tag = tag;
    block->type = type;
    if (m_poolTail)
        m_poolTail->next = block;
    else
        m_poolHead = block;
    m_poolTail = block;
    ++m_allocationCount;
    return reinterpret_cast<UCHAR*>(block) + kHeader;
}

System::PoolBlock* System::FindBlock(const void* p) const
{
    // Only the exact address handed out matches; a pointer into the middle of a block is not
    // found.
    for (PoolBlock* b = m_poolHead; b; b = b->next)
        if (reinterpret_cast<const UCHAR*>(b) + kHeader == p)
            return b;
    return nullptr;
}

bool System::BlockOf(const void* p, ULONG* tag, SIZE_T* offset) const
{
    const UCHAR* at = static_cast<const UCHAR*>(p);
    for (PoolBlock* b = m_poolHead; b; b = b->next) {
        const UCHAR* start = reinterpret_cast<const UCHAR*>(b) + kHeader;
        // The end is exclusive, so a block of 0 bytes contains no address and is not found here,
        // though FindBlock does find it.
        if (at >= start && at < start + b->size) {
            if (tag)
                *tag = b->tag;
            if (offset)
                *offset = (SIZE_T)(at - start);
            return true;
        }
    }
    return false;
}

bool System::PoolOwns(const void* p) const
{
    return p && FindBlock(p);
}

bool System::BlockTag(const void* p, ULONG* tag) const
{
    PoolBlock* block = p ? FindBlock(p) : nullptr;
    if (block && tag)
        *tag = block->tag;
    return block != nullptr;
}

void System::PoolFree(void* p, const char* call)
{
    if (!p) {
        Violation(call, "null pointer");
        return;
    }
    PoolBlock* block = FindBlock(p);
    if (!block) {
        Violation(call, "pointer not allocated from pool or already freed");
        return;
    }
    // Level violations are only reported; the block is freed all the same.
    KIRQL irql = ThreadIrql();
    if (irql > DISPATCH_LEVEL)
        Violation(call, "called above DISPATCH_LEVEL");
    else if (core::IsPagedPool(block->type) && irql > APC_LEVEL)
        Violation(call, "paged pool freed above APC_LEVEL");

    if (block->prev)
        block->prev->next = block->next;
    else
        m_poolHead = block->next;
    if (block->next)
        block->next->prev = block->prev;
    else
        m_poolTail = block->prev;
    // Freed memory is overwritten, as a verifier's special pool does, so
    // code that still uses an object after its last reference went (a
    // virtual call through it, above all) fails at once and always.
    RtlFillMemory(p, block->size, 0xDD);
    // The fill began at p, after the header, so raw can still be read here.
    if (m_env.memory)
        m_env.memory->Release(block->raw);
}

void System::ReleaseAllPool()
{
    PoolBlock* b = m_poolHead;
    m_poolHead = m_poolTail = nullptr;
    while (b) {
        // The link is read before the block holding it is released.
        PoolBlock* next = b->next;
        if (m_env.memory)
            m_env.memory->Release(b->raw);
        b = next;
    }
}

ULONG System::LiveAllocations() const
{
    ULONG n = 0;
    for (PoolBlock* b = m_poolHead; b; b = b->next) ++n;
    return n;
}

ULONG System::PoolUsage(PoolTagUsage* out, ULONG capacity) const
{
    // Tags in the order of their oldest live allocation. Tags past capacity
    // are counted in the result but not written.
    ULONG tags = 0;
    // A tag is handled at its first block and skipped at later ones, which needs no table but
    // rescans the list. Blocks tagged A, B, A give a result of 2, with two allocations under A. A
    // null out only counts the tags.
    for (PoolBlock* b = m_poolHead; b; b = b->next) {
        bool seen = false;
        for (PoolBlock* earlier = m_poolHead; earlier != b; earlier = earlier->next)
            if (earlier->tag == b->tag) {
                seen = true;
                break;
            }
        if (seen)
            continue;
        if (out && tags < capacity) {
            PoolTagUsage usage{b->tag, 0, 0};
            for (PoolBlock* same = b; same; same = same->next)
                if (same->tag == b->tag) {
                    ++usage.allocations;
                    usage.bytes += same->size;
                }
            out[tags] = usage;
        }
        ++tags;
    }
    return tags;
}

}  // namespace plat

namespace {

PVOID Allocate(const char* call, POOL_TYPE type, SIZE_T bytes, ULONG tag)
{
    plat::System* system = plat::Current();
    if (!system)
        return nullptr;
    KIRQL irql = plat::ThreadIrql();
    // A wrong level is reported but does not refuse the request, so the driver runs on as if it
    // had been granted.
    if (plat::core::IsPagedPool(type)) {
        if (irql > APC_LEVEL)
            system->Violation(call, "paged pool requested above APC_LEVEL");
    } else if (irql > DISPATCH_LEVEL) {
        system->Violation(call, "nonpaged pool requested above DISPATCH_LEVEL");
    }
    return system->PoolAllocate(type, bytes, tag);
}

void Free(const char* call, PVOID p)
{
    if (plat::System* system = plat::Current())
        system->PoolFree(p, call);
}

}  // namespace

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate("ExAllocatePoolWithTag", PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return Allocate("ExAllocatePool", PoolType, NumberOfBytes, plat::core::kTagDefault);
}

VOID ExFreePool(PVOID P)
{
    Free("ExFreePool", P);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    plat::System* system = plat::Current();
    if (!system)
        return;
    ULONG tag = 0;
    // A differing tag is reported and the block still freed. A null or unknown pointer has no tag
    // to compare, so PoolFree alone reports it.
    if (system->BlockTag(P, &tag) && tag != Tag)
        system->Violation("ExFreePoolWithTag", "tag differs from the allocation's");
    system->PoolFree(P, "ExFreePoolWithTag");
}

}  // extern "C"
