// Wave streams end to end: a client's packets through the WavePci port, the
// stream's descriptor ring, the ICH's DMA engines and the codec, checked
// sample by sample against what the DAC received or the ADC produced, with
// positions, state changes mid-stream, starving clients, late deferred
// calls and a power-down of a stopped stream.
#include <algorithm>
#include <set>

#include "hw/ichreg.h"
#include "sim/stream.h"
#include "wave_rig.h"

namespace systest {
namespace {

using sim::StreamState;

constexpr uint64_t kMs = 1'000'000;
constexpr size_t kSilenceBytes = 32;  // played out when a stream stops with data pending

// The bytes the DAC received without the silence the design inserts when a
// stream stops with data pending (whole, or cut short by a quick restart):
// the test data holds no zero byte, so every zero is silence.
std::vector<uint8_t> WithoutStopSilence(const std::vector<uint8_t>& dac, size_t* silenceBytes = nullptr)
{
    std::vector<uint8_t> out;
    std::copy_if(dac.begin(), dac.end(), std::back_inserter(out), [](uint8_t b) { return b != 0; });
    if (silenceBytes) *silenceBytes = dac.size() - out.size();
    return out;
}

// What the microphone, a mono input, gives the ADC: its one signal (the
// source's left channel) on both channels.
std::vector<uint8_t> MicFrames(std::vector<uint8_t> bytes)
{
    for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
        bytes[i + 2] = bytes[i];
        bytes[i + 3] = bytes[i + 1];
    }
    return bytes;
}

struct Played {
    std::vector<uint8_t> data;
    std::unique_ptr<sim::Stream> stream;
};

std::unique_ptr<sim::Stream> OpenPlayback(sim::System& system, uint32_t rate,
                                          const sim::StreamOptions& options = {})
{
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {rate}, options);
    EXPECT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    return std::move(open.stream);
}

struct RateCase {
    ULONG mode;
    uint32_t rate;
};

std::vector<RateCase> AdmittedRates()
{
    std::vector<RateCase> cases = {{NoSrc, 48000}, {RequiredSrc, 44100}, {RequiredSrc, 48000}};
    for (uint32_t rate : {8000, 11025, 16000, 22050, 44100, 48000}) cases.push_back({StandardSrc, rate});
    for (uint32_t rate : {7200, 8000, 9973, 11025, 16000, 22050, 32000, 44100, 48000})
        cases.push_back({FullSrc, rate});
    return cases;
}

std::string RateName(const testing::TestParamInfo<RateCase>& info)
{
    return std::string(Rig(info.param.mode).name) + std::to_string(info.param.rate);
}

class StreamRates : public testing::TestWithParam<RateCase> {};

