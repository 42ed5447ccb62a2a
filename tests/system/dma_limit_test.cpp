// The ICH is a 32-bit bus master: its descriptor list base and buffer
// pointers hold 32 bits. On a machine whose memory reaches past 4 GB the
// driver's DMA channel must hand it memory below 4 GB only, and streams
// play and record exactly there.
#include "wave_rig.h"

namespace systest {
namespace {

using sim::StreamState;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t k4G = 0x1'0000'0000ull;

// 16 MiB below 4 GB and 16 MiB above it.
sim::Options AcrossFourGigabytes()
{
    sim::Options options = Machine(machine::CodecModel::Ulkova);
    options.machine.memoryBase = k4G - (16u << 20);
    options.machine.memoryBytes = 32u << 20;
    return options;
}

TEST(DmaLimit, DescriptorListsLieBelowFourGigabytesAndStreamsAreExact)
{
    sim::System system(AcrossFourGigabytes());
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto play = sim::Stream::Open(system, sim::kPinPlayback, {48000});
    ASSERT_EQ(play.status, STATUS_SUCCESS) << TraceText(system);
    auto record = sim::Stream::Open(system, sim::kPinCapture, {48000});
    ASSERT_EQ(record.status, STATUS_SUCCESS) << TraceText(system);
    for (machine::Box box : {machine::Box::PcmOut, machine::Box::PcmIn}) {
        const uint32_t bdbar = system.Machine().BoxState(box).bdbar;
        EXPECT_GE(bdbar, k4G - (16u << 20)) << "outside the machine's memory";
    }

    const auto data = Noise(48000 / 10 * 4, 61);
    system.Dac().Capture(data.size() + 4096);
    play.stream->Feed(data, {.packetBytes = 4096, .queueDepth = 8});
    record.stream->FeedCapture(data.size(), {.packetBytes = 4096, .queueDepth = 8});
    ASSERT_EQ(play.stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_EQ(record.stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(play.stream->Drain(2'000 * kMs));
    ASSERT_TRUE(record.stream->Drain(2'000 * kMs));
    EXPECT_EQ(system.Dac().Captured(), data);
    EXPECT_EQ(record.stream->TakeCaptured().size(), data.size());
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();
    play.stream->Close();
    record.stream->Close();
    ExpectCleanRemoval(system);
}

}  // namespace
}  // namespace systest
