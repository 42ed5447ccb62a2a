/*
 * Hands out malloc blocks, each owned by a map entry under its address until Release or
 * destruction frees it; a zero-byte request still gets a block.
 */
#include <cstdlib>

#include <platform/host.h>

namespace plat::host {

void HeapMemory::FreeDeleter::operator()(void* p) const
{
    std::free(p);
}

HeapMemory::~HeapMemory() = default;

void* HeapMemory::Allocate(size_t bytes)
{
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p)
        return nullptr;
    m_blocks.emplace(p, std::unique_ptr<void, FreeDeleter>(p));
    return p;
}

void HeapMemory::Release(void* block)
{
    m_blocks.erase(block);
}

}  // namespace plat::host
