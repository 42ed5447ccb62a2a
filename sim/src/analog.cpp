/*
 * Feeds test signals into the machine's analog mixer and takes the rendered outputs back out.
 * Setting an input builds a separate source object for each reader, hands the mixer raw pointers
 * to them and keeps ownership in Impl. Impl is also the mixer's output sink, registered only while
 * a capture limit or a listener is set; each rendered block then goes to the capture buffers, the
 * listener or both. OnFrames wraps its callback as a listener, so it shares the single listener
 * slot with Listen.
 */
#include "sim/analog.h"

#include <array>
#include <cmath>
#include <numbers>

#include "analog_internal.h"

namespace sim {

namespace {

// A sine on both channels, at the pace of the converter that reads it.
class ToneSource final : public machine::SignalSource {
public:
    ToneSource(const machine::Ich& ich, machine::Box box, double hz, int16_t peak)
        : m_ich(ich), m_box(box), m_hz(hz), m_peak(peak)
    {
    }

    void Generate(std::span<int16_t> stereo) override
    {
        // The rate is read again for each block, so the pitch stays right after the converter
        // changes speed. At 48000 frames a second a 1000 Hz tone advances 2*pi/48 per frame, 48
        // frames to a period. A rate of 0 gives step 0 and so silence, without dividing by it.
        const double rate = m_ich.ConverterRate(m_box).Hz();
        const double step = rate > 0 ? 2 * std::numbers::pi * m_hz / rate : 0;
        for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
            const auto v = static_cast<int16_t>(std::lround(m_peak * std::sin(step * static_cast<double>(m_frame++))));
            stereo[i] = v;
            stereo[i + 1] = v;
        }
    }

    // Moves the phase on as if the frames had been generated, so the tone resumes where it would
    // have been.
    void Skip(uint64_t frames) override { m_frame += frames; }

private:
    const machine::Ich& m_ich;
    machine::Box m_box;
    double m_hz;
    int16_t m_peak;
    uint64_t m_frame = 0;
};

class SampleSource final : public machine::SignalSource {
public:
    SampleSource(std::shared_ptr<const std::vector<int16_t>> stereo, bool loop) : m_samples(std::move(stereo)), m_loop(loop)
    {
    }

    void Generate(std::span<int16_t> stereo) override
    {
        const std::vector<int16_t>& samples = *m_samples;
        for (int16_t& s : stereo) {
            // The wrap comes just before a read, so a looped source may rest at the end between
            // blocks. An unlooped one stays at the end and yields zeros, as does an empty one even
            // when looped.
            if (m_at >= samples.size() && m_loop && !samples.empty())
                m_at = 0;
            s = m_at < samples.size() ? samples[m_at++] : int16_t{0};
        }
    }

    void Skip(uint64_t frames) override
    {
        // The position counts samples, two to a frame. With 6 looped samples at position 4,
        // skipping 3 frames gives (4 + 6) % 6 = 4; unlooped, it stops at 6.
        const uint64_t n = 2 * frames;
        if (m_loop && !m_samples->empty())
            m_at = (m_at + n) % m_samples->size();
        else
            m_at = std::min<uint64_t>(m_at + n, m_samples->size());
    }

private:
    std::shared_ptr<const std::vector<int16_t>> m_samples;
    bool m_loop;
    uint64_t m_at = 0;
};

// A plain cast: both enums must give each input the same number.
machine::AnalogInput ToMachine(AnalogInput input) { return static_cast<machine::AnalogInput>(input); }

}  // namespace

struct AnalogPorts::Impl final : machine::AnalogOutputSink {
    explicit Impl(machine::Ich& machine) : ich(machine) {}
    // The mixer holds raw pointers to this object and its sources, so all are withdrawn before the
    // members are destroyed. The machine must therefore outlive this object.
    ~Impl()
    {
        ich.Analog().SetOutputSink(nullptr);
        for (size_t i = 0; i < machine::kAnalogInputCount; ++i)
            ich.Analog().SetInput(static_cast<machine::AnalogInput>(i), nullptr, nullptr);
    }

    machine::Ich& ich;
    std::array<std::unique_ptr<machine::SignalSource>, machine::kAnalogInputCount> record, mix, micAdc;
    // In frames; 0 means capture is off.
    size_t captureLimit = 0;
    std::array<std::vector<int16_t>, 3> captured;
    // OnFrames' callback as a listener.
    struct Callback final : AnalogListener {
        std::function<void(AnalogOutput, std::span<const int16_t>)> function;
        void Frames(AnalogOutput output, std::span<const int16_t> samples) override { function(output, samples); }
    } callback;
    AnalogListener* listener = nullptr;
    std::array<bool, 3> listened{true, true, true};  // the outputs the listener takes
    uint64_t frames = 0;

    // A microphone is read three times: by the PCM ADC (record select),
    // the output mix and the mic ADC, each from the start at its own pace.
    void Set(machine::AnalogInput input, std::unique_ptr<machine::SignalSource> recordSide,
             std::unique_ptr<machine::SignalSource> mixSide, std::unique_ptr<machine::SignalSource> micAdcSide = {})
    {
        const auto i = static_cast<size_t>(input);
        // The mixer gets the new pointers before the assignments below destroy the old sources, so
        // it never points at a freed one. Moving a unique_ptr leaves the source at the same
        // address.
        ich.Analog().SetInput(input, recordSide.get(), mixSide.get(), micAdcSide.get());
        record[i] = std::move(recordSide);
        mix[i] = std::move(mixSide);
        micAdc[i] = std::move(micAdcSide);
        Listen();
    }

    // The mixer renders outputs only while someone takes them.
    void Listen() { ich.Analog().SetOutputSink(captureLimit || listener ? this : nullptr); }

