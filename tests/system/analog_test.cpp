// What the mixer's nodes do to the sound: levels measured on the simulated
// codec's outputs and on what its ADC records, after SETs through the
// driver's property handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>

#include "mixer_fixture.h"
#include "sim/analog.h"
#include "sim/stream.h"

namespace systest {
namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr double kDbPerStep = 1.5;

// The level of a sine of this peak, in dB of full scale.
double ToneDb(double peak) { return 20 * std::log10(peak / 32768.0 / std::numbers::sqrt2); }

std::vector<uint8_t> TonePcm(size_t frames, int16_t peakLeft, int16_t peakRight)
{
    std::vector<uint8_t> bytes(frames * 4);
    for (size_t i = 0; i < frames; ++i) {
        const int16_t s[2] = {static_cast<int16_t>(std::lround(peakLeft * std::sin(i * 0.0613))),
                              static_cast<int16_t>(std::lround(peakRight * std::sin(i * 0.0811)))};
        std::memcpy(&bytes[4 * i], s, 4);
    }
    return bytes;
}

class AnalogTest : public MixerTest {
public:
    void SetVolume(uint32_t node, double db)
    {
        const auto raw = static_cast<int32_t>(std::lround(db * 65536));
        for (int32_t channel : {0, 1}) {
            if (channel == 1 && client->Channels(node) != 2) break;
            ASSERT_EQ(Set(node, sim::kPropVolumeLevel, channel, raw), STATUS_SUCCESS);
        }
    }
    void SetMute(uint32_t node, bool on)
    {
        for (int32_t channel : {0, 1}) {
            if (channel == 1 && client->Channels(node) != 2) break;
            ASSERT_EQ(Set(node, sim::kPropMute, channel, on), STATUS_SUCCESS);
        }
    }
    void Select(uint32_t mux, int32_t input) { ASSERT_EQ(Set(mux, sim::kPropMuxSource, std::nullopt, input), STATUS_SUCCESS); }

    // Plays 0.1 s of two tones and keeps what the DAC and the outputs got.
    void Play()
    {
        Analog().Capture(1 << 20);
        Analog().ClearCaptured();
        system->Dac().Capture(1 << 22);
        system->Dac().ClearCaptured();
        ASSERT_NO_FATAL_FAILURE(PlayTones());
        const auto& raw = system->Dac().Captured();
        dac.resize(raw.size() / 2);
        std::memcpy(dac.data(), raw.data(), dac.size() * 2);
        line = Out(sim::AnalogOutput::Line);
        headphone = Out(sim::AnalogOutput::Headphone);
        mono = Out(sim::AnalogOutput::Mono);
    }

