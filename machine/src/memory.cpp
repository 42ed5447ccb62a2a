#include "machine/memory.h"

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
    if (m_arena && bytes)
        m_free.emplace(base, bytes);
}

std::optional<uint64_t> PhysicalMemory::Allocate(size_t bytes, size_t alignment, size_t offset)
{
    if (bytes == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0)
        return std::nullopt;
    offset %= alignment;
    for (auto it = m_free.begin(); it != m_free.end(); ++it) {
        const uint64_t start = it->first;
        const uint64_t size = it->second;
        uint64_t at = (start - offset + alignment - 1) / alignment * alignment + offset;
        if (at < start)
            at += alignment;
        if (at + bytes > start + size)
            continue;
        // The block takes the range from the free run's start (padding
        // included) to its end, rounded to 16 bytes so runs stay aligned.
        const uint64_t end = std::min<uint64_t>((at + bytes + 15) / 16 * 16, start + size);
        m_free.erase(it);
        if (end < start + size)
            m_free.emplace(end, start + size - end);
        m_blocks.emplace(at, Block{start, end - start, bytes});
        m_allocatedBytes += bytes;
        return at;
    }
    return std::nullopt;
}

void PhysicalMemory::Release(uint64_t start, uint64_t size)
{
    auto next = m_free.lower_bound(start);
    if (next != m_free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            start = prev->first;
            size += prev->second;
            m_free.erase(prev);
        }
    }
    if (next != m_free.end() && start + size == next->first) {
        size += next->second;
        m_free.erase(next);
    }
    m_free.emplace(start, size);
}

bool PhysicalMemory::Free(uint64_t physical)
{
    auto it = m_blocks.find(physical);
    if (it == m_blocks.end())
        return false;
    const Block block = it->second;
    m_blocks.erase(it);
    m_allocatedBytes -= block.bytes;
    Release(block.start, block.size);
    return true;
}

size_t PhysicalMemory::BlockSize(uint64_t physical) const
{
    auto it = m_blocks.find(physical);
    return it == m_blocks.end() ? 0 : it->second.bytes;
}

uint8_t* PhysicalMemory::Translate(uint64_t physical, size_t bytes)
{
    if (!m_arena || physical < m_base || physical - m_base > m_size ||
        bytes > m_size - (physical - m_base))
        return nullptr;
    return m_arena.get() + (physical - m_base);
}

const uint8_t* PhysicalMemory::Translate(uint64_t physical, size_t bytes) const
{
    return const_cast<PhysicalMemory*>(this)->Translate(physical, bytes);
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
