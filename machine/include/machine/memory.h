// The machine's physical memory: one arena at a physical base address, from
// which contiguous blocks are handed out (common buffers, client buffers),
// and through which bus masters reach those blocks by physical address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace machine {

class PhysicalMemory {
public:
    static constexpr uint64_t kPageSize = 4096;

    // bytes of memory starting at physical address base; reads 0 until written.
    PhysicalMemory(uint64_t base, size_t bytes);
    PhysicalMemory(const PhysicalMemory&) = delete;
    PhysicalMemory& operator=(const PhysicalMemory&) = delete;

    uint64_t Base() const { return m_base; }
    size_t Size() const { return m_size; }

    // A contiguous block of `bytes` whose physical address is `offset` past a
    // multiple of `alignment` (a power of two); nothing when there is no room.
    std::optional<uint64_t> Allocate(size_t bytes, size_t alignment = 16, size_t offset = 0);
    // The same, placed as high as it goes with its last byte at or below
    // `highest`, as a contiguous allocator that searches downward does.
    std::optional<uint64_t> AllocateTop(size_t bytes, size_t alignment, uint64_t highest);
    // Frees the block that starts at `physical`; false when none does.
    bool Free(uint64_t physical);
    size_t BlockSize(uint64_t physical) const;  // 0 when no block starts there

    // The bytes at [physical, physical + bytes) as the CPU sees them; null
    // unless the whole range lies inside the arena (allocated or not).
    uint8_t* Translate(uint64_t physical, size_t bytes)
    {
        // Without an arena the size is 0. An address below the base wraps
        // to the size or past it (the arena ends at 2^64 at most): at the
        // size only for the address 0 below an arena that ends at 2^64,
        // where it names that arena's end, as an empty range there passes.
        const uint64_t at = physical - m_base;
        if (at > m_size || bytes > m_size - at)
            return nullptr;
        return m_arena.get() + at;
    }
    const uint8_t* Translate(uint64_t physical, size_t bytes) const
    {
        return const_cast<PhysicalMemory*>(this)->Translate(physical, bytes);
    }
    // The physical address of a pointer into the arena.
    std::optional<uint64_t> PhysicalOf(const void* address) const;

    size_t BytesAllocated() const { return m_allocatedBytes; }
    size_t Blocks() const { return m_blocks.size() - (m_vacant != kNone); }

private:
    static constexpr size_t kNone = SIZE_MAX;
    struct Block {
        uint64_t at;     // the address handed out
        uint64_t start;  // of the carved range, padding included
        uint64_t size;
        uint64_t bytes;  // asked for
        uint64_t End() const { return start + size; }
    };
    struct FreeDeleter {
        void operator()(uint8_t* p) const;
    };

    std::vector<Block>::const_iterator BlockAt(uint64_t physical) const;
    // Out of line, so that a block taking the vacant slot moves nothing.
    [[gnu::noinline]] void Insert(size_t k, const Block& block);

    uint64_t m_base;
    size_t m_size;
    std::unique_ptr<uint8_t, FreeDeleter> m_arena;
    // By address, short (a few dozen entries): a sorted vector. The free
    // runs are the gaps between the blocks' carved ranges (and before the
    // first, after the last): a block freed leaves its range to the gaps
    // on either side, so they stay coalesced without being kept.
    std::vector<Block> m_blocks;
    // The blocks before this one follow each other from the arena's start
    // with no gap: the search for a gap starts here (memory.cpp).
    size_t m_packed = 0;
    size_t m_hint = 0;  // a place in m_blocks to try first (memory.cpp)
    // The slot of the block freed last, left in place for the next one in
    // its gap (bytes 0, an empty range where the block before it ends), or
    // kNone.
    size_t m_vacant = kNone;
    size_t m_allocatedBytes = 0;
};

}  // namespace machine