TEST_P(StreamRates, PlaybackReachesTheDacExactly)
{
    const RateCase& c = GetParam();
    sim::System system(RigOptions(Rig(c.mode)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, c.rate);
    ASSERT_TRUE(stream);

    // A tenth of a second in packets that are no multiple of a page.
    const auto data = Noise(c.rate * 4 / 10, c.rate);
    system.Dac().Capture(data.size() + 4096);
    stream->Feed(data, {.packetBytes = 3000, .queueDepth = 4});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    EXPECT_EQ(system.Dac().Captured(), data);
    // The running hash over the engine's pieces is the one of the whole.
    EXPECT_EQ(system.Dac().Hash(), sim::HashBytes(data));
    auto changed = data;
    changed[changed.size() / 3] ^= 1;
    EXPECT_NE(sim::HashBytes(changed), sim::HashBytes(data));
    EXPECT_EQ(stream->CompletedBytes(), data.size());
    EXPECT_EQ(system.Dac().NonZeroFillFrames(), 0u);
    stream->Close();
    ExpectCleanRemoval(system);
}

TEST_P(StreamRates, CaptureDeliversTheAdcSamplesExactly)
{
    const RateCase& c = GetParam();
    sim::System system(RigOptions(Rig(c.mode)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto open = sim::Stream::Open(system, sim::kPinCapture, {c.rate});
    ASSERT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    auto& stream = open.stream;

    const auto source = MicFrames(Noise(c.rate * 4 / 20, c.rate + 1));
    std::vector<int16_t> samples(source.size() / 2);
    std::memcpy(samples.data(), source.data(), source.size());
    system.Adc().SetSamples(sim::RecordInput::Mic, samples);
    stream->FeedCapture(source.size() + 8 * 3000, {.packetBytes = 3000, .queueDepth = 4});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    auto captured = stream->TakeCaptured();

    // The source runs once, then silence: it must appear whole, in order.
    auto first = std::find_if(captured.begin(), captured.end(), [](uint8_t b) { return b != 0; });
    ASSERT_LE(size_t(captured.end() - first), captured.size());
    ASSERT_GE(size_t(captured.end() - first), source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), first));
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Admitted, StreamRates, testing::ValuesIn(AdmittedRates()), RateName);

// The DAC's pieces have any length: the tap's hash must not depend on the
// cut, even within a sample, nor its last samples (for a fill that repeats
// them) on a cut into odd numbers of samples.
TEST(DacTap, HashAndLastSamplesDoNotDependOnThePieces)
{
    const std::vector<std::vector<size_t>> cuts = {
        {SIZE_MAX}, {1}, {3, 5}, {31, 33}, {2}, {6, 10}, {8}, {24, 8}, {254, 2, 256, 130}, {40, 302, 2},
    };
    // Ending on channel 1, then on channel 0.
    for (const size_t samples : {1539, 1540}) {
        auto data = Noise(4 * 770, 13);
        data.resize(2 * samples);
        for (const auto& cut : cuts) {
            SCOPED_TRACE(testing::PrintToString(cut) + " " + std::to_string(samples));
            sim::System system;
            system.Dac().Capture(data.size() + 8, true);
            for (size_t at = 0, k = 0; at < data.size(); ++k) {
                const size_t n = std::min(cut[k % cut.size()], data.size() - at);
                system.Machine().Analog().Data({data.data() + at, n});
                at += n;
            }
            EXPECT_EQ(system.Dac().Hash(), sim::HashBytes(data));
            EXPECT_EQ(system.Dac().Bytes(), data.size());
            if (std::any_of(cut.begin(), cut.end(), [](size_t n) { return n % 2; }))
                continue;
            // The fill repeats each channel's last sample, the samples' order kept.
            system.Machine().Analog().Fill(4, true);
            auto expected = data;
            for (int i = 0; i < 2; ++i) expected.insert(expected.end(), data.end() - 4, data.end());
            EXPECT_EQ(system.Dac().Captured(), expected);
        }
    }
}

// Each kind of change to the stream gives another hash: a changed, dropped,
// inserted or reordered sample, and the top bits of two words, which a
// lane's xor and multiply carry only upwards.
TEST(DacTap, HashTellsChangesApart)
{
    const auto data = Noise(4096, 17);
    using Bytes = std::vector<uint8_t>;
    const std::vector<std::pair<const char*, void (*)(Bytes&)>> changes = {
        {"a sample's low bit", [](Bytes& d) { d[1000] ^= 1; }},
        {"a sample's top bit", [](Bytes& d) { d[1001] ^= 0x80; }},
        {"a sample dropped", [](Bytes& d) { d.erase(d.begin() + 1000, d.begin() + 1002); }},
        {"a sample inserted", [](Bytes& d) { d.insert(d.begin() + 1000, {0x12, 0x34}); }},
        {"a frame's channels swapped", [](Bytes& d) { std::swap_ranges(&d[1000], &d[1002], &d[1002]); }},
        {"two frames swapped", [](Bytes& d) { std::swap_ranges(&d[1000], &d[1004], &d[1004]); }},
        {"top bits of neighbouring words", [](Bytes& d) { d[1007] ^= 0x80, d[1015] ^= 0x80; }},
        {"top bits of words four apart", [](Bytes& d) { d[1007] ^= 0x80, d[1039] ^= 0x80; }},
    };
    std::set<uint64_t> seen = {sim::HashBytes(data)};
    for (const auto& [name, change] : changes) {
        auto changed = data;
        change(changed);
        EXPECT_TRUE(seen.insert(sim::HashBytes(changed)).second) << name;
    }
}

// The vector instructions the host may use give the portable value, at any
// length around the block and from any alignment; and the value is the same
// on every host.
TEST(DacTap, HashIsTheSameWithoutVectorInstructions)
{
    const auto data = Noise(4100, 19);
    for (size_t offset : {0, 1})
        for (size_t n : {0, 1, 7, 8, 127, 128, 129, 255, 256, 384, 1920, 4096}) {
            const std::span<const uint8_t> bytes{data.data() + offset, n};
            EXPECT_EQ(sim::HashBytes(bytes), sim::internal::PortableHashBytes(bytes)) << n << " from " << offset;
        }
    std::vector<uint8_t> counting(300);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(sim::HashBytes(counting), 0xC6C385922DEEEB0Aull);
}

TEST(StreamRefusals, RatesAndFormatsTheDeviceCannotTake)
{
    sim::System system(RigOptions(Rig(StandardSrc), 0x7));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    // Inside the pin's range, but not a standard rate.
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {32000});
    EXPECT_EQ(open.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(system.TraceContains("rilvex ichwave: Invlaid sample rate!"));
    // The microphone pin takes one channel only; the miniport refuses two
    // (the port would too, from the range).
    open = sim::Stream::Open(system, sim::kPinMic, {48000, 2}, {.bypassPortChecks = true});
    EXPECT_EQ(open.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(system.TraceContains("rilvex ichwave: Portclass passed an invalid format to NewStream!"));

    auto stream = OpenPlayback(system, 22050);
    ASSERT_TRUE(stream);
    system.Machine().Log().Clear();
    EXPECT_EQ(stream->SetFormat({16000}), STATUS_SUCCESS);
    EXPECT_EQ(CodecWrites(system, 0x2C), (std::vector<uint32_t>{16000}));
    EXPECT_EQ(stream->SetFormat({32000}), STATUS_INVALID_PARAMETER);
    stream->Feed(Noise(40000, 1));
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetFormat({8000}), STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(system.TraceContains("rilvex ichstrm: SetFormat called while running!"));
    stream->Close();
    ExpectCleanRemoval(system);
}

TEST(StreamMappings, ThirtyOnePendingAndPagesSplitInsidePackets)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000, {.bufferPageOffset = 1000});
    ASSERT_TRUE(stream);
    const auto data = Noise(48000 * 4, 7);
    system.Dac().Capture(data.size() + 4096);
    stream->Feed(data, {.packetBytes = 8192, .queueDepth = 24});
    uint32_t most = 0;
    for (uint64_t t = 1; t < 1100; ++t)
        system.ScheduleAt(system.NowNs() + t * kMs, [&] { most = std::max(most, stream->MappingsOut()); });
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    EXPECT_EQ(most, 31u);
    EXPECT_EQ(system.Dac().Captured(), data);
    stream->Close();
    ExpectCleanRemoval(system);
}

