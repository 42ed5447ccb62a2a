// Faults of the stream's ring met in windows the port leaves open: a
// revocation while the ring is being filled, a stop's silence against a
// cancel and a late Service, a refused state change. The windows are met on
// one processor by a hook at the scheduling point where another processor's
// call would land (point_hook.h).
#include <algorithm>
#include <cstring>

#include "hw/ichreg.h"
#include "point_hook.h"
#include "wave/ichstrm.h"
#include "sim/stream.h"
#include "wave_rig.h"

namespace systest {
namespace {

using sim::StreamState;

constexpr uint64_t kMs = 1'000'000;

bool IsFrameworkCall(plat::Scheduler::Point point, const char* what, const char* name)
{
    return point == plat::Scheduler::Point::FrameworkCall && std::strcmp(what, name) == 0;
}

struct FillCase {
    const char* name;
    uint32_t pin;
    uint16_t channels;
};

class RevokedDuringFill : public testing::TestWithParam<FillCase> {};

// A running stream with nothing to play starts its engine from the fill
// that brings the first mappings. When the client cancels the packet while
// the fill is asking the port for its next mapping (and the deferred
// Service is late), the mapping already in the ring is the port's again:
// the engine must not start on it, or playback reads and capture writes a
// buffer the client has had back. The stream then plays the next packet
// whole.
TEST_P(RevokedDuringFill, TheEngineNeverStartsOnTheRevokedMapping)
{
    const FillCase& c = GetParam();
    const bool capture = c.pin != sim::kPinPlayback;
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    system.SetDpcLatency(3 * kMs);
    auto open = sim::Stream::Open(system, c.pin, {48000, c.channels});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(1 * kMs);

    // Packet ids run from 1: the one submitted below is 1 before Submit
    // returns, which is when the hook cancels it.
    constexpr uint64_t kFirst = 1;
    int asked = 0;
    PointHook hook(system, [&](plat::Scheduler::Point point, const void*, const char* what) {
        if (!IsFrameworkCall(point, what, "GetMapping") || ++asked < 2)
            return false;
        EXPECT_EQ(stream->Cancel(kFirst), STATUS_SUCCESS);
        return true;
    });
    const auto first = Noise(8 * 1920, 11);
    ASSERT_EQ(capture ? stream->SubmitCapture(8 * 1920) : stream->Submit(first), kFirst);
    hook.Remove();
    ASSERT_TRUE(hook.Fired()) << "the fill asked the port only " << asked << " times";

    system.RunFor(10 * kMs);
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    EXPECT_EQ(stream->CancelledPackets(), 1u);
    EXPECT_EQ(stream->Position(), 0u) << "bytes of the cancelled packet were counted as moved";
    if (!capture) {
        EXPECT_EQ(system.Dac().Bytes(), 0u) << "the engine played the revoked mapping";
    }

    // The stream is not stuck: the next packet goes through whole.
    const auto next = Noise(4 * 1920, 12);
    if (!capture) system.Dac().Capture(next.size());
    ASSERT_NE(capture ? stream->SubmitCapture(4 * 1920) : stream->Submit(next), 0u);
    ASSERT_TRUE(stream->Drain(200 * kMs)) << "the stream hung";
    EXPECT_EQ(stream->CompletedBytes(), next.size());
    if (!capture) {
        EXPECT_EQ(system.Dac().Captured(), next);
    }
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Pins, RevokedDuringFill,
                         testing::Values(FillCase{"Playback", sim::kPinPlayback, 2},
                                         FillCase{"LineCapture", sim::kPinCapture, 2},
                                         FillCase{"MicCapture", sim::kPinMic, 1}),
                         [](const auto& info) { return std::string(info.param.name); });


// A stop keeps the packets (as across a power-down) and queues one silence
// descriptor behind the mappings it saved. If the client cancels the kept
// packet and a late Service fills the ring between the decision and the
// silence, a new packet's mapping would land before the silence and play
// on a stopped stream. The silence goes in within the stop's own step: the
// stopped stream sends nothing but zeros, and the new packet plays whole,
// from its start, once the stream runs again.
TEST(StopSilence, ACancelAndAFillAfterTheStopPlayNothing)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000},
                                  {.keepPacketsOnStop = true, .mappingLimit = 2});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    const uint64_t kept = stream->Submit(Noise(3 * 1920, 21));
    const auto later = Noise(2 * 1920, 22);
    ASSERT_NE(kept, 0u);
    ASSERT_NE(stream->Submit(later), 0u);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(3 * kMs);

    // The stop's last register write before it lets the lock go is the
    // box's list address (the reset); the next release of a lock is the
    // stop's own.
    const void* bdbar = reinterpret_cast<const void*>(uintptr_t{sim::kNabmbar + PO_BASE + X_BDBAR});
    bool reset = false;
    PointHook hook(system, [&](plat::Scheduler::Point point, const void* object, const char*) {
        if (point == plat::Scheduler::Point::RegisterAccess && object == bdbar)
            reset = true;
        if (!reset || point != plat::Scheduler::Point::LockRelease)
            return false;
        EXPECT_EQ(stream->Cancel(kept), STATUS_SUCCESS);
        IMiniportWavePciStream* miniport = stream->Miniport();
        miniport->Service();  // a deferred call late on another processor
        return true;
    });
    system.Dac().Capture(1 << 20);
    ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
    hook.Remove();
    ASSERT_TRUE(hook.Fired());

    system.RunFor(30 * kMs);
    const auto& stopped = system.Dac().Captured();
    EXPECT_TRUE(std::all_of(stopped.begin(), stopped.end(), [](uint8_t b) { return b == 0; }))
        << "the stopped stream played " << std::count_if(stopped.begin(), stopped.end(), [](uint8_t b) { return b; })
        << " bytes of data";
    EXPECT_EQ(stream->CancelledPackets(), 1u);
    EXPECT_EQ(stream->Outstanding(), 1u);

    system.Dac().ClearCaptured();
    system.Dac().Capture(1 << 20);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(200 * kMs)) << "the stream hung";
    std::vector<uint8_t> played;
    std::copy_if(system.Dac().Captured().begin(), system.Dac().Captured().end(), std::back_inserter(played),
                 [](uint8_t b) { return b != 0; });
    EXPECT_EQ(played, later);
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    stream->Close();
    ExpectCleanRemoval(system);
}

