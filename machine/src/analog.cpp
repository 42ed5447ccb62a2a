#include "machine/analog.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace machine {

namespace {

constexpr size_t kBlockFrames = 1024;
// About 85 ms at 48 kHz: the record side lags the output by at most one
// catch-up, so the stereo mix it hears never needs more.
constexpr size_t kMixFifoFrames = 4096;

constexpr uint16_t kMute = 0x8000;
constexpr uint8_t kRecordStereoMix = 5;
constexpr uint8_t kRecordMonoMix = 6;

// To the nearest integer, ties to even (as nearbyint in the default rounding
// mode), limited to 16 bits. Limiting first gives the same result (the limits
// are integers) and keeps the rounding to adding and taking away 1.5 * 2^52,
// where the spacing of doubles is 1: no library call, so a block loop
// vectorises.
inline int16_t Clip(double value)
{
    constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52
    double limited = value < -32768.0 ? -32768.0 : value;
    limited = limited > 32767.0 ? 32767.0 : limited;
    return static_cast<int16_t>(static_cast<int32_t>((limited + kRound) - kRound));
}

// The per-sample loops of the mixer, eight samples at a time in the vector
// unit where there is one, with the same double operations in the same order
// as the scalar form that takes the rest: the results are the same bits.
#if defined(__SSE2__)
constexpr size_t kLanes = 8;

// Eight samples as doubles, two to a register, in order.
struct Eight {
    __m128d a, b, c, d;

    template <class F>
    Eight Map(F f) const
    {
        return {f(a), f(b), f(c), f(d)};
    }
};

inline Eight Widen(const double* at)
{
    return {_mm_loadu_pd(at), _mm_loadu_pd(at + 2), _mm_loadu_pd(at + 4), _mm_loadu_pd(at + 6)};
}

inline Eight Widen(const int16_t* at)
{
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
    const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
    return {_mm_cvtepi32_pd(low), _mm_cvtepi32_pd(_mm_shuffle_epi32(low, 0xEE)), _mm_cvtepi32_pd(high),
            _mm_cvtepi32_pd(_mm_shuffle_epi32(high, 0xEE))};
}

// Clip on each of the eight: rounded to the nearest integer, ties to even
// (the conversion in the default rounding mode, as Clip's adding and taking
// away), then limited to 16 bits by the saturating pack. Limiting after the
// rounding gives the same as before it (the limits are integers), and every
// mix the registers can give stays far inside the 32 bits the conversion
// takes: nine inputs of 16 bits at no more than +32 dB (the microphone's
// gain and boost).
inline void Narrow(const Eight& e, int16_t* at)
{
    const __m128i first = _mm_unpacklo_epi64(_mm_cvtpd_epi32(e.a), _mm_cvtpd_epi32(e.b));
    const __m128i second = _mm_unpacklo_epi64(_mm_cvtpd_epi32(e.c), _mm_cvtpd_epi32(e.d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_packs_epi32(first, second));
}
#endif

// out[i] = Clip(in[i] * factor), the factor alternating left and right; in
// and out may be the same.
template <class Sample>
void ScaleClip(const Sample* in, int16_t* out, size_t n, double left, double right)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128d factor = _mm_set_pd(right, left);
    for (; i + kLanes <= n; i += kLanes)
        Narrow(Widen(in + i).Map([&](__m128d v) { return _mm_mul_pd(v, factor); }), out + i);
#endif
    for (; i < n; ++i) out[i] = Clip(in[i] * ((i & 1) ? right : left));
}

// The mix: mix[i] = in[i] * factor for the first part, mix[i] += in[i] *
// factor for the others (the factor alternating left and right). A muted
// channel's factor is 0: it adds a zero, which changes no sum but the sign
// of a zero, and no output tells the zeros apart.
template <bool First>
void Accumulate(const int16_t* in, double* mix, size_t n, double left, double right)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128d factor = _mm_set_pd(right, left);
    for (; i + kLanes <= n; i += kLanes) {
        Eight e = Widen(in + i).Map([&](__m128d v) { return _mm_mul_pd(v, factor); });
        if (!First) {
            const Eight before = Widen(mix + i);
            e = {_mm_add_pd(before.a, e.a), _mm_add_pd(before.b, e.b), _mm_add_pd(before.c, e.c),
                 _mm_add_pd(before.d, e.d)};
        }
        _mm_storeu_pd(mix + i, e.a);
        _mm_storeu_pd(mix + i + 2, e.b);
        _mm_storeu_pd(mix + i + 4, e.c);
        _mm_storeu_pd(mix + i + 6, e.d);
    }
#endif
    for (; i < n; ++i) {
        const double product = in[i] * ((i & 1) ? right : left);
        mix[i] = First ? product : mix[i] + product;
    }
}

