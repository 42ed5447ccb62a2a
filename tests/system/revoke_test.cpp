// A client cancels one packet while the stream runs, is paused or stopped:
// the port revokes its mappings, some possibly in the hardware ring. What
// the DAC received is the other packets whole and, of the cancelled one,
// at most what played before the cancel; positions never go backwards; and
// every mapping comes back exactly once (the verifier stays quiet).
#include <algorithm>

#include "sim/stream.h"
#include "wave_rig.h"

namespace systest {
namespace {

using sim::StreamState;

constexpr uint64_t kMs = 1'000'000;
constexpr size_t kPacketBytes = 8192;  // 42.7 ms at 48 kHz
constexpr size_t kPackets = 6;

struct RevokeCase {
    const char* name;
    size_t packet;      // the one cancelled
    StreamState state;  // the state it is cancelled in
    uint64_t atMs;
};

class StreamRevoke : public testing::TestWithParam<RevokeCase> {};

TEST_P(StreamRevoke, OthersPlayWholeOnceAndPositionsNeverGoBack)
{
    const RevokeCase& c = GetParam();
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000}, {.keepPacketsOnStop = true});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;

    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < kPackets; ++i) {
        packets.push_back(Noise(kPacketBytes, 100 + uint32_t(i)));
        ids.push_back(stream->Submit(packets.back()));
        ASSERT_NE(ids.back(), 0u);
    }
    system.Dac().Capture(2 * kPackets * kPacketBytes);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);

    uint64_t last = 0;
    bool backwards = false;
    auto sample = [&] {
        const uint64_t now = stream->Position();
        if (now < last) backwards = true;
        last = now;
    };
    for (uint64_t t = 0; t < c.atMs; ++t) {
        system.RunFor(kMs);
        sample();
    }
    if (c.state != StreamState::Run) {
        ASSERT_EQ(stream->SetState(c.state), STATUS_SUCCESS);
        if (c.state == StreamState::Stop) last = 0;  // a stop starts the position afresh
        sample();
    }
    ASSERT_EQ(stream->Cancel(ids[c.packet]), STATUS_SUCCESS);
    sample();
    if (c.state != StreamState::Run) {
        system.RunFor(3 * kMs);
        ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    }
    for (int t = 0; t < 400 && stream->Outstanding(); ++t) {
        system.RunFor(kMs);
        sample();
    }
    EXPECT_EQ(stream->Outstanding(), 0u);
    EXPECT_FALSE(backwards) << "the position went backwards";
    EXPECT_EQ(stream->CancelledPackets(), 1u);

    // The stop's silence is zeros, which the data never holds.
    std::vector<uint8_t> got;
    std::copy_if(system.Dac().Captured().begin(), system.Dac().Captured().end(), std::back_inserter(got),
                 [](uint8_t b) { return b != 0; });
    std::vector<uint8_t> before, after;
    for (size_t i = 0; i < c.packet; ++i) before.insert(before.end(), packets[i].begin(), packets[i].end());
    for (size_t i = c.packet + 1; i < kPackets; ++i) after.insert(after.end(), packets[i].begin(), packets[i].end());
    ASSERT_GE(got.size(), before.size() + after.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), got.begin())) << "the packets before it";
    EXPECT_TRUE(std::equal(after.rbegin(), after.rend(), got.rbegin())) << "the packets after it";
    const size_t played = got.size() - before.size() - after.size();
    const auto& cancelled = packets[c.packet];
    ASSERT_LE(played, cancelled.size()) << "something played twice";
    EXPECT_TRUE(std::equal(cancelled.begin(), cancelled.begin() + ptrdiff_t(played), got.begin() + ptrdiff_t(before.size())))
        << "of the cancelled packet only its start, once";
    EXPECT_EQ(system.Machine().ResetsWhileRunning(), 0u) << "a box was reset with its engine running";
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamRevoke,
    testing::Values(RevokeCase{"InProgressRunning", 0, StreamState::Run, 20},
                    RevokeCase{"AheadRunning", 2, StreamState::Run, 20},
                    RevokeCase{"LastRunning", 5, StreamState::Run, 20},
                    RevokeCase{"InProgressPaused", 1, StreamState::Pause, 60},
                    RevokeCase{"AheadPaused", 3, StreamState::Pause, 60},
                    RevokeCase{"LastPaused", 5, StreamState::Pause, 60},
                    RevokeCase{"InProgressStopped", 1, StreamState::Stop, 60},
                    RevokeCase{"AheadStopped", 2, StreamState::Stop, 60},
                    RevokeCase{"LastStopped", 5, StreamState::Stop, 60}),
    [](const auto& info) { return std::string(info.param.name); });

class StreamPageEnd : public testing::TestWithParam<uint32_t> {};

// Packets a page and a few bytes long end in a piece of those few bytes on
// the next page. The engine takes whole frames only: what has no whole
// frame goes back unplayed, the rest plays without a gap, and the stream
// never hangs on a piece too short for a descriptor.
TEST_P(StreamPageEnd, APieceShorterThanAFrameNeitherHangsNorShifts)
{
    const uint32_t tail = GetParam();
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i < 12; ++i) {
        auto packet = Noise(4096 + 4, 60 + i);
        packet.resize(4096 + tail);
        ASSERT_NE(stream->Submit(packet), 0u);
        expected.insert(expected.end(), packet.begin(), packet.begin() + 4096 + (tail & ~3u));
    }
    system.Dac().Capture(2 * expected.size(), true);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(1'000 * kMs)) << "the stream hung";
    ExpectNoGap(system.Dac().Captured(), expected);
    EXPECT_EQ(stream->Position(), expected.size());
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Bytes, StreamPageEnd, testing::Values(1u, 2u, 3u, 4u, 6u));

