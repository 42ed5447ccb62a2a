// The codec's analog mixer: the inputs (the DAC's PCM and the analog
// inputs) each through its gain and mute into the output mix; the mix
// through the master, headphone and mono volumes to the three outputs; the
// record select and record gain in front of the ADCs. Every level comes
// from the codec's registers at the moment the samples pass, so a register
// write is heard from the next frame that follows it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "machine/codec.h"
#include "machine/dma.h"

namespace machine {

enum class AnalogInput : uint8_t { Mic1, Mic2, Line, Cd, Video, Aux, Phone, Beep };
inline constexpr size_t kAnalogInputCount = 8;

// Receives the outputs, one block at a time, on the DAC's frame grid: line
// and headphone interleaved left and right, mono one sample a frame.
class AnalogOutputSink {
public:
    virtual void Frames(std::span<const int16_t> line, std::span<const int16_t> headphone,
                        std::span<const int16_t> mono) = 0;
    // The outputs the sink uses: the others are not worked out and arrive
    // as silence.
    struct Outputs {
        bool line = true;
        bool headphone = true;
        bool mono = true;
    };
    virtual Outputs Wanted() const { return {}; }

protected:
    ~AnalogOutputSink() = default;
};

// One path's level: a factor, and whether it is exactly 0 dB (the samples
// then pass as integers) or muted.
struct Level {
    double factor = 1.0;
    bool unity = true;
    bool muted = false;

    static Level Db(double db, bool muted);
    double Apply(double sample) const { return muted ? 0.0 : sample * factor; }
    // The factor the samples pass with: 0 when muted.
    double Gain() const { return muted ? 0.0 : factor; }
};

// The register fields in dB.
namespace analog_db {
// Master, headphone and mono outputs: 6-bit attenuation, 1.5 dB a step.
inline double Attenuation(unsigned code) { return -1.5 * code; }
// Mixer inputs (line, CD, video, aux, PCM, phone, mic): 5-bit, 8 = 0 dB.
inline double InputGain(unsigned code) { return 1.5 * (8.0 - code); }
// PC beep: 4-bit, 3 dB a step down from 0 dB.
inline double Beep(unsigned code) { return -3.0 * code; }
// Record gain: 4-bit, 1.5 dB a step up from 0 dB.
inline double RecordGain(unsigned code) { return 1.5 * code; }
inline constexpr double kMicBoost = 20.0;
}  // namespace analog_db

class AnalogMixer final : public DacSink {
public:
    explicit AnalogMixer(const Codec& codec);
    ~AnalogMixer();
    AnalogMixer(const AnalogMixer&) = delete;
    AnalogMixer& operator=(const AnalogMixer&) = delete;

    // Gets the DAC's samples as they arrive, ahead of the mixer.
    void SetRawSink(DacSink* sink) { m_raw = sink; }
    void SetOutputSink(AnalogOutputSink* sink) { m_outputs = sink; }
    // An input's signal, read separately by the record side (at the PCM
    // ADC's pace) and by the output mix (at the DAC's pace); null: silence.
    // A microphone may have a third reading for the mic ADC, which samples
    // it at its own pace; without one the mic ADC shares the record side's.
    void SetInput(AnalogInput input, SignalSource* recordSide, SignalSource* mixSide,
                  SignalSource* micAdcSide = nullptr);

    // The DAC: forwarded to the raw sink, then mixed.
    void Data(std::span<const uint8_t> bytes) override;
    void Fill(uint64_t samples, bool repeatLast) override;
    void RateChanged(const Rate& rate) override;

    // The PCM-in ADC's frames (interleaved) from the inputs the record
    // select codes name, through the record gain.
    void RecordStereo(uint8_t selectLeft, uint8_t selectRight, std::span<int16_t> stereo);
    // The Mic-in ADC's frames: the selected microphone with its boost.
    void RecordMic(std::span<int16_t> mono);
    // Frames nobody takes, passed over on the record side.
    void SkipStereo(uint8_t selectLeft, uint8_t selectRight, uint64_t frames);
    void SkipMic(uint64_t frames);

private:
    struct Levels;
    Levels CurrentLevels() const;
    const Levels& LevelsNow();
    AnalogInput SelectedMic() const;
    // A piece of the DAC's samples someone listens to (out of line, so that
    // a piece nobody listens to costs no more than its bookkeeping).
    [[gnu::noinline]] void MixPiece(std::span<const uint8_t> bytes);
    void Mix(std::span<const int16_t> pcm);
    void MixOne(std::span<const int16_t> pcm, const Levels& levels, bool recorded);
    bool PassAlone(std::span<const int16_t> pcm, const Levels& levels, bool recorded);
    void KeepMix(const int16_t* exact, size_t n);
    struct BlockMix;
    const int16_t* Exact(BlockMix& mix);
    const int16_t* StereoOutput(BlockMix& mix, const std::array<Level, 2>& level, bool on, int16_t* buffer);
    const int16_t* MonoOutput(BlockMix& mix, const Levels& levels, size_t frames, const int16_t* mic, bool hasMic);
    void RecordSource(uint8_t code, std::span<int16_t> stereo);
    bool MixRecorded() const;

    const Codec& m_codec;
    DacSink* m_raw = nullptr;
    AnalogOutputSink* m_outputs = nullptr;
    std::array<SignalSource*, kAnalogInputCount> m_record{};
    std::array<SignalSource*, kAnalogInputCount> m_mix{};
    std::array<SignalSource*, kAnalogInputCount> m_micAdc{};  // microphones only
    bool m_mixInputs = false;  // any input with a signal for the mix
    SignalSource* MicAdcSource() const;

    // The DAC's samples, for a frame cut between two pieces and for a fill
    // that repeats the last ones.
    bool m_halfFrame = false;
    int16_t m_pendingLeft = 0;
    std::array<int16_t, 2> m_last{};

    // The stereo mix as the record side hears it, kept for a short while.
    std::deque<int16_t> m_mixFifo;

    std::vector<int16_t> m_scratch;     // record side, per block
    std::vector<int16_t> m_inputBlock;  // the inputs' signals for the mix, per block
    std::vector<int16_t> m_line, m_headphone, m_mono;
    static constexpr size_t kLevelRegisterCount = 13;
    std::unique_ptr<Levels> m_levels;  // the levels as the registers last gave them
    std::array<uint16_t, kLevelRegisterCount> m_levelsKey{};
    uint64_t m_levelsVersion = 0;  // the codec's, when the key was read
    bool m_levelsStuck = false;    // a level register was stuck then
    std::vector<double> m_mixBlock;     // the output mix, per block
    std::vector<int16_t> m_exactBlock;  // the output mix rounded, per block
};

}  // namespace machine