// mono[f] = Clip((left + right) / 2 * factor) of the frame's two samples.
template <class Sample>
void MonoScaleClip(const Sample* stereo, int16_t* mono, size_t frames, double factor)
{
    size_t f = 0;
#if defined(__SSE2__)
    const __m128d half = _mm_set1_pd(0.5);  // dividing by 2 and multiplying by 1/2 round alike
    const __m128d scale = _mm_set1_pd(factor);
    auto sums = [](__m128d one, __m128d two) {  // two frames' left + right
        return _mm_add_pd(_mm_unpacklo_pd(one, two), _mm_unpackhi_pd(one, two));
    };
    for (; f + kLanes <= frames; f += kLanes) {
        const Eight x = Widen(stereo + 2 * f), y = Widen(stereo + 2 * f + kLanes);
        const Eight mean = Eight{sums(x.a, x.b), sums(x.c, x.d), sums(y.a, y.b), sums(y.c, y.d)}.Map(
            [&](__m128d v) { return _mm_mul_pd(_mm_mul_pd(v, half), scale); });
        Narrow(mean, mono + f);
    }
#endif
    for (; f < frames; ++f)
        mono[f] = Clip((static_cast<double>(stereo[2 * f]) + static_cast<double>(stereo[2 * f + 1])) / 2.0 * factor);
}

// mono[f] = Clip(stereo[2f] * first * second): a frame's left sample, scaled
// twice.
void LeftScaleClip(const int16_t* stereo, int16_t* mono, size_t frames, double first, double second)
{
    size_t f = 0;
#if defined(__SSE2__)
    const __m128d a = _mm_set1_pd(first), b = _mm_set1_pd(second);
    auto lefts = [](const int16_t* at) {  // four frames' left samples as 32 bits
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_srai_epi32(_mm_slli_epi32(s, 16), 16);
    };
    for (; f + kLanes <= frames; f += kLanes) {
        const __m128i x = lefts(stereo + 2 * f), y = lefts(stereo + 2 * f + kLanes);
        const Eight e{_mm_cvtepi32_pd(x), _mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xEE)), _mm_cvtepi32_pd(y),
                      _mm_cvtepi32_pd(_mm_shuffle_epi32(y, 0xEE))};
        Narrow(e.Map([&](__m128d v) { return _mm_mul_pd(_mm_mul_pd(v, a), b); }), mono + f);
    }
#endif
    for (; f < frames; ++f) mono[f] = Clip(stereo[2 * f] * first * second);
}

// The mean of each frame's two samples, a half rounded to even: what
// MonoScaleClip gives at a factor of 1, in integers.
void MonoMean(const int16_t* stereo, int16_t* mono, size_t frames)
{
    size_t f = 0;
#if defined(__SSE2__)
    const __m128i ones16 = _mm_set1_epi16(1), ones32 = _mm_set1_epi32(1);
    auto mean = [&](const int16_t* at) {
        const __m128i sum = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), ones16);
        const __m128i half = _mm_srai_epi32(sum, 1);
        return _mm_add_epi32(half, _mm_and_si128(_mm_and_si128(sum, half), ones32));
    };
    for (; f + kLanes <= frames; f += kLanes)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mono + f),
                         _mm_packs_epi32(mean(stereo + 2 * f), mean(stereo + 2 * f + kLanes)));
#endif
    for (; f < frames; ++f) {
        const int32_t sum = int32_t{stereo[2 * f]} + stereo[2 * f + 1];
        const int32_t half = sum >> 1;
        mono[f] = static_cast<int16_t>(half + ((sum & 1) & (half & 1)));
    }
}

// Silence for a whole block of any output.
constexpr std::array<int16_t, 2 * kBlockFrames> kSilence{};

unsigned Field(uint16_t reg, unsigned shift, unsigned width) { return (reg >> shift) & ((1u << width) - 1); }

}  // namespace

namespace {

// Every level the registers can give is a multiple of 0.5 dB between the
// quietest attenuation and the loudest gain with the microphone boost; their
// factors are worked out once.
constexpr int kHalfDbLow = -200;
constexpr int kHalfDbHigh = 80;

double Factor(double db)
{
    static const auto table = [] {
        std::array<double, kHalfDbHigh - kHalfDbLow + 1> t{};
        for (int h = kHalfDbLow; h <= kHalfDbHigh; ++h)
            t[static_cast<size_t>(h - kHalfDbLow)] = std::pow(10.0, (h / 2.0) / 20.0);
        return t;
    }();
    const double half = db * 2.0;
    if (half >= kHalfDbLow && half <= kHalfDbHigh && half == std::floor(half))
        return table[static_cast<size_t>(static_cast<int>(half) - kHalfDbLow)];
    return std::pow(10.0, db / 20.0);
}

}  // namespace

