// The bus-master DMA engines of the three boxes, and what they connect to:
// the machine's physical memory on one side, the codec's DAC (PCM out) and
// ADCs (PCM in, Mic in) on the other. An engine moves one frame each time
// its converter asks for one, at the converter's rate; the controller
// (ich.h) brings the engines up to the current time on every access and
// whenever the harness asks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "machine/memory.h"

namespace machine {

struct BoxRegisters;
enum class Box : uint8_t;
class AnalogMixer;

// Frames per second as a fraction (the maker's full SRC mode runs at
// 24576000 / divisor); num 0: the converter is stopped.
struct Rate {
    uint64_t num = 0;
    uint64_t den = 1;
    double Hz() const { return den ? static_cast<double>(num) / static_cast<double>(den) : 0.0; }
    bool operator==(const Rate&) const = default;
};

// The codec's DAC as a sink of what the PCM-out engine sends it.
class DacSink {
public:
    // Samples the engine read from memory, 16-bit little-endian, in order.
    virtual void Data(std::span<const uint8_t> bytes) = 0;
    // Samples sent while the engine ran without data: zeros, or each
    // channel's last sample again.
    virtual void Fill(uint64_t samples, bool repeatLast) = 0;
    virtual void RateChanged(const Rate& rate) = 0;

protected:
    ~DacSink() = default;
};

// One analog input of the codec, as its ADC samples it.
class SignalSource {
public:
    // The next frames, interleaved left and right.
    virtual void Generate(std::span<int16_t> stereo) = 0;
    // Passes over frames nobody takes.
    virtual void Skip(uint64_t frames) = 0;
    virtual ~SignalSource() = default;
};

// Every memory access of an engine, descriptor fetches included.
class DmaObserver {
public:
    virtual void Touched(Box box, uint64_t physical, uint32_t bytes, bool write) = 0;

protected:
    ~DmaObserver() = default;
};

// The converter clock of one engine: frame k (k >= 1) since the epoch is
// asked for at epochNs + ceil(k * 1e9 * den / num).
class FrameClock {
public:
    uint64_t frames = 0;  // frames asked for up to the last catch-up

    // A new frame grid at the rate from epochNs on, with no frame asked for.
    void Start(const Rate& rate, uint64_t epochNs);
    const Rate& FrameRate() const { return m_rate; }
    uint64_t EpochNs() const { return m_epochNs; }

    // Frames asked for by time ns. In 64 bits when nothing overflows (any
    // run of less than a few years), which is the same quotient as in 128;
    // within the span Start worked out, without a check.
    uint64_t FramesAt(uint64_t ns) const
    {
        const uint64_t elapsed = ns - m_epochNs;
        if (elapsed < m_quickSpanNs)  // ns before the epoch wraps past it
            return elapsed * m_rate.num / m_divisor;
        if (m_rate.num == 0 || m_rate.den == 0 || ns <= m_epochNs)
            return 0;
        uint64_t scaled, divisor;
        if (!__builtin_mul_overflow(ns - m_epochNs, m_rate.num, &scaled) &&
            !__builtin_mul_overflow(m_rate.den, kNsPerSecond, &divisor))
            return scaled / divisor;
        return FramesAtWide(ns);
    }
    uint64_t TimeOf(uint64_t frame) const
    {
        if (frame < m_quickFrames)
            return (frame * m_divisor + m_rate.num - 1) / m_rate.num + m_epochNs;
        if (m_rate.num == 0)
            return UINT64_MAX;
        uint64_t scaled, rounded, at;
        if (!__builtin_mul_overflow(frame, m_rate.den, &scaled) &&
            !__builtin_mul_overflow(scaled, kNsPerSecond, &scaled) &&
            !__builtin_add_overflow(scaled, m_rate.num - 1, &rounded) &&
            !__builtin_add_overflow(rounded / m_rate.num, m_epochNs, &at))
            return at;
        return TimeOfWide(frame);
    }
    // When the frame after the last one counted is asked for; UINT64_MAX
    // without a clock (no rate, or den 0). Within the quick span the clock
    // has both, so that is looked at only past it.
    uint64_t NextFrameNs() const
    {
        const uint64_t frame = frames + 1;
        if (frame < m_quickFrames)
            return (frame * m_divisor + m_rate.num - 1) / m_rate.num + m_epochNs;
        return m_rate.num != 0 && m_rate.den != 0 ? TimeOf(frame) : UINT64_MAX;
    }

private:
    static constexpr uint64_t kNsPerSecond = 1'000'000'000;
    uint64_t FramesAtWide(uint64_t ns) const;
    uint64_t TimeOfWide(uint64_t frame) const;
    Rate m_rate;
    uint64_t m_epochNs = 0;
    // den * 1e9, and the spans in which the quotients above need no
    // overflow check: FramesAt for ns - epochNs below m_quickSpanNs, TimeOf
    // for frames below m_quickFrames. Both 0 without a clock (no rate, or
    // den * 1e9 past 64 bits), so the checked paths answer.
    uint64_t m_divisor = 1;
    uint64_t m_quickSpanNs = 0;
    uint64_t m_quickFrames = 0;
};

// A span of time [fromNs, untilNs) in which an engine cannot reach memory;
// none when untilNs <= fromNs.
struct StallWindow {
    uint64_t fromNs = 0;
    uint64_t untilNs = 0;
};

// What an engine does when RPBM is set again after it has run: the ICH
// goes on where it stopped (and stays halted at the last valid descriptor);
// QEMU's engine moves CIV to PIV and fetches that descriptor, dropping the
// rest of the current one, and from the last valid one runs on past it.
// QEMU's engine also reads a buffer from its address with bits 1:0
// cleared, where the ICH clears bit 0 only.
enum class DmaResume : uint8_t { Ich, RefetchAtPiv };

// What an engine reaches while it runs.
struct DmaContext {
    PhysicalMemory* memory = nullptr;  // set before any engine runs (the controller's)
    DmaObserver* observer = nullptr;
    DacSink* dac = nullptr;
    // What the ADCs sample: the inputs through the record select and gain.
    AnalogMixer* analog = nullptr;
    // The record select register as of the last catch-up, for PCM in (left
    // in bits 10:8, right in bits 2:0).
    uint16_t select = 0;
    uint8_t SelectLeft() const { return static_cast<uint8_t>((select >> 8) & 7); }
    uint8_t SelectRight() const { return static_cast<uint8_t>(select & 7); }
    // In engines: frames lost with nowhere to go, on an overrun, while
    // paused (the input keeps running), or while halted at the last valid
    // buffer once the engine goes on again (frames after the end of a
    // capture that never resumes are not lost data).
    uint64_t droppedFrames = 0;
    uint64_t badDescriptors = 0;  // fetches outside physical memory
    DmaResume resume = DmaResume::Ich;
    // Frames a paused engine takes to halt past the one in progress (the
    // controller sets it from its knobs for the box whose control it
    // writes).
    uint32_t haltLateFrames = 0;
    // RR written while the engine had not halted (DCH clear): the ICH's
    // documents require the engine halted before a reset.
    uint64_t resetsWhileRunning = 0;
};

class DmaEngine {
public:
    DmaEngine(Box box, bool output, unsigned channels);