// A capture stream leaving RUN ends the packet being filled
// (TerminatePacket). When the port refuses that, the change is refused and
// the stream keeps its old state: it goes on capturing, and a retry makes
// the whole change again rather than finding the state already changed and
// answering success with nothing done.
TEST(RefusedStateChange, KeepsTheOldStateAndARetryDoesItAll)
{
    for (StreamState to : {StreamState::Pause, StreamState::Stop}) {
        SCOPED_TRACE(to == StreamState::Pause ? "to PAUSE" : "to STOP");
        sim::System system;
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        system.Adc().SetTone(sim::RecordInput::Mic, 1000, 8000);
        auto open = sim::Stream::Open(system, sim::kPinCapture, {48000});
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        auto& stream = open.stream;
        stream->FeedCapture(1 << 20, {.packetBytes = 4 * 1920, .queueDepth = 3});
        ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
        system.RunFor(25 * kMs);

        system.Enter([&] { system.Platform().FailCall(plat::Call::TerminatePacket, 1, STATUS_UNSUCCESSFUL); });
        EXPECT_EQ(stream->SetState(to), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(stream->State(), StreamState::Run);
        EXPECT_TRUE(system.TraceContains("rilvex ichstrm: Terminate packet failed!"));
        const uint64_t before = stream->CompletedBytes();
        system.RunFor(100 * kMs);  // two packets' time
        EXPECT_GT(stream->CompletedBytes(), before + 4 * 1920) << "the stream stopped capturing";

        const size_t traced = system.Trace().size();
        EXPECT_EQ(stream->SetState(to), STATUS_SUCCESS);
        EXPECT_EQ(system.FindTrace("Current state equals the old state!", traced), -1);
        // The retry really left RUN: nothing moves any more.
        const uint64_t at = stream->Position();
        system.RunFor(20 * kMs);
        EXPECT_EQ(stream->Position(), at);
        EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
        stream->Close();
        ExpectCleanRemoval(system);
    }
}

struct StarveCase {
    const char* name;
    uint32_t mappingLimit;  // 0: only the port's own 64
    uint32_t pageOffset;
    uint32_t packets;
    uint32_t packetBytes;
    bool runFirst;  // the packets arrive while the stream runs
};

class NothingToPlay : public testing::TestWithParam<StarveCase> {};

// Packets the engine can take nothing of (no whole frame, or at an odd
// address) go back to the port without reaching the ring. While they wait
// to go back they count against the port's limit, so its next GetMapping is
// refused; with nothing in the ring no interrupt comes and no Service, so
// once they are back the stream fetches again itself. Every packet
// completes, and data queued behind them plays whole, without a gap.
TEST_P(NothingToPlay, ThePacketsGoBackAndTheDataBehindThemPlays)
{
    const StarveCase& c = GetParam();
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000},
                                  {.mappingLimit = c.mappingLimit, .bufferPageOffset = c.pageOffset,
                                   .unalignedBuffers = true});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    if (c.runFirst) {
        ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    }
    for (uint32_t i = 0; i < c.packets; ++i)
        ASSERT_NE(stream->Submit(std::vector<uint8_t>(c.packetBytes, uint8_t(0x31 + i))), 0u);
    const bool aligned = c.pageOffset % 4 == 0;
    const auto data = Noise(6 * 1920, 40);
    system.Dac().Capture(data.size(), true);
    if (aligned) {
        ASSERT_NE(stream->Submit(data), 0u);
    }
    if (!c.runFirst) {
        ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    }
    ASSERT_TRUE(stream->Drain(500 * kMs)) << stream->Outstanding() << " packets never completed";
    EXPECT_EQ(stream->CompletedPackets(), c.packets + (aligned ? 1 : 0));
    EXPECT_EQ(stream->MappingsOut(), 0u);
    if (aligned) {
        ExpectNoGap(system.Dac().Captured(), data);
    } else {
        EXPECT_EQ(system.Dac().Bytes(), 0u);
    }
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NothingToPlay,
    testing::Values(StarveCase{"OneFramelessAtALimitOfOne", 1, 0, 1, 2, false},
                    StarveCase{"OneFramelessAtALimitOfOneWhileRunning", 1, 0, 1, 2, true},
                    StarveCase{"FramelessTwiceALimitOfEight", 8, 0, 2 * 8 + 1, 3, false},
                    StarveCase{"FramelessThriceThePortsOwnLimit", 0, 0, 3 * 64, 2, false},
                    StarveCase{"FramelessTwiceThePortsOwnLimitWhileRunning", 0, 0, 2 * 64 - 1, 1, true},
                    StarveCase{"OddAddressLongPacket", 0, 1, 1, 256 * 1024, false},
                    StarveCase{"OddAddressAtALimitOfEight", 8, 1, 1, 64 * 1024, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A packet at an odd address is skipped up to its last piece: the pieces
// after its first start on page boundaries but are off the frame grid.
// Its pieces wait behind the newest mapping held, here the last piece of
// the packet before it. Cancelling that earlier packet takes its held
// piece back; the skipping must go on, so the odd packet's later pieces
// never reach the ring (they would play shifted by a byte), and the packet
// after it plays whole.
TEST(UnalignedSkip, ACancelOfTheEarlierPacketDoesNotEndIt)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000},
                                  {.mappingLimit = 5, .unalignedBuffers = true});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    // Pieces 1920, 1920, 256 and a frameless 2 on the next page, which
    // waits behind the 256; then the odd packet's first piece, the last
    // 255 bytes of a page, which waits there too. The limit holds its
    // next piece, the first on a page boundary, back until the cancel.
    const auto earlier = Noise(4096 + 4, 51);
    const uint64_t first = stream->Submit(std::span(earlier).first(4096 + 2));
    ASSERT_NE(first, 0u);
    stream->SetBufferPageOffset(4096 - 255);
    ASSERT_NE(stream->Submit(Noise(3 * 4096, 52)), 0u);
    stream->SetBufferPageOffset(0);
    const auto after = Noise(2 * 1920, 53);
    ASSERT_NE(stream->Submit(after), 0u);
    system.Dac().Capture(1 << 20);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(1 * kMs);
    ASSERT_EQ(stream->Cancel(first), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(500 * kMs)) << "the stream hung";

    const auto& got = system.Dac().Captured();
    ASSERT_GE(got.size(), after.size());
    const size_t played = got.size() - after.size();
    EXPECT_TRUE(std::equal(after.begin(), after.end(), got.begin() + ptrdiff_t(played)))
        << "the packet after the skipped one does not play whole at the end";
    ASSERT_LE(played, earlier.size()) << "bytes of the skipped packet reached the DAC";
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + ptrdiff_t(played), earlier.begin()))
        << "what played before is not the cancelled packet's start";
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    stream->Close();
    ExpectCleanRemoval(system);
}