Level Level::Db(double db, bool muted)
{
    Level l;
    l.muted = muted;
    l.unity = db == 0.0;
    l.factor = l.unity ? 1.0 : Factor(db);
    return l;
}

// Every level of the mixer as the registers give it now.
struct AnalogMixer::Levels {
    std::array<std::array<Level, 2>, kAnalogInputCount> input;  // per input and channel
    std::array<Level, 2> pcm;
    std::array<Level, 2> master;
    std::array<Level, 2> headphone;
    Level mono;
    Level micBoost;
    AnalogInput mic = AnalogInput::Mic1;
    bool monoFromMic = false;
    bool mixerOn = true;
    bool headphoneOn = true;
    // With no input signal in the mix, what each output (line, headphone,
    // mono) and the rounded mix are.
    enum class Pass : uint8_t { Pcm, Silence, Worked };
    std::array<Pass, 3> alone{};
    Pass aloneMix = Pass::Worked;
};

// One block's mix: its doubles, or (sum null) integers that are the mix.
struct AnalogMixer::BlockMix {
    const double* sum = nullptr;
    const int16_t* exact = nullptr;  // the mix rounded, once it is worked out
    bool silent = false;             // all zeros
    size_t samples = 0;
};

AnalogMixer::AnalogMixer(const Codec& codec) : m_codec(codec)
{
    m_scratch.resize(2 * kBlockFrames);
    m_line.resize(2 * kBlockFrames);
    m_headphone.resize(2 * kBlockFrames);
    m_mono.resize(kBlockFrames);
    // Sized once for the largest block: a block is at most kBlockFrames.
    m_inputBlock.resize(kAnalogInputCount * 2 * kBlockFrames);
    m_exactBlock.resize(2 * kBlockFrames);
    m_mixBlock.resize(2 * kBlockFrames);
}

void AnalogMixer::SetInput(AnalogInput input, SignalSource* recordSide, SignalSource* mixSide,
                           SignalSource* micAdcSide)
{
    m_record[static_cast<size_t>(input)] = recordSide;
    m_mix[static_cast<size_t>(input)] = mixSide;
    m_micAdc[static_cast<size_t>(input)] = micAdcSide;
    m_mixInputs = std::any_of(m_mix.begin(), m_mix.end(), [](SignalSource* s) { return s != nullptr; });
}

// The selected microphone as the mic ADC reads it.
SignalSource* AnalogMixer::MicAdcSource() const
{
    const auto mic = static_cast<size_t>(SelectedMic());
    return m_micAdc[mic] ? m_micAdc[mic] : m_record[mic];
}

AnalogInput AnalogMixer::SelectedMic() const
{
    return (m_codec.Read(0x20) & 0x0100) ? AnalogInput::Mic2 : AnalogInput::Mic1;
}

