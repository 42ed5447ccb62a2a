// The machine's physical memory as a bus master reaches it: which address
// ranges translate to the arena and which are outside it.
#include <gtest/gtest.h>

#include <cstdint>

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
}

TEST(PhysicalMemoryTest, AnEmptyArenaTranslatesOnlyItsEmptyStart)
{
    PhysicalMemory empty(0x1000, 0);
    EXPECT_NE(empty.Translate(0x1000, 0), nullptr);
    EXPECT_EQ(empty.Translate(0x1000, 1), nullptr);
    EXPECT_EQ(empty.Translate(0xFFF, 0), nullptr);
}

}  // namespace
}  // namespace machine
