// The controller as the CPU sees it: decode, widths, costs on the AC-link,
// global control and status, the codec access semaphore, fault knobs and
// the access log.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/ich.h"

namespace machine {
namespace {

// Arbitrary port bases, placed far enough apart that the 256-byte codec window (0xE000 to 0xE0FF)
// and the 64-byte bus-master window (0xE400 to 0xE43F) cannot overlap.
constexpr uint32_t kNambar = 0xE000;
constexpr uint32_t kNabmbar = 0xE400;
// A frame lasts 62500 / 3 ns, and start times round down: 20833.33 gives 20833 and 41666.67 gives
// 41666, while the third frame lands exactly on 62500. Differences between these constants
// therefore vary by a nanosecond, so costs are written as differences and not as multiples of one
// frame length.
constexpr uint64_t kFrame1 = 20'833;  // FrameStartNs(1)
constexpr uint64_t kFrame2 = 41'666;
constexpr uint64_t kFrame3 = 62'500;

// A CPU doing port I/O: every access moves the clock on by what it cost.
class IchTest : public testing::Test {
protected:
    // Without SetBases the controller decodes neither window, so the placement has to come before
    // the first port access of a test.
    explicit IchTest(Config config = {}) : ich(config) { ich.SetBases(kNambar, kNabmbar); }

    uint32_t InBm(uint16_t offset, unsigned width = 4) { return In(kNabmbar + offset, width); }
    void OutBm(uint16_t offset, uint32_t value, unsigned width = 4)
    {
        Out(kNabmbar + offset, value, width);
    }
    uint32_t InCodec(uint16_t offset, unsigned width = 2) { return In(kNambar + offset, width); }
    void OutCodec(uint16_t offset, uint32_t value, unsigned width = 2)
    {
        Out(kNambar + offset, value, width);
    }
    uint32_t In(uint32_t port, unsigned width)
    {
        // The access is stamped with the time before its cost; the clock moves only afterwards. A
        // test that needs the moment an access was issued has to subtract lastCost, or kPciCycleNs
        // for an access that did not stall.
        const Ich::Access a = ich.Read(now, port, width);
        lastCost = a.costNs;
        now += a.costNs;
        return a.value;
    }
    void Out(uint32_t port, uint32_t value, unsigned width)
    {
        // A posted write costs one PCI cycle here even though the link stays busy longer, so `now`
        // can lie well before LinkBusyUntilNs() after a codec write.
        lastCost = ich.Write(now, port, width, value);
        now += lastCost;
    }
    // This is a real register read: it advances the clock by a PCI cycle and lands in the access
    // log. Tests that must look at one exact nanosecond call ich.GlobalStatus with a time instead.
    uint32_t Status() { return InBm(reg::kGlobSta); }
    // Reading has a side effect: a 0 means the semaphore was free and now belongs to the caller,
    // so a second call without a codec access between them returns 1. Use ich.CasOwned to look
    // without taking.
    uint8_t Cas() { return static_cast<uint8_t>(InBm(reg::kCas, 1)); }
    // Writing 0 asserts the reset and also clears the other control bits; the second write
    // releases it. The codec's ready delay runs from the start of that second write, one PCI cycle
    // before `now` on return, and callers have to let it pass themselves.
    void ColdReset()
    {
        OutBm(reg::kGlobCnt, 0);
        OutBm(reg::kGlobCnt, bits::kCntColdResetN);
    }