struct Disturbance {
    const char* name;
    sim::FeedOptions feed;
    uint64_t dpcFixedNs;
    uint64_t dpcRandomNs;
    // The queue holds more audio than the latest deferred call: no gap.
    bool gapless;
};

class StreamDisturbed : public testing::TestWithParam<Disturbance> {};

TEST_P(StreamDisturbed, PlaybackStaysExact)
{
    const Disturbance& c = GetParam();
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    system.SetDpcLatency(c.dpcFixedNs, c.dpcRandomNs, 3);
    auto stream = OpenPlayback(system, 48000);
    ASSERT_TRUE(stream);
    const auto data = Noise(48000 * 4 / 2, 11);
    system.Dac().Capture(2 * data.size(), true);
    stream->Feed(data, c.feed);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(5'000 * kMs));
    if (c.gapless) {
        ExpectNoGap(system.Dac().Captured(), data);
    } else {
        EXPECT_GT(system.Dac().FillFrames(), 0u);
    }
    EXPECT_EQ(system.Dac().NonZeroFillFrames(), 0u);
    stream->Close();
    ExpectCleanRemoval(system);
}

// A 4 KiB packet lasts 21.3 ms at 48 kHz.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamDisturbed,
    testing::Values(Disturbance{"StarvingClient", {.packetBytes = 4000, .queueDepth = 2, .starveEvery = 5,
                                                   .starveForNs = 80 * kMs},
                                0, 0, false},
                    Disturbance{"LateDeferredCalls", {.packetBytes = 4096, .queueDepth = 8}, 50 * kMs, 30 * kMs,
                                true},
                    Disturbance{"LateCallsAndShallowQueue", {.packetBytes = 4096, .queueDepth = 2}, 30 * kMs,
                                20 * kMs, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct GapCase {
    const char* name;
    uint32_t packetBytes;
    uint32_t queueDepth;
    uint64_t dpcLatencyNs;
    uint32_t pageOffset;
    size_t bytes;
};

class StreamGapless : public testing::TestWithParam<GapCase> {};

// Whatever the packet size, a queue that holds more audio than one late
// deferred call plays without a gap: the DAC receives the data
// whole.
TEST_P(StreamGapless, TheDacGetsTheDataWithoutAGap)
{
    const GapCase& c = GetParam();
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    system.SetDpcLatency(c.dpcLatencyNs, 0, 1);
    auto stream = OpenPlayback(system, 48000, {.bufferPageOffset = c.pageOffset});
    ASSERT_TRUE(stream);
    const auto data = Noise(c.bytes, 41);
    system.Dac().Capture(2 * data.size() + 65536, true);
    stream->Feed(data, {.packetBytes = c.packetBytes, .queueDepth = c.queueDepth});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(10'000 * kMs));
    ExpectNoGap(system.Dac().Captured(), data);
    EXPECT_EQ(stream->Position(), data.size());
    EXPECT_EQ(system.Machine().ResetsWhileRunning(), 0u) << "a box was reset with its engine running";
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamGapless,
    testing::Values(GapCase{"OneFrame", 4, 64, 0, 0, 4 * 4800},
                    GapCase{"Page", 4096, 8, 10 * kMs, 0, 4 * 24000},
                    GapCase{"SixtyFourKiB", 65536, 4, 1 * kMs, 0, 4 * 48000},
                    GapCase{"SixtyFourKiBLate", 65536, 4, 10 * kMs, 1000, 4 * 48000},
                    GapCase{"OneMiB", 1u << 20, 2, 5 * kMs, 0, 4 * 48000},
                    GapCase{"OneMiBLate", 1u << 20, 2, 10 * kMs, 0, 4 * 48000}),
    [](const auto& info) { return std::string(info.param.name); });

class CaptureGapless : public testing::TestWithParam<GapCase> {};

// The same for capture: nothing the ADC produced is lost to an overrun.
TEST_P(CaptureGapless, NoFrameIsLost)
{
    const GapCase& c = GetParam();
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    system.SetDpcLatency(c.dpcLatencyNs, 0, 1);
    auto open = sim::Stream::Open(system, sim::kPinCapture, {48000});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    stream->FeedCapture(c.bytes, {.packetBytes = c.packetBytes, .queueDepth = c.queueDepth});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(10'000 * kMs));
    EXPECT_EQ(system.Adc().DroppedFrames(), 0u);
    EXPECT_EQ(stream->TakeCaptured().size(), c.bytes);
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureGapless,
    testing::Values(GapCase{"Page", 4096, 8, 10 * kMs, 0, 4 * 24000},
                    GapCase{"SixtyFourKiBLate", 65536, 4, 10 * kMs, 0, 4 * 48000},
                    GapCase{"OneMiBLate", 1u << 20, 2, 10 * kMs, 0, 4 * 48000}),
    [](const auto& info) { return std::string(info.param.name); });

struct LateCaptureCase {
    const char* name;
    uint32_t pin;
    uint32_t packetBytes;
    uint64_t dpcLatencyNs;
    // The four packets queued hold less audio than one deferred call is
    // late: the ADC overruns.
    bool overrun;
};

class CaptureLate : public testing::TestWithParam<LateCaptureCase> {};

// Deferred calls later than a packet lasts: the driver releases filled
// mappings while the client submits its next packet, so packets complete
// inside the submit. The recording still asks for exactly what it was told
// to, holds exactly that and ends; frames the ADC lost meanwhile are counted.
TEST_P(CaptureLate, RecordsExactlyWhatWasAskedAndEnds)
{
    const LateCaptureCase& c = GetParam();
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    system.SetDpcLatency(c.dpcLatencyNs, 0, 1);
    const uint16_t channels = c.pin == sim::kPinMic ? 1 : 2;
    auto open = sim::Stream::Open(system, c.pin, {48000, channels});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& stream = open.stream;
    const uint64_t bytes = 2 * channels * 24000;  // half a second
    stream->FeedCapture(bytes, {.packetBytes = c.packetBytes, .queueDepth = 4});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs)) << stream->CompletedBytes() << " bytes recorded";
    EXPECT_FALSE(stream->Feeding());
    EXPECT_EQ(stream->CompletedPackets(), (bytes + c.packetBytes - 1) / c.packetBytes);
    EXPECT_EQ(stream->CompletedBytes(), bytes);
    EXPECT_EQ(stream->TakeCaptured().size(), bytes);
    EXPECT_EQ(stream->Position(), bytes);
    if (c.overrun)
        EXPECT_GT(system.Adc().DroppedFrames(), 0u);
    else
        EXPECT_EQ(system.Adc().DroppedFrames(), 0u);
    stream->Close();
    ExpectCleanRemoval(system);
}

// A 128-byte packet lasts 0.67 ms at 48 kHz stereo, 512 bytes 2.67 ms,
// 1024 bytes 5.33 ms; the mic ADC's mono frames last twice as long.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureLate,
    testing::Values(LateCaptureCase{"Tiny2ms", sim::kPinCapture, 128, 2 * kMs, false},
                    LateCaptureCase{"Tiny5msOverruns", sim::kPinCapture, 128, 5 * kMs, true},
                    LateCaptureCase{"Small3ms", sim::kPinCapture, 512, 3 * kMs, false},
                    LateCaptureCase{"Small5ms", sim::kPinCapture, 512, 5 * kMs, false},
                    LateCaptureCase{"Small20msOverruns", sim::kPinCapture, 512, 20 * kMs, true},
                    LateCaptureCase{"Kib10ms", sim::kPinCapture, 1024, 10 * kMs, false},
                    LateCaptureCase{"Mic5ms", sim::kPinMic, 256, 5 * kMs, false},
                    LateCaptureCase{"Mic10msOverruns", sim::kPinMic, 128, 10 * kMs, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamStates, PauseAndStopMidStreamLoseNothingTheClientKeeps)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000, {.keepPacketsOnStop = true});
    ASSERT_TRUE(stream);
    const auto data = Noise(48000 * 4 / 2, 5);
    system.Dac().Capture(data.size() + 4096);
    stream->Feed(data, {.packetBytes = 5000, .queueDepth = 6});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);

    // Changes that land inside buffers, with and without time in between.
    const std::vector<std::pair<uint64_t, StreamState>> steps = {
        {37, StreamState::Pause}, {45, StreamState::Run},   {90, StreamState::Stop},   {91, StreamState::Run},
        {150, StreamState::Acquire}, {150, StreamState::Run}, {201, StreamState::Stop}, {240, StreamState::Pause},
        {260, StreamState::Run},  {300, StreamState::Stop},  {300, StreamState::Run}};
    uint64_t start = system.NowNs();
    std::vector<uint64_t> positionsAtStop;
    for (auto [ms, state] : steps)
        system.ScheduleAt(start + ms * kMs, [&, state = state] {
            EXPECT_EQ(stream->SetState(state), STATUS_SUCCESS);
            if (state == StreamState::Stop) positionsAtStop.push_back(stream->Position());
        });
    ASSERT_TRUE(stream->Drain(5'000 * kMs));
    size_t silence = 0;
    EXPECT_EQ(WithoutStopSilence(system.Dac().Captured(), &silence), data);
    EXPECT_GT(silence, 0u);
    EXPECT_LE(silence, 3 * kSilenceBytes);
    EXPECT_EQ(positionsAtStop, (std::vector<uint64_t>{0, 0, 0}));
    EXPECT_EQ(stream->CancelledPackets(), 0u);
    stream->Close();
    ExpectCleanRemoval(system);
}

TEST(StreamStates, StopCancelsWhatThePortHoldsAndTheStreamRunsOn)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000);
    ASSERT_TRUE(stream);
    stream->Feed(Noise(48000 * 4, 9), {.packetBytes = 6000, .queueDepth = 6});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(47 * kMs);
    ASSERT_GT(stream->MappingsOut(), 0u);
    ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
    EXPECT_EQ(stream->Position(), 0u);
    EXPECT_EQ(stream->MappingsOut(), 0u);
    EXPECT_GT(stream->CancelledPackets(), 0u);
    // Once after the stop's silence has passed, once at once, before it.
    for (uint64_t gap : {5 * kMs, uint64_t(0)}) {
        system.RunFor(gap);
        const uint64_t completed = stream->CompletedPackets();
        ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
        system.RunFor(100 * kMs);
        EXPECT_GT(stream->CompletedPackets(), completed + 2);
        ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
    }
    stream->Close();
    ExpectCleanRemoval(system);
}

TEST(StreamPosition, MonotonicExactAgainstTheDacAndZeroAfterStop)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000);
    ASSERT_TRUE(stream);
    stream->Feed(Noise(48000 * 4 / 5, 3), {.packetBytes = 3000, .queueDepth = 4});
    // The DAC's count is read before and after the position: the reads
    // themselves take virtual time, in which the engine may move a frame.
    struct Sample {
        uint64_t dacBefore, position, dacAfter;
    };
    std::vector<Sample> samples;
    const uint64_t start = system.NowNs();
    for (uint64_t t = 1; t < 180; ++t)
        system.ScheduleAt(start + t * 997'000, [&] {
            Sample sample;
            sample.dacBefore = system.Dac().Bytes();
            sample.position = stream->Position();
            sample.dacAfter = system.Dac().Bytes();
            samples.push_back(sample);
        });
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    ASSERT_GT(samples.size(), 100u);
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_GE(samples[i].position, samples[i].dacBefore) << "sample " << i;
        EXPECT_LE(samples[i].position, samples[i].dacAfter) << "sample " << i;
        if (i) {
            EXPECT_GE(samples[i].position, samples[i - 1].position) << "sample " << i;
        }
    }
    ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
    EXPECT_EQ(stream->Position(), 0u);
    stream->Close();
    ExpectCleanRemoval(system);
}