    void PlayTones()
    {
        auto open = sim::Stream::Open(*system, sim::kPinPlayback, {48000});
        ASSERT_EQ(open.status, STATUS_SUCCESS);
        open.stream->Feed(TonePcm(4800, 9000, 6000));
        ASSERT_EQ(open.stream->SetState(sim::StreamState::Run), STATUS_SUCCESS);
        ASSERT_TRUE(open.stream->Drain(1'000 * kMs));
        open.stream->Close();
    }

    // Records 0.1 s at 48 kHz (whole periods of the tests' tones).
    std::vector<int16_t> Record()
    {
        auto open = sim::Stream::Open(*system, sim::kPinCapture, {48000});
        EXPECT_EQ(open.status, STATUS_SUCCESS);
        if (!open.stream) return {};
        open.stream->FeedCapture(4800 * 4);
        EXPECT_EQ(open.stream->SetState(sim::StreamState::Run), STATUS_SUCCESS);
        EXPECT_TRUE(open.stream->Drain(1'000 * kMs));
        auto bytes = open.stream->TakeCaptured();
        open.stream->Close();
        std::vector<int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    sim::AnalogPorts& Analog() { return system->Analog(); }
    std::vector<int16_t> Out(sim::AnalogOutput o) { return Analog().Captured(o); }
    // The stretch of an output that carried the played data (the stop's fill
    // follows it).
    std::vector<int16_t> Played(const std::vector<int16_t>& output, size_t perFrame) const
    {
        const size_t n = std::min(output.size(), dac.size() / 2 * perFrame);
        return {output.begin(), output.begin() + static_cast<ptrdiff_t>(n)};
    }

    std::vector<int16_t> dac, line, headphone, mono;
};

// The output levels a set of node SETs gives, against the DAC's samples.
struct OutputCase {
    const char* name;
    std::function<void(AnalogTest&)> apply;
    double lineDropDb;       // per channel, +inf: silent
    double headphoneDropDb;
};

constexpr double kSilent = INFINITY;

class AnalogOutputs : public AnalogTest, public testing::WithParamInterface<OutputCase> {};

TEST_P(AnalogOutputs, LevelsFollowTheNodes)
{
    Boot();
    const OutputCase& c = GetParam();
    c.apply(*this);
    Play();
    ASSERT_FALSE(dac.empty());
    const auto playedLine = Played(line, 2), playedPhone = Played(headphone, 2);
    for (unsigned ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch ? "right" : "left");
        const double ref = sim::LevelDb(dac, 2, ch);
        for (auto [out, drop] : {std::pair{&playedLine, c.lineDropDb}, std::pair{&playedPhone, c.headphoneDropDb}}) {
            if (std::isinf(drop))
                EXPECT_TRUE(std::isinf(sim::LevelDb(*out, 2, ch)));
            else
                EXPECT_NEAR(ref - sim::LevelDb(*out, 2, ch), drop, 0.01);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, AnalogOutputs,
    testing::Values(
        // The SET of -10 dB lands on the step the conversion picks: 7 of 1.5 dB.
        OutputCase{"Master10dB", [](AnalogTest& t) { t.SetVolume(WSS_MASTER_VOLUME, -10); }, 7 * kDbPerStep, 0},
        OutputCase{"Pcm4p5dB", [](AnalogTest& t) { t.SetVolume(WSS_PCM_OUT_VOLUME, -4.5); }, 4.5, 4.5},
        OutputCase{"PcmPlus3dB", [](AnalogTest& t) { t.SetVolume(WSS_PCM_OUT_VOLUME, 3); }, -3, -3},
        OutputCase{"PcmAndMaster",
                   [](AnalogTest& t) {
                       t.SetVolume(WSS_PCM_OUT_VOLUME, -6);
                       t.SetVolume(WSS_MASTER_VOLUME, -3);
                   },
                   9, 6},
        OutputCase{"Headphone21dB", [](AnalogTest& t) { t.SetVolume(WSS_HPHONE_VOLUME, -21); }, 0, 21},
        OutputCase{"MasterMute", [](AnalogTest& t) { t.SetMute(WSS_MASTER_MUTE, true); }, kSilent, 0},
        OutputCase{"HeadphoneMute", [](AnalogTest& t) { t.SetMute(WSS_HPHONE_MUTE, true); }, 0, kSilent},
        OutputCase{"PcmMute", [](AnalogTest& t) { t.SetMute(WSS_PCM_OUT_MUTE, true); }, kSilent, kSilent}),
    [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

TEST_F(AnalogTest, AtZeroDbThePcmPathIsBitExact)
{
    Boot();
    // An unmuted analog input without a signal adds nothing.
    ASSERT_EQ(Reg(kPcmReg), 0x0808);
    Play();
    ASSERT_GE(line.size(), dac.size());
    EXPECT_EQ(Played(line, 2), dac);
    EXPECT_EQ(Played(headphone, 2), dac);

    // Back at 0 dB after a detour, still exact.
    SetVolume(WSS_PCM_OUT_VOLUME, -12);
    SetVolume(WSS_PCM_OUT_VOLUME, 0);
    Play();
    EXPECT_EQ(Played(line, 2), dac);
}

TEST_F(AnalogTest, AnalogInputsMixIntoTheOutputsAndTheMonoOutputPicksMixOrMicrophone)
{
    Boot();
    SetMute(WSS_PCM_OUT_MUTE, true);
    Analog().SetTone(sim::AnalogInput::Line, 1000, 4000);
    SetVolume(WSS_LINE_VOLUME, 6);
    Play();
    const auto playedLine = Played(line, 2);
    EXPECT_NEAR(sim::LevelDb(playedLine, 2, 0), ToneDb(4000) + 6, 0.02);
    // The mono output is the mix of both channels, at 0 dB.
    EXPECT_NEAR(sim::LevelDb(Played(mono, 1)), ToneDb(4000) + 6, 0.02);

    // From the microphone: its boost, not its mix volume or mute.
    Analog().SetTone(sim::AnalogInput::Mic1, 700, 1000);
    ASSERT_EQ(Set(WSS_MIC_BOOST, sim::kPropAgc, 0, 1), STATUS_SUCCESS);
    Select(WSS_MONO_SELECT, 2);
    SetVolume(WSS_MONO_MIC_VOLUME, -3);
    SetVolume(WSS_MONO_PCM_VOLUME, -30);  // the path not selected: no effect
    Play();
    EXPECT_NEAR(sim::LevelDb(Played(mono, 1)), ToneDb(1000) + 20 - 3, 0.02);
    // The microphone is still muted in the mix: the line carries only line-in.
    EXPECT_NEAR(sim::LevelDb(Played(line, 2), 2, 0), ToneDb(4000) + 6, 0.02);
}

// Each mono path has its own volume node and one codec field serves both:
// the mono output plays at the level of the path selected, whichever node
// was set last.
TEST_F(AnalogTest, TheMonoOutputFollowsTheSelectedPathsVolume)
{
    Boot();
    SetMute(WSS_PCM_OUT_MUTE, true);
    Analog().SetTone(sim::AnalogInput::Line, 1000, 4000);
    Analog().SetTone(sim::AnalogInput::Mic1, 700, 4000);
    SetVolume(WSS_MONO_PCM_VOLUME, -3);
    SetVolume(WSS_MONO_MIC_VOLUME, -21);
    Play();
    EXPECT_NEAR(sim::LevelDb(Played(mono, 1)), ToneDb(4000) - 3, 0.02) << "the mix at its own -3 dB";

    Select(WSS_MONO_SELECT, 2);
    Play();
    EXPECT_NEAR(sim::LevelDb(Played(mono, 1)), ToneDb(4000) - 21, 0.02) << "the microphone at its own -21 dB";

    Select(WSS_MONO_SELECT, 1);
    Play();
    EXPECT_NEAR(sim::LevelDb(Played(mono, 1)), ToneDb(4000) - 3, 0.02) << "back to the mix's level";
}

TEST_F(AnalogTest, RecordSelectAndRecordGainReachTheAdc)
{
    Boot();
    Analog().SetTone(sim::AnalogInput::Line, 1000, 8000);
    Analog().SetTone(sim::AnalogInput::Cd, 440, 2000);
    struct Case {
        const char* name;
        int32_t select;    // mux input: record select code + 1
        uint32_t gainNode;  // the record gain node of that input
        double gainDb;
        double expectDb;
    } cases[] = {
        {"line", 5, WSS_LINE_IN_VOLUME, 0, ToneDb(8000)},
        {"cd", 2, WSS_CD_IN_VOLUME, 0, ToneDb(2000)},
        {"cd +6 dB", 2, WSS_CD_IN_VOLUME, 6, ToneDb(2000) + 6},
        {"line +4.5 dB", 5, WSS_LINE_IN_VOLUME, 4.5, ToneDb(8000) + 4.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Select(WSS_ADC_SELECT, c.select);
        SetVolume(c.gainNode, c.gainDb);
        const auto recorded = Record();
        ASSERT_FALSE(recorded.empty());
        EXPECT_NEAR(sim::LevelDb(recorded, 2, 0), c.expectDb, 0.02);
        EXPECT_NEAR(sim::LevelDb(recorded, 2, 1), c.expectDb, 0.02);
    }
}

// The microphone and the phone are mono inputs: the codec records their one
// signal (the source's left channel) on both ADC channels, whatever the
// source's right channel holds.
TEST_F(AnalogTest, MonoInputsAreRecordedOnBothChannels)
{
    auto stereo = [](int seed) {
        std::vector<int16_t> samples(2 * 9600);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(((i | 1) * 7919 * seed + (i & 1) * 12345) % 20011 - 10000);
        return samples;
    };
    const auto mic = stereo(1), phone = stereo(3);
    struct Case {
        const char* name;
        std::vector<sim::RegValue> registry;
        int32_t select;  // mux input, 0: as the registry left it
        const std::vector<int16_t>* left;
        const std::vector<int16_t>* right;
    } cases[] = {
        {"microphone", {}, 1, &mic, &mic},
        {"phone", {}, 8, &phone, &phone},
        {"microphone left, phone right", {Word("Pelk", "RecordSelect", 0x0007)}, 0, &mic, &phone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(c.registry);
        Analog().SetSamples(sim::AnalogInput::Mic1, mic);
        Analog().SetSamples(sim::AnalogInput::Phone, phone);
        if (c.select) Select(WSS_ADC_SELECT, c.select);
        const auto recorded = Record();
        ASSERT_EQ(recorded.size(), 2u * 4800);
        for (size_t i = 0; i < recorded.size(); i += 2) {
            ASSERT_EQ(recorded[i], (*c.left)[i]) << "frame " << i / 2;
            ASSERT_EQ(recorded[i + 1], (*c.right)[i]) << "frame " << i / 2 << ": the input's one signal";
        }
        ExpectCleanRemoval(*system);
    }
}

// Without a capture, a listener gets the blocks of the outputs it names
// and no others, the samples a capture keeps; OnFrames' callback the same;
// after Listen(nullptr), nothing.
TEST_F(AnalogTest, AListenerGetsTheOutputsItNamesAsACaptureKeepsThem)
{
    Boot();
    SetVolume(WSS_HPHONE_VOLUME, -6);  // line at 0 dB as the DAC got it, the others worked out
    Play();
    Analog().Capture(0);
    struct Keep final : sim::AnalogListener {
        std::array<std::vector<int16_t>, 3> got;
        void Frames(sim::AnalogOutput output, std::span<const int16_t> samples) override
        {
            auto& to = got[static_cast<size_t>(output)];
            to.insert(to.end(), samples.begin(), samples.end());
        }
    } keep;
    using sim::AnalogOutput;
    for (const std::vector<AnalogOutput>& outputs :
         {std::vector<AnalogOutput>{AnalogOutput::Line}, {AnalogOutput::Headphone, AnalogOutput::Mono},
          {AnalogOutput::Line, AnalogOutput::Headphone, AnalogOutput::Mono}}) {
        keep.got = {};
        Analog().Listen(&keep, outputs);
        ASSERT_NO_FATAL_FAILURE(PlayTones());
        Analog().Listen(nullptr);
        ASSERT_NO_FATAL_FAILURE(PlayTones());
        for (AnalogOutput o : {AnalogOutput::Line, AnalogOutput::Headphone, AnalogOutput::Mono}) {
            const auto& got = keep.got[static_cast<size_t>(o)];
            SCOPED_TRACE(static_cast<int>(o));
            if (std::find(outputs.begin(), outputs.end(), o) == outputs.end()) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            const std::vector<int16_t>& kept = o == AnalogOutput::Line ? line : o == AnalogOutput::Headphone ? headphone : mono;
            ASSERT_GE(got.size(), dac.size() / 2 * (o == AnalogOutput::Mono ? 1 : 2));
            EXPECT_EQ(got, kept);
        }
    }
    std::vector<int16_t> called;
    Analog().OnFrames(
        [&](AnalogOutput output, std::span<const int16_t> samples) {
            EXPECT_EQ(output, AnalogOutput::Headphone);
            called.insert(called.end(), samples.begin(), samples.end());
        },
        {AnalogOutput::Headphone});
    ASSERT_NO_FATAL_FAILURE(PlayTones());
    Analog().OnFrames(nullptr);
    ASSERT_NO_FATAL_FAILURE(PlayTones());
    ASSERT_GE(called.size(), dac.size());
    EXPECT_EQ(called, headphone);
}

TEST_F(AnalogTest, AtZeroDbTheRecordPathIsBitExact)
{
    Boot();
    std::vector<int16_t> samples(2 * 9600);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 7919) % 20011 - 10000);
    Analog().SetSamples(sim::AnalogInput::Cd, samples);
    Select(WSS_ADC_SELECT, 2);
    auto open = sim::Stream::Open(*system, sim::kPinCapture, {48000});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    open.stream->FeedCapture(4800 * 4);
    ASSERT_EQ(open.stream->SetState(sim::StreamState::Run), STATUS_SUCCESS);
    ASSERT_TRUE(open.stream->Drain(1'000 * kMs));
    auto bytes = open.stream->TakeCaptured();
    open.stream->Close();
    ASSERT_EQ(bytes.size(), 4800u * 4);
    EXPECT_EQ(std::memcmp(bytes.data(), samples.data(), bytes.size()), 0);
}

}  // namespace
}  // namespace systest
