// Streams across the lighter power states: D1 and D2 power down only the
// codec's converters and analog sections, the AC-link and the codec's
// registers stay, and the bus-master engines run on. The way back to D0
// must not disturb a running stream: capture records the input without a
// frame lost or inserted, playback reaches the DAC without a gap and the
// line output carries it without a silent stretch once the DAC runs again.
#include "sim/analog.h"
#include "wave_rig.h"

namespace systest {
namespace {

using sim::StreamState;

constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t D0 = PowerDeviceD0, D1 = PowerDeviceD1, D2 = PowerDeviceD2, D3 = PowerDeviceD3;

struct LightCase {
    uint32_t state;
    uint32_t rate;
    bool afterD3;  // a D3 cycle came first, so the controller once lost its state
};

void PrintTo(const LightCase& c, std::ostream* os)
{
    *os << "D" << c.state - 1 << " at " << c.rate << " Hz" << (c.afterD3 ? " after a D3 cycle" : "");
}

std::string LightName(const testing::TestParamInfo<LightCase>& info)
{
    return std::string(info.param.state == D1 ? "D1" : "D2") + "_" + std::to_string(info.param.rate) +
           (info.param.afterD3 ? "_AfterD3" : "");
}

sim::System* BootFor(const LightCase& c, std::unique_ptr<sim::System>& system)
{
    system = std::make_unique<sim::System>(Machine(machine::CodecModel::Ulkova));
    EXPECT_EQ(system->Boot(), STATUS_SUCCESS);
    if (c.afterD3) {
        EXPECT_EQ(system->RequestPower(D3), STATUS_SUCCESS);
        EXPECT_EQ(system->RequestPower(D0), STATUS_SUCCESS);
    }
    return system.get();
}

// D1 or D2 100 ms into the stream, for 20 ms.
void PowerTrip(sim::System& system, uint32_t state, std::function<void()> atD0 = {})
{
    system.RunFor(100 * kMs);
    ASSERT_EQ(system.RequestPower(state), STATUS_SUCCESS);
    system.RunFor(20 * kMs);
    if (atD0)
        atD0();
    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    EXPECT_FALSE(system.PowerStatus().accessNotAllowed);
}

class LightState : public testing::TestWithParam<LightCase> {};

TEST_P(LightState, LineCaptureRecordsTheInputExactly)
{
    const LightCase& c = GetParam();
    std::unique_ptr<sim::System> owner;
    sim::System& system = *BootFor(c, owner);
    IPelk* pelk = system.Pelk();
    system.Enter([&] { EXPECT_EQ(pelk->PokePelk(0x1A / 2, 0x0404), STATUS_SUCCESS); });  // line in
    auto open = sim::Stream::Open(system, sim::kPinCapture, {c.rate});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;

    const uint64_t bytes = uint64_t{c.rate} / 2 * 4;  // half a second
    const auto input = Noise(2 * bytes, 41);
    std::vector<int16_t> samples(input.size() / 2);
    std::memcpy(samples.data(), input.data(), input.size());
    system.Adc().SetSamples(sim::RecordInput::Line, samples);
    stream->FeedCapture(bytes, {.packetBytes = 4096, .queueDepth = 8});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    PowerTrip(system, c.state);
    ASSERT_TRUE(stream->Drain(5'000 * kMs));
    const auto captured = stream->TakeCaptured();

    ASSERT_EQ(captured.size(), bytes);
    const auto diff = std::mismatch(captured.begin(), captured.end(), input.begin());
    EXPECT_TRUE(diff.first == captured.end())
        << "the capture leaves the input at frame " << (diff.first - captured.begin()) / 4;
    EXPECT_EQ(stream->Position(), bytes);
    stream->Close();
    ExpectCleanRemoval(system);
}

TEST_P(LightState, PlaybackReachesTheDacAndTheLineOutputWithoutAGap)
{
    const LightCase& c = GetParam();
    std::unique_ptr<sim::System> owner;
    sim::System& system = *BootFor(c, owner);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {c.rate});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;

    const auto data = Noise(size_t{c.rate} / 2 * 4, 43);  // half a second
    system.Dac().Capture(data.size() + 65536, true);
    stream->Feed(data, {.packetBytes = 4096, .queueDepth = 8});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    // The line output from the D0 request on: once the DAC runs again it
    // carries the data with no silent frame until the data ends.
    PowerTrip(system, c.state, [&] {
        system.Analog().Capture(1 << 20);
        system.Analog().ClearCaptured();
    });
    ASSERT_TRUE(stream->Drain(5'000 * kMs));

    ExpectNoGap(system.Dac().Captured(), data);
    const std::vector<int16_t>& line = system.Analog().Captured(sim::AnalogOutput::Line);
    size_t first = 0;
    while (first + 1 < line.size() && !line[first] && !line[first + 1]) first += 2;
    size_t last = line.size();
    while (last >= 2 && !line[last - 2] && !line[last - 1]) last -= 2;
    ASSERT_LT(first, last) << "the line output stayed silent";
    size_t silent = 0;
    for (size_t i = first; i + 1 < last; i += 2) silent += !line[i] && !line[i + 1];
    EXPECT_EQ(silent, 0u) << "silent line-output frames after the DAC ran again";
    EXPECT_EQ(stream->Position(), data.size());
    stream->Close();
    ExpectCleanRemoval(system);
}

// A stream set to RUN while the device is in D1 or D2 starts when it is
// back in D0, and plays all of its data.
TEST_P(LightState, RunAskedForOutsideD0StartsOnTheWayBack)
{
    const LightCase& c = GetParam();
    std::unique_ptr<sim::System> owner;
    sim::System& system = *BootFor(c, owner);
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {c.rate});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;
    const auto data = Noise(size_t{c.rate} / 10 * 4, 47);  // 100 ms
    system.Dac().Capture(data.size() + 65536);
    stream->Feed(data, {.packetBytes = 4096, .queueDepth = 8});

    ASSERT_EQ(system.RequestPower(c.state), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(20 * kMs);
    EXPECT_EQ(system.Dac().Bytes(), 0u) << "nothing plays outside D0";
    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(5'000 * kMs)) << "the stream never started";
    EXPECT_EQ(system.Dac().Captured(), data);
    EXPECT_EQ(stream->Position(), data.size());
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Power, LightState,
                         testing::Values(LightCase{D1, 48000, false}, LightCase{D2, 48000, false},
                                         LightCase{D1, 44100, false}, LightCase{D2, 44100, false},
                                         LightCase{D1, 8000, false}, LightCase{D2, 8000, false},
                                         LightCase{D1, 48000, true}, LightCase{D2, 8000, true}),
                         LightName);

// D1 or D2 on the way from D3 back to D0 (the framework may send any order):
// D3 paused the streams and the controller may have lost its registers, so
// the way back lays the rings out again and the stream plays on whole.
TEST(LightStateAfterD3, ThroughD1OrD2BackToD0PlaybackPlaysOnWhole)
{
    for (uint32_t light : {D1, D2}) {
        for (bool modem : {false, true}) {
            SCOPED_TRACE(std::string(light == D1 ? "D1" : "D2") + (modem ? " with a modem" : ""));
            sim::Options options = Machine(machine::CodecModel::Ulkova);
            options.machine.modem = modem;
            sim::System system(std::move(options));
            ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
            auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
            ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
            auto& stream = open.stream;
            const auto data = Noise(48000 / 4 * 4, 71);
            system.Dac().Capture(data.size() + 65536);
            stream->Feed(data, {.packetBytes = 4096, .queueDepth = 8});
            ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
            system.RunFor(50 * kMs);
            for (uint32_t state : {D3, light, D0}) ASSERT_EQ(system.RequestPower(state), STATUS_SUCCESS);
            EXPECT_FALSE(system.PowerStatus().accessNotAllowed);
            ASSERT_TRUE(stream->Drain(10'000 * kMs)) << "the stream stopped";
            EXPECT_EQ(system.Dac().Captured(), data);
            stream->Close();
            ExpectCleanRemoval(system);
        }
    }
}

// Four trips to D1 or D2 and back while the line input or the microphone
// is recorded, on both makers' codecs: no frame of the input is lost,
// doubled or replaced, on either converter, however often the ADCs stop.
struct CycleCase {
    const char* name;
    machine::CodecModel model;
    uint32_t pin;
    uint32_t state;
};

class LightStateCycles : public testing::TestWithParam<CycleCase> {};

TEST_P(LightStateCycles, CaptureStaysExact)
{
    const CycleCase& c = GetParam();
    sim::System system(Machine(c.model));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    IPelk* pelk = system.Pelk();
    system.Enter([&] { EXPECT_EQ(pelk->PokePelk(0x1A / 2, 0x0404), STATUS_SUCCESS); });  // line in
    const bool mic = c.pin == sim::kPinMic;
    const uint16_t channels = mic ? 1 : 2;
    auto open = sim::Stream::Open(system, c.pin, {48000, channels});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;

    // The same sample left and right, so the mono microphone records the
    // left channel of the input.
    const uint64_t bytes = 48000ull / 2 * 2 * channels;
    auto input = Noise(4 * bytes, 67);
    for (size_t i = 0; i + 4 <= input.size(); i += 4) {
        input[i + 2] = input[i];
        input[i + 3] = input[i + 1];
    }
    std::vector<int16_t> samples(input.size() / 2);
    std::memcpy(samples.data(), input.data(), input.size());
    system.Adc().SetSamples(mic ? sim::RecordInput::Mic : sim::RecordInput::Line, samples);
    stream->FeedCapture(bytes, {.packetBytes = 4096, .queueDepth = 8});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(30 * kMs);
    for (int cycle = 0; cycle < 4; ++cycle) {
        ASSERT_EQ(system.RequestPower(c.state), STATUS_SUCCESS);
        system.RunFor(5 * kMs + cycle * 37'000);
        ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
        system.RunFor(20 * kMs);
    }
    ASSERT_TRUE(stream->Drain(5'000 * kMs));
    const auto captured = stream->TakeCaptured();

    std::vector<uint8_t> expected;
    for (size_t i = 0; i + 4 <= input.size() && expected.size() < captured.size(); i += 4)
        expected.insert(expected.end(), input.begin() + ptrdiff_t(i), input.begin() + ptrdiff_t(i + 2 * channels));
    ASSERT_EQ(captured.size(), bytes);
    const auto diff = std::mismatch(captured.begin(), captured.end(), expected.begin());
    EXPECT_TRUE(diff.first == captured.end())
        << "the capture leaves the input at frame " << (diff.first - captured.begin()) / (2 * channels);
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(
    Power, LightStateCycles,
    testing::Values(CycleCase{"UlkovaLineD1", machine::CodecModel::Ulkova, sim::kPinCapture, D1},
                    CycleCase{"UlkovaMicD2", machine::CodecModel::Ulkova, sim::kPinMic, D2},
                    CycleCase{"TesmarLineD2", machine::CodecModel::Tesmar, sim::kPinCapture, D2},
                    CycleCase{"TesmarMicD1", machine::CodecModel::Tesmar, sim::kPinMic, D1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace systest