    // The box's registers were reset (RR): the engine forgets its position.
    void Reset();
    // After the controller stored a new CR or LVI value.
    void ControlWritten(BoxRegisters& r, uint8_t before, DmaContext& ctx);
    void LviWritten(BoxRegisters& r, DmaContext& ctx);

    // Serves `frames` frames of the converter; `stalled`: the engine cannot
    // reach memory for them (a FIFO error).
    void Run(BoxRegisters& r, uint64_t frames, bool stalled, DmaContext& ctx);
    // Serves the frames its clock asks for in (fromNs, nowNs], with the
    // stall window cutting them: when the clock asks for its next frame
    // (UINT64_MAX: never), and whether the engine kept its course (Ahead:
    // the same, but for the frames it took); one it did not keep is worked
    // out into `course`.
    struct Served {
        uint64_t nextFrameNs;
        bool keptCourse;
    };
    Served CatchUp(BoxRegisters& r, uint64_t fromNs, uint64_t nowNs, const StallWindow& stall,
                   DmaContext& ctx);
    // Frames of the converter that passed while the engine was paused (the
    // controller's clocks idle, or the box not running).
    void PassedWhilePaused(uint64_t frames, DmaContext& ctx);
    // Whether the engine moves (runs with a descriptor and a clock, not
    // halted), and when the buffer in progress completes (UINT64_MAX: none
    // does).
    struct Course {
        bool moving = false;
        uint64_t completionNs = UINT64_MAX;
    };
    Course Ahead(const BoxRegisters& r) const;  // inline, in ich.h
    // Ahead as the controller last had it worked out: by a catch-up that
    // changed the course, or when it asked (ich.h).
    Course course;
    // RPBM was cleared while the engine moved: it halts (DCH) once the frame
    // in progress is over. Settle sets DCH when the clock has `frames`
    // frames by then.
    bool Halting() const { return m_halting; }
    // Stopped at the last valid descriptor (only a new LVI moves it on).
    bool HaltedAtLast() const { return m_halted; }
    // Paused (RPBM clear), not halting, and with no input that runs on into
    // nowhere: time changes nothing in the engine. While it stays so the
    // controller leaves its clock's frame count behind and brings it up to
    // date before the engine's control changes.
    bool QuietWhilePaused() const { return !m_halting && !m_freshStart && (m_output || !m_loaded); }
    void Settle(BoxRegisters& r, uint64_t frames);
    // The clock starts a new frame grid (a rate change) at frame 0: a
    // halting engine's frame in progress is the grid's first, and with no
    // clock at all (the converter powered down) it has none left and halts.
    void NewFrameGrid(BoxRegisters& r);

    FrameClock& Clock() { return m_clock; }
    const FrameClock& Clock() const { return m_clock; }
    Box Which() const { return m_box; }

private:
    void Load(BoxRegisters& r, DmaContext& ctx);
    void SkipEmpty(BoxRegisters& r, DmaContext& ctx);
    void Complete(BoxRegisters& r, DmaContext& ctx);
    void Resume(BoxRegisters& r, DmaContext& ctx);
    void RefetchAtPiv(BoxRegisters& r, DmaContext& ctx);
    void Transfer(BoxRegisters& r, uint32_t samples, DmaContext& ctx);
    void Idle(uint64_t samples, bool repeatLast, DmaContext& ctx);
    void Capture(std::span<int16_t> samples, DmaContext& ctx);
    void SkipInput(uint64_t frames, DmaContext& ctx);

    Box m_box;
    bool m_output;
    unsigned m_channels;
    FrameClock m_clock;
    bool m_loaded = false;  // the descriptor at CIV is in the engine
    bool m_halted = false;  // stopped at the last valid descriptor
    bool m_fillZeros = false;
    bool m_freshStart = false;  // started from reset; not yet run
    bool m_halting = false;     // RPBM cleared, the frame in progress not over
    uint64_t m_haltFrame = 0;   // the clock's frame at which DCH sets
    uint64_t m_haltedFrames = 0;  // in engines: frames passed over while halted
    uint32_t m_address = 0;
    uint16_t m_length = 0;
    uint16_t m_control = 0;
    // Captured samples not yet written, when a frame spans two buffers.
    std::array<int16_t, 4096> m_scratch{};
};

}  // namespace machine