AnalogMixer::Levels AnalogMixer::CurrentLevels() const
{
    Levels l;
    auto stereoOut = [&](uint8_t reg) {
        const uint16_t v = m_codec.Read(reg);
        return std::array<Level, 2>{Level::Db(analog_db::Attenuation(Field(v, 8, 6)), v & kMute),
                                    Level::Db(analog_db::Attenuation(Field(v, 0, 6)), v & kMute)};
    };
    auto stereoIn = [&](uint8_t reg) {
        const uint16_t v = m_codec.Read(reg);
        return std::array<Level, 2>{Level::Db(analog_db::InputGain(Field(v, 8, 5)), v & kMute),
                                    Level::Db(analog_db::InputGain(Field(v, 0, 5)), v & kMute)};
    };
    auto mono = [](Level level) { return std::array<Level, 2>{level, level}; };

    l.master = stereoOut(0x02);
    l.headphone = stereoOut(0x04);
    const uint16_t monoOut = m_codec.Read(0x06);
    l.mono = Level::Db(analog_db::Attenuation(Field(monoOut, 0, 6)), monoOut & kMute);
    l.pcm = stereoIn(0x18);
    l.input[static_cast<size_t>(AnalogInput::Line)] = stereoIn(0x10);
    l.input[static_cast<size_t>(AnalogInput::Cd)] = stereoIn(0x12);
    l.input[static_cast<size_t>(AnalogInput::Video)] = stereoIn(0x14);
    l.input[static_cast<size_t>(AnalogInput::Aux)] = stereoIn(0x16);
    const uint16_t phone = m_codec.Read(0x0C);
    l.input[static_cast<size_t>(AnalogInput::Phone)] =
        mono(Level::Db(analog_db::InputGain(Field(phone, 0, 5)), phone & kMute));
    const uint16_t beep = m_codec.Read(0x0A);
    l.input[static_cast<size_t>(AnalogInput::Beep)] = mono(Level::Db(analog_db::Beep(Field(beep, 1, 4)), beep & kMute));
    // The microphone's boost comes before the split into the mix and the
    // record side; its volume and mute act on the mix only.
    const uint16_t mic = m_codec.Read(0x0E);
    l.micBoost = Level::Db((mic & 0x0040) ? analog_db::kMicBoost : 0.0, false);
    l.mic = SelectedMic();
    const Level micLevel = Level::Db(analog_db::InputGain(Field(mic, 0, 5)) + ((mic & 0x0040) ? analog_db::kMicBoost : 0.0),
                                     mic & kMute);
    l.input[static_cast<size_t>(l.mic)] = mono(micLevel);
    const AnalogInput other = l.mic == AnalogInput::Mic1 ? AnalogInput::Mic2 : AnalogInput::Mic1;
    l.input[static_cast<size_t>(other)] = mono(Level::Db(0.0, true));  // not selected: not heard
    l.monoFromMic = (m_codec.Read(0x20) & 0x0200) != 0;
    const uint16_t power = m_codec.Read(0x26);
    l.mixerOn = !(power & 0x0C00);       // PR2, PR3
    l.headphoneOn = !(power & 0x4000);   // PR6

    // As MixOne, StereoOutput and MonoOutput work it out with the PCM as
    // the only part (or none).
    using Pass = Levels::Pass;
    const bool mixSilent = !l.mixerOn || (l.pcm[0].muted && l.pcm[1].muted);
    const bool mixPcm = !mixSilent && !l.pcm[0].muted && !l.pcm[1].muted && l.pcm[0].unity && l.pcm[1].unity;
    l.aloneMix = mixSilent ? Pass::Silence : mixPcm ? Pass::Pcm : Pass::Worked;
    auto stereo = [&](const std::array<Level, 2>& level, bool on) {
        const bool left = mixSilent || !on || level[0].muted, right = mixSilent || !on || level[1].muted;
        if (left && right)
            return Pass::Silence;
        return !left && !right && level[0].unity && level[1].unity ? l.aloneMix : Pass::Worked;
    };
    l.alone = {stereo(l.master, true), stereo(l.headphone, l.headphoneOn),
               l.mono.muted || l.monoFromMic || mixSilent ? Pass::Silence : Pass::Worked};
    return l;
}

AnalogMixer::~AnalogMixer() = default;

// The levels change only with the registers they come from: they are worked
// out again when one of those reads differently.
namespace {

constexpr std::array<uint8_t, 13> kLevelRegisters = {0x02, 0x04, 0x06, 0x0A, 0x0C, 0x0E, 0x10,
                                                     0x12, 0x14, 0x16, 0x18, 0x20, 0x26};

// The registers read one after the other, each at its own offset, without
// a loop.
template <size_t... I>
std::array<uint16_t, sizeof...(I)> ReadLevelRegisters(const Codec& codec, std::index_sequence<I...>)
{
    return {codec.Read(kLevelRegisters[I])...};
}

// Whether any of them has a stuck value.
template <size_t... I>
bool LevelRegistersStuck(const CodecFaults& faults, std::index_sequence<I...>)
{
    return (faults.stuck[kLevelRegisters[I]].Word() | ...) != 0;
}

}  // namespace

// While none of the registers is stuck, they read as before as long as the
// codec's version holds.
const AnalogMixer::Levels& AnalogMixer::LevelsNow()
{
    static_assert(kLevelRegisters.size() == kLevelRegisterCount);
    constexpr auto kEach = std::make_index_sequence<kLevelRegisterCount>{};
    const uint64_t version = m_codec.Version();
    const bool stuck = LevelRegistersStuck(m_codec.Faults(), kEach);
    if (m_levels && !stuck && !m_levelsStuck && version == m_levelsVersion)
        return *m_levels;
    const std::array<uint16_t, kLevelRegisterCount> key = ReadLevelRegisters(m_codec, kEach);
    if (!m_levels || key != m_levelsKey) {
        m_levels = std::make_unique<Levels>(CurrentLevels());
        m_levelsKey = key;
    }
    m_levelsVersion = version;
    m_levelsStuck = stuck;
    return *m_levels;
}

bool AnalogMixer::MixRecorded() const
{
    const uint16_t select = m_codec.Read(0x1A);
    auto mix = [](unsigned code) { return code == kRecordStereoMix || code == kRecordMonoMix; };
    return mix(Field(select, 8, 3)) || mix(Field(select, 0, 3));
}

// --- Output side ---

