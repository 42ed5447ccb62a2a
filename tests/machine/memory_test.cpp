// The machine's physical memory as a bus master reaches it: which address
// ranges translate to the arena and which are outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <vector>

#include "machine/memory.h"

namespace machine {
namespace {

TEST(PhysicalMemoryTest, OnlyRangesInsideTheArenaTranslate)
{
    constexpr uint64_t kBase = 0x0100'0000;
    constexpr size_t kSize = 64 * 1024;
    PhysicalMemory memory(kBase, kSize);
    uint8_t* const arena = memory.Translate(kBase, 1);
    ASSERT_NE(arena, nullptr);
    struct Case {
        uint64_t physical;
        size_t bytes;
        bool inside;
    } cases[] = {
        {kBase, 0, true},
        {kBase, kSize, true},
        {kBase + 100, 8, true},
        {kBase + kSize - 8, 8, true},
        {kBase + kSize, 0, true},  // the end itself, empty
        {kBase + kSize - 8, 9, false},
        {kBase + kSize, 1, false},
        {kBase + kSize + 1, 0, false},
        {kBase - 1, 1, false},
        {kBase - 1, 2, false},  // reaches in from below
        {0, 8, false},
        {kBase + 8, SIZE_MAX, false},
        {UINT64_MAX, 1, false},
    };
    for (const Case& c : cases) {
        uint8_t* p = memory.Translate(c.physical, c.bytes);
        EXPECT_EQ(p != nullptr, c.inside) << std::hex << c.physical << " +" << c.bytes;
        if (p) {
            EXPECT_EQ(p, arena + (c.physical - kBase));
        }
    }
}

TEST(PhysicalMemoryTest, AnArenaAtTheTopOfTheAddressSpaceEndsThere)
{
    PhysicalMemory top(UINT64_MAX - 8191, 8192);
    EXPECT_NE(top.Translate(UINT64_MAX - 8191, 8192), nullptr);
    EXPECT_NE(top.Translate(UINT64_MAX, 1), nullptr);
    EXPECT_EQ(top.Translate(UINT64_MAX, 2), nullptr);
    EXPECT_EQ(top.Translate(0, 1), nullptr) << "no wrap to the bottom";
    EXPECT_EQ(top.Translate(4096, 1), nullptr);
    // An arena asked for past the top ends there too.
    PhysicalMemory past(UINT64_MAX - 4095, 8192);
    EXPECT_EQ(past.Size(), 4096u);
    EXPECT_NE(past.Translate(UINT64_MAX, 1), nullptr);
    EXPECT_EQ(past.Translate(0, 1), nullptr) << "no wrap to the bottom";
    EXPECT_EQ(past.Translate(4095, 1), nullptr);
}

TEST(PhysicalMemoryTest, AnEmptyArenaTranslatesOnlyItsEmptyStart)
{
    PhysicalMemory empty(0x1000, 0);
    EXPECT_NE(empty.Translate(0x1000, 0), nullptr);
    EXPECT_EQ(empty.Translate(0x1000, 1), nullptr);
    EXPECT_EQ(empty.Translate(0xFFF, 0), nullptr);
}

// First fit over the free runs by address, each block taking its run's
// start (padding included) to its end rounded to 16 bytes: the plainest
// model of what the arena hands out.
class FirstFit {
public:
    FirstFit(uint64_t base, uint64_t size) { m_free[base] = size; }
    std::optional<uint64_t> Allocate(uint64_t bytes, uint64_t alignment)
    {
        for (auto it = m_free.begin(); it != m_free.end(); ++it) {
            const uint64_t start = it->first, size = it->second;
            const uint64_t at = (start + alignment - 1) / alignment * alignment;
            if (at + bytes > start + size) continue;
            const uint64_t end = std::min<uint64_t>((at + bytes + 15) / 16 * 16, start + size);
            m_free.erase(it);
            if (end < start + size) m_free[end] = start + size - end;
            m_blocks[at] = {start, end - start, bytes};
            return at;
        }
        return std::nullopt;
    }
    bool Free(uint64_t at)
    {
        const auto it = m_blocks.find(at);
        if (it == m_blocks.end()) return false;
        uint64_t start = it->second.start, size = it->second.size;
        m_blocks.erase(it);
        const auto next = m_free.lower_bound(start);
        if (next != m_free.begin() && std::prev(next)->first + std::prev(next)->second == start) {
            start = std::prev(next)->first;
            size += std::prev(next)->second;
            m_free.erase(std::prev(next));
        }
        if (const auto after = m_free.find(start + size); after != m_free.end()) {
            size += after->second;
            m_free.erase(after);
        }
        m_free[start] = size;
        return true;
    }
    struct Block {
        uint64_t start, size, bytes;
    };
    std::map<uint64_t, uint64_t> m_free;
    std::map<uint64_t, Block> m_blocks;
};

// Packets handed out and given back oldest first (the arena's own guess of
// where the next block goes), mixed with blocks given back out of order and
// addresses that are no block's.
TEST(PhysicalMemoryTest, HandsOutAndTakesBackAsFirstFit)
{
    constexpr uint64_t kBase = 0x0100'0000;
    PhysicalMemory memory(kBase, 1 << 20);
    FirstFit model(kBase, 1 << 20);
    std::vector<uint64_t> live;  // oldest first
    uint64_t lastFreed = kBase;
    uint64_t x = 12345;
    auto next = [&](uint64_t n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (x >> 33) % n;
    };
    for (int step = 0; step < 20'000; ++step) {
        const uint64_t pick = next(10);
        if (pick < 5 || live.empty()) {
            const uint64_t bytes = next(4) == 0 ? 1 + next(30'000) : 4096 + 256 * next(4);
            const uint64_t alignment = uint64_t{1} << next(13);
            const auto got = memory.Allocate(bytes, alignment);
            ASSERT_EQ(got, model.Allocate(bytes, alignment)) << "step " << step;
            if (got) live.push_back(*got);
        } else {
            const size_t which = pick < 8 ? 0 : next(live.size());
            // Now and then an address that is no block's: inside one, or
            // the one freed last (where its slot may still stand).
            const uint64_t miss = next(2) ? live[which] + 16 : lastFreed;
            const uint64_t at = next(20) == 0 ? miss : live[which];
            const bool freed = memory.Free(at);
            ASSERT_EQ(freed, model.Free(at)) << "step " << step;
            if (freed) {
                live.erase(std::find(live.begin(), live.end(), at));
                lastFreed = at;
            }
        }
        ASSERT_EQ(memory.Blocks(), model.m_blocks.size());
        for (uint64_t at : live) ASSERT_EQ(memory.BlockSize(at), model.m_blocks.at(at).bytes);
    }
}

// Blocks placed from the top, as a contiguous allocator that searches
// downward places them: as high as they go at or below the limit, aligned,
// never over another block, whatever first-fit blocks and frees came
// between them.
TEST(PhysicalMemoryTest, HandsOutFromTheTopBelowALimit)
{
    constexpr uint64_t kBase = 0xFF00'0000;
    constexpr size_t kSize = 32u << 20;  // past 4 GB
    {
        PhysicalMemory memory(kBase, kSize);
        EXPECT_EQ(memory.AllocateTop(4096, 4096, ~0ull), kBase + kSize - 4096);
        EXPECT_EQ(memory.AllocateTop(256, 64, 0xFFFF'FFFFull), 0xFFFF'FF00ull);
        EXPECT_EQ(memory.AllocateTop(100, 64, 0xFFFF'FFFFull), 0xFFFF'FE80ull) << "below the block before";
        EXPECT_EQ(memory.AllocateTop(16, 16, kBase - 1), std::nullopt) << "a limit below the arena";
        EXPECT_EQ(memory.Allocate(64, 64), kBase) << "first fit goes on from the bottom";
        EXPECT_TRUE(memory.Free(0xFFFF'FF00ull));
        EXPECT_EQ(memory.AllocateTop(64, 64, 0xFFFF'FFFFull), 0xFFFF'FFC0ull) << "the freed range is used again";
        EXPECT_EQ(memory.BlockSize(0xFFFF'FE80ull), 100u);
    }

    PhysicalMemory memory(kBase, kSize);
    std::map<uint64_t, uint64_t> live;  // address -> bytes
    uint64_t x = 777;
    auto next = [&](uint64_t n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (x >> 33) % n;
    };
    for (int step = 0; step < 5'000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const uint64_t pick = next(10);
        if (pick < 6 || live.empty()) {
            const uint64_t bytes = 1 + next(3) * 4096 + next(5000);
            const uint64_t alignment = uint64_t{1} << (4 + next(9));
            const uint64_t highest = next(2) ? ~0ull : kBase + next(kSize);
            const auto got = pick < 2 ? memory.Allocate(bytes, alignment) : memory.AllocateTop(bytes, alignment, highest);
            if (!got)
                continue;
            EXPECT_EQ(*got % alignment, 0u);
            EXPECT_GE(*got, kBase);
            EXPECT_LE(*got + bytes, kBase + kSize);
            if (pick >= 2) {
                EXPECT_LE(*got + bytes - 1, highest);
            }
            auto after = live.lower_bound(*got);
            if (after != live.end()) {
                ASSERT_LE(*got + bytes, after->first) << "over the block above";
            }
            if (after != live.begin()) {
                ASSERT_LE(std::prev(after)->first + std::prev(after)->second, *got) << "over the block below";
            }
            live[*got] = bytes;
        } else {
            auto it = live.begin();
            std::advance(it, static_cast<ptrdiff_t>(next(live.size())));
            ASSERT_TRUE(memory.Free(it->first));
            live.erase(it);
        }
        ASSERT_EQ(memory.Blocks(), live.size());
        for (const auto& [at, bytes] : live) ASSERT_EQ(memory.BlockSize(at), bytes);
    }
}

}  // namespace
}  // namespace machine