// After an underrun the engine sits on the last entry, already given back;
// data queued while paused lies ahead of it. Neither the position nor a
// stop may count that data as played.
TEST(StreamPosition, DataQueuedBehindAHaltedEngineIsNotCountedAsPlayed)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000, {.keepPacketsOnStop = true});
    ASSERT_TRUE(stream);
    const auto first = Noise(4000, 31);
    const auto second = Noise(6000, 32);
    system.Dac().Capture(first.size() + second.size() + 4096);
    stream->Submit(first);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(40 * kMs);
    ASSERT_EQ(stream->Position(), first.size());
    ASSERT_EQ(stream->SetState(StreamState::Pause), STATUS_SUCCESS);
    stream->Submit(second);
    system.RunFor(5 * kMs);
    ASSERT_GT(stream->MappingsOut(), 0u);
    EXPECT_EQ(stream->Position(), first.size());
    ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
    EXPECT_EQ(stream->MappingsOut(), 4u) << "6000 bytes in frames of 1920";
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(1'000 * kMs));
    auto expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(WithoutStopSilence(system.Dac().Captured()), expected);
    EXPECT_EQ(stream->Position(), second.size());
    stream->Close();
    ExpectCleanRemoval(system);
}

class StreamAfterUnderrun : public testing::TestWithParam<size_t> {};