struct OffsetCase {
    uint32_t pin;
    uint32_t offset;
};

class StreamPageOffset : public testing::TestWithParam<OffsetCase> {};

// A packet must start where the engine can read it. The port refuses one
// the framing's alignment (4 bytes) does not allow. Handed one anyway, the
// stream plays what the ICH can: a buffer at any even address. A stereo
// packet at an address that is 2 mod 4 has a frame split at its first page
// end, so it plays up to there and skips the rest (the engine must not
// split a frame between two descriptors); a mono one plays whole; one at
// an odd address plays nothing. None reads anything else, none hangs.
TEST_P(StreamPageOffset, WhatTheEngineCanReadPlaysAndNothingElseIsRead)
{
    const OffsetCase& c = GetParam();
    const bool capture = c.pin != sim::kPinPlayback;
    const uint16_t channels = c.pin == sim::kPinMic ? 1 : 2;
    const uint32_t bytes = 4 * 4096;
    const uint32_t frame = 2u * channels;
    uint32_t playable = 0;
    if (c.offset % 4 == 0 || (c.offset % 2 == 0 && channels == 1))
        playable = bytes;
    else if (c.offset % 2 == 0)
        playable = (4096 - c.offset) / frame * frame;
    for (bool portAligns : {true, false}) {
        SCOPED_TRACE(portAligns ? "the port aligns" : "the port hands out any address");
        sim::System system;
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        auto open = sim::Stream::Open(system, c.pin, {48000, channels},
                                      {.bufferPageOffset = c.offset, .unalignedBuffers = !portAligns});
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        auto& stream = open.stream;
        const auto data = Noise(bytes, 70 + c.offset);
        system.Dac().Capture(2 * data.size());
        const bool taken = (capture ? stream->SubmitCapture(bytes) : stream->Submit(data)) != 0;
        EXPECT_EQ(taken, c.offset % 4 == 0 || !portAligns);
        ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
        ASSERT_TRUE(stream->Drain(1'000 * kMs)) << "the stream hung";
        const uint32_t moved = taken ? playable : 0;
        EXPECT_EQ(stream->Position(), moved);
        if (!capture) {
            EXPECT_EQ(system.Dac().Captured(), std::vector<uint8_t>(data.begin(), data.begin() + moved));
        }
        EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
        stream->Close();
        ExpectCleanRemoval(system);
    }
}

std::vector<OffsetCase> OffsetCases()
{
    std::vector<OffsetCase> cases;
    for (uint32_t pin : {sim::kPinPlayback, sim::kPinMic})
        for (uint32_t offset = 0; offset < 8; ++offset) cases.push_back({pin, offset});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Offsets, StreamPageOffset, testing::ValuesIn(OffsetCases()), [](const auto& info) {
    return std::string(info.param.pin == sim::kPinMic ? "Mic" : "Playback") + "At" + std::to_string(info.param.offset);
});

// The registers of a box may be reset only once its engine has halted (DCH,
// a frame after RPBM is cleared): a reset written at once after the pause,
// or with the engine running, is a finding as the verifier's are. Stop,
// revocation and close in the tests above wait for DCH and stay quiet.
TEST(StreamReset, ABoxResetBeforeItsEngineHaltedIsAFinding)
{
    constexpr UCHAR kPcmOutCr = 0x1B;
    constexpr UCHAR kRpbm = 0x01, kRr = 0x02;
    for (bool waitForHalt : {false, true}) {
        SCOPED_TRACE(waitForHalt ? "after the halt" : "at once after the pause");
        sim::System system;
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        ASSERT_NE(open.stream->Submit(Noise(8 * 4096, 90)), 0u);
        ASSERT_EQ(open.stream->SetState(StreamState::Run), STATUS_SUCCESS);
        system.RunFor(5 * kMs);
        auto* cr = reinterpret_cast<PUCHAR>(uintptr_t{sim::kNabmbar + kPcmOutCr});
        system.Enter([&] {
            const UCHAR control = READ_PORT_UCHAR(cr);
            ASSERT_TRUE(control & kRpbm) << "the engine runs";
            WRITE_PORT_UCHAR(cr, UCHAR(control & ~kRpbm));
            if (waitForHalt) KeStallExecutionProcessor(25);  // a 48 kHz frame is 20.8 us
            WRITE_PORT_UCHAR(cr, UCHAR((control & ~kRpbm) | kRr));
        });
        const auto& found = system.Violations();
        if (waitForHalt) {
            EXPECT_TRUE(found.empty()) << found.front();
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0],
                      "ICH bus master: PCM out registers reset (RR) while its engine had not halted (DCH clear)");
        }
        EXPECT_EQ(system.Machine().ResetsWhileRunning(), waitForHalt ? 0u : 1u);
        open.stream->Close();
        system.Remove();
    }
}

}  // namespace
}  // namespace systest
