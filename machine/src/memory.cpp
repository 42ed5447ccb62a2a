#include "machine/memory.h"

#include <algorithm>
#include <cstdlib>

namespace machine {

void PhysicalMemory::FreeDeleter::operator()(uint8_t* p) const
{
    std::free(p);
}

PhysicalMemory::PhysicalMemory(uint64_t base, size_t bytes)
    : m_base(base),
      m_size(bytes),
      // calloc leaves untouched pages unmapped, so a large arena costs only
      // what is used.
      m_arena(static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1)))
{
    if (!m_arena)
        m_size = 0;
    // The arena ends at 2^64 at most (Translate counts on it): addresses
    // past that do not exist.
    else if (m_size != 0 && m_size - 1 > UINT64_MAX - m_base)
        m_size = UINT64_MAX - m_base + 1;
}

std::optional<uint64_t> PhysicalMemory::Allocate(size_t bytes, size_t alignment, size_t offset)
{
    if (bytes == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0 || m_size == 0)
        return std::nullopt;
    // A power of two: the remainders and roundings by masks.
    const uint64_t mask = alignment - 1;
    offset &= mask;
    // The first gap that fits, from the end of the packed blocks on; the
    // packed ones grow past every block found to start where the one
    // before it ends.
    const size_t count = m_blocks.size();
    size_t k = m_packed;
    uint64_t start = k ? m_blocks[k - 1].End() : m_base;
    for (; k < count && m_blocks[k].start == start; ++k)
        start = m_blocks[k].End();
    m_packed = k;
    for (;; start = m_blocks[k++].End()) {
        const uint64_t limit = k < count ? m_blocks[k].start : m_base + m_size;
        uint64_t at = ((start - offset + mask) & ~mask) + offset;
        if (at < start)
            at += alignment;
        if (limit == start || at + bytes > limit) {
            if (k == count)
                return std::nullopt;
            continue;
        }
        // The block takes the gap from its start (padding included) to its
        // end, rounded to 16 bytes so gaps stay aligned. It goes before the
        // block that ends the gap, in the place by address.
        const uint64_t end = std::min<uint64_t>((at + bytes + 15) / 16 * 16, limit);
        if (m_vacant != kNone && k == m_vacant + 1) {
            // The gap of the block freed last: its slot.
            m_blocks[m_vacant] = Block{at, start, end - start, bytes};
            m_vacant = kNone;
        } else {
            Insert(k++, Block{at, start, end - start, bytes});
        }
        // Packets freed oldest first and handed out again first-fit take
        // the place of the block freed last: the one after it is tried
        // first when the next is freed.
        m_hint = k;
        m_allocatedBytes += bytes;
        return at;
    }
}

std::optional<uint64_t> PhysicalMemory::AllocateTop(size_t bytes, size_t alignment, uint64_t highest)
{
    if (bytes == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0 || m_size == 0 || highest < m_base)
        return std::nullopt;
    // The vacant slot goes first, so that no empty block shares an address
    // with the one placed here.
    if (m_vacant != kNone) {
        m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(m_vacant));
        m_packed -= m_packed > m_vacant;
        m_vacant = kNone;
    }
    const uint64_t mask = alignment - 1;
    const uint64_t top = std::min<uint64_t>(highest - m_base, m_size - 1) + m_base;  // last usable byte
    // The gaps from the highest down: gap k lies before block k.
    for (size_t k = m_blocks.size() + 1; k-- > 0;) {
        const uint64_t start = k ? m_blocks[k - 1].End() : m_base;
        const uint64_t end = k < m_blocks.size() ? m_blocks[k].start : m_base + m_size;
        if (end <= start || start > top)
            continue;
        const uint64_t last = std::min(end - 1, top);
        if (last - start + 1 < bytes)
            continue;
        const uint64_t at = (last + 1 - bytes) & ~mask;
        if (at < start)
            continue;
        // The block takes its range up to its end rounded to 16 bytes, so
        // gaps stay aligned.
        const uint64_t blockEnd = std::min<uint64_t>((at + bytes + 15) / 16 * 16, end);
        Insert(k, Block{at, at, blockEnd - at, bytes});
        m_hint = k;
        m_allocatedBytes += bytes;
        return at;
    }
    return std::nullopt;
}

void PhysicalMemory::Insert(size_t k, const Block& block)
{
    m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(k), block);
    if (m_vacant != kNone && k <= m_vacant)
        ++m_vacant;
}

std::vector<PhysicalMemory::Block>::const_iterator PhysicalMemory::BlockAt(uint64_t physical) const
{
    const auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), physical,
                                     [](const Block& b, uint64_t a) { return b.at < a; });
    return it != m_blocks.end() && it->at == physical && it->bytes ? it : m_blocks.end();
}

bool PhysicalMemory::Free(uint64_t physical)
{
    // The block after the one handed out last is tried before the search.
    size_t k = m_hint;
    if (k >= m_blocks.size() || m_blocks[k].at != physical || !m_blocks[k].bytes) {
        const auto it = BlockAt(physical);
        if (it == m_blocks.end())
            return false;
        k = static_cast<size_t>(it - m_blocks.cbegin());
    }
    m_allocatedBytes -= m_blocks[k].bytes;
    // One slot stays vacant at a time: the one before goes now.
    if (m_vacant != kNone) {
        m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(m_vacant));
        k -= k > m_vacant;
        m_packed -= m_packed > m_vacant;
    }
    // The slot stays, empty where the block before it ends: the range
    // joins the gaps on either side, and the next block handed out in that
    // gap takes the slot.
    const uint64_t before = k ? m_blocks[k - 1].End() : m_base;
    m_blocks[k] = Block{before, before, 0, 0};
    m_vacant = k;
    m_hint = k + 1;
    m_packed = std::min(m_packed, k);
    return true;
}

size_t PhysicalMemory::BlockSize(uint64_t physical) const
{
    const auto it = BlockAt(physical);
    return it == m_blocks.end() ? 0 : it->bytes;
}

std::optional<uint64_t> PhysicalMemory::PhysicalOf(const void* address) const
{
    const auto* p = static_cast<const uint8_t*>(address);
    const uint8_t* begin = m_arena.get();
    if (!begin || p < begin || p >= begin + m_size)
        return std::nullopt;
    return m_base + static_cast<uint64_t>(p - begin);
}

}  // namespace machine
