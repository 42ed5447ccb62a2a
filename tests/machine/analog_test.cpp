// The analog mixer against a plain model of its arithmetic: every output
// sample (line, headphone, mono, the stereo mix the ADC records, the record
// gain, the mic ADC) as one double expression per sample gives it, for a
// table of register settings, with the DAC's samples arriving in pieces of
// every size (half frames included) and a register written between pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "machine/analog.h"
#include "machine/codec.h"

namespace machine {
namespace {

// Samples that reach the limits, make odd sums and wander: sample i of a
// signal, interleaved left and right.
int16_t SignalAt(uint32_t seed, uint64_t i)
{
    // In the first six of each 97 samples left sits at 32767 and right at -32768, and the next six
    // swap them. Gains above 0 dB then clip at both ends, and left plus right is -1, which puts
    // the mono average on the half -0.5.
    if (i % 97 < 6)
        return (i & 1) ? int16_t{-32768} : int16_t{32767};
    if (i % 97 < 12)
        return static_cast<int16_t>((i & 1) ? 32767 : -32768);
    // The value depends on the seed and the index alone, with no running state, so a test can work
    // out frame k straight from samples 2k and 2k+1, whatever pieces the mixer was fed.
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    // Small values tell roundings apart: 1 and 2 average 1.5, which becomes 2 when halves go to
    // even but 1 when cut toward zero.
    if (i % 97 < 40)
        return static_cast<int16_t>(static_cast<int>(x % 7) - 3);  // near zero: halves and ties
    return static_cast<int16_t>(x & 0xFFFF);
}

class TestSignal final : public SignalSource {
public:
    explicit TestSignal(uint32_t seed) : m_seed(seed) {}
    void Generate(std::span<int16_t> stereo) override
    {
        for (int16_t& s : stereo) s = SignalAt(m_seed, m_at++);
    }
    // m_at counts samples and a frame has two, so skipping 3 frames moves it by 6. It stays on a
    // left sample, and what follows is the same as if the skipped frames had been generated.
    void Skip(uint64_t frames) override { m_at += 2 * frames; }

private:
    uint32_t m_seed;
    uint64_t m_at = 0;
};

// Appends what each Frames call brings, so the vectors end up holding the whole run however it was
// cut: two entries per frame for line and headphone, one for mono.
struct Outputs final : AnalogOutputSink {
    std::vector<int16_t> line, headphone, mono;
    AnalogOutputSink::Outputs wanted;
    AnalogOutputSink::Outputs Wanted() const override { return wanted; }
    void Frames(std::span<const int16_t> l, std::span<const int16_t> h, std::span<const int16_t> m) override
    {
        line.insert(line.end(), l.begin(), l.end());
        headphone.insert(headphone.end(), h.begin(), h.end());
        mono.insert(mono.end(), m.begin(), m.end());
    }
};

// --- The model ---

// The registers as they read at one moment, by offset.
struct Registers {
    // One slot for each even offset from 0x00 to 0x7E; 0x26, for example, is slot 19.
    std::array<uint16_t, 64> value{};
    explicit Registers(const Codec& c)
    {
        // Going through Codec::Read puts a stuck value into the snapshot in place of the stored
        // one. The snapshot does not follow later writes, so each change of settings needs a new
        // one.
        for (uint8_t r = 0; r < 0x80; r += 2) value[r / 2] = c.Read(r);
    }
    uint16_t Read(uint8_t offset) const { return value[offset / 2]; }
};

// The clamp comes first so that the cast gets a value that fits: 40000 becomes 32767. In the
// default rounding mode nearbyint sends halves to the even neighbour, 2.5 to 2 and 3.5 to 4.
int16_t Round16(double v) { return static_cast<int16_t>(std::nearbyint(std::clamp(v, -32768.0, 32767.0))); }

struct Gain {
    double factor = 1.0;
    bool unity = true;
    bool muted = false;
};

// The comparison with 0.0 is exact: levels are multiples of 1.5, which a double holds without
// error, and -1.5 times 0 gives -0.0, which equals 0.0. A boosted microphone adds 20 to such a
// multiple and so never comes out as unity.
Gain GainOf(double db, bool muted) { return {db == 0.0 ? 1.0 : std::pow(10.0, db / 20.0), db == 0.0, muted}; }

unsigned Bits(uint16_t v, unsigned shift, unsigned width) { return (v >> shift) & ((1u << width) - 1); }

// Output volumes only attenuate, 1.5 dB a step, with left in the high byte and right in the low
// one; bit 15 mutes both. 0x0105 is -1.5 dB left and -7.5 dB right.
std::array<Gain, 2> Out(uint16_t v)
{
    return {GainOf(-1.5 * Bits(v, 8, 6), v & 0x8000), GainOf(-1.5 * Bits(v, 0, 6), v & 0x8000)};
}

// Input gains are centred on 8, which is 0 dB: 0 gives +12 dB and 31 gives -34.5 dB. 0x0A06 is
// therefore -3 dB left and +3 dB right.
std::array<Gain, 2> In(uint16_t v)
{
    return {GainOf(1.5 * (8.0 - Bits(v, 8, 5)), v & 0x8000), GainOf(1.5 * (8.0 - Bits(v, 0, 5)), v & 0x8000)};
}

// One frame of the outputs, from the registers, the DAC's frame and the
// line and microphone signals (the microphone's left sample on both sides).
struct Frame {
    // exact is the mix before any output volume, rounded and clipped to 16 bits; the record tests
    // compare the ADC's mix sources with it.
    std::array<int16_t, 2> line, headphone, exact;
    int16_t mono;
};

// Three stages: collect the inputs that are not muted, sum them as doubles into mix, then derive
// each output from mix. A null line or mic means no signal is attached, and that input adds
// nothing.
Frame Model(const Registers& c, std::array<int16_t, 2> pcm, const std::array<int16_t, 2>* line, const int16_t* mic)
{
    const uint16_t micReg = c.Read(0x0E);
    const bool boost = micReg & 0x0040;
    const bool monoFromMic = c.Read(0x20) & 0x0200;
    // Either of the two bits is enough to silence the mixer.
    const bool mixerOn = !(c.Read(0x26) & 0x0C00);
    const bool headphoneOn = !(c.Read(0x26) & 0x4000);
    struct Part {
        std::array<double, 2> in;
        std::array<Gain, 2> gain;
    };
    std::vector<Part> parts;
    // An input muted on both sides is dropped here, so it cannot stop another one from counting as
    // the single part below. With the PCM muted and the line at 0 dB, the line is the only part
    // left.
    auto add = [&](std::array<double, 2> in, std::array<Gain, 2> gain) {
        if (!(gain[0].muted && gain[1].muted))
            parts.push_back({in, gain});
    };
    add({double(pcm[0]), double(pcm[1])}, In(c.Read(0x18)));
    if (mic) {  // Mic1 comes before Line
        // The boost is added in dB before the conversion, so volume and boost make one factor:
        // 0x0045 is 4.5 + 20 = 24.5 dB, about 16.8 times. The order of the parts matters because
        // sums of doubles depend on it in their last bits, which can tip a rounding.
        const Gain g = GainOf(1.5 * (8.0 - Bits(micReg, 0, 5)) + (boost ? 20.0 : 0.0), micReg & 0x8000);
        add({double(*mic), double(*mic)}, {g, g});
    }
    if (line)
        add({double((*line)[0]), double((*line)[1])}, In(c.Read(0x10)));

    // Both sides must be at 0 dB: 0x0A08 leaves the right at unity but takes the left down 3 dB,
    // so it goes through the multiplying path.
    const bool single = parts.size() == 1 && !parts[0].gain[0].muted && !parts[0].gain[1].muted &&
                        parts[0].gain[0].unity && parts[0].gain[1].unity;
    std::array<double, 2> mix{0.0, 0.0};
    // Stays true for silence or one untouched part. Those samples are whole 16-bit numbers
    // already, so mix and exact hold equal values.
    bool integers = true;
    if (!mixerOn) {
    } else if (single) {
        mix = parts[0].in;
    } else {
        integers = false;
        for (const Part& p : parts)
            for (int ch = 0; ch < 2; ++ch)
                if (!p.gain[ch].muted)
                    mix[ch] += p.in[ch] * p.gain[ch].factor;
    }
    Frame f;
    f.exact = {Round16(mix[0]), Round16(mix[1])};
    // The volume is applied to the unclipped mix and the result rounded once. With PCM at +12 dB
    // and master at -9 dB, a sample of 10000 mixes to about 39811 and comes out as 14125; clipping
    // the mix first would give 11626.
    auto stereo = [&](std::array<Gain, 2> g, bool on) {
        std::array<int16_t, 2> out;
        for (int ch = 0; ch < 2; ++ch)
            out[ch] = !on || g[ch].muted ? int16_t{0} : g[ch].unity ? f.exact[ch] : Round16(mix[ch] * g[ch].factor);
        return out;
    };
    // Line has no power bit of its own here. With the mixer off it is silent because mix is still
    // zero.
    f.line = stereo(Out(c.Read(0x02)), true);
    f.headphone = stereo(Out(c.Read(0x04)), headphoneOn);
    const uint16_t monoReg = c.Read(0x06);
    const Gain mono = GainOf(-1.5 * Bits(monoReg, 0, 6), monoReg & 0x8000);
    // Mute wins over the source choice. Mono from the microphone takes the raw sample with the
    // boost but not the 0x0E volume or mute, so 0x8048 with mono at -3 dB turns 100 into 708.
    // Otherwise mono averages the unclipped mix: left 40000 and right 0 give 20000, where clipping
    // first would give about 16384.
    if (mono.muted)
        f.mono = 0;
    else if (monoFromMic)
        f.mono = mic && mixerOn ? Round16(*mic * (boost ? std::pow(10.0, 1.0) : 1.0) * mono.factor) : int16_t{0};
    else if (mono.unity && integers)
        f.mono = static_cast<int16_t>(std::nearbyint((f.exact[0] + f.exact[1]) / 2.0));
    else
        f.mono = Round16((mix[0] + mix[1]) / 2.0 * mono.factor);
    return f;
}

// --- The cases ---

struct Write {
    uint8_t reg;
    uint16_t value;
};

// The writes go on top of kOpen, so a case lists just the registers it changes. line and mic say
// whether that input gets a signal.
struct MixCase {
    const char* name;
    std::vector<Write> writes;
    bool line = false;
    bool mic = false;
};

void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

// Unmuted at 0 dB everywhere unless a case says otherwise.
const std::vector<Write> kOpen = {{0x02, 0x0000}, {0x04, 0x0000}, {0x06, 0x0000}, {0x18, 0x0808},
                                  {0x10, 0x0808}, {0x0E, 0x0008}, {0x26, 0x0000}};

const MixCase kMixCases[] = {
    {"PcmAtZeroDb", {}},
    {"MasterDown", {{0x02, 0x0105}}},
    {"MasterLeftOnly", {{0x02, 0x0700}}},
    {"MasterMuted", {{0x02, 0x8203}}},
    {"HeadphoneDownMonoDown", {{0x04, 0x0303}, {0x06, 0x0004}}},
    {"PcmGainClips", {{0x18, 0x0000}}},
    {"PcmGainAndMasterDown", {{0x18, 0x0004}, {0x02, 0x0606}, {0x06, 0x0001}}},
    {"PcmLeftDownRightZeroDb", {{0x18, 0x0A08}}},
    {"PcmQuiet", {{0x18, 0x1F1E}, {0x04, 0x0101}}},
    {"PcmMuted", {{0x18, 0x8808}}},
    {"LineAndPcm", {{0x10, 0x0A06}}, true},
    {"LineAloneAtZeroDb", {{0x18, 0x8808}}, true},
    {"LineAlone", {{0x18, 0x8808}, {0x10, 0x0303}, {0x02, 0x0202}}, true},
    {"MicBoostedIntoMix", {{0x0E, 0x0045}, {0x02, 0x0808}}, false, true},
    {"MicMutedMonoFromMic", {{0x0E, 0x8048}, {0x20, 0x0200}, {0x06, 0x0002}}, false, true},
    {"MonoFromMicWithoutMic", {{0x20, 0x0200}}},
    {"MonoFromMicAllMuted", {{0x18, 0x8808}, {0x0E, 0x8008}, {0x20, 0x0200}}, false, true},
    {"EverythingAtOnce", {{0x10, 0x0109}, {0x0E, 0x0041}, {0x18, 0x0710}, {0x02, 0x0103}, {0x04, 0x0501}}, true, true},
    {"MixerOff", {{0x26, 0x0400}}, true, true},
    {"MixerOffMonoFromMic", {{0x26, 0x0800}, {0x20, 0x0200}}, false, true},
    {"HeadphoneOff", {{0x26, 0x4000}, {0x02, 0x0101}}},
    {"MonoMuted", {{0x06, 0x8000}}},
    {"MonoAndHeadphoneMuted", {{0x06, 0x8000}, {0x04, 0x8000}}},
    {"MonoMutedHeadphoneOff", {{0x06, 0x8000}, {0x26, 0x4000}}},
    {"MonoMutedLineAndPcm", {{0x06, 0x8000}, {0x10, 0x0808}}, true},
};

// Low byte first. Seed 5 is the one the tests pass to SignalAt when they work out the DAC's
// samples, so the two must change together.
std::vector<uint8_t> DacBytes(size_t bytes)
{
    std::vector<uint8_t> out;
    for (uint64_t i = 0; out.size() < bytes; ++i) {
        const int16_t s = SignalAt(5, i);
        out.push_back(static_cast<uint8_t>(s & 0xFF));
        out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

// Piece lengths in bytes: odd sample counts leave half frames between them.
constexpr size_t kPieces[] = {2, 6, 4, 34, 4096, 1026, 18, 8200, 10, 4098, 62, 3000};

class AnalogMixerModel : public testing::TestWithParam<MixCase> {};

// The mixer over the DAC's samples in pieces; after a few, the master
// volume moves, and is heard from the first frame the next piece completes.
// `heard`: per frame, the registers as the mixer read them.
// `offset`: the DAC's bytes start this far into their buffer (an odd one
// leaves the samples unaligned).
Outputs RunMixer(const MixCase& mc, AnalogOutputSink::Outputs wanted, std::vector<Registers>& heard,
                 size_t& totalFrames, size_t offset = 0)
{
    Codec codec = Codec::Audio({});
    // A fresh codec starts out muted, so kOpen has to come first and the case's writes after it,
    // where they replace its values.
    for (const Write& w : kOpen) codec.Write(w.reg, w.value);
    for (const Write& w : mc.writes) codec.Write(w.reg, w.value);
    AnalogMixer mixer(codec);
    Outputs out;
    out.wanted = wanted;
    mixer.SetOutputSink(&out);
    // Each input needs two sources with the same seed, because the record side and the mix move
    // through the signal independently and a shared object would hand each of them only part of
    // it.
    TestSignal lineMix(11), lineRecord(11), micMix(23), micRecord(23);
    if (mc.line)
        mixer.SetInput(AnalogInput::Line, &lineRecord, &lineMix);
    if (mc.mic)
        mixer.SetInput(AnalogInput::Mic1, &micRecord, &micMix);
    const std::vector<uint8_t> dac = DacBytes(60000);
    // The filler bytes in front shift the samples by offset, and the subspan below hides them from
    // the mixer.
    std::vector<uint8_t> buffer(offset);
    buffer.insert(buffer.end(), dac.begin(), dac.end());
    const std::span<const uint8_t> bytes = std::span<const uint8_t>(buffer).subspan(offset);
    size_t at = 0;
    for (size_t piece = 0; at < bytes.size(); ++piece) {
        // The first six pieces add up to 5168 bytes, exactly 1292 frames, so frame 1292 is the
        // first with the new volume. The mute bit is kept: 0x8203 becomes 0x8402, and a muted case
        // stays muted.
        if (piece == 6)
            codec.Write(0x02, static_cast<uint16_t>((codec.Read(0x02) & 0x8000) | 0x0402));
        const size_t n = std::min(kPieces[piece % std::size(kPieces)], bytes.size() - at);
        mixer.Data(bytes.subspan(at, n));
        at += n;
        // resize fills only the new entries, so earlier frames keep the registers they were mixed
        // with. A piece that ends in half a frame leaves that frame to the next one: after the
        // first 2 bytes heard is still empty.
        heard.resize(at / 4, Registers(codec));  // the frames complete so far
    }
    totalFrames = bytes.size() / 4;
    return out;
}

TEST_P(AnalogMixerModel, EveryOutputSampleIsTheModels)
{
    const MixCase& mc = GetParam();
    std::vector<Registers> heard;
    size_t total = 0;
    const Outputs out = RunMixer(mc, {}, heard, total);
    // 60000 bytes are exactly 15000 frames, so no half frame may be left over at the end.
    ASSERT_EQ(out.line.size(), 2 * total);
    ASSERT_EQ(out.headphone.size(), 2 * total);
    ASSERT_EQ(out.mono.size(), total);
    // Guards the test itself: if the volume had not moved, the loop would check one setting only.
    ASSERT_NE(heard.front().Read(0x02), heard.back().Read(0x02));

    for (size_t k = 0; k < total; ++k) {
        const std::array<int16_t, 2> pcm{SignalAt(5, 2 * k), SignalAt(5, 2 * k + 1)};
        const std::array<int16_t, 2> line{SignalAt(11, 2 * k), SignalAt(11, 2 * k + 1)};
        const int16_t mic = SignalAt(23, 2 * k);
        const Frame f = Model(heard[k], pcm, mc.line ? &line : nullptr, mc.mic ? &mic : nullptr);
        ASSERT_EQ(out.line[2 * k], f.line[0]) << "frame " << k;
        ASSERT_EQ(out.line[2 * k + 1], f.line[1]) << "frame " << k;
        ASSERT_EQ(out.headphone[2 * k], f.headphone[0]) << "frame " << k;
        ASSERT_EQ(out.headphone[2 * k + 1], f.headphone[1]) << "frame " << k;
        ASSERT_EQ(out.mono[k], f.mono) << "frame " << k;
    }
}

// A sink that takes one output gets exactly that output's samples; the
// outputs it does not take are not worked out and come as silence.
TEST_P(AnalogMixerModel, AnOutputNobodyTakesIsNotWorkedOut)
{
    const MixCase& mc = GetParam();
    std::vector<Registers> heard;
    size_t total = 0;
    const Outputs all = RunMixer(mc, {}, heard, total);
    // An output that is not taken still arrives at full length, as zeros, so the comparison covers
    // its length too.
    const std::vector<int16_t> silentStereo(2 * total), silentMono(total);
    for (unsigned o = 0; o < 3; ++o) {
        std::vector<Registers> again;
        // The flags stand in the order line, headphone, mono, so o picks the one output taken in
        // this run.
        const Outputs one = RunMixer(mc, {o == 0, o == 1, o == 2}, again, total);
        EXPECT_EQ(one.line, o == 0 ? all.line : silentStereo) << "output " << o;
        EXPECT_EQ(one.headphone, o == 1 ? all.headphone : silentStereo) << "output " << o;
        EXPECT_EQ(one.mono, o == 2 ? all.mono : silentMono) << "output " << o;
    }
}

// The DAC's samples at an odd address, and at an even one in another
// buffer each time: the same outputs.
TEST_P(AnalogMixerModel, TheSamplesGiveTheSameOutputsAtAnyAddress)
{
    const MixCase& mc = GetParam();
    std::vector<Registers> heard;
    size_t total = 0;
    const Outputs aligned = RunMixer(mc, {}, heard, total);
    // Once with the three outputs taken and once with line alone. The headphone and mono checks
    // depend on wanted, since an output not taken comes as zeros and would not match the aligned
    // run.
    for (const AnalogOutputSink::Outputs wanted : {AnalogOutputSink::Outputs{}, AnalogOutputSink::Outputs{true, false, false}}) {
        for (size_t offset : {1, 2, 3}) {
            std::vector<Registers> again;
            const Outputs moved = RunMixer(mc, wanted, again, total, offset);
            EXPECT_EQ(moved.line, aligned.line) << "offset " << offset;
            if (wanted.headphone) {
                EXPECT_EQ(moved.headphone, aligned.headphone) << "offset " << offset;
            }
            if (wanted.mono) {
                EXPECT_EQ(moved.mono, aligned.mono) << "offset " << offset;
            }
        }
    }
}

// A level register's stuck value set, changed or taken away between two
// pieces, and a reset of the codec, are heard from the next piece on as a
// write is.
TEST(AnalogMixerLevels, StuckValuesAndResetsAreHeardFromTheNextPiece)
{
    Codec codec = Codec::Audio({});
    for (const Write& w : kOpen) codec.Write(w.reg, w.value);
    AnalogMixer mixer(codec);
    Outputs out;
    mixer.SetOutputSink(&out);
    // Edits through this reference are not writes, and the codec's version does not move for them,
    // so the mixer has to notice them some other way.
    std::array<StuckValue, 128>& stuck = codec.Faults().stuck;
    // The steps run in order on one codec and build on each other. The cold reset mutes the levels
    // again, and the step after it opens PCM and master while the headphone stays muted.
    const std::vector<std::function<void()>> changes = {
        [] {},
        [&] { stuck[0x02] = 0x0505; },
        [&] { stuck[0x02] = 0x8000; },
        [&] { stuck[0x02] = 0x0303; },
        [&] { stuck[0x02].reset(); },
        [&] { stuck[0x26] = 0x0400; },
        [&] { stuck[0x26].reset(); stuck[0x18] = 0x0A0A; },
        [&] { stuck[0x18].reset(); },
        [&] { codec.ColdReset(); },
        [&] { codec.Write(0x18, 0x0808); codec.Write(0x02, 0x0000); codec.Write(0x06, 0x8000); },
        [&] { codec.WarmReset(); },
        [&] { stuck[0x06] = 0x0000; stuck[0x04] = 0x0101; },
    };
    // Twelve steps of 150 frames make 1800 frames. The DAC's signal runs on across the steps,
    // which is why k counts from the start of the test and not of the step.
    constexpr size_t kFrames = 150;
    const std::vector<uint8_t> bytes = DacBytes(4 * kFrames * changes.size());
    for (size_t step = 0; step < changes.size(); ++step) {
        changes[step]();
        mixer.Data({bytes.data() + 4 * kFrames * step, 4 * kFrames});
        // Nothing changes between the Data call and this snapshot, so it holds what applied to the
        // whole piece.
        const Registers regs(codec);
        ASSERT_EQ(out.mono.size(), kFrames * (step + 1));
        for (size_t k = kFrames * step; k < kFrames * (step + 1); ++k) {
            const Frame f = Model(regs, {SignalAt(5, 2 * k), SignalAt(5, 2 * k + 1)}, nullptr, nullptr);
            ASSERT_EQ(out.line[2 * k], f.line[0]) << "step " << step << " frame " << k;
            ASSERT_EQ(out.line[2 * k + 1], f.line[1]) << "step " << step << " frame " << k;
            ASSERT_EQ(out.headphone[2 * k], f.headphone[0]) << "step " << step << " frame " << k;
            ASSERT_EQ(out.headphone[2 * k + 1], f.headphone[1]) << "step " << step << " frame " << k;
            ASSERT_EQ(out.mono[k], f.mono) << "step " << step << " frame " << k;
        }
    }
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Settings, AnalogMixerModel, testing::ValuesIn(kMixCases),
                         [](const testing::TestParamInfo<MixCase>& info) { return std::string(info.param.name); });

// --- The record side ---

struct RecordCase {
    const char* name;
    uint8_t left, right;  // record select codes
    uint16_t gain;        // 0x1C
    uint16_t mic;         // 0x0E
    std::vector<Write> writes;
    bool inputs = true;  // the line and the microphone have signals
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Source codes as the test's model reads them: 0 microphone, 4 line, 5 stereo mix, 6 mono mix,
// others silence. Left and right choose separately, so 0 and 4 record the microphone on the left
// and the line on the right.
const RecordCase kRecordCases[] = {
    {"LineAtZeroDb", 4, 4, 0x0000, 0x8008, {}},
    {"LineWithGain", 4, 4, 0x0305, 0x8008, {}},
    {"LineGainMuted", 4, 4, 0x8305, 0x8008, {}},
    {"MicBoosted", 0, 0, 0x0000, 0x8048, {}},
    {"MicBoostedWithGain", 0, 0, 0x0F0F, 0x0048, {}},
    {"MicLeftLineRight", 0, 4, 0x0102, 0x8008, {}},
    {"SilentInputWithGain", 1, 1, 0x0404, 0x8008, {}},
    {"StereoMix", 5, 5, 0x0000, 0x8008, {{0x18, 0x0406}}},
    {"StereoMixWithGain", 5, 5, 0x0600, 0x0008, {{0x10, 0x0A08}}},
    {"MonoMix", 6, 6, 0x0101, 0x8008, {{0x18, 0x0A0A}}},
    {"MonoMixLeftStereoMixRight", 6, 5, 0x0000, 0x8008, {}},
    {"StereoMixLeftLineRight", 5, 4, 0x0200, 0x8008, {{0x18, 0x0000}}},
    {"StereoMixOfThePcmAlone", 5, 5, 0x0000, 0x8008, {}, false},
    {"StereoMixOfThePcmAloneWithGain", 5, 5, 0x0302, 0x8008, {}, false},
    {"StereoMixOfThePcmAloneDown", 5, 5, 0x0000, 0x8008, {{0x18, 0x0A09}}, false},
    {"MonoMixOfThePcmAloneMuted", 6, 6, 0x0000, 0x8008, {{0x18, 0x8808}}, false},
    {"MixesOfThePcmAloneMixerOff", 6, 5, 0x0000, 0x8008, {{0x26, 0x0400}}, false},
    {"MonoMixLeftStereoMixRightOfThePcmAlone", 6, 5, 0x0000, 0x8008, {}, false},
};

class AnalogRecordModel : public testing::TestWithParam<RecordCase> {};

TEST_P(AnalogRecordModel, EveryRecordedSampleIsTheModels)
{
    const RecordCase& rc = GetParam();
    Codec codec = Codec::Audio({});
    for (const Write& w : kOpen) codec.Write(w.reg, w.value);
    for (const Write& w : rc.writes) codec.Write(w.reg, w.value);
    codec.Write(0x1A, static_cast<uint16_t>(rc.left << 8 | rc.right));
    codec.Write(0x1C, rc.gain);
    // Written last, so the case's microphone setting replaces the one from kOpen.
    codec.Write(0x0E, rc.mic);
    AnalogMixer mixer(codec);
    // The mic ADC gets a seed of its own, so taking its samples from the stereo ADC's microphone
    // source would show up as a mismatch.
    TestSignal lineMix(11), lineRecord(11), micMix(23), micRecord(23), micAdc(31);
    if (rc.inputs) {
        mixer.SetInput(AnalogInput::Line, &lineRecord, &lineMix);
        mixer.SetInput(AnalogInput::Mic1, &micRecord, &micMix, &micAdc);
    }

    // The DAC plays ahead (nobody listens to the outputs; the mix is
    // recorded or not), the ADCs take the frames in pieces.
    constexpr size_t kFrames = 3000;
    const std::vector<uint8_t> bytes = DacBytes(4 * kFrames);
    for (size_t at = 0, piece = 0; at < bytes.size(); ++piece) {
        const size_t n = std::min(kPieces[piece % std::size(kPieces)], bytes.size() - at);
        mixer.Data({bytes.data() + at, n});
        at += n;
    }
    std::vector<int16_t> stereo(2 * kFrames), mono(kFrames);
    // Counted in frames, unlike kPieces. The list wraps round and the last take is cut to what is
    // left of the 3000.
    constexpr size_t kTakes[] = {1, 7, 100, 1500, 9, 33};
    for (size_t at = 0, take = 0; at < kFrames; ++take) {
        const size_t n = std::min(kTakes[take % std::size(kTakes)], kFrames - at);
        mixer.RecordStereo(rc.left, rc.right, {stereo.data() + 2 * at, 2 * n});
        mixer.RecordMic({mono.data() + at, n});
        at += n;
    }

    const Registers regs(codec);
    // The mute in 0x0E plays no part in recording: with 0x8048 the mix has no microphone, yet the
    // ADC still records it at ten times its level.
    const bool boost = rc.mic & 0x0040;
    // Record gain only amplifies, from 0 to 22.5 dB in 1.5 dB steps: 0x0305 turns 1000 into 1679
    // on the left and 2371 on the right.
    const std::array<Gain, 2> gain{GainOf(1.5 * Bits(rc.gain, 8, 4), rc.gain & 0x8000),
                                   GainOf(1.5 * Bits(rc.gain, 0, 4), rc.gain & 0x8000)};
    auto isMix = [](uint8_t code) { return code == 5 || code == 6; };
    for (size_t k = 0; k < kFrames; ++k) {
        const std::array<int16_t, 2> pcm{SignalAt(5, 2 * k), SignalAt(5, 2 * k + 1)};
        const std::array<int16_t, 2> line =
            rc.inputs ? std::array<int16_t, 2>{SignalAt(11, 2 * k), SignalAt(11, 2 * k + 1)} : std::array<int16_t, 2>{};
        const int16_t micSample = rc.inputs ? SignalAt(23, 2 * k) : int16_t{0};
        // The ADC records the mix ahead of the output volumes and already clipped, so the record
        // gain below works on 16-bit samples.
        const std::array<int16_t, 2> exact =
            rc.inputs ? Model(regs, pcm, &line, &micSample).exact : Model(regs, pcm, nullptr, nullptr).exact;
        // Integer division cuts toward zero, unlike the mono output's rounding: 1 and 2 give 1
        // here and 2 there. The sum is an int and cannot overflow.
        const auto monoMix = static_cast<int16_t>((exact[0] + exact[1]) / 2);
        auto source = [&](uint8_t code) -> std::array<int16_t, 2> {
            switch (code) {
                case 0: {
                    // The boost clips by itself before the record gain: 5000 becomes 32767, not
                    // 50000, and the gain then starts from there.
                    const int16_t m = boost ? Round16(micSample * std::pow(10.0, 1.0)) : micSample;
                    return {m, m};
                }
                case 4: return line;
                case 5: return exact;
                case 6: return {monoMix, monoMix};
                default: return {0, 0};
            }
        };
        // Each side takes its own channel of its own source, so stereo mix on the left and line on
        // the right pair the mix's left sample with the line's right one.
        std::array<int16_t, 2> want{source(rc.left)[0], source(rc.right)[1]};
        if (rc.left != rc.right && isMix(rc.left) && isMix(rc.right))
            (rc.left == 6 ? want[0] : want[1]) = monoMix;
        // One bit mutes both sides, so looking at gain[0] is enough. A side at 0 dB passes through
        // the multiplication unchanged.
        if (!(gain[0].unity && gain[1].unity && !gain[0].muted))
            for (int ch = 0; ch < 2; ++ch)
                want[ch] = gain[ch].muted ? int16_t{0} : Round16(want[ch] * gain[ch].factor);
        ASSERT_EQ(stereo[2 * k], want[0]) << "frame " << k;
        ASSERT_EQ(stereo[2 * k + 1], want[1]) << "frame " << k;
        // The mic ADC follows the boost but not the record gain in 0x1C.
        const int16_t adc = rc.inputs ? SignalAt(31, 2 * k) : int16_t{0};
        ASSERT_EQ(mono[k], boost ? Round16(adc * std::pow(10.0, 1.0)) : adc) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, AnalogRecordModel, testing::ValuesIn(kRecordCases),
                         [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace machine
