/*
 * Hands out memory from two fixed regions, a heap of variable blocks and an arena of whole DMA
 * pages. Heap blocks lie end to end and are linked only by the sizes in their headers, so
 * Allocate, which splits a block, and Release, which merges it, must both keep the next block's
 * previousSize right. The arena records nothing but a bit per page, so a caller has to pass the
 * length again when freeing. Neither class takes a lock.
 */
#include "memory.h"

namespace guest {

namespace {

constexpr size_t kGranule = 16;

// Works only when to is a power of two: 20 rounded to 16 is 35 with the low four bits cleared, 32.
inline size_t RoundUp(size_t n, size_t to)
{
    return (n + to - 1) & ~(to - 1);
}

}  // namespace

struct StaticHeap::Block {
    uint32_t size;          // header included
    uint32_t previousSize;  // 0 for the first block
    uint32_t used;
    uint32_t reserved;
};
StaticHeap::StaticHeap(void* base, size_t bytes)
{
    static_assert(sizeof(Block) == kGranule);
    // The start is rounded up and the end down, so block sizes stay multiples of 16.
    uintptr_t begin = RoundUp((uintptr_t)base, kGranule);
    uintptr_t end = ((uintptr_t)base + bytes) & ~(uintptr_t)(kGranule - 1);
    m_begin = reinterpret_cast<uint8_t*>(begin);
    m_end = reinterpret_cast<uint8_t*>(end);
    auto* first = reinterpret_cast<Block*>(m_begin);
    *first = {(uint32_t)(end - begin), 0, 0, 0};
}

StaticHeap::Block* StaticHeap::Next(Block* block) const
{
    uint8_t* next = reinterpret_cast<uint8_t*>(block) + block->size;
    return next < m_end ? reinterpret_cast<Block*>(next) : nullptr;
}

StaticHeap::Block* StaticHeap::Previous(Block* block) const
{
    if (!block->previousSize)
        return nullptr;
    return reinterpret_cast<Block*>(reinterpret_cast<uint8_t*>(block) - block->previousSize);
}

void* StaticHeap::Allocate(size_t bytes)
{
    // Refusing oversized requests first also keeps the rounding below from wrapping.
    if (bytes > (size_t)(m_end - m_begin))
        return nullptr;
    size_t need = RoundUp(bytes ? bytes : 1, kGranule) + sizeof(Block);
    for (Block* b = reinterpret_cast<Block*>(m_begin); b; b = Next(b)) {
        if (b->used || b->size < need)
            continue;
        // Splits only when the rest can hold a header and 16 bytes. A request for 20 needs 48: an
        // 80-byte block is split and leaves 32, a 64-byte one is handed out whole.
        if (b->size - need >= 2 * sizeof(Block)) {
            auto* rest = reinterpret_cast<Block*>(reinterpret_cast<uint8_t*>(b) + need);
            *rest = {(uint32_t)(b->size - need), (uint32_t)need, 0, 0};
            b->size = (uint32_t)need;
            if (Block* after = Next(rest))
                after->previousSize = rest->size;
        }
        b->used = 1;
        ++m_blocksInUse;
        m_bytesInUse += b->size;
        if (m_bytesInUse > m_peakBytes)
            m_peakBytes = m_bytesInUse;
        return b + 1;
    }
    return nullptr;
}

void StaticHeap::Release(void* p)
{
    auto* at = static_cast<uint8_t*>(p);
    if (!p || at < m_begin + sizeof(Block) || at >= m_end)
        return;
    Block* b = reinterpret_cast<Block*>(at) - 1;
    if (!b->used)
        return;
    b->used = 0;
    --m_blocksInUse;
    m_bytesInUse -= b->size;

    Block* next = Next(b);
    if (next && !next->used) {
        b->size += next->size;
        // next moves on to the block after the merged one; the merge with the lower neighbour
        // below needs it to correct its previousSize once more.
        next = Next(b);
        if (next)
            next->previousSize = b->size;
    }
    Block* previous = Previous(b);
    if (previous && !previous->used) {
        previous->size += b->size;
        if (next)
            next->previousSize = previous->size;
    }
}

DmaArena::DmaArena(void* base, size_t bytes)
    : m_base(static_cast<uint8_t*>(base)),
      m_pages((ULONG)(bytes / kPageSize > kMaxPages ? kMaxPages : bytes / kPageSize))
{
}

void DmaArena::Mark(ULONG first, ULONG count, bool used)
{
    for (ULONG p = first; p < first + count; ++p) {
        if (used)
            m_used[p / 32] |= 1u << (p % 32);
        else
            m_used[p / 32] &= ~(1u << (p % 32));
    }
}

void* DmaArena::AllocateContiguous(ULONG bytes, ULONGLONG* physical)
{
    if (!bytes || bytes > m_pages * kPageSize)
        return nullptr;
    ULONG count = (bytes + kPageSize - 1) / kPageSize;
    ULONG run = 0;
    for (ULONG p = 0; p < m_pages; ++p) {
        // Counts free pages in a row. For a count of 3 with pages 4 to 6 free, the run is complete
        // at p = 6 and first is 4.
        run = Used(p) ? 0 : run + 1;
        if (run == count) {
            ULONG first = p + 1 - count;
            Mark(first, count, true);
            uint8_t* address = m_base + (size_t)first * kPageSize;
            for (ULONG i = 0; i < count * kPageSize; ++i) address[i] = 0;
            if (physical)
                *physical = (ULONGLONG)(uintptr_t)address;
            return address;
        }
    }
    return nullptr;
}

void DmaArena::FreeContiguous(void* system, ULONG bytes)
{
    auto* at = static_cast<uint8_t*>(system);
    if (!system || at < m_base || at >= m_base + (size_t)m_pages * kPageSize)
        return;
    ULONG first = (ULONG)((size_t)(at - m_base) / kPageSize);
    // bytes must be the length used at allocation; a shorter one leaves the last pages marked as
    // used.
    ULONG count = (bytes + kPageSize - 1) / kPageSize;
    if (first + count > m_pages)
        count = m_pages - first;
    Mark(first, count, false);
}

ULONG DmaArena::PagesInUse() const
{
    ULONG n = 0;
    for (ULONG p = 0; p < m_pages; ++p) n += Used(p);
    return n;
}

}  // namespace guest
