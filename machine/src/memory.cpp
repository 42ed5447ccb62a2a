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
    if (m_arena && m_size)
        m_free.push_back({base, m_size});
}

std::optional<uint64_t> PhysicalMemory::Allocate(size_t bytes, size_t alignment, size_t offset)
{
    if (bytes == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0)
        return std::nullopt;
    offset %= alignment;
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        const uint64_t start = it->start;
        const uint64_t size = it->size;
        uint64_t at = (start - offset + alignment - 1) / alignment * alignment + offset;
        if (at < start)
            at += alignment;
        if (at + bytes > start + size)
            continue;
        // The block takes the range from the free run's start (padding
        // included) to its end, rounded to 16 bytes so runs stay aligned.
        const uint64_t end = std::min<uint64_t>((at + bytes + 15) / 16 * 16, start + size);
        if (end < start + size)
            *it = {end, start + size - end};
        else
            m_free.erase(it);
        // Packets freed oldest first and handed out again first-fit take
        // the place of the block freed last: tried before the search.
        const bool hintFits = m_hint <= m_blocks.size() && (m_hint == 0 || m_blocks[m_hint - 1].at < at) &&
                              (m_hint == m_blocks.size() || at < m_blocks[m_hint].at);
        const auto place = hintFits ? m_blocks.begin() + static_cast<std::ptrdiff_t>(m_hint)
                                    : std::lower_bound(m_blocks.begin(), m_blocks.end(), at,
                                                       [](const Block& b, uint64_t a) { return b.at < a; });
        m_hint = static_cast<size_t>(m_blocks.insert(place, Block{at, start, end - start, bytes}) -
                                     m_blocks.begin()) + 1;
        m_allocatedBytes += bytes;
        return at;
    }
    return std::nullopt;
}

void PhysicalMemory::Release(uint64_t start, uint64_t size)
{
    auto next = std::lower_bound(m_free.begin(), m_free.end(), start,
                                 [](const Run& r, uint64_t s) { return r.start < s; });
    const bool joinsPrev = next != m_free.begin() && std::prev(next)->start + std::prev(next)->size == start;
    const bool joinsNext = next != m_free.end() && start + size == next->start;
    if (joinsPrev && joinsNext) {
        std::prev(next)->size += size + next->size;
        m_free.erase(next);
    } else if (joinsPrev) {
        std::prev(next)->size += size;
    } else if (joinsNext) {
        *next = {start, size + next->size};
    } else {
        m_free.insert(next, {start, size});
    }
}

std::vector<PhysicalMemory::Block>::const_iterator PhysicalMemory::BlockAt(uint64_t physical) const
{
    const auto it = std::lower_bound(m_blocks.begin(), m_blocks.end(), physical,
                                     [](const Block& b, uint64_t a) { return b.at < a; });
    return it != m_blocks.end() && it->at == physical ? it : m_blocks.end();
}

bool PhysicalMemory::Free(uint64_t physical)
{
    // The block after the one handed out last is tried before the search.
    const auto it = m_hint < m_blocks.size() && m_blocks[m_hint].at == physical
                        ? m_blocks.cbegin() + static_cast<std::ptrdiff_t>(m_hint)
                        : BlockAt(physical);
    if (it == m_blocks.end())
        return false;
    const Block block = *it;
    m_hint = static_cast<size_t>(m_blocks.erase(it) - m_blocks.begin());
    m_allocatedBytes -= block.bytes;
    Release(block.start, block.size);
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