void AnalogMixer::Data(std::span<const uint8_t> bytes)
{
    if (m_raw)
        m_raw->Data(bytes);
    if (m_outputs || MixRecorded()) {
        MixPiece(bytes);
        return;
    }
    // Nobody listens: only the frame phase and the last samples (for a
    // fill that repeats them) matter, and the inputs move on with time.
    const size_t samples = bytes.size() / 2;
    auto at = [&](size_t i) { return static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    const size_t frames = (samples + (m_halfFrame ? 1 : 0)) / 2;
    const bool half = ((samples + (m_halfFrame ? 1 : 0)) & 1) != 0;
    if (samples >= 2) {
        // The last two samples, little-endian (one load on such a host).
        const uint8_t* t = bytes.data() + 2 * (samples - 2);
        const uint32_t tail = uint32_t{t[0]} | uint32_t{t[1]} << 8 | uint32_t{t[2]} << 16 | uint32_t{t[3]} << 24;
        const auto before = static_cast<int16_t>(tail), last = static_cast<int16_t>(tail >> 16);
        if (half) {
            m_pendingLeft = last;
            m_last = {last, before};
        } else {
            m_last = {before, last};
        }
    } else if (samples) {
        if (half) {
            m_pendingLeft = at(0);
            m_last[0] = m_pendingLeft;
        } else {
            m_last = {m_pendingLeft, at(0)};
        }
    }
    m_halfFrame = half;
    if (m_mixInputs && frames)
        for (SignalSource* s : m_mix)
            if (s)
                s->Skip(frames);
}

// Whole frames go to the mix; a left sample without its right one waits
// for the next piece. On a little-endian host the piece's aligned bytes
// are the samples themselves and go as they are.
void AnalogMixer::MixPiece(std::span<const uint8_t> bytes)
{
    auto at = [&](size_t i) { return static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    const size_t samples = bytes.size() / 2;
    size_t i = 0;
    if (samples && m_halfFrame) {
        m_last = {m_pendingLeft, at(0)};
        m_halfFrame = false;
        i = 1;
        Mix(m_last);
    }
    if (const size_t whole = (samples - i) / 2 * 2) {
        const uint8_t* from = bytes.data() + 2 * i;
        if (std::endian::native == std::endian::little &&
            reinterpret_cast<uintptr_t>(from) % alignof(int16_t) == 0) {
            Mix({reinterpret_cast<const int16_t*>(from), whole});
        } else {
            std::array<int16_t, 2 * kBlockFrames> frames;
            for (size_t done = 0; done < whole;) {
                const size_t n = std::min(whole - done, frames.size());
                for (size_t k = 0; k < n; ++k) frames[k] = at(i + done + k);
                Mix({frames.data(), n});
                done += n;
            }
        }
        i += whole;
        m_last = {at(i - 2), at(i - 1)};
    }
    if (i < samples) {
        m_pendingLeft = at(i);
        m_halfFrame = true;
        m_last[0] = m_pendingLeft;
    }
}

void AnalogMixer::Fill(uint64_t samples, bool repeatLast)
{
    if (m_raw)
        m_raw->Fill(samples, repeatLast);
    std::array<int16_t, 2 * kBlockFrames> frames;
    while (samples) {
        size_t n = 0;
        if (m_halfFrame) {
            frames[n++] = m_pendingLeft;
            frames[n++] = repeatLast ? m_last[1] : int16_t{0};
            m_halfFrame = false;
            --samples;
        }
        while (samples >= 2 && n < frames.size()) {
            frames[n++] = repeatLast ? m_last[0] : int16_t{0};
            frames[n++] = repeatLast ? m_last[1] : int16_t{0};
            samples -= 2;
        }
        if (samples == 1 && n < frames.size()) {
            m_pendingLeft = repeatLast ? m_last[0] : int16_t{0};
            m_halfFrame = true;
            samples = 0;
        }
        Mix({frames.data(), n});
    }
}

void AnalogMixer::RateChanged(const Rate& rate)
{
    if (m_raw)
        m_raw->RateChanged(rate);
}

void AnalogMixer::Mix(std::span<const int16_t> pcm)
{
    if (pcm.empty())
        return;
    const bool recorded = MixRecorded();
    if (!m_outputs && !recorded) {
        // Nobody listens: the inputs' signals still move on with time.
        for (SignalSource* s : m_mix)
            if (s)
                s->Skip(pcm.size() / 2);
        return;
    }
    const Levels& levels = LevelsNow();
    if (!m_mixInputs && PassAlone(pcm, levels, recorded))
        return;
    for (size_t at = 0; at < pcm.size(); at += 2 * kBlockFrames)
        MixOne(pcm.subspan(at, std::min(pcm.size() - at, 2 * kBlockFrames)), levels, recorded);
}

// With no input signal in the mix, and every output taken and the rounded
// mix (when recorded) the DAC's samples as they are or silence, the samples
// go out as they are: what MixOne gives without working anything out.
bool AnalogMixer::PassAlone(std::span<const int16_t> pcm, const Levels& lv, bool recorded)
{
    using Pass = Levels::Pass;
    const AnalogOutputSink::Outputs wanted =
        m_outputs ? m_outputs->Wanted() : AnalogOutputSink::Outputs{false, false, false};
    const Pass line = wanted.line ? lv.alone[0] : Pass::Silence;
    const Pass headphone = wanted.headphone ? lv.alone[1] : Pass::Silence;
    const Pass mono = wanted.mono ? lv.alone[2] : Pass::Silence;
    if (line == Pass::Worked || headphone == Pass::Worked || mono == Pass::Worked ||
        (recorded && lv.aloneMix == Pass::Worked))
        return false;
    for (size_t at = 0; at < pcm.size(); at += kSilence.size()) {
        const size_t n = std::min(pcm.size() - at, kSilence.size());
        const int16_t* samples = pcm.data() + at;
        auto out = [&](Pass pass) { return pass == Pass::Pcm ? samples : kSilence.data(); };
        if (recorded)
            KeepMix(out(lv.aloneMix), n);
        if (m_outputs)
            m_outputs->Frames({out(line), n}, {out(headphone), n}, {kSilence.data(), n / 2});
    }
    return true;
}

// The stereo mix as the record side hears it, the latest samples only.
void AnalogMixer::KeepMix(const int16_t* exact, size_t n)
{
    m_mixFifo.insert(m_mixFifo.end(), exact, exact + n);
    while (m_mixFifo.size() > 2 * kMixFifoFrames) m_mixFifo.pop_front();
}

// One block: every unmuted input with a signal into the mix; a single one
// at exactly 0 dB passes as it is, so does the mix through a 0 dB output.
void AnalogMixer::MixOne(std::span<const int16_t> pcm, const Levels& lv, bool recorded)
{
    const size_t frames = pcm.size() / 2;
    struct Contribution {
        std::span<const int16_t> stereo;
        const std::array<Level, 2>* level;
    };
    std::array<Contribution, kAnalogInputCount + 1> parts;
    size_t count = 0;
    if (!(lv.pcm[0].muted && lv.pcm[1].muted))
        parts[count++] = {pcm, &lv.pcm};

    // Input signals, each in its own stretch of one buffer (mono inputs take
    // their left sample on both channels).
    std::vector<int16_t>& signals = m_inputBlock;
    const size_t mic = static_cast<size_t>(lv.mic);
    for (size_t i = 0; i < kAnalogInputCount; ++i) {
        SignalSource* s = m_mix[i];
        if (!s)
            continue;
        const auto& level = lv.input[i];
        const bool heard = !(level[0].muted && level[1].muted);
        if (!heard && !(i == mic && lv.monoFromMic)) {
            s->Skip(frames);
            continue;
        }
        std::span<int16_t> into{signals.data() + i * 2 * frames, 2 * frames};
        s->Generate(into);
        const auto input = static_cast<AnalogInput>(i);
        if (input != AnalogInput::Line && input != AnalogInput::Cd && input != AnalogInput::Video &&
            input != AnalogInput::Aux)
            for (size_t f = 0; f < frames; ++f) into[2 * f + 1] = into[2 * f];
        if (heard)
            parts[count++] = {into, &level};
    }

    const bool single = count == 1 && !(*parts[0].level)[0].muted && !(*parts[0].level)[1].muted &&
                        (*parts[0].level)[0].unity && (*parts[0].level)[1].unity;
    const size_t n = 2 * frames;

    // The mix of each sample: the parts added in order, as doubles; with the
    // mixer off or nothing in it, silence; a single part at exactly 0 dB
    // passes as it is and is its own rounded mix.
    BlockMix mix;
    mix.samples = n;
    if (!lv.mixerOn || count == 0) {
        mix.exact = kSilence.data();
        mix.silent = true;
    } else if (single) {
        mix.exact = parts[0].stereo.data();
    } else {
        double* sum = m_mixBlock.data();
        for (size_t p = 0; p < count; ++p) {
            const std::array<Level, 2>& level = *parts[p].level;
            (p == 0 ? Accumulate<true> : Accumulate<false>)(parts[p].stereo.data(), sum, n, level[0].Gain(),
                                                            level[1].Gain());
        }
        mix.sum = sum;
    }

    const AnalogOutputSink::Outputs wanted = m_outputs ? m_outputs->Wanted() : AnalogOutputSink::Outputs{false, false, false};
    const int16_t* line = wanted.line ? StereoOutput(mix, lv.master, true, m_line.data()) : kSilence.data();
    const int16_t* headphone =
        wanted.headphone ? StereoOutput(mix, lv.headphone, lv.headphoneOn, m_headphone.data()) : kSilence.data();
    const int16_t* mono = wanted.mono ? MonoOutput(mix, lv, frames, signals.data() + mic * 2 * frames, m_mix[mic] != nullptr)
                                      : kSilence.data();
    if (recorded)
        KeepMix(Exact(mix), n);
    if (m_outputs)
        m_outputs->Frames({line, n}, {headphone, n}, {mono, frames});
}

// The mix as the ADC's stereo-mix input hears it, rounded.
const int16_t* AnalogMixer::Exact(BlockMix& mix)
{
    if (!mix.exact) {
        ScaleClip(mix.sum, m_exactBlock.data(), mix.samples, 1.0, 1.0);
        mix.exact = m_exactBlock.data();
    }
    return mix.exact;
}

// The line or headphone output of a block: at exactly 0 dB the rounded mix
// itself; at any other level the mix scaled before rounding; muted or off,
// silence. `buffer` takes samples worked out.
const int16_t* AnalogMixer::StereoOutput(BlockMix& mix, const std::array<Level, 2>& level, bool on, int16_t* buffer)
{
    const bool silent[2] = {mix.silent || !on || level[0].muted, mix.silent || !on || level[1].muted};
    if (silent[0] && silent[1])
        return kSilence.data();
    if (!silent[0] && !silent[1] && level[0].unity && level[1].unity)
        return Exact(mix);
    // A silent channel at a factor of 0, a 0 dB one at 1: the same samples
    // as silence and the rounded mix.
    const double left = silent[0] ? 0.0 : level[0].factor;
    const double right = silent[1] ? 0.0 : level[1].factor;
    if (mix.sum)
        ScaleClip(mix.sum, buffer, mix.samples, left, right);
    else
        ScaleClip(mix.exact, buffer, mix.samples, left, right);
    return buffer;
}

// The mono output of a block: the mean of the mix's two channels through
// its volume, or the microphone after its boost, ahead of its mix volume
// (`mic`: the microphone's signal in this block, if it has one).
const int16_t* AnalogMixer::MonoOutput(BlockMix& mix, const Levels& lv, size_t frames, const int16_t* mic,
                                       bool hasMic)
{
    int16_t* mono = m_mono.data();
    if (lv.mono.muted)
        return kSilence.data();
    if (lv.monoFromMic) {
        if (!hasMic || !lv.mixerOn)
            return kSilence.data();
        LeftScaleClip(mic, mono, frames, lv.micBoost.factor, lv.mono.factor);
    } else if (mix.silent) {
        return kSilence.data();
    } else if (mix.sum) {
        MonoScaleClip(mix.sum, mono, frames, lv.mono.factor);
    } else if (lv.mono.unity) {
        MonoMean(mix.exact, mono, frames);
    } else {
        MonoScaleClip(mix.exact, mono, frames, lv.mono.factor);
    }
    return mono;
}

// --- Record side ---

// One record source as the ADC gets it, before the record gain.
void AnalogMixer::RecordSource(uint8_t code, std::span<int16_t> stereo)
{
    auto generate = [&](AnalogInput input) {
        if (SignalSource* s = m_record[static_cast<size_t>(input)])
            s->Generate(stereo);
        else
            std::fill(stereo.begin(), stereo.end(), int16_t{0});
    };
    // A mono input has one signal, its source's left channel, and the codec
    // sends it to both ADC channels.
    auto generateMono = [&](AnalogInput input) {
        generate(input);
        for (size_t i = 0; i + 1 < stereo.size(); i += 2) stereo[i + 1] = stereo[i];
    };
    switch (code & 7) {
        case 0: {
            generateMono(SelectedMic());
            if (m_codec.Read(0x0E) & 0x0040) {
                const double boost = Level::Db(analog_db::kMicBoost, false).factor;
                ScaleClip(stereo.data(), stereo.data(), stereo.size(), boost, boost);
            }
            return;
        }
        case 1: generate(AnalogInput::Cd); return;
        case 2: generate(AnalogInput::Video); return;
        case 3: generate(AnalogInput::Aux); return;
        case 4: generate(AnalogInput::Line); return;
        case 7: generateMono(AnalogInput::Phone); return;
        default: break;
    }
    // The stereo or mono mix, as far as the output side has produced it.
    const size_t n = std::min(stereo.size(), m_mixFifo.size());
    std::copy_n(m_mixFifo.begin(), n, stereo.begin());
    std::fill(stereo.begin() + static_cast<ptrdiff_t>(n), stereo.end(), int16_t{0});
    m_mixFifo.erase(m_mixFifo.begin(), m_mixFifo.begin() + static_cast<ptrdiff_t>(n));
    if ((code & 7) == kRecordMonoMix)
        for (size_t i = 0; i + 1 < stereo.size(); i += 2)
            stereo[i] = stereo[i + 1] = static_cast<int16_t>((stereo[i] + stereo[i + 1]) / 2);
}

void AnalogMixer::RecordStereo(uint8_t selectLeft, uint8_t selectRight, std::span<int16_t> stereo)
{
    const auto mixCode = [](uint8_t c) { return c == kRecordStereoMix || c == kRecordMonoMix; };
    if (selectLeft == selectRight) {
        RecordSource(selectLeft, stereo);
    } else if (mixCode(selectLeft) && mixCode(selectRight)) {
        // One pull of the mix serves both sides.
        RecordSource(kRecordStereoMix, stereo);
        for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
            const auto mono = static_cast<int16_t>((stereo[i] + stereo[i + 1]) / 2);
            (selectLeft == kRecordMonoMix ? stereo[i] : stereo[i + 1]) = mono;
        }
    } else {
        for (size_t at = 0; at < stereo.size(); at += m_scratch.size()) {
            const size_t n = std::min(stereo.size() - at, m_scratch.size());
            std::span<int16_t> part = stereo.subspan(at, n);
            std::span<int16_t> left{m_scratch.data(), n};
            RecordSource(selectRight, part);
            RecordSource(selectLeft, left);
            for (size_t i = 0; i + 1 < n; i += 2) part[i] = left[i];
        }
    }
    const uint16_t gain = m_codec.Read(0x1C);
    const std::array<Level, 2> level{Level::Db(analog_db::RecordGain(Field(gain, 8, 4)), gain & kMute),
                                     Level::Db(analog_db::RecordGain(Field(gain, 0, 4)), gain & kMute)};
    if (!level[0].muted && !level[1].muted && level[0].unity && level[1].unity)
        return;
    ScaleClip(stereo.data(), stereo.data(), stereo.size(), level[0].Gain(), level[1].Gain());
}

// The selected microphone's one signal (its source's left channel), after
// the boost; the mic ADC has no gain stage of its own.
void AnalogMixer::RecordMic(std::span<int16_t> mono)
{
    SignalSource* source = MicAdcSource();
    const bool boost = (m_codec.Read(0x0E) & 0x0040) != 0;
    const double factor = Level::Db(analog_db::kMicBoost, false).factor;
    for (size_t at = 0; at < mono.size(); at += kBlockFrames) {
        const size_t n = std::min(mono.size() - at, kBlockFrames);
        std::span<int16_t> stereo{m_scratch.data(), 2 * n};
        if (source)
            source->Generate(stereo);
        else
            std::fill(stereo.begin(), stereo.end(), int16_t{0});
        if (boost)
            LeftScaleClip(stereo.data(), mono.data() + at, n, factor, 1.0);  // one scaling: times 1 is exact
        else
            for (size_t i = 0; i < n; ++i) mono[at + i] = stereo[2 * i];
    }
}

void AnalogMixer::SkipStereo(uint8_t selectLeft, uint8_t selectRight, uint64_t frames)
{
    auto skip = [&](uint8_t code) {
        switch (code & 7) {
            case 0:
                if (SignalSource* s = m_record[static_cast<size_t>(SelectedMic())])
                    s->Skip(frames);
                return;
            case kRecordStereoMix:
            case kRecordMonoMix: {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(2 * frames, m_mixFifo.size()));
                m_mixFifo.erase(m_mixFifo.begin(), m_mixFifo.begin() + static_cast<ptrdiff_t>(n));
                return;
            }
            default: break;
        }
        constexpr std::array<AnalogInput, 8> kByCode = {AnalogInput::Mic1, AnalogInput::Cd,    AnalogInput::Video,
                                                        AnalogInput::Aux,  AnalogInput::Line,  AnalogInput::Line,
                                                        AnalogInput::Line, AnalogInput::Phone};
        if (SignalSource* s = m_record[static_cast<size_t>(kByCode[code & 7])])
            s->Skip(frames);
    };
    skip(selectLeft);
    const auto mixCode = [](uint8_t c) { return c == kRecordStereoMix || c == kRecordMonoMix; };
    if (selectRight != selectLeft && !(mixCode(selectLeft) && mixCode(selectRight)))
        skip(selectRight);
}

void AnalogMixer::SkipMic(uint64_t frames)
{
    if (SignalSource* s = MicAdcSource())
        s->Skip(frames);
}

}  // namespace machine