class LostLviWrite : public testing::TestWithParam<uint32_t> {};

// A mapping is counted into the ring whatever its LVI write did: the next
// write covers it. When the lost write is the last one, no next write
// comes: the engine halts at the entry before with the mapping still in
// the ring, and the Service of that halt names the newest entry again. The
// data plays whole, in order, and the stream drains.
TEST_P(LostLviWrite, TheDataStillPlaysWholeAndTheStreamDrains)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i < 6; ++i) {
        const auto packet = Noise(2 * 1920, 60 + i);
        ASSERT_NE(stream->Submit(packet), 0u);
        data.insert(data.end(), packet.begin(), packet.end());
    }
    system.Dac().Capture(data.size());
    // The fill writes LVI once per mapping, 12 in all.
    system.Machine().Faults().lostLviWrite[unsigned(machine::Box::PcmOut)] = GetParam();
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(500 * kMs)) << "the stream hung on the entry its lost LVI write left out";
    EXPECT_EQ(system.Machine().Faults().lostLviWrite[unsigned(machine::Box::PcmOut)], 0u) << "no write was lost";
    EXPECT_EQ(system.Dac().Captured(), data);
    EXPECT_EQ(stream->Position(), data.size());
    EXPECT_EQ(stream->CompletedPackets(), 6u);
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Writes, LostLviWrite, testing::Values(2u, 7u, 12u),
                         [](const auto& info) { return "Write" + std::to_string(info.param); });

