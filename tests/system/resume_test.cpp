// PAUSE and RUN in the middle of a stream, on the ICH's engines and on
// engines that behave as QEMU's do when RPBM is set again: playback reaches
// the DAC whole, nothing lost or repeated, capture records the input as it
// came while the engine ran, and the position is what the device moved. And
// the bare-metal guest's other scenarios, played exactly on both.
#include <algorithm>
#include <functional>

#include "machine/ich.h"
#include "sim/stream.h"
#include "wave_rig.h"

namespace systest {
namespace {

using sim::StreamState;

constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrameBytes = 4;

// The machine's engines: as the ICH documents them (the default), and as
// QEMU's behave when RPBM is set again after they have run (CIV moves to
// PIV and that descriptor is fetched, past the last valid one when the
// engine stood on it).
struct Behaviour {
    const char* name;
    machine::DmaResume resume;
};

constexpr Behaviour kBehaviours[] = {
    {"Ich", machine::DmaResume::Ich},
    {"QemuLike", machine::DmaResume::RefetchAtPiv},
};

// The knob itself, on the engine alone: three descriptors of 4 frames,
// paused and RUN again, once inside the first and once halted on the last
// valid one.
struct Refetch {
    const char* name;
    machine::DmaResume resume;
    uint8_t lvi;
    uint64_t pauseAtFrame;
    uint8_t civ;  // after RUN again
    uint16_t picb;
    bool halted;
};

constexpr Refetch kRefetches[] = {
    {"IchGoesOnInsideTheEntry", machine::DmaResume::Ich, 2, 2, 0, 4, false},
    {"QemuLikeDropsTheRestOfTheEntry", machine::DmaResume::RefetchAtPiv, 2, 2, 1, 8, false},
    {"IchStaysHaltedAtTheLastValid", machine::DmaResume::Ich, 0, 6, 0, 0, true},
    {"QemuLikeRunsPastTheLastValid", machine::DmaResume::RefetchAtPiv, 0, 6, 1, 8, false},
};

class RpbmSetAgain : public testing::TestWithParam<Refetch> {};

TEST_P(RpbmSetAgain, MovesTheEngineAsTheMachineSays)
{
    const Refetch& c = GetParam();
    constexpr uint32_t kNambar = 0xE000, kNabmbar = 0xE400;
    const uint32_t box = kNabmbar + machine::reg::kBoxPo;
    auto frame = [](uint64_t k) { return (k * 62'500 + 2) / 3; };  // 48 kHz from t = 0
    machine::Config config;
    config.dmaResume = c.resume;
    machine::Ich ich(config);
    ich.SetBases(kNambar, kNabmbar);
    const uint64_t list = *ich.Memory().Allocate(32 * 8, 8);
    const uint64_t data = *ich.Memory().Allocate(4096, 4096);
    for (unsigned i = 0; i < 3; ++i) {
        const uint32_t address = static_cast<uint32_t>(data + 32 * i);
        const uint16_t samples = 8, control = 0;
        uint8_t* p = ich.Memory().Translate(list + 8 * i, 8);
        std::memcpy(p, &address, 4);
        std::memcpy(p + 4, &samples, 2);
        std::memcpy(p + 6, &control, 2);
    }
    ich.Write(998, box + machine::reg::kBdbar, 4, static_cast<uint32_t>(list));
    ich.Write(999, box + machine::reg::kLvi, 1, c.lvi);
    ich.Write(1000, box + machine::reg::kCr, 1, machine::bits::kCrRpbm);
    ich.Write(frame(c.pauseAtFrame), box + machine::reg::kCr, 1, 0);
    ich.Write(frame(c.pauseAtFrame + 2), box + machine::reg::kCr, 1, machine::bits::kCrRpbm);
    const machine::BoxRegisters& r = ich.BoxState(machine::Box::PcmOut);
    EXPECT_EQ(r.civ, c.civ);
    EXPECT_EQ(r.picb, c.picb);
    EXPECT_EQ((r.sr & machine::bits::kSrDch) != 0, c.halted);
}

INSTANTIATE_TEST_SUITE_P(Engine, RpbmSetAgain, testing::ValuesIn(kRefetches),
                         [](const testing::TestParamInfo<Refetch>& info) { return std::string(info.param.name); });

// The client's steps, in ms of virtual time after the first RUN: each a
// PAUSE, held for the given time (0: RUN at once), then RUN.
struct Pause {
    uint64_t atMs;
    uint64_t holdMs;
};

struct PauseCase {
    const char* name;
    uint32_t packetBytes;
    uint32_t packets;  // the stream's length
    uint32_t queueDepth;
    std::vector<Pause> pauses;
};

// A 4096-byte packet lasts 21.33 ms at 48 kHz; 6000 bytes 31.25 ms.
const std::vector<PauseCase>& PauseCases()
{
    static const std::vector<PauseCase> cases = {
        {"InsideAnEntry", 4096, 12, 8, {{47, 20}}},
        {"AtOnceAndHeld", 6000, 10, 6, {{40, 0}, {100, 15}, {101, 0}, {180, 30}}},
        // Two of three 10 ms packets (one allocator frame, so one descriptor
        // each) done: the engine stands in the last valid descriptor, with
        // nothing queued behind it.
        {"InTheLastEntry", 1920, 3, 3, {{24, 20}}},
        {"JustAfterAnEntryEnds", 4096, 8, 4, {{43, 10}, {86, 10}}},
    };
    return cases;
}

using Param = std::tuple<Behaviour, PauseCase>;

std::string ParamName(const testing::TestParamInfo<Param>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

sim::Options OnMachine(const Behaviour& b)
{
    sim::Options options;
    options.machine.dmaResume = b.resume;
    return options;
}

// The case's pauses, from now on: PAUSE, `paused` (the stream paused), then
// RUN after the hold.
void SchedulePauses(sim::System& system, sim::Stream& stream, const std::vector<Pause>& pauses,
                    std::function<void()> paused)
{
    const uint64_t start = system.NowNs();
    for (const Pause& p : pauses) {
        system.ScheduleAt(start + p.atMs * kMs, [&system, &stream, paused, hold = p.holdMs] {
            EXPECT_EQ(stream.SetState(StreamState::Pause), STATUS_SUCCESS);
            paused();
            auto run = [&stream] { EXPECT_EQ(stream.SetState(StreamState::Run), STATUS_SUCCESS); };
            if (hold)
                system.ScheduleAt(system.NowNs() + hold * kMs, run);
            else
                run();
        });
    }
}

class PauseRun : public testing::TestWithParam<Param> {};

TEST_P(PauseRun, PlaybackReachesTheDacWholeAndThePositionIsWhatItGot)
{
    const auto& [behaviour, c] = GetParam();
    sim::System system(OnMachine(behaviour));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {kRate});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;

    const auto data = Noise(size_t{c.packetBytes} * c.packets, 23);
    system.Dac().Capture(data.size() + 4096);
    const uint64_t dacBefore = system.Dac().Bytes();
    stream->Feed(data, {.packetBytes = c.packetBytes, .queueDepth = c.queueDepth});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);

    std::vector<std::pair<uint64_t, uint64_t>> atPause;  // position, bytes the DAC got
    SchedulePauses(system, *stream, c.pauses,
                   [&] { atPause.emplace_back(stream->Position(), system.Dac().Bytes() - dacBefore); });
    ASSERT_TRUE(stream->Drain(5'000 * kMs));

    EXPECT_EQ(system.Dac().Captured(), data);
    EXPECT_EQ(system.Dac().NonZeroFillFrames(), 0u);
    ASSERT_EQ(atPause.size(), c.pauses.size());
    for (const auto& [position, got] : atPause) {
        EXPECT_EQ(position, got);
        EXPECT_GT(position, 0u);
        EXPECT_LT(position, data.size());
    }
    EXPECT_EQ(stream->Position(), data.size());
    EXPECT_EQ(stream->CompletedBytes(), data.size());
    stream->Close();
    ExpectCleanRemoval(system);
}

// The recorded bytes, leading silence taken off, as runs of the input from
// wherever the input stood when the engine first took a frame: each run
// must go on from where the last ended or later (input that came while the
// engine was paused is lost at the ADC), never earlier and never with
// anything but the input between them. Returns the number of breaks, or -1
// when a byte is not where the input allows.
int BreaksInCapture(const std::vector<uint8_t>& captured, const std::vector<uint8_t>& input)
{
    constexpr size_t kWindow = 64;
    auto i = std::find_if(captured.begin(), captured.end(), [](uint8_t b) { return b != 0; });
    if (size_t(captured.end() - i) < kWindow)
        return -1;
    auto s = std::search(input.begin(), input.end(), i, i + ptrdiff_t(kWindow));
    if (s == input.end())
        return -1;
    int breaks = 0;
    while (i != captured.end()) {
        auto [ci, si] = std::mismatch(i, captured.end(), s, input.end());
        i = ci;
        s = si;
        if (i == captured.end())
            break;
        const size_t window = std::min<size_t>(kWindow, size_t(captured.end() - i));
        auto next = std::search(s, input.end(), i, i + ptrdiff_t(window));
        if (next == input.end() || size_t(next - input.begin()) % kFrameBytes !=
                                       size_t(s - input.begin()) % kFrameBytes)
            return -1;
        s = next;
        ++breaks;
    }
    return breaks;
}

TEST_P(PauseRun, CaptureRecordsTheInputAsItCameWhileRunning)
{
    const auto& [behaviour, c] = GetParam();
    sim::System system(OnMachine(behaviour));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinCapture, {kRate});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;

    // Input for longer than the stream and its pauses take.
    const uint64_t bytes = uint64_t{c.packetBytes} * c.packets;
    // The microphone is mono: the codec sends its one signal to both ADC
    // channels, so the input carries the same sample left and right.
    auto input = Noise(2 * bytes + kRate * kFrameBytes / 2, 29);
    for (size_t i = 0; i + kFrameBytes <= input.size(); i += kFrameBytes) {
        input[i + 2] = input[i];
        input[i + 3] = input[i + 1];
    }
    std::vector<int16_t> samples(input.size() / 2);
    std::memcpy(samples.data(), input.data(), input.size());
    system.Adc().SetSamples(sim::RecordInput::Mic, samples);
    stream->FeedCapture(bytes, {.packetBytes = c.packetBytes, .queueDepth = c.queueDepth});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);

    std::vector<uint64_t> positions;
    SchedulePauses(system, *stream, c.pauses, [&] { positions.push_back(stream->Position()); });
    ASSERT_TRUE(stream->Drain(5'000 * kMs));
    const auto captured = stream->TakeCaptured();

    EXPECT_EQ(captured.size(), bytes);
    const int breaks = BreaksInCapture(captured, input);
    EXPECT_GE(breaks, 0) << "the capture holds bytes the input did not give at that point";
    EXPECT_LE(breaks, int(c.pauses.size()));
    ASSERT_EQ(positions.size(), c.pauses.size());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    EXPECT_EQ(stream->Position(), bytes);
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Machines, PauseRun,
                         testing::Combine(testing::ValuesIn(kBehaviours), testing::ValuesIn(PauseCases())),
                         ParamName);

// The bare-metal guest's other scenarios, on both machines: packets that
// are no whole page and start inside one, a stream shorter than a packet, a
// long one, a STOP half way through after which the client queues the rest
// again from the position it read, and a D3 and D0 while running.
enum class MidStream { None, Stop, PowerCycle };

struct Scenario {
    const char* name;
    uint32_t packetBytes;
    uint32_t pageOffset;
    uint32_t frames;
    MidStream action;
};

const std::vector<Scenario>& Scenarios()
{
    static const std::vector<Scenario> cases = {
        {"Packets6000At2000", 6000, 2000, kRate / 4, MidStream::None},
        {"Packets1000At3900", 1000, 3900, kRate / 4, MidStream::None},
        {"ShorterThanAPacket", 4096, 0, 100, MidStream::None},
        {"TenSeconds", 4096, 0, 10 * kRate, MidStream::None},
        {"StopAndRunAgain", 4096, 0, kRate / 4, MidStream::Stop},
        {"D3AndD0WhileRunning", 4096, 0, kRate / 4, MidStream::PowerCycle},
    };
    return cases;
}

using ScenarioParam = std::tuple<Behaviour, Scenario>;

class GuestScenario : public testing::TestWithParam<ScenarioParam> {};

TEST_P(GuestScenario, PlaysExactly)
{
    const auto& [behaviour, c] = GetParam();
    sim::System system(OnMachine(behaviour));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {kRate}, {.bufferPageOffset = c.pageOffset});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;

    const auto data = Noise(size_t{c.frames} * kFrameBytes, 31);
    system.Dac().Capture(data.size() + 4096);
    const sim::FeedOptions feed{.packetBytes = c.packetBytes, .queueDepth = 16};
    stream->Feed(data, feed);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    const uint64_t half = data.size() / 2;
    uint64_t resumedAt = 0;
    if (c.action != MidStream::None) {
        while (stream->CompletedBytes() < half) system.RunFor(kMs / 2);
        if (c.action == MidStream::Stop) {
            ASSERT_EQ(stream->SetState(StreamState::Pause), STATUS_SUCCESS);
            resumedAt = stream->Position();
            ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
            system.RunFor(20 * kMs);
            ASSERT_EQ(stream->Outstanding(), 0u);
            stream->Feed(std::vector<uint8_t>(data.begin() + ptrdiff_t(resumedAt), data.end()), feed);
            ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(system.RequestPower(PowerDeviceD3), STATUS_SUCCESS);
            system.RunFor(20 * kMs);
            ASSERT_EQ(system.RequestPower(PowerDeviceD0), STATUS_SUCCESS);
        }
    }
    ASSERT_TRUE(stream->Drain(30'000 * kMs));

    // The stop plays the driver's silence (zero bytes; the data has none).
    const auto& dac = system.Dac().Captured();
    std::vector<uint8_t> played;
    std::copy_if(dac.begin(), dac.end(), std::back_inserter(played), [](uint8_t b) { return b != 0; });
    EXPECT_EQ(played, data);
    EXPECT_LE(dac.size() - played.size(), c.action == MidStream::Stop ? 32u : 0u);
    EXPECT_EQ(system.Dac().NonZeroFillFrames(), 0u);
    EXPECT_EQ(stream->Position(), data.size() - resumedAt);
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Machines, GuestScenario,
                         testing::Combine(testing::ValuesIn(kBehaviours), testing::ValuesIn(Scenarios())),
                         [](const testing::TestParamInfo<ScenarioParam>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace systest