// The engine ran dry and halted on an entry already finished; pages queued
// while paused all play at RUN, however many: the ring never lets its last
// valid entry land where the engine stands.
TEST_P(StreamAfterUnderrun, PagesQueuedInPausePlayWhole)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000);
    ASSERT_TRUE(stream);
    auto data = Noise(4096, 51);
    system.Dac().Capture((GetParam() + 2) * 4096);
    stream->Submit(data);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(40 * kMs);
    ASSERT_EQ(stream->Outstanding(), 0u);
    ASSERT_EQ(stream->SetState(StreamState::Pause), STATUS_SUCCESS);
    for (size_t i = 0; i < GetParam(); ++i) {
        const auto page = Noise(4096, 52 + uint32_t(i));
        data.insert(data.end(), page.begin(), page.end());
        ASSERT_NE(stream->Submit(page), 0u);
    }
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    EXPECT_EQ(system.Dac().Captured(), data);
    EXPECT_EQ(stream->Position(), data.size());
    EXPECT_EQ(system.Machine().ResetsWhileRunning(), 0u) << "a box was reset with its engine running";
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Pages, StreamAfterUnderrun, testing::Values(size_t{31}, size_t{32}, size_t{33}));

TEST(StreamDuplex, PlaybackAndCaptureAtOnceAreBothExactAndShareInterrupts)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto playback = OpenPlayback(system, 48000);
    auto open = sim::Stream::Open(system, sim::kPinCapture, {48000});
    ASSERT_TRUE(playback);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    auto& capture = open.stream;

    const auto data = Noise(48000 * 4 / 4, 21);
    const auto source = MicFrames(Noise(48000 * 4 / 8, 22));
    std::vector<int16_t> samples(source.size() / 2);
    std::memcpy(samples.data(), source.data(), source.size());
    system.Adc().SetSamples(sim::RecordInput::Mic, samples);
    system.Dac().Capture(data.size() + 4096);
    playback->Feed(data, {.packetBytes = 4096, .queueDepth = 4});
    capture->FeedCapture(source.size() + 4 * 4096, {.packetBytes = 4096, .queueDepth = 4});
    ASSERT_EQ(playback->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(30 * kMs);
    // Interrupts held off across both engines' completions: the routine
    // then finds both bits set.
    system.Machine().Log().Clear();
    system.Enter([] {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        KeStallExecutionProcessor(25'000);
        KeLowerIrql(old);
    });
    ASSERT_TRUE(playback->Drain(2'000 * kMs));
    ASSERT_TRUE(capture->Drain(2'000 * kMs));

    EXPECT_EQ(system.Dac().Captured(), data);
    auto captured = capture->TakeCaptured();
    auto first = std::find_if(captured.begin(), captured.end(), [](uint8_t b) { return b != 0; });
    ASSERT_GE(size_t(captured.end() - first), source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.end(), first));

    // An interrupt with both engines' bits set acknowledges both, playback
    // first, within one pass of the routine.
    const auto& log = system.Machine().Log().Records();
    bool both = false;
    for (size_t i = 0; i + 4 < log.size() && !both; ++i) {
        if (log[i].write || log[i].offset != GLOB_STA) continue;
        if ((log[i].value & (GLOB_STA_POINT | GLOB_STA_PIINT)) != (GLOB_STA_POINT | GLOB_STA_PIINT)) continue;
        both = log[i + 2].write && log[i + 2].offset == PO_SR && log[i + 4].write && log[i + 4].offset == PI_SR;
    }
    EXPECT_TRUE(both);
    playback->Close();
    capture->Close();
    ExpectCleanRemoval(system);
}

TEST(StreamPower, AStoppedStreamResumesAfterD3WithEveryMappingOnce)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000, {.keepPacketsOnStop = true});
    ASSERT_TRUE(stream);
    const auto data = Noise(48000 * 4 / 4, 13);
    system.Dac().Capture(data.size() + 4096);
    stream->Feed(data, {.packetBytes = 5000, .queueDepth = 5});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(43 * kMs);
    ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
    ASSERT_GT(stream->MappingsOut(), 0u);
    system.RunFor(2 * kMs);

    ASSERT_EQ(system.RequestPower(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_TRUE(system.PowerStatus().ichPoweredDown);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    EXPECT_EQ(WithoutStopSilence(system.Dac().Captured()), data);
    EXPECT_EQ(stream->CompletedBytes(), data.size());
    stream->Close();
    ExpectCleanRemoval(system);
}

// Nothing starts the engine outside D0: data arriving in D3 for a stream
// set running without any waits for D0 and plays once, from its start.
TEST(StreamPower, DataArrivingInD3ForARunningStreamWaitsForD0)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000);
    ASSERT_TRUE(stream);
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(5 * kMs);
    ASSERT_EQ(system.RequestPower(PowerDeviceD3), STATUS_SUCCESS);
    const auto data = Noise(4 * 4800, 19);
    system.Dac().Capture(2 * data.size());
    stream->Feed(data, {.packetBytes = 4096, .queueDepth = 8});
    system.RunFor(30 * kMs);
    EXPECT_EQ(system.Dac().Bytes(), 0u) << "the engine ran in D3";
    ASSERT_EQ(system.RequestPower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    EXPECT_EQ(system.Dac().Captured(), data);
    stream->Close();
    ExpectCleanRemoval(system);
}

class StreamStopSilencePower : public testing::TestWithParam<ULONG> {};

// A stream stopped with data pending plays its stop silence; when the
// deferred call that ends it is late and the device goes down and back to
// D0 meanwhile, the box is reset and must not start again from address 0.
TEST_P(StreamStopSilencePower, ALateDeferredCallDoesNotRestartAResetBox)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000, {.keepPacketsOnStop = true});
    ASSERT_TRUE(stream);
    stream->Feed(Noise(48000 * 4 / 4, 23), {.packetBytes = 4096, .queueDepth = 4});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(30 * kMs);
    system.SetDpcLatency(40 * kMs, 0, 1);
    ASSERT_EQ(stream->SetState(StreamState::Stop), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(GetParam()), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(PowerDeviceD0), STATUS_SUCCESS);
    system.RunFor(100 * kMs);
    EXPECT_EQ(system.Violations().size(), 0u) << (system.Violations().empty() ? "" : system.Violations().front());
    system.SetDpcLatency(0, 0, 1);
    EXPECT_EQ(system.Machine().ResetsWhileRunning(), 0u) << "a box was reset with its engine running";
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(States, StreamStopSilencePower,
                         testing::Values(ULONG(PowerDeviceD1), ULONG(PowerDeviceD2), ULONG(PowerDeviceD3)),
                         [](const auto& info) { return "D" + std::to_string(info.param - 1); });

TEST(StreamPower, APowerChangeWhileRunningWarns)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenPlayback(system, 48000);
    ASSERT_TRUE(stream);
    stream->Feed(Noise(48000 * 4 / 2, 17));
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    system.RunFor(20 * kMs);
    ASSERT_EQ(system.RequestPower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_TRUE(system.TraceContains("rilvex ichstrm: PowerChangeNotify called while running!"));
    EXPECT_TRUE(system.TraceContains("rilvex ichstrm: God Save The Queen!"));
    ASSERT_EQ(system.RequestPower(PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(3'000 * kMs));
    stream->Close();
    ExpectCleanRemoval(system);
}

}  // namespace
}  // namespace systest
