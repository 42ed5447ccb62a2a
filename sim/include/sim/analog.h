// The codec's analog side as a client sets and hears it: a signal on each
// analog input (a tone or samples), and the three outputs after the analog
// mixer (line, headphone, mono), kept or handed out as they are produced.
// The outputs run on the DAC's frame grid: a frame goes out each time the
// DAC converts one, so they sound while the playback engine runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "sim/system.h"

namespace sim {

enum class AnalogInput : uint8_t { Mic1, Mic2, Line, Cd, Video, Aux, Phone, Beep };
enum class AnalogOutput : uint8_t { Line, Headphone, Mono };

// Takes blocks of the outputs as they are produced (AnalogPorts::Listen).
class AnalogListener {
public:
    virtual void Frames(AnalogOutput output, std::span<const int16_t> samples) = 0;

protected:
    ~AnalogListener() = default;
};

// System::Analog() gives the system's own.
class AnalogPorts {
public:
    // The signal of an input, heard by the output mix and the record side
    // alike (each reads it from its start at its own converter's pace; a
    // microphone also by the mic ADC, at its own). A mono input
    // (microphones, phone, beep) takes the left channel.
    void SetTone(AnalogInput input, double hz, int16_t peak);
    void SetSamples(AnalogInput input, std::vector<int16_t> stereo, bool loop = false);
    void Clear(AnalogInput input);

    // From now on keeps up to maxFrames frames of every output (0 stops).
    void Capture(size_t maxFrames);
    // Line and headphone interleaved stereo; mono one sample a frame.
    const std::vector<int16_t>& Captured(AnalogOutput output) const;
    void ClearCaptured();
    // Every block of the given outputs (all three unless named) as it is
    // produced, to the listener (null: to nobody); outputs nobody keeps or
    // listens to are not worked out. OnFrames does the same with a callback;
    // either replaces the other.
    void Listen(AnalogListener* listener, const std::vector<AnalogOutput>& outputs = {AnalogOutput::Line,
                                                                                       AnalogOutput::Headphone,
                                                                                       AnalogOutput::Mono});
    void OnFrames(std::function<void(AnalogOutput, std::span<const int16_t>)> callback,
                  const std::vector<AnalogOutput>& outputs = {AnalogOutput::Line, AnalogOutput::Headphone,
                                                                 AnalogOutput::Mono});
    uint64_t Frames() const;  // output frames handed out while captured or listened to

    struct Impl;
    explicit AnalogPorts(std::unique_ptr<Impl> impl);
    ~AnalogPorts();
    Impl& Internal() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// The root mean square level of samples in dB relative to full scale
// (-inf for silence); `channels`/`channel` pick one channel of interleaved
// samples.
double LevelDb(std::span<const int16_t> samples, unsigned channels = 1, unsigned channel = 0);

}  // namespace sim