struct QueuedCancelCase {
    const char* name;
    uint64_t dpcLatencyNs;
    size_t packet;  // the one cancelled; packet 0 plays when it is
};

class CancelQueued : public testing::TestWithParam<QueuedCancelCase> {};

// Cancelling a packet whose mappings wait in the ring behind the one
// playing takes them out without touching the engine: the packet playing
// goes on at once, not only once the deferred Service runs. At every
// instant the DAC has had as many bytes as in the same run without the
// cancel, until the cancelled packet's turn would have come; afterwards the
// packets after it follow without a gap.
TEST_P(CancelQueued, ThePacketPlayingGoesOnWithoutAPause)
{
    const QueuedCancelCase& c = GetParam();
    constexpr size_t kPackets = 6;
    constexpr uint32_t kPacketBytes = 2 * 1920;  // 20 ms, two mappings
    std::vector<std::vector<uint8_t>> packets;
    for (size_t i = 0; i < kPackets; ++i) packets.push_back(Noise(kPacketBytes, 80 + uint32_t(i)));

    auto run = [&](bool cancel, std::vector<uint64_t>& bytesEachMs, std::vector<uint8_t>& heard) {
        sim::System system;
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        system.SetDpcLatency(c.dpcLatencyNs);
        auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        auto& stream = open.stream;
        std::vector<uint64_t> ids;
        for (const auto& p : packets) ids.push_back(stream->Submit(p));
        system.Dac().Capture(2 * kPackets * kPacketBytes, true);
        ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
        system.RunFor(5 * kMs);
        if (cancel) {
            ASSERT_EQ(stream->Cancel(ids[c.packet]), STATUS_SUCCESS);
        }
        for (int t = 0; t < 150; ++t) {
            bytesEachMs.push_back(system.Dac().Bytes());
            system.RunFor(kMs);
        }
        ASSERT_TRUE(stream->Drain(200 * kMs));
        heard = system.Dac().Captured();
        EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
        stream->Close();
        ExpectCleanRemoval(system);
    };
    std::vector<uint64_t> plain, cancelled;
    std::vector<uint8_t> plainHeard, cancelledHeard;
    run(false, plain, plainHeard);
    run(true, cancelled, cancelledHeard);
    ASSERT_EQ(plain.size(), cancelled.size());
    const uint64_t turnMs = 20 * c.packet - 5;  // its turn, counted from the cancel
    for (uint64_t t = 0; t < turnMs; ++t)
        ASSERT_EQ(cancelled[t], plain[t]) << "behind by " << plain[t] - cancelled[t] << " bytes " << t << " ms after the cancel";

    std::vector<uint8_t> expected;
    for (size_t i = 0; i < kPackets; ++i)
        if (i != c.packet) expected.insert(expected.end(), packets[i].begin(), packets[i].end());
    ExpectNoGap(cancelledHeard, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelQueued,
                         testing::Values(QueuedCancelCase{"NextPacketDeferredCallsOnTime", 0, 2},
                                         QueuedCancelCase{"LaterPacket2MsLate", 2 * kMs, 3},
                                         QueuedCancelCase{"LaterPacket15MsLate", 15 * kMs, 4},
                                         QueuedCancelCase{"LastPacket15MsLate", 15 * kMs, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HaltCase {
    const char* name;
    ULONG mode;  // the rig's sample-rate-conversion mode
    uint32_t rate;
    uint32_t lateFrames;  // the engine halts this many frames late
    bool halts;           // within the two frames the reset waits
};

class ResetWait : public testing::TestWithParam<HaltCase> {};

// A box is reset only once its engine has halted, which it does within the
// frame in progress; the wait for that runs with the stream's lock held at
// DISPATCH_LEVEL, so it is bounded by two frames at the lowest rate a
// converter runs at (7200 Hz; the frame in progress may be at a lower rate
// than the stream's, after a format change while paused). An engine
// halting within them is waited for (no reset of a running engine); one
// that never halts costs those two frames and is reported, not a
// millisecond and a half.
TEST_P(ResetWait, IsBoundedByTwoFramesAtTheLowestRate)
{
    const HaltCase& c = GetParam();
    sim::System system(RigOptions(Rig(c.mode)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {c.rate});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    ASSERT_NE(stream->Submit(Noise(8 * 1920, 90)), 0u);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(5 * kMs);
    system.Machine().Faults().haltLateFrames[unsigned(machine::Box::PcmOut)] = c.lateFrames;
    const uint64_t frameNs = (1'000'000'000ull + c.rate - 1) / c.rate;
    constexpr uint64_t kLowestFrameNs = (1'000'000'000ull + 7200 - 1) / 7200;
    const uint64_t before = system.NowNs();
    ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
    const uint64_t took = system.NowNs() - before;
    EXPECT_EQ(system.TraceContains("ResetDma: the engine did not halt!"), !c.halts);
    EXPECT_EQ(system.Machine().ResetsWhileRunning(), c.halts ? 0u : 1u);
    if (c.halts) {
        EXPECT_LE(took, (2 + c.lateFrames) * frameNs + 20'000) << "the stop waited " << took / 1000 << " us";
    } else {
        EXPECT_GE(took, 2 * kLowestFrameNs);
        // Each of the polls costs its register read on top of the stall.
        EXPECT_LE(took, 3 * kLowestFrameNs + 40'000) << "the stop waited " << took / 1000 << " us";
    }
    stream->Close();
    system.Remove();
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetWait,
                         testing::Values(HaltCase{"HaltsInTheFrameAt48k", NoSrc, 48000, 0, true},
                                         HaltCase{"HaltsAFrameLateAt48k", NoSrc, 48000, 1, true},
                                         HaltCase{"NeverHaltsAt48k", NoSrc, 48000, 1'000'000, false},
                                         HaltCase{"HaltsAFrameLateAt7200", FullSrc, 7200, 1, true},
                                         HaltCase{"NeverHaltsAt7200", FullSrc, 7200, 1'000'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream is made on a freshly reset box; when the reset fails (here the
// device refuses every register access after a failed way back to D0; the
// miniport refuses a new stream on such a device before it gets this far,
// so the stream's own initialisation is called directly), the stream is
// refused with that status, after the message, and gives back every
// reference it took.
TEST(StreamCreation, AFailedBoxResetRefusesTheStream)
{
    sim::System system(RigOptions(Rig(NoSrc)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(2), STATUS_SUCCESS);
    system.Machine().Faults().rcsReads = 1;
    ASSERT_EQ(system.RequestPower(1), STATUS_SUCCESS);
    ASSERT_TRUE(system.PowerStatus().accessNotAllowed);
    auto* wave = static_cast<CIchWave*>(WaveMiniport(system));
    const ULONG objects = LiveOfTag(system, PoolTag("PcCr"));
    const size_t mark = system.Trace().size();
    TestPortStream port;
    auto format = DataFormat(48000);
    NTSTATUS status = STATUS_SUCCESS;
    PSERVICEGROUP group = nullptr;
    system.Enter([&] {
        PUNKNOWN unknown = nullptr;
        ASSERT_EQ(CreateIchStream(&unknown, IID_IUnknown, nullptr, NonPagedPool), STATUS_SUCCESS);
        auto* stream = static_cast<CIchStream*>(static_cast<PMINIPORTWAVEPCISTREAM>(unknown));
        status = stream->Init(wave, &port, 0, FALSE, reinterpret_cast<PKSDATAFORMAT>(format.data()), &group);
        unknown->Release();
    });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(group, nullptr);
    EXPECT_GE(system.FindTrace("rilvex ichstrm: Failed to reset the dma!", mark), 0);
    EXPECT_EQ(port.references, 0);
    EXPECT_EQ(LiveOfTag(system, PoolTag("PcCr")), objects);
    EXPECT_EQ(system.Remove(), 0u);
}

// The ring's edges the other tests pass by: a mapping fetched while a stop
// saves the ring lands behind the saved ones; a mapping waiting behind a
// held one (no whole frame) is revoked, alone or with its owner; the stop's
// silence drains before the stream runs again, or is dropped when it runs
// first. In each, what the client did not cancel plays whole and in order
// (the stop's silence is zeros, which the data never holds), what it
// cancelled plays at most its start, and every mapping comes back once.
struct EdgeCase {
    const char* name;
    std::vector<uint32_t> packetBytes;
    size_t cancelled;  // index of the packet cancelled, or none
    // Runs once the stream has played `atMs`; the stream, the packet ids.
    std::function<void(sim::System&, sim::Stream&, const std::vector<uint64_t>&)> act;
    uint64_t atMs = 3;
};

constexpr size_t kNone = ~size_t(0);

class RingEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(RingEdge, WhatIsNotCancelledPlaysWholeAndInOrder)
{
    const EdgeCase& c = GetParam();
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000}, {.keepPacketsOnStop = true});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint64_t> ids;
    for (size_t i = 0; i < c.packetBytes.size(); ++i) {
        auto data = Noise(c.packetBytes[i] + 4, 100 + uint32_t(i));
        data.resize(c.packetBytes[i]);
        packets.push_back(data);
        ids.push_back(stream->Submit(data));
        ASSERT_NE(ids.back(), 0u);
    }
    system.Dac().Capture(1 << 20);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(c.atMs * kMs);
    c.act(system, *stream, ids);
    if (stream->State() != StreamState::Run) {
        ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    }
    ASSERT_TRUE(stream->Drain(500 * kMs)) << "the stream hung";
    EXPECT_EQ(stream->CancelledPackets(), c.cancelled == kNone ? 0u : 1u);

    // Whole frames of each packet reach the DAC; a packet's last piece
    // without a whole frame does not.
    std::vector<uint8_t> got;
    std::copy_if(system.Dac().Captured().begin(), system.Dac().Captured().end(), std::back_inserter(got),
                 [](uint8_t b) { return b != 0; });
    std::vector<uint8_t> before, after;
    for (size_t i = 0; i < packets.size(); ++i) {
        if (i == c.cancelled) continue;
        auto& to = c.cancelled != kNone && i > c.cancelled ? after : before;
        to.insert(to.end(), packets[i].begin(), packets[i].begin() + ptrdiff_t(packets[i].size() & ~size_t(3)));
    }
    ASSERT_GE(got.size(), before.size() + after.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), got.begin())) << "the packets before";
    EXPECT_TRUE(std::equal(after.rbegin(), after.rend(), got.rbegin())) << "the packets after";
    const size_t played = got.size() - before.size() - after.size();
    if (c.cancelled == kNone) {
        EXPECT_EQ(played, 0u) << "something played twice";
    } else {
        const auto& gone = packets[c.cancelled];
        ASSERT_LE(played, gone.size()) << "something played twice";
        EXPECT_TRUE(std::equal(gone.begin(), gone.begin() + ptrdiff_t(played), got.begin() + ptrdiff_t(before.size())));
    }
    EXPECT_EQ(stream->MappingsOut(), 0u);
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    stream->Close();
    ExpectCleanRemoval(system);
}

void StopWhileFetching(sim::System& system, sim::Stream& stream, const std::vector<uint64_t>&)
{
    // The stop lands while the deferred refill asks the port for a mapping.
    PointHook hook(system, [&](plat::Scheduler::Point point, const void*, const char* what) {
        if (!IsFrameworkCall(point, what, "GetMapping")) return false;
        EXPECT_EQ(stream.SetState(StreamState::Stop), STATUS_SUCCESS);
        return true;
    });
    for (int t = 0; t < 60 && !hook.Fired(); ++t) system.RunFor(kMs);
    hook.Remove();
    ASSERT_TRUE(hook.Fired());
    system.RunFor(5 * kMs);
}

void Stop(sim::System& system, sim::Stream& stream, uint64_t thenMs)
{
    ASSERT_EQ(stream.SetState(StreamState::Stop), STATUS_SUCCESS);
    system.RunFor(thenMs * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RingEdge,
    testing::Values(
        EdgeCase{"AFetchLandsBehindTheSavedEntries", {40 * 1920, 8 * 1920}, kNone, StopWhileFetching, 30},
        EdgeCase{"TheSilenceDrainsBeforeTheStreamRunsAgain", {4 * 1920, 4 * 1920}, kNone,
                 [](sim::System& s, sim::Stream& st, const std::vector<uint64_t>&) { Stop(s, st, 5); }},
        EdgeCase{"RunningAgainDropsTheSilenceStillQueued", {4 * 1920, 4 * 1920}, kNone,
                 [](sim::System& s, sim::Stream& st, const std::vector<uint64_t>&) { Stop(s, st, 0); }},
        EdgeCase{"AFramelessPacketWaitingBehindAnotherIsCancelled", {2 * 1920, 2, 2 * 1920}, 1,
                 [](sim::System&, sim::Stream& st, const std::vector<uint64_t>& ids) {
                     ASSERT_EQ(st.Cancel(ids[1]), STATUS_SUCCESS);
                 }},
        EdgeCase{"APacketWithAFramelessTailWaitingBehindItIsCancelled", {4096 + 2, 2 * 1920}, 0,
                 [](sim::System&, sim::Stream& st, const std::vector<uint64_t>& ids) {
                     ASSERT_EQ(st.Cancel(ids[0]), STATUS_SUCCESS);
                 }},
        EdgeCase{"AStoppedPacketWithAFramelessTailIsCancelled", {4096 + 2, 2 * 1920}, 0,
                 [](sim::System& s, sim::Stream& st, const std::vector<uint64_t>& ids) {
                     Stop(s, st, 1);
                     ASSERT_EQ(st.Cancel(ids[0]), STATUS_SUCCESS);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

class StartAtD0 : public testing::TestWithParam<uint32_t> {};

// Data that arrives for a running stream while the device is in D1 or D2
// waits for D0 to start the engine. When its packet is cancelled before
// then (the deferred Service late: the way back to D0 runs first), the
// revocation leaves its entries to drop: the way back drops them before it
// starts the engine, which must never read a buffer the client has had
// back; the next packet then plays whole.
TEST_P(StartAtD0, ARevocationWhileAwayIsDroppedBeforeTheStart)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(1 * kMs);
    ASSERT_EQ(system.RequestPower(GetParam()), STATUS_SUCCESS);
    system.SetDpcLatency(2000 * kMs);
    const uint64_t id = stream->Submit(Noise(4 * 1920, 95));
    ASSERT_NE(id, 0u);
    system.RunFor(1 * kMs);
    ASSERT_EQ(stream->Cancel(id), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(1), STATUS_SUCCESS);
    system.RunFor(5 * kMs);
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    EXPECT_EQ(system.Dac().Bytes(), 0u) << "the engine played the revoked mapping";

    system.SetDpcLatency(0);
    const auto next = Noise(2 * 1920, 96);
    system.Dac().Capture(next.size());
    ASSERT_NE(stream->Submit(next), 0u);
    ASSERT_TRUE(stream->Drain(200 * kMs)) << "the stream hung";
    EXPECT_EQ(system.Dac().Captured(), next);
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(States, StartAtD0, testing::Values(2u, 3u),
                         [](const auto& info) { return "D" + std::to_string(info.param - 1); });

}  // namespace
}  // namespace systest