    Ich ich;
    uint64_t now = 0;
    uint64_t lastCost = 0;
};

Config LinkDown()
{
    Config c;
    // The machine then powers on with global control 0, that is, with the codec held in reset
    // until a test sets the cold-reset bit.
    c.linkUpAtPowerOn = false;
    return c;
}

Config WithModem()
{
    Config c;
    c.modem = true;
    return c;
}

class IchLinkDownTest : public IchTest {
protected:
    IchLinkDownTest() : IchTest(LinkDown()) {}
};

class IchModemTest : public IchTest {
protected:
    IchModemTest() : IchTest(WithModem()) {}
};

TEST(AcLinkTest, FrameGridHasNoDrift)
{
    EXPECT_EQ(FrameStartNs(1), kFrame1);
    EXPECT_EQ(FrameStartNs(2), kFrame2);
    EXPECT_EQ(FrameStartNs(3), kFrame3);
    EXPECT_EQ(FrameStartNs(48'000), 1'000'000'000u);
    // One day of frames must still be exact. Adding up a truncated 20833 ns per frame would lose a
    // third of a nanosecond each time, about 1.38 s over these 4,147,200,000 frames.
    EXPECT_EQ(FrameStartNs(48'000ull * 86'400), 86'400'000'000'000u);
    EXPECT_EQ(FirstFrameAtOrAfter(0), 0u);
    EXPECT_EQ(FirstFrameAtOrAfter(1), 1u);
    EXPECT_EQ(FirstFrameAtOrAfter(kFrame1), 1u);
    // One nanosecond past a boundary already belongs to the next frame: 20834 gives frame 2,
    // because an access cannot join a frame that has begun.
    EXPECT_EQ(FirstFrameAtOrAfter(kFrame1 + 1), 2u);
    EXPECT_EQ(FirstFrameAtOrAfter(1'000'000'000), 48'000u);
}

TEST_F(IchTest, DecodesBothSpacesWithTheirSizes)
{
    struct Case {
        uint32_t port;
        unsigned width;
        bool decoded;
    };
    // The whole access must fit its window: 0xFC + 4 ends exactly at 0x100 and is decoded, whereas
    // 0xFF + 2 and 0x3E + 4 run over. The widths 3 and 8 at 0x34 would fit inside the 64 bytes, so
    // those two rows show that the width itself is refused.
    const Case cases[] = {
        {kNambar, 2, true},          {kNambar + 0xFE, 2, true},   {kNambar + 0xFF, 1, true},
        {kNambar + 0xFF, 2, false},  {kNambar + 0xFC, 4, true},   {kNambar + 0x100, 1, false},
        {kNambar - 1, 1, false},     {kNabmbar, 4, true},         {kNabmbar + 0x3C, 4, true},
        {kNabmbar + 0x3E, 4, false}, {kNabmbar + 0x3F, 1, true},  {kNabmbar + 0x40, 1, false},
        {kNabmbar + 0x34, 3, false}, {kNabmbar + 0x34, 8, false},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(ich.Decodes(k.port, k.width), k.decoded) << std::hex << k.port << " w" << k.width;
    }
    // A controller whose bases were never set must claim no port, not even the ones the fixture
    // uses.
    Ich unplaced{Config{}};
    EXPECT_FALSE(unplaced.Decodes(kNambar, 2));
    EXPECT_FALSE(unplaced.Decodes(kNabmbar, 4));
}

TEST_F(IchTest, BusMasterRegistersWithTheirWidthsAndAliases)
{
    const uint16_t po = reg::kBoxPo;
    OutBm(po + reg::kBdbar, 0x12345677);
    EXPECT_EQ(InBm(po + reg::kBdbar), 0x12345670u) << "descriptor list is 8-byte aligned";
    // The index keeps five bits, enough for a list of 32 descriptors: 0xE5 & 0x1F = 0x05.
    OutBm(po + reg::kLvi, 0xE5, 1);
    EXPECT_EQ(InBm(po + reg::kLvi, 1), 0x05u);
    EXPECT_EQ(InBm(po + reg::kSr, 2), 0x0001u) << "halted after reset";
    OutBm(po + reg::kCr, bits::kCrIoce | bits::kCrLvbie, 1);
    // The dword aliases: CIV | LVI << 8 | SR << 16 and PICB | PIV << 16 | CR << 24.
    EXPECT_EQ(InBm(po + reg::kCiv), 0x00010500u);
    // PICB and PIV are 0 after reset, so only the control byte shows: the two enables make 0x14,
    // in bits 24 to 31.
    EXPECT_EQ(InBm(po + reg::kPicb), 0x14000000u);
    EXPECT_EQ(InBm(po + reg::kSr, 1), 0x01u);
    // Read-only registers and bits stay.
    OutBm(po + reg::kCiv, 0x1F, 1);
    // Writing ones clears the write-1-to-clear status bits, but the halted bit is read-only and
    // must survive, which the 0x0001 in the upper half of the next CIV dword confirms.
    OutBm(po + reg::kSr, 0xFFFF, 2);
    OutBm(po + reg::kPicb, 0xFFFF, 2);
    EXPECT_EQ(InBm(po + reg::kCiv), 0x00010500u);
    EXPECT_EQ(InBm(po + reg::kPicb), 0x14000000u);
    // The other boxes are untouched; reserved offsets read 0.
    EXPECT_EQ(InBm(reg::kBoxPi + reg::kBdbar), 0u);
    // An untouched box still reads as halted: SR = 1 in the upper half, with CIV and LVI both 0.
    EXPECT_EQ(InBm(reg::kBoxMc + reg::kCiv), 0x00010000u);
    EXPECT_EQ(InBm(0x0C), 0u);
    EXPECT_EQ(InBm(0x38), 0u);
    EXPECT_EQ(lastCost, kPciCycleNs);
    EXPECT_EQ(ich.LinkBusyUntilNs(), 0u) << "bus-master accesses never use the AC-link";
}

TEST_F(IchTest, ResetRegistersKeepsTheInterruptEnables)
{
    const uint16_t pi = reg::kBoxPi;
    // A list whose first buffer holds samples, so the engine runs.
    const uint64_t list = *ich.Memory().Allocate(256, 8);
    // Descriptors are 8 bytes, so entries 0 to 7, the ones the last valid index below covers, take
    // 64 bytes and the buffer starts right behind them.
    const uint32_t buffer = static_cast<uint32_t>(list) + 64;
    // 256 samples are 128 stereo frames, about 2.7 ms at 48 kHz. The test runs for a few tens of
    // microseconds, so the buffer cannot complete and put a completion bit into the status checks.
    const uint16_t samples = 0x0100;
    std::memcpy(ich.Memory().Translate(list, 4), &buffer, 4);
    std::memcpy(ich.Memory().Translate(list + 4, 2), &samples, 2);
    OutBm(pi + reg::kBdbar, static_cast<uint32_t>(list));
    OutBm(pi + reg::kLvi, 7, 1);
    OutBm(pi + reg::kCr, bits::kCrRpbm | bits::kCrIoce | bits::kCrFeie, 1);
    EXPECT_EQ(InBm(pi + reg::kSr, 2), 0u) << "running";
    // Clearing the run bit pauses the engine, but it reports halted only when the frame in
    // progress is over. The reset below must wait for that, since RR is meant for a halted engine.
    OutBm(pi + reg::kCr, bits::kCrIoce | bits::kCrFeie, 1);
    EXPECT_EQ(InBm(pi + reg::kSr, 2), 0u) << "paused, its frame not yet over";
    // A frame lasts 20833.3 ns, so 21000 ns passes the next frame boundary wherever in the frame
    // the pause fell.
    now += 21'000;  // a 48 kHz frame later
    EXPECT_EQ(InBm(pi + reg::kSr, 2), bits::kSrDch) << "halted";
    // The enables are written along with RR, and they are what must read back: the reset clears
    // the list base and the last valid index, and RR drops out by itself.
    OutBm(pi + reg::kCr, bits::kCrRr | bits::kCrIoce | bits::kCrFeie, 1);
    EXPECT_EQ(InBm(pi + reg::kBdbar), 0u);
    EXPECT_EQ(InBm(pi + reg::kLvi, 1), 0u);
    EXPECT_EQ(InBm(pi + reg::kSr, 2), bits::kSrDch);
    EXPECT_EQ(InBm(pi + reg::kCr, 1), bits::kCrIoce | bits::kCrFeie) << "RR does not stay set";
}

TEST_F(IchTest, UndecodedPortsFloatHigh)
{
    EXPECT_EQ(In(0x80, 1), 0xFFu);
    EXPECT_EQ(In(0x80, 4), 0xFFFFFFFFu);
    // Ports outside both windows belong to other devices, so they must not appear in the
    // controller's log.
    EXPECT_TRUE(ich.Log().Records().empty());
}

TEST_F(IchTest, CodecSpaceIsSixteenBitsWide)
{
    EXPECT_EQ(InCodec(0x7C), kMakerVendorId1);
    EXPECT_EQ(InCodec(0x7E, 1), 0x10u) << "a byte read gets the low byte";
    EXPECT_EQ(InCodec(0x7D, 1), 0u) << "odd offsets do not alias";
    // A dword read returns the 16-bit register in the low half and zeros above it, not the
    // neighbour at 0x04.
    EXPECT_EQ(InCodec(0x02, 4), 0x8000u);
    // Only the low half, 0x1F1F, reaches the register; 0xABCD is dropped. Register 0x04 is read
    // afterwards to show that it kept its default.
    OutCodec(0x02, 0xABCD1F1F, 4);
    EXPECT_EQ(InCodec(0x02), 0x1F1Fu);
    EXPECT_EQ(InCodec(0x04), 0x8000u) << "a dword write does not reach the next register";
}

TEST_F(IchTest, CodecReadStallsUntilTheEndOfTheNextFrame)
{
    struct Case {
        uint64_t at, cost;
    };
    // A read goes out in the first frame that starts at or after it and completes when that frame
    // ends. At 30000 ns frame 1 is under way, so the read uses frame 2, from 41666 to 62500, and
    // costs 32500 ns. The last two rows repeat the boundary case and the case just past it at one
    // second, where rounding errors would show.
    const Case cases[] = {
        {0, kFrame1},      // a frame starts right now
        {1, kFrame2 - 1},  // the frame under way is too late
        {kFrame1, kFrame2 - kFrame1},
        {30'000, kFrame3 - 30'000},  // in frame 1: out in frame 2
        {1'000'000'000, kFrame1},    // 1 s is a frame boundary
        {1'000'000'001, 1'000'041'666 - 1'000'000'001},
    };
    for (const Case& k : cases) {
        // Each case needs its own controller, because a link still busy from the previous read
        // would add to the cost.
        Ich fresh{Config{}};
        fresh.SetBases(kNambar, kNabmbar);
        const Ich::Access a = fresh.Read(k.at, kNambar + 0x02, 2);
        EXPECT_EQ(a.value, 0x8000u);
        EXPECT_EQ(a.costNs, k.cost) << "at " << k.at;
        EXPECT_EQ(fresh.LinkBusyUntilNs(), k.at + k.cost);
    }
}

TEST_F(IchTest, WriteIsPostedButHoldsTheLink)
{
    // Issued at 100, inside frame 0, the write goes out in frame 1 and holds the link until 41666,
    // although the CPU is free again at 600.
    now = 100;
    OutCodec(0x02, 0x0000);
    EXPECT_EQ(lastCost, kPciCycleNs);
    // CodecRegister looks past the bus: it costs no time and shows the new value even while the
    // link is still busy with the write.
    EXPECT_EQ(ich.CodecRegister(0, 0x02), 0x0000);
    EXPECT_EQ(ich.LinkBusyUntilNs(), kFrame2);
    // The next access waits for the link, then takes one frame of its own.
    EXPECT_EQ(InCodec(0x02), 0x0000u);
    EXPECT_EQ(now, kFrame3);
    // A write behind a busy link stalls the CPU until the link is free.
    OutCodec(0x02, 0x0101);
    // The write before this took frame 3 and holds the link until 83333. At 63500 the CPU
    // therefore waits 19833 ns, then pays its PCI cycle, and the new write occupies frame 4.
    now = kFrame3 + 1000;
    OutCodec(0x02, 0x0202);
    EXPECT_EQ(lastCost, FrameStartNs(4) - (kFrame3 + 1000) + kPciCycleNs);
    EXPECT_EQ(ich.LinkBusyUntilNs(), FrameStartNs(5));
}

TEST_F(IchTest, UnansweredReadTimesOutAfterFourFramesAndSetsRcs)
{
    ich.PrimaryFaults().absent = true;
    now = 1;
    EXPECT_EQ(InCodec(0x02), 0xFFFFu);
    // Issued at 1, the read goes out in frame 1 and waits through frames 1 to 4, so it gives up at
    // the start of frame 5, 104166 ns.
    EXPECT_EQ(now, FrameStartNs(5));
    EXPECT_EQ(InCodec(0x02, 4), 0xFFFFFFFFu);
    const uint32_t status = Status();
    EXPECT_EQ(status & (bits::kStaRcs | bits::kStaPcr), bits::kStaRcs);
    // RCS is write-1-to-clear, so writing the status back with that bit at 0 must leave it set.
    // Writing back the value as read is what clears it.
    OutBm(reg::kGlobSta, status & ~bits::kStaRcs);
    EXPECT_TRUE(Status() & bits::kStaRcs) << "writing 0 keeps it";
    OutBm(reg::kGlobSta, status);
    EXPECT_FALSE(Status() & bits::kStaRcs) << "writing 1 clears it";
}

TEST_F(IchTest, PowerOnWithTheLinkUp)
{
    EXPECT_EQ(ich.GlobalControl(), bits::kCntColdResetN);
    EXPECT_EQ(Status(), bits::kStaPcr);
    EXPECT_EQ(InCodec(0x26), 0x000Fu);
    // Offsets from 0x80 address the second codec. With none fitted, the read goes unanswered and
    // returns all ones.
    EXPECT_EQ(InCodec(0x80 + 0x3C), 0xFFFFu) << "no secondary codec";
}

TEST_F(IchLinkDownTest, ColdResetHoldsAndReleasesTheCodec)
{
    EXPECT_EQ(ich.GlobalControl(), 0u);
    EXPECT_EQ(Status(), 0u);
    EXPECT_EQ(InCodec(0x02), 0xFFFFu) << "held in reset";
    // The unanswered read left RCS set, and the exact comparisons of the whole status below would
    // fail with it.
    OutBm(reg::kGlobSta, bits::kStaRcs);

    now = 5'000'000;
    OutBm(reg::kGlobCnt, bits::kCntColdResetN);
    const uint64_t released = 5'000'000;
    // The two checks straddle the default ready delay of 400000 ns, counted from the start of the
    // releasing write. They take a time argument, so neither moves the clock.
    EXPECT_FALSE(ich.CodecReady(0, released + 399'999));
    EXPECT_TRUE(ich.CodecReady(0, released + 400'000));
    EXPECT_EQ(ich.GlobalStatus(released + 399'999), 0u);
    EXPECT_EQ(ich.GlobalStatus(released + 400'000), bits::kStaPcr);
    EXPECT_EQ(InCodec(0x02), 0xFFFFu) << "not ready yet: no answer";
    now = released + 400'000;
    OutBm(reg::kGlobSta, bits::kStaRcs);
    EXPECT_EQ(InCodec(0x02), 0x8000u);

    // Asserting the reset again returns the registers to their defaults.
    OutCodec(0x02, 0x0000);
    OutCodec(0x2A, 0x0001);
    OutBm(reg::kGlobCnt, 0);
    // The registers must be back at their defaults as soon as the reset is asserted, before it is
    // released. They are looked at directly because a codec held in reset does not answer on the
    // link.
    EXPECT_EQ(ich.CodecRegister(0, 0x02), 0x8000);
    EXPECT_EQ(ich.CodecRegister(0, 0x2A), 0x0000);
    EXPECT_FALSE(Status() & bits::kStaPcr);
    OutBm(reg::kGlobCnt, bits::kCntColdResetN);
    now += 400'000;
    EXPECT_TRUE(Status() & bits::kStaPcr);
}

TEST_F(IchTest, GlobalControlIsStoredAsWritten)
{
    OutBm(reg::kGlobCnt, 0xFFFFFFF7);
    // The low byte written is 0xF7 and 0x33 comes back: bits 2, 6 and 7 do not stay, nor does
    // anything above the low byte.
    EXPECT_EQ(InBm(reg::kGlobCnt), 0x33u) << "R/W bits only; warm reset clears itself";
    // A byte write at offset 1 must change only its own byte, where nothing is stored, and must
    // leave the low byte alone.
    OutBm(reg::kGlobCnt + 1, 0xFF, 1);
    EXPECT_EQ(InBm(reg::kGlobCnt), 0x33u);
    OutBm(reg::kGlobCnt, 0x00, 1);
    EXPECT_EQ(InBm(reg::kGlobCnt), 0u);
    EXPECT_FALSE(Status() & bits::kStaPcr) << "a byte write of 0 asserts the cold reset too";
}

TEST_F(IchTest, LinkShutOffNeedsAResetToComeBack)
{
    // Mute is cleared so that the register differs from its 0x8000 default; otherwise the last
    // check could not tell whether the cold reset lost it.
    OutCodec(0x02, 0x0000);
    OutBm(reg::kGlobCnt, InBm(reg::kGlobCnt) | bits::kCntLinkOff);
    EXPECT_EQ(Status() & bits::kStaPcr, 0u);
    EXPECT_EQ(InCodec(0x02), 0xFFFFu);
    OutBm(reg::kGlobCnt, InBm(reg::kGlobCnt) & ~bits::kCntLinkOff);
    // 10 ms is 25 times the ready delay, so a codec that stays not ready is not merely late.
    now += 10'000'000;
    EXPECT_EQ(Status() & bits::kStaPcr, 0u) << "switching the link back on is not enough";
    ColdReset();
    now += 400'000;
    EXPECT_TRUE(Status() & bits::kStaPcr);
    EXPECT_EQ(ich.CodecRegister(0, 0x02), 0x8000) << "a cold reset loses the registers";
}

TEST_F(IchTest, WarmResetWakesAStoppedLinkAndKeepsRegisters)
{
    OutCodec(0x02, 0x0000);
    OutCodec(0x26, 0x7F00);  // PR4 included
    // The power-down takes effect over the link, so the status is checked once the posted write
    // has completed.
    now = ich.LinkBusyUntilNs();
    EXPECT_EQ(Status() & bits::kStaPcr, 0u);
    EXPECT_EQ(InCodec(0x02), 0xFFFFu);
    OutBm(reg::kGlobSta, bits::kStaRcs);

    // The cold-reset bit is active low and must be written as 1 here, or the write would assert a
    // cold reset and lose the registers this test wants kept.
    OutBm(reg::kGlobCnt, bits::kCntColdResetN | bits::kCntWarmReset);
    EXPECT_EQ(InBm(reg::kGlobCnt), bits::kCntColdResetN);
    now += 400'000;
    EXPECT_TRUE(Status() & bits::kStaPcr);
    EXPECT_EQ(InCodec(0x02), 0x0000u);
    // PR4 is bit 12: 0x7F00 without 0x1000 is 0x6F00.
    EXPECT_EQ(InCodec(0x26), 0x6F00u) << "PR4 cleared, the other bits kept";
}

TEST_F(IchTest, PowerDownOfTheLinkNeedsAColdReset)
{
    OutCodec(0x26, 0xFF00);
    now = ich.LinkBusyUntilNs() + 10'000'000;
    EXPECT_EQ(Status() & bits::kStaPcr, 0u);
    ColdReset();
    now += 400'000;
    EXPECT_TRUE(Status() & bits::kStaPcr);
    EXPECT_EQ(InCodec(0x26), 0x000Fu);
}

TEST_F(IchTest, StatusSemaphoreBitsAreReadWrite)
{
    OutBm(reg::kGlobSta, bits::kStaAd3);
    EXPECT_EQ(Status(), bits::kStaPcr | bits::kStaAd3);
    // These two bits are stored as written, so a write has to carry both: MD3 alone would have
    // cleared AD3.
    OutBm(reg::kGlobSta, bits::kStaAd3 | bits::kStaMd3);
    EXPECT_EQ(Status(), bits::kStaPcr | bits::kStaAd3 | bits::kStaMd3);
    OutBm(reg::kGlobSta, Status() & ~bits::kStaAd3);
    EXPECT_EQ(Status(), bits::kStaPcr | bits::kStaMd3);
    // Writing ones to the status and read-only bits sets nothing.
    OutBm(reg::kGlobSta, 0x0000FFFF);
    EXPECT_EQ(Status(), bits::kStaPcr);
}

// A box the firmware left with its interrupt up: the line is asserted from
// power-on, GLOB_STA names the box, and either writing the status back or
// resetting the box brings the line down (the enable stays with the reset).
class IchLeftoverTest : public IchTest, public testing::WithParamInterface<std::pair<uint8_t, bool>> {
protected:
    static Config Leftover(uint8_t box)
    {
        Config c;
        c.leftoverInterruptBox = box;
        return c;
    }
    IchLeftoverTest() : IchTest(Leftover(GetParam().first)) {}
};

TEST_P(IchLeftoverTest, LineIsUpFromPowerOnUntilTheDriverClearsIt)
{
    const uint8_t index = GetParam().first;
    // Box register blocks are 0x10 apart and their interrupt bits adjoin in the status, so one
    // index yields both: index 1 gives offset 0x10 and the PCM-out bit.
    const uint16_t box = static_cast<uint16_t>(0x10 * index);
    const uint32_t boxBit = (bits::kStaPiInt << index);
    EXPECT_TRUE(ich.InterruptAsserted(now));
    EXPECT_EQ(Status() & (bits::kStaPiInt | bits::kStaPoInt | bits::kStaMcInt), boxBit);
    EXPECT_EQ(InBm(box + reg::kSr, 2), bits::kSrDch | bits::kSrBcis) << "halted, a buffer completed";
    EXPECT_EQ(InBm(box + reg::kCr, 1), bits::kCrIoce);
    // The second parameter picks the way out: resetting the box, which is already halted as RR
    // requires, or acknowledging the completion bit by writing 1 to it.
    if (GetParam().second)
        OutBm(box + reg::kCr, bits::kCrRr, 1);
    else
        OutBm(box + reg::kSr, bits::kSrBcis, 2);
    EXPECT_FALSE(ich.InterruptAsserted(now));
    EXPECT_EQ(Status() & boxBit, 0u);
}

INSTANTIATE_TEST_SUITE_P(Boxes, IchLeftoverTest,
                         testing::Values(std::pair<uint8_t, bool>{0, false}, std::pair<uint8_t, bool>{1, false},
                                         std::pair<uint8_t, bool>{2, false}, std::pair<uint8_t, bool>{1, true}),
                         [](const auto& info) {
                             return std::string("box") + std::to_string(info.param.first) +
                                    (info.param.second ? "_reset" : "_status_written");
                         });

TEST_F(IchModemTest, SecondaryCodecReady)
{
    EXPECT_EQ(Status(), bits::kStaPcr | bits::kStaScr);
    EXPECT_EQ(InCodec(0x80 + 0x3C), kModemExtendedId);
    EXPECT_EQ(InCodec(0x3C), 0u) << "the audio codec has no modem registers";
    EXPECT_EQ(InCodec(0x80 + 0x7C), kOtherVendorId1);

    // The one cold reset covers both codecs, so both ready bits drop and return together.
    ColdReset();
    EXPECT_EQ(Status(), 0u);
    now += 400'000;
    EXPECT_EQ(Status(), bits::kStaPcr | bits::kStaScr);

    ich.ModemFaults().absent = true;
    EXPECT_EQ(Status(), bits::kStaPcr);
}

TEST_F(IchTest, CasIsTestAndSet)
{
    EXPECT_EQ(Cas(), 0);
    EXPECT_EQ(Cas(), 1);
    now += 1'000'000'000;
    EXPECT_EQ(Cas(), 1) << "taken with no access following: stays owned";
    // The semaphore reads the same at dword width, with zeros above its byte.
    EXPECT_EQ(InBm(reg::kCas, 4), 1u);
}

TEST_F(IchTest, CasIsFreedWhenTheWriteCompletesOnTheLink)
{
    EXPECT_EQ(Cas(), 0);
    OutCodec(0x02, 0x0000);  // at 500, out in frame 1
    EXPECT_EQ(Cas(), 1) << "the write is still on the link";
    now = kFrame2 - 1;
    EXPECT_EQ(Cas(), 1);
    // The release falls exactly at the end of the frame that carried the write. CasOwned looks
    // first because Cas() would take the semaphore and hide whether it had been free.
    now = kFrame2;
    EXPECT_FALSE(ich.CasOwned(now));
    EXPECT_EQ(Cas(), 0);
    EXPECT_TRUE(ich.CasOwned(now));
}

TEST_F(IchTest, CasIsFreedWhenTheReadCompletes)
{
    // Taking the semaphore costs 500 ns, so the codec read starts exactly at 20833, catches frame
    // 1 and ends at 41666 with no extra wait.
    now = kFrame1 - 500;
    EXPECT_EQ(Cas(), 0);
    EXPECT_EQ(InCodec(0x02), 0x8000u);
    EXPECT_EQ(now, kFrame2);
    EXPECT_EQ(Cas(), 0) << "the stalled read has completed";
}

TEST_F(IchTest, BusyCasReadDoesNotCancelThePendingRelease)
{
    EXPECT_EQ(Cas(), 0);
    OutCodec(0x02, 0x0000);
    // These reads find the semaphore owned. They must neither take it anew nor push back the
    // release already due at the end of frame 1.
    EXPECT_EQ(Cas(), 1);
    EXPECT_EQ(Cas(), 1);
    now = kFrame2;
    EXPECT_EQ(Cas(), 0);
}

TEST_F(IchTest, CasHeldReadsKnob)
{
    // The first three reads report 1 without anybody owning the semaphore. The fourth takes it for
    // real, which the 1 on the fifth confirms.
    ich.Faults().casHeldReads = 3;
    EXPECT_EQ(Cas(), 1);
    EXPECT_EQ(Cas(), 1);
    EXPECT_EQ(Cas(), 1);
    EXPECT_EQ(Cas(), 0) << "the held reads did not take it";
    EXPECT_EQ(Cas(), 1);
}

TEST_F(IchTest, RcsReadsKnob)
{
    ich.Faults().rcsReads = 2;
    EXPECT_EQ(InCodec(0x02), 0xFFFFu);
    // Issued at 0, the forced timeout spans frames 0 to 3, the same four frames an absent codec
    // costs.
    EXPECT_EQ(lastCost, FrameStartNs(4));
    EXPECT_TRUE(Status() & bits::kStaRcs);
    EXPECT_TRUE(Status() & bits::kStaPcr) << "the codec itself is fine";
    OutBm(reg::kGlobSta, bits::kStaRcs);
    EXPECT_EQ(InCodec(0x02), 0xFFFFu);
    OutBm(reg::kGlobSta, bits::kStaRcs);
    EXPECT_EQ(InCodec(0x02), 0x8000u);
    EXPECT_FALSE(Status() & bits::kStaRcs);
}

TEST_F(IchTest, CasRefusedTakeKnobRefusesOneTakeOnly)
{
    ich.Faults().casRefusedTake = 2;
    // The count includes the refused take itself: three reads return 1, and the fourth succeeds.
    ich.Faults().casRefusedReads = 3;
    EXPECT_EQ(Cas(), 0) << "the first take goes through";
    OutCodec(0x02, 0x0000);  // frees it when the write completes
    now = ich.LinkBusyUntilNs();
    EXPECT_EQ(Cas(), 1) << "the second take is refused";
    EXPECT_EQ(Cas(), 1);
    EXPECT_EQ(Cas(), 1);
    EXPECT_EQ(Cas(), 0) << "the reads after the refusal take it again";
    // The knob disarms itself once used, so later takes are not refused.
    EXPECT_EQ(ich.Faults().casRefusedTake, 0u);
}

TEST_F(IchTest, ReadFaultOfOneRegisterGoesUnansweredOnItsNthRead)
{
    // The count belongs to this one register, so the read of 0x02 in between must not use it up.
    ich.PrimaryFaults().failReads[0x7C].nth = 2;
    ich.PrimaryFaults().failReads[0x28].always = true;
    EXPECT_EQ(InCodec(0x7C), 0x5156u);
    EXPECT_EQ(InCodec(0x02), 0x8000u) << "other registers do not count";
    EXPECT_FALSE(Status() & bits::kStaRcs);
    EXPECT_EQ(InCodec(0x7C), 0xFFFFu) << "the second read";
    EXPECT_TRUE(Status() & bits::kStaRcs);
    OutBm(reg::kGlobSta, bits::kStaRcs);
    EXPECT_EQ(InCodec(0x7C), 0x5156u) << "only that one";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(InCodec(0x28), 0xFFFFu);
        EXPECT_TRUE(Status() & bits::kStaRcs);
        OutBm(reg::kGlobSta, bits::kStaRcs);
    }
    OutCodec(0x28, 0x1234);  // writes are not affected (0x28 is read-only anyway)
    // Register 0x28 is looked at directly, since every read of it over the link fails under this
    // knob.
    EXPECT_EQ(ich.CodecRegister(0, 0x28), 0x0009u);
}

TEST_F(IchTest, AbsentCodecNeverAnswersNorKeepsWrites)
{
    ich.PrimaryFaults().absent = true;
    OutCodec(0x02, 0x0000);
    // The write goes out on the link but changes nothing: the register keeps its default.
    EXPECT_EQ(ich.CodecRegister(0, 0x02), 0x8000);
    ColdReset();
    now += 10'000'000;
    EXPECT_EQ(Status() & bits::kStaPcr, 0u);
    EXPECT_EQ(InCodec(0x7C), 0xFFFFu);
}

TEST_F(IchTest, NeverReadyCodecDoesNotAnswer)
{
    ich.PrimaryFaults().neverReady = true;
    EXPECT_EQ(Status() & bits::kStaPcr, 0u);
    ColdReset();
    now += 10'000'000;
    EXPECT_EQ(Status() & bits::kStaPcr, 0u);
    EXPECT_EQ(InCodec(0x02), 0xFFFFu);
    EXPECT_TRUE(Status() & bits::kStaRcs);
}

TEST_F(IchTest, ReadyDelayKnob)
{
    ich.PrimaryFaults().readyDelayNs = 3'000'000;
    EXPECT_FALSE(ich.CodecReady(0, 2'999'999)) << "also after the firmware's release at t = 0";
    EXPECT_TRUE(ich.CodecReady(0, 3'000'000));
    now = 10'000'000;
    ColdReset();
    // ColdReset makes two writes of one PCI cycle each; the second starts at 10,000,500 and
    // releases the codec, so with this knob it is ready at 13,000,500.
    const uint64_t released = now - kPciCycleNs;
    EXPECT_FALSE(ich.CodecReady(0, released + 2'999'999));
    EXPECT_TRUE(ich.CodecReady(0, released + 3'000'000));
}

// A polling loop sees the ready bit rise at the exact nanosecond, and a
// fault changed between two polls (even through a reference kept from
// before) takes effect on the next one.
TEST_F(IchLinkDownTest, PolledStatusFollowsReadyTimeAndFaultsExactly)
{
    OutBm(reg::kGlobCnt, bits::kCntColdResetN);
    // The write has already moved the clock, so one PCI cycle is taken off to get back to the
    // release time.
    const uint64_t readyAt = now - kPciCycleNs + Config{}.codecReadyDelayNs;
    while (now + kPciCycleNs < readyAt) EXPECT_EQ(Status() & bits::kStaPcr, 0u) << now;
    // The loop stops up to one poll short of the ready time. Setting the clock by hand puts the
    // next two polls on the nanosecond before it and on the nanosecond itself, which steps of 500
    // ns could not do.
    now = readyAt - 1;
    EXPECT_EQ(Status() & bits::kStaPcr, 0u);
    now = readyAt;
    EXPECT_TRUE(Status() & bits::kStaPcr);
    // One reference serves all the changes below, so the controller has to notice edits made
    // through it without another call to PrimaryFaults().
    CodecFaults& faults = ich.PrimaryFaults();
    // The steps build on each other in this order: each fault is undone before the next is set,
    // and the absent codec comes last because nothing undoes it. The delay of 1 s counts from the
    // release at time 0, so a codec that was ready at 0.4 ms becomes not ready again.
    for (const auto& [arrange, ready] : std::vector<std::pair<void (*)(CodecFaults&), bool>>{
             {[](CodecFaults& f) { f.neverReady = true; }, false},
             {[](CodecFaults& f) { f.neverReady = false; }, true},
             {[](CodecFaults& f) { f.readyDelayNs = 1'000'000'000; }, false},
             {[](CodecFaults& f) { f.readyDelayNs.reset(); }, true},
             {[](CodecFaults& f) { f.absent = true; }, false}}) {
        arrange(faults);
        EXPECT_EQ((Status() & bits::kStaPcr) != 0, ready);
        EXPECT_EQ((Status() & bits::kStaPcr) != 0, ready) << "and on the poll after";
    }
}

TEST_F(IchModemTest, PolledStatusFollowsTheModemCodecsFaults)
{
    EXPECT_TRUE(Status() & bits::kStaScr);
    CodecFaults& faults = ich.ModemFaults();
    faults.neverReady = true;
    // The fault of one codec must leave the other's ready bit alone, so both bits are compared
    // together.
    EXPECT_EQ(Status() & (bits::kStaPcr | bits::kStaScr), bits::kStaPcr);
    faults.neverReady = false;
    EXPECT_EQ(Status() & (bits::kStaPcr | bits::kStaScr), bits::kStaPcr | bits::kStaScr);
}

TEST_F(IchTest, CodecThatDoesNotKeepWrites)
{
    ich.PrimaryFaults().ignoreWrites.set(0x02);
    OutCodec(0x02, 0x0000);
    EXPECT_EQ(InCodec(0x02), 0x8000u);
    // Registers are picked by offset, so the neighbour must still take its write.
    OutCodec(0x04, 0x0000);
    EXPECT_EQ(InCodec(0x04), 0x0000u);
}

TEST_F(IchTest, StuckRegister)
{
    ich.PrimaryFaults().stuck[0x02] = 0x0000;
    // Writing register 0 resets the codec's registers, which would normally bring 0x02 back to
    // 0x8000; the stuck value must outlast that as well as a direct write.
    OutCodec(0x00, 0x0000);
    EXPECT_EQ(InCodec(0x02), 0x0000u);
    OutCodec(0x02, 0x1F1F);
    EXPECT_EQ(InCodec(0x02), 0x0000u);
    EXPECT_EQ(ich.CodecRegister(0, 0x02), 0x0000);
}

TEST_F(IchTest, LogRecordsEveryAccessAndFoldsRepeatedReads)
{
    now = 1000;
    // A poll costs 500 ns and the loop adds 1000, so reads are 1500 ns apart and the last of the
    // 700,000 starts at 1,049,999,500. They must fold into one record that keeps the first and
    // last times.
    for (int i = 0; i < 700'000; ++i) {
        Status();
        now += 1000;
    }
    OutCodec(0x02, 0x0000);
    OutCodec(0x02, 0x0000);
    InCodec(0x02);
    InCodec(0x02, 4);
    const auto& records = ich.Log().Records();
    // One folded poll, two identical writes kept apart, and two codec reads that differ in width
    // make five.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].space, Space::BusMaster);
    EXPECT_EQ(records[0].offset, reg::kGlobSta);
    EXPECT_EQ(records[0].width, 4);
    EXPECT_FALSE(records[0].write);
    EXPECT_EQ(records[0].value, bits::kStaPcr);
    EXPECT_EQ(records[0].repeat, 700'000u);
    EXPECT_EQ(records[0].timeNs, 1000u);
    EXPECT_EQ(records[0].lastTimeNs, 1000u + 699'999u * 1500u);
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(records[i].space, Space::Codec);
        EXPECT_TRUE(records[i].write);
        EXPECT_EQ(records[i].repeat, 1u) << "writes never fold";
    }
    EXPECT_EQ(records[3].width, 2);
    EXPECT_EQ(records[4].width, 4) << "another width is another record";

    // A changed value starts a new record.
    ich.Log().Clear();
    Status();
    OutBm(reg::kGlobSta, bits::kStaAd3);
    Status();
    Status();
    // The first status read, the write, and the two equal reads after it folded into one.
    ASSERT_EQ(ich.Log().Records().size(), 3u);
    EXPECT_EQ(ich.Log().Records()[2].repeat, 2u);

    ich.Log().Enable(false);
    Status();
    // Switching the log off stops new records but keeps the ones already there.
    EXPECT_EQ(ich.Log().Records().size(), 3u);
}

}  // namespace
}  // namespace machine