    void Frames(std::span<const int16_t> line, std::span<const int16_t> headphone,
                std::span<const int16_t> mono) override
    {
        // Mono carries one sample per frame, so its size is the frame count.
        frames += mono.size();
        if (!captureLimit) {  // then there is a listener, or this would not be the sink
            if (listened[0])
                listener->Frames(AnalogOutput::Line, line);
            if (listened[1])
                listener->Frames(AnalogOutput::Headphone, headphone);
            if (listened[2])
                listener->Frames(AnalogOutput::Mono, mono);
            return;
        }
        const std::array<std::span<const int16_t>, 3> outputs{line, headphone, mono};
        for (unsigned o = 0; o < 3; ++o) {
            if (captureLimit) {
                // The limit is in frames, but line and headphone hold two samples for each. A
                // limit of 100 allows 200 line samples; with 150 kept, 50 more fit and the rest of
                // the block is not kept.
                const size_t perFrame = o == 2 ? 1 : 2;
                auto& kept = captured[o];
                // Compared before subtracting, because a limit lowered below what is already kept
                // would wrap the unsigned difference.
                const size_t room = captureLimit * perFrame > kept.size() ? captureLimit * perFrame - kept.size() : 0;
                const size_t n = std::min(room, outputs[o].size());
                kept.insert(kept.end(), outputs[o].begin(), outputs[o].begin() + static_cast<ptrdiff_t>(n));
            }
            // The listener gets the whole block even when the capture is full.
            if (listener && listened[o])
                listener->Frames(static_cast<AnalogOutput>(o), outputs[o]);
        }
    }

    Outputs Wanted() const override
    {
        // Capture stores all three outputs, so the listener's narrower choice must not be reported
        // while a limit is set.
        if (captureLimit)
            return {};
        return {listened[0], listened[1], listened[2]};
    }
};

AnalogPorts::AnalogPorts(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AnalogPorts::~AnalogPorts() = default;

namespace {
bool IsMic(AnalogInput input) { return input == AnalogInput::Mic1 || input == AnalogInput::Mic2; }
}  // namespace

void AnalogPorts::SetTone(AnalogInput input, double hz, int16_t peak)
{
    // Each reader needs its own source, since each advances its own frame counter and runs at its
    // own converter's rate. Only microphones get the third one.
    m_impl->Set(ToMachine(input), std::make_unique<ToneSource>(m_impl->ich, machine::Box::PcmIn, hz, peak),
                std::make_unique<ToneSource>(m_impl->ich, machine::Box::PcmOut, hz, peak),
                IsMic(input) ? std::make_unique<ToneSource>(m_impl->ich, machine::Box::MicIn, hz, peak) : nullptr);
}

void AnalogPorts::SetSamples(AnalogInput input, std::vector<int16_t> stereo, bool loop)
{
    // An odd count would swap left and right on every pass of a loop, so the last frame is
    // completed with a zero: 3 samples become 4.
    if (stereo.size() % 2)
        stereo.push_back(0);
    // The sources share one copy of the samples, each with its own position.
    auto shared = std::make_shared<const std::vector<int16_t>>(std::move(stereo));
    m_impl->Set(ToMachine(input), std::make_unique<SampleSource>(shared, loop),
                std::make_unique<SampleSource>(shared, loop),
                IsMic(input) ? std::make_unique<SampleSource>(shared, loop) : nullptr);
}

void AnalogPorts::Clear(AnalogInput input) { m_impl->Set(ToMachine(input), nullptr, nullptr); }

void AnalogPorts::Capture(size_t maxFrames)
{
    // Samples already kept stay, also when 0 turns capture off.
    m_impl->captureLimit = maxFrames;
    m_impl->Listen();
}

const std::vector<int16_t>& AnalogPorts::Captured(AnalogOutput output) const
{
    return m_impl->captured[static_cast<size_t>(output)];
}

void AnalogPorts::ClearCaptured()
{
    for (auto& c : m_impl->captured) c.clear();
}

void AnalogPorts::Listen(AnalogListener* listener, const std::vector<AnalogOutput>& outputs)
{
    // The listener is borrowed: it must live until it is replaced or set to null.
    m_impl->listener = listener;
    m_impl->listened = {};
    for (AnalogOutput o : outputs) m_impl->listened[static_cast<size_t>(o)] = true;
    m_impl->Listen();
}

void AnalogPorts::OnFrames(std::function<void(AnalogOutput, std::span<const int16_t>)> callback,
                           const std::vector<AnalogOutput>& outputs)
{
    m_impl->callback.function = std::move(callback);
    // An empty function would throw when called, so it removes the listener instead.
    Listen(m_impl->callback.function ? &m_impl->callback : nullptr, outputs);
}

// Counts only frames delivered while this object was the mixer's sink.
uint64_t AnalogPorts::Frames() const { return m_impl->frames; }

// Mean power of one interleaved channel in dB relative to 32768. A constant 16384 gives 0.25,
// about -6.02 dB. No samples or pure silence gives minus infinity. The stride `channels` must be
// at least 1.
double LevelDb(std::span<const int16_t> samples, unsigned channels, unsigned channel)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = channel; i < samples.size(); i += channels, ++n) sum += static_cast<double>(samples[i]) * samples[i];
    if (!n || sum == 0)
        return -INFINITY;
    return 10.0 * std::log10(sum / static_cast<double>(n) / (32768.0 * 32768.0));
}

namespace internal {

std::unique_ptr<AnalogPorts> MakeAnalogPorts(machine::Ich& ich)
{
    return std::make_unique<AnalogPorts>(std::make_unique<AnalogPorts::Impl>(ich));
}

}  // namespace internal

}  // namespace sim
