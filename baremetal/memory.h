// Memory of the guest: the heap behind the kernel pool and the framework's
// records, and the memory DMA buffers come from. Both are static arenas in
// the image. Paging is off, so an address is its own physical address and
// everything lies below 4 GiB.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <platform/system.h>

namespace guest {

// First fit over blocks in address order, each with a 16-byte header that
// knows its own and its lower neighbour's size, so a freed block merges with
// free blocks on both sides.
class StaticHeap final : public plat::MemorySource {
public:
    StaticHeap(void* base, size_t bytes);

    void* Allocate(size_t bytes) override;
    void Release(void* block) override;

    size_t BlocksInUse() const { return m_blocksInUse; }
    size_t BytesInUse() const { return m_bytesInUse; }
    size_t PeakBytes() const { return m_peakBytes; }

private:
    struct Block;
    Block* Next(Block* block) const;
    Block* Previous(Block* block) const;

    uint8_t* m_begin;
    uint8_t* m_end;
    size_t m_blocksInUse = 0;
    size_t m_bytesInUse = 0;
    size_t m_peakBytes = 0;
};

// Whole pages, physically contiguous, handed out first fit from a bitmap.
// Fresh memory is zeroed.
class DmaArena final : public plat::PhysicalMemory {
public:
    static constexpr ULONG kPageSize = 4096;
    static constexpr ULONG kMaxPages = 1024;

    DmaArena(void* base, size_t bytes);  // base page-aligned

    void* AllocateContiguous(ULONG bytes, ULONGLONG* physical) override;
    void FreeContiguous(void* system, ULONG bytes) override;

    ULONG PagesInUse() const;

private:
    bool Used(ULONG page) const { return (m_used[page / 32] >> (page % 32)) & 1; }
    void Mark(ULONG first, ULONG count, bool used);

    uint8_t* m_base;
    ULONG m_pages;
    uint32_t m_used[kMaxPages / 32] = {};
};

}  // namespace guest
