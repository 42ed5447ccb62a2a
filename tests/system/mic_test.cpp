// The microphone path end to end: a mono stream on wave pin 2 through the
// Mic-in box, at the rate the codec's mic ADC runs at, recorded sample by
// sample from the microphone input after its boost and select; alone, next
// to a PCM capture, and across a power-down.
#include <algorithm>
#include <cstring>

#include "sim/analog.h"
#include "sim/stream.h"
#include "wave_rig.h"

namespace systest {
namespace {

using sim::StreamState;

constexpr uint64_t kMs = 1'000'000;
constexpr uint16_t kVrm = 0x0008;

// The microphone's signal: mono samples, none zero, carried in a stereo
// input's left channel (the right one differs, so taking it would show).
struct MicSignal {
    std::vector<int16_t> mono;
    std::vector<int16_t> stereo;
};

MicSignal Signal(size_t frames, uint32_t seed)
{
    const auto bytes = Noise(frames * 2 + 4, seed);
    MicSignal s;
    s.mono.resize(frames);
    std::memcpy(s.mono.data(), bytes.data(), frames * 2);
    for (int16_t v : s.mono) {
        s.stereo.push_back(v);
        s.stereo.push_back(static_cast<int16_t>(~v));
    }
    return s;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> out(samples.size() * 2);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

std::unique_ptr<sim::Stream> OpenMic(sim::System& system, uint32_t rate)
{
    auto open = sim::Stream::Open(system, sim::kPinMic, {rate, 1});
    EXPECT_EQ(open.status, STATUS_SUCCESS) << TraceText(system);
    return std::move(open.stream);
}

// Records `bytes` (and some silence after them) and expects exactly them,
// from the first byte on, followed only by silence.
void ExpectRecorded(sim::Stream& stream, const std::vector<uint8_t>& expected, uint32_t packetBytes)
{
    const std::vector<uint8_t> captured = stream.TakeCaptured();
    ASSERT_GE(captured.size(), expected.size());
    const auto mismatch = std::mismatch(expected.begin(), expected.end(), captured.begin());
    EXPECT_TRUE(mismatch.first == expected.end())
        << "differs at byte " << (mismatch.first - expected.begin()) << " of " << expected.size();
    EXPECT_TRUE(std::all_of(captured.begin() + static_cast<ptrdiff_t>(expected.size()), captured.end(),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_LE(captured.size(), expected.size() + 8 * packetBytes);
}

struct MicRateCase {
    ULONG mode;
    uint32_t rate;
    bool variable;  // the mic ADC's own register runs it (VRM on)
};

std::string MicRateName(const testing::TestParamInfo<MicRateCase>& info)
{
    return std::string(Rig(info.param.mode).name) + std::to_string(info.param.rate);
}

class MicRates : public testing::TestWithParam<MicRateCase> {};

// The software mode keeps the codec at 48 kHz; the variable modes turn VRM
// on and write the rate in Hz to the mic ADC's register, the full mode too
// (the mic ADC has no divisor).
TEST_P(MicRates, RecordsTheMicrophoneExactlyAtTheMicAdcRate)
{
    const MicRateCase& c = GetParam();
    sim::System system(RigOptions(Rig(c.mode)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    system.Machine().Log().Clear();
    auto stream = OpenMic(system, c.rate);
    ASSERT_TRUE(stream);

    EXPECT_EQ(CodecWrites(system, 0x34), c.variable ? std::vector<uint32_t>{c.rate} : std::vector<uint32_t>{});
    EXPECT_EQ((system.Machine().CodecRegister(0, 0x2A) & kVrm) != 0, c.variable);
    EXPECT_TRUE(CodecWrites(system, 0x32).empty()) << "the PCM ADC's rate is not the microphone's";
    EXPECT_DOUBLE_EQ(system.Machine().ConverterRate(machine::Box::MicIn).Hz(), c.rate);

    const MicSignal mic = Signal(c.rate / 10, c.rate);
    system.Adc().SetSamples(sim::RecordInput::Mic, mic.stereo);
    stream->FeedCapture(mic.mono.size() * 2 + 4 * 2000, {.packetBytes = 2000, .queueDepth = 4});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    ExpectRecorded(*stream, Bytes(mic.mono), 2000);
    EXPECT_EQ(system.Adc().DroppedFrames(), 0u);
    stream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Modes, MicRates,
                         testing::Values(MicRateCase{NoSrc, 48000, false}, MicRateCase{RequiredSrc, 44100, true},
                                         MicRateCase{RequiredSrc, 48000, true}, MicRateCase{StandardSrc, 8000, true},
                                         MicRateCase{StandardSrc, 22050, true}, MicRateCase{FullSrc, 11025, true},
                                         MicRateCase{FullSrc, 32000, true}),
                         MicRateName);

struct MicEdge {
    uint32_t rate;
    bool taken;
};

class MicRangeEdges : public testing::TestWithParam<MicEdge> {};

// In the full mode the mic ADC takes any rate of the microphone's range,
// 8000 to 48000 Hz, in Hz: both edges are taken and run the converter at
// that rate, a hertz beyond either is refused. The miniport's own check
// (the port's bypassed) and the pin's data range (the port's) agree.
TEST_P(MicRangeEdges, TheRangesEdgesAreTakenAndNothingBeyond)
{
    const MicEdge& e = GetParam();
    for (bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "the miniport decides" : "through the port");
        sim::System system(RigOptions(Rig(FullSrc)));
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        system.Machine().Log().Clear();
        auto open = sim::Stream::Open(system, sim::kPinMic, {e.rate, 1}, {.bypassPortChecks = bypass});
        EXPECT_EQ(NT_SUCCESS(open.status), e.taken) << TraceText(system);
        if (e.taken && open.stream) {
            EXPECT_EQ(CodecWrites(system, 0x34), std::vector<uint32_t>{e.rate});
            EXPECT_DOUBLE_EQ(system.Machine().ConverterRate(machine::Box::MicIn).Hz(), e.rate);
            open.stream->Close();
        } else {
            EXPECT_TRUE(CodecWrites(system, 0x34).empty());
        }
        ExpectCleanRemoval(system);
    }
}

INSTANTIATE_TEST_SUITE_P(FullSrc, MicRangeEdges,
                         testing::Values(MicEdge{7999, false}, MicEdge{8000, true}, MicEdge{48000, true},
                                         MicEdge{48001, false}),
                         [](const auto& info) { return std::to_string(info.param.rate) + "Hz"; });

// Rates the mode does not run the mic ADC at are refused before any codec
// write; so is a second channel.
TEST(MicRefusals, RatesTheMicAdcDoesNotRunAtAndStereo)
{
    struct Refusal {
        ULONG mode;
        sim::PcmFormat format;
    };
    for (const Refusal& r : {Refusal{NoSrc, {44100, 1}}, Refusal{RequiredSrc, {22050, 1}},
                             Refusal{StandardSrc, {32000, 1}}, Refusal{FullSrc, {7200, 1}},
                             Refusal{FullSrc, {48000, 2}}}) {
        SCOPED_TRACE(std::string(Rig(r.mode).name) + " " + std::to_string(r.format.rate) + " Hz, " +
                     std::to_string(r.format.channels) + " channels");
        sim::System system(RigOptions(Rig(r.mode)));
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        system.Machine().Log().Clear();
        auto open = sim::Stream::Open(system, sim::kPinMic, r.format, {.bypassPortChecks = true});
        EXPECT_EQ(open.status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(CodecWrites(system, 0x34).empty());
        EXPECT_TRUE(CodecWrites(system, 0x2A).empty());
        ExpectCleanRemoval(system);
    }
}

// The mic ADC takes the selected microphone after its 20 dB boost; the
// record select and record gain belong to the PCM ADC.
TEST(MicPath, TakesTheSelectedMicrophoneAfterTheBoost)
{
    sim::System system(RigOptions(Rig(StandardSrc)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    IPelk* pelk = system.Pelk();
    system.Enter([&] {
        pelk->PokePelk(0x0E / 2, 0x0048);  // boost on
        pelk->PokePelk(0x20 / 2, 0x0100);  // microphone 2
        pelk->PokePelk(0x1A / 2, 0x0404);  // the PCM ADC records the line input
        pelk->PokePelk(0x1C / 2, 0x0F0F);  // with 22.5 dB of gain
    });
    std::vector<int16_t> quiet(1600 * 2), other(1600 * 2, 1234);
    for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = static_cast<int16_t>(i % 2 ? -7 : int(i % 601) - 300);
    system.Analog().SetSamples(sim::AnalogInput::Mic2, quiet);
    system.Analog().SetSamples(sim::AnalogInput::Mic1, other);

    auto stream = OpenMic(system, 16000);
    ASSERT_TRUE(stream);
    stream->FeedCapture(1600 * 2 + 4 * 1000, {.packetBytes = 1000, .queueDepth = 4});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    std::vector<int16_t> expected(1600);
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int16_t>(quiet[2 * i] * 10);
    ExpectRecorded(*stream, Bytes(expected), 1000);
    stream->Close();
    ExpectCleanRemoval(system);
}

// Both ADCs at once, each at its own rate, each exact: the PCM ADC records
// the line input in stereo or the microphone itself (the same signal on
// both channels), the mic ADC the microphone.
class MicNextToPcm : public testing::TestWithParam<sim::RecordInput> {};

TEST_P(MicNextToPcm, EachCaptureIsExact)
{
    const sim::RecordInput pcmInput = GetParam();
    sim::System system(RigOptions(Rig(StandardSrc)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    IPelk* pelk = system.Pelk();
    const auto select = static_cast<USHORT>(static_cast<unsigned>(pcmInput) * 0x0101);
    system.Enter([&] { pelk->PokePelk(0x1A / 2, select); });
    const MicSignal mic = Signal(44100 / 5, 5);
    std::vector<uint8_t> pcmExpected;
    system.Adc().SetSamples(sim::RecordInput::Mic, mic.stereo);
    if (pcmInput == sim::RecordInput::Mic) {
        for (int16_t v : mic.mono)
            for (int side = 0; side < 2; ++side) {
                pcmExpected.push_back(static_cast<uint8_t>(v & 0xFF));
                pcmExpected.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
            }
    } else {
        pcmExpected = Noise(44100 * 4 / 5, 6);
        std::vector<int16_t> line(pcmExpected.size() / 2);
        std::memcpy(line.data(), pcmExpected.data(), pcmExpected.size());
        system.Adc().SetSamples(pcmInput, line);
    }
    const std::vector<uint8_t> micExpected = Bytes({mic.mono.begin(), mic.mono.begin() + 16000 / 5});

    auto pcm = sim::Stream::Open(system, sim::kPinCapture, {44100}).stream;
    auto micStream = OpenMic(system, 16000);
    ASSERT_TRUE(pcm && micStream);
    EXPECT_DOUBLE_EQ(system.Machine().ConverterRate(machine::Box::PcmIn).Hz(), 44100);
    EXPECT_DOUBLE_EQ(system.Machine().ConverterRate(machine::Box::MicIn).Hz(), 16000);
    pcm->FeedCapture(pcmExpected.size(), {.packetBytes = 4096, .queueDepth = 4});
    micStream->FeedCapture(micExpected.size(), {.packetBytes = 1024, .queueDepth = 4});
    ASSERT_EQ(micStream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_EQ(pcm->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(pcm->Drain(2'000 * kMs));
    ASSERT_TRUE(micStream->Drain(2'000 * kMs));
    EXPECT_EQ(pcm->TakeCaptured(), pcmExpected) << "PCM capture";
    EXPECT_EQ(micStream->TakeCaptured(), micExpected) << "mic capture";
    EXPECT_EQ(system.Adc().DroppedFrames(), 0u);
    pcm->Close();
    micStream->Close();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(PcmInputs, MicNextToPcm, testing::Values(sim::RecordInput::Line, sim::RecordInput::Mic),
                         [](const auto& info) {
                             return std::string(info.param == sim::RecordInput::Mic ? "Microphone" : "Line");
                         });

// A format change programs the mic ADC again; the way back from D3 resets
// the codec's registers, and the mic ADC's rate and VRM come back before
// the stream runs again.
TEST(MicPath, KeepsItsRateAcrossAFormatChangeAndAPowerDown)
{
    sim::System system(RigOptions(Rig(StandardSrc)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    auto stream = OpenMic(system, 8000);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->SetFormat({22050, 1}), STATUS_SUCCESS);
    EXPECT_EQ(stream->SetFormat({22050, 2}), STATUS_NO_MATCH) << "the port's range has one channel";
    EXPECT_EQ(system.Machine().CodecRegister(0, 0x34), 22050);
    ASSERT_EQ(system.RequestPower(4), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(1), STATUS_SUCCESS);
    EXPECT_EQ(system.Machine().CodecRegister(0, 0x34), 22050);
    EXPECT_NE(system.Machine().CodecRegister(0, 0x2A) & kVrm, 0);
    EXPECT_DOUBLE_EQ(system.Machine().ConverterRate(machine::Box::MicIn).Hz(), 22050);

    const MicSignal mic = Signal(22050 / 10, 9);
    system.Adc().SetSamples(sim::RecordInput::Mic, mic.stereo);
    stream->FeedCapture(mic.mono.size() * 2 + 4 * 2000, {.packetBytes = 2000, .queueDepth = 4});
    ASSERT_EQ(stream->SetState(StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(stream->Drain(2'000 * kMs));
    ExpectRecorded(*stream, Bytes(mic.mono), 2000);
    stream->Close();
    ExpectCleanRemoval(system);
}

}  // namespace
}  // namespace systest
