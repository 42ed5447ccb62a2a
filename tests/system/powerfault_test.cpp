// Streams across a way back to D0 that fails: D1 and D2 keep the engines
// running, so the device must stop them before it refuses register access
// (or the interrupt routine, refused too, leaves the level-triggered line
// asserted for ever); the streams give their mappings back so that the
// packets complete, a RUN is refused with a clear status while the device
// is down, and a later request for D0 brings the device and its streams
// back.
#include "wave_rig.h"

namespace systest {
namespace {

using sim::StreamState;

constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t D0 = PowerDeviceD0;

struct FaultCase {
    const char* name;
    uint32_t pin;
    uint32_t state;  // D1 or D2
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// The first read of the codec's power-down register after it was powered
// up goes unanswered: the way back fails with the converters running again
// and the engines running on with a full ring.
void UnansweredRead(machine::Ich& ich)
{
    ich.Faults().rcsReads = 1;
}

class FailedWayBackWhileStreaming : public testing::TestWithParam<FaultCase> {};

TEST_P(FailedWayBackWhileStreaming, StopsTheEnginesGivesTheMappingsBackAndComesBackLater)
{
    const FaultCase& c = GetParam();
    sim::Options options = Machine(machine::CodecModel::Ulkova);
    options.machine.modem = true;
    sim::System system(std::move(options));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    const bool capture = c.pin != sim::kPinPlayback;
    auto open = sim::Stream::Open(system, c.pin, {48000, uint16_t(c.pin == sim::kPinMic ? 1 : 2)});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;
    const auto data = Noise(48000 * 4, 53);  // a second
    if (capture) {
        system.Adc().SetTone(sim::RecordInput::Mic, 440, 8000);
        stream->FeedCapture(data.size(), {.packetBytes = 4096, .queueDepth = 16});
    } else {
        stream->Feed(data, {.packetBytes = 4096, .queueDepth = 16});
    }
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(50 * kMs);
    ASSERT_EQ(system.RequestPower(c.state), STATUS_SUCCESS);
    UnansweredRead(system.Machine());
    const size_t mark = system.Trace().size();
    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    ASSERT_TRUE(system.PowerStatus().accessNotAllowed);
    EXPECT_GE(system.FindTrace("Device unusable until the next power request to D0: Some codec read failed!", mark),
              0);
    EXPECT_GE(system.FindTrace("The device failed to power up; giving the stream's mappings back!", mark), 0);

    // No engine runs or asks for an interrupt, and none is pending.
    for (machine::Box box : {machine::Box::PcmIn, machine::Box::PcmOut, machine::Box::MicIn}) {
        const machine::BoxRegisters& r = system.Machine().BoxState(box);
        EXPECT_EQ(r.cr & 0x1D, 0) << "box " << int(box) << " still runs or interrupts";
        EXPECT_EQ(r.sr & 0x1C, 0) << "box " << int(box) << " has status pending";
    }
    const uint64_t interrupts = system.InterruptsTaken();
    system.RunFor(100 * kMs);
    EXPECT_LE(system.InterruptsTaken() - interrupts, 1u) << "an interrupt storm";
    EXPECT_TRUE(system.Violations().empty()) << system.Violations().front();

    // Every packet completes, the client's leaving RUN succeeds, and a RUN
    // is refused with the device's status.
    ASSERT_TRUE(stream->Drain(2'000 * kMs)) << "packets still out: " << stream->Outstanding() << " completed " << stream->CompletedPackets() << " mappings out " << stream->MappingsOut() << " feeding " << stream->Feeding();
    EXPECT_EQ(stream->Outstanding(), 0u);
    ASSERT_EQ(stream->SetState(StreamState::Pause), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetState(StreamState::Run), STATUS_INVALID_DEVICE_STATE);
    EXPECT_GE(system.FindTrace("SetState to RUN refused: the device failed to power up!", mark), 0);
    // Nor does a new format or another stream reach the codec.
    EXPECT_EQ(stream->SetFormat({44100, uint16_t(c.pin == sim::kPinMic ? 1 : 2)}), STATUS_INVALID_DEVICE_STATE);
    EXPECT_GE(system.FindTrace("SetFormat refused: the device failed to power up!", mark), 0);
    {
        auto other = sim::Stream::Open(system, c.pin == sim::kPinPlayback ? sim::kPinCapture : sim::kPinPlayback, {48000});
        EXPECT_EQ(other.status, STATUS_INVALID_DEVICE_STATE);
        EXPECT_GE(system.FindTrace("NewStream refused: the device failed to power up!", mark), 0);
    }

    // The fault gone (the one read failed), a request for D0 brings the device up, and the
    // stream runs again.
    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    ASSERT_FALSE(system.PowerStatus().accessNotAllowed) << TraceText(system);
    const auto more = Noise(4800 * 4, 59);  // 100 ms
    const uint64_t before = capture ? system.DmaBytesWritten(c.pin == sim::kPinMic ? machine::Box::MicIn
                                                                                     : machine::Box::PcmIn)
                                    : system.Dac().Bytes();
    if (capture)
        stream->FeedCapture(more.size(), {.packetBytes = 4096, .queueDepth = 16});
    else
        stream->Feed(more, {.packetBytes = 4096, .queueDepth = 16});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    const uint64_t after = capture ? system.DmaBytesWritten(c.pin == sim::kPinMic ? machine::Box::MicIn
                                                                                    : machine::Box::PcmIn)
                                   : system.Dac().Bytes();
    EXPECT_GE(after - before, more.size());
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Power, FailedWayBackWhileStreaming,
                         testing::Values(FaultCase{"PlaybackD1", sim::kPinPlayback, PowerDeviceD1},
                                         FaultCase{"PlaybackD2", sim::kPinPlayback, PowerDeviceD2},
                                         FaultCase{"CaptureD1", sim::kPinCapture, PowerDeviceD1},
                                         FaultCase{"MicD2", sim::kPinMic, PowerDeviceD2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace systest
