// Port I/O through the installed bus, and the counted-string and memory
// helpers.
#include <cstring>

#include <wdm.h>

#include "harness.h"

namespace platform_test {
namespace {

using HalTest = PlatformTest;

// Checks what a driver-side call leaves behind. A port call goes through the current system to
// FakeBus, which logs it and returns a cost that moves the virtual clock, so the tests read both
// the log and the clock. Without a bus, reads give all ones and the verifier gets a finding. The
// string and memory helpers are checked on local buffers.
TEST_F(HalTest, PortAccessesReachTheBusWithPortWidthAndTime)
{
    h.bus.costNs = 500;
    // FakeBus hands back this whole value whatever the width, so the port routines themselves must
    // narrow it to 0xD4 and 0xC3D4.
    h.bus.readValue = 0xA1B2C3D4;
    EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0xE434)), 0xD4);
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(0xE000)), 0xC3D4);
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(0xE430)), 0xA1B2C3D4u);
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0xE41B), 0x1F);
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(0xE002), 0x8000);
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(0xE42C), 0x2);

    const auto& a = h.bus.accesses;
    ASSERT_EQ(a.size(), 6u);
    const ULONG ports[] = {0xE434, 0xE000, 0xE430, 0xE41B, 0xE002, 0xE42C};
    const UCHAR widths[] = {1, 2, 4, 1, 2, 4};
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].port, ports[i]);
        EXPECT_EQ(a[i].width, widths[i]);
        EXPECT_EQ(a[i].write, i >= 3);
        EXPECT_EQ(a[i].nowNs, 500 * i);  // each access sees the time the earlier ones cost
    }
    EXPECT_EQ(a[3].value, 0x1Fu);
    EXPECT_EQ(a[4].value, 0x8000u);
    EXPECT_EQ(Sys().NowNs(), 3000u);
    EXPECT_TRUE(h.Violations().empty());
}

TEST(HalNoBusTest, ReadsFloatHighAndTheMissingBusIsReportedOnce)
{
    Harness h(false);
    EXPECT_EQ(READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x10)), 0xFF);
    EXPECT_EQ(READ_PORT_USHORT(reinterpret_cast<PUSHORT>(0x10)), 0xFFFF);
    EXPECT_EQ(READ_PORT_ULONG(reinterpret_cast<PULONG>(0x10)), 0xFFFFFFFFu);
    WRITE_PORT_ULONG(reinterpret_cast<PULONG>(0x10), 0);
    // Four accesses leave a single finding, named after the first call.
    ASSERT_EQ(h.Violations().size(), 1u);
    EXPECT_EQ(h.Violations()[0], "READ_PORT_UCHAR: no I/O bus installed");
}

TEST_F(HalTest, CountedStringsAndMemoryHelpers)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"Pelk");
    // Lengths count bytes: four 2-byte characters make 8, and MaximumLength adds the terminator
    // for 10.
    EXPECT_EQ(s.Length, 8);
    EXPECT_EQ(s.MaximumLength, 10);
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    unsigned char a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char b[8];
    RtlCopyMemory(b, a, sizeof a);
    EXPECT_EQ(RtlCompareMemory(a, b, 8), 8u);
    b[5] = 0;
    // The result is the number of equal bytes before the first difference, here at index 5.
    EXPECT_EQ(RtlCompareMemory(a, b, 8), 5u);
    RtlFillMemory(b, 4, 0xEE);
    RtlZeroMemory(b + 4, 4);
    const unsigned char expected[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b, expected, 8), 0);
    RtlCopyMemory(a + 2, a, 4);  // overlapping, as through a temporary
    // A forward byte-by-byte copy would reread its own output and leave 1, 2, 1, 2, 1, 2, 7, 8.
    const unsigned char shifted[8] = {1, 2, 1, 2, 3, 4, 7, 8};
    EXPECT_EQ(std::memcmp(a, shifted, 8), 0);
}

}  // namespace
}  // namespace platform_test
