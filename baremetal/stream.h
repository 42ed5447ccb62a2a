// The guest's streaming client: plays and records through the WavePci port
// of the started device, the way a kernel-streaming client would, with
// packet buffers in the guest's DMA memory.
#pragma once

#include <stdint.h>

#include <platform/system.h>

namespace guest {

class DmaArena;

// The test signal: 16-bit stereo samples from a 32-bit xorshift generator
// seeded from the rate and the stream's number among those at that rate, so
// the host can regenerate every sample a stream carried from those two.
struct TestSignal {
    TestSignal(uint32_t rate, uint32_t index) : state(0x9E3779B9u ^ rate ^ (index * 0x01000193u)) {}
    int16_t Next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (int16_t)(state >> 16);
    }
    uint32_t state;
};

// What a client does in the middle of a stream, in order, each once the
// completed packets carry `at` bytes and a further `delayUs` of running time
// has passed (0 and 0: at once after RUN, before the engine moved anything).
// Once they carry `at`, completions queue nothing more until the step is
// taken, so an engine that runs as fast as it is fed (capture from a backend
// that is not paced) cannot reach the stream's end first:
// - Pause: PAUSE, read the position, hold, RUN.
// - Stop: PAUSE, read the position, STOP (the port cancels what is queued),
//   hold, queue the rest again from what the client keeps (playback: what
//   the engine played; capture: what the completed packets carry), RUN.
// - StopKeep: the same on a stream opened with the port keeping its packets
//   at STOP: nothing is queued again, the driver resumes what it saved.
// - PowerCycle: D3 while running, read the position, hold, D0 (the driver
//   resumes the stream itself).
// - PauseD3: PAUSE, read the position, D3, hold, D0, RUN.
enum class Step : uint8_t { Pause, Stop, StopKeep, PowerCycle, PauseD3 };

struct StreamStep {
    Step what = Step::Pause;
    uint64_t at = 0;       // completed bytes that trigger the step
    uint32_t delayUs = 0;  // running time after the trigger, before the step
    uint32_t holdMs = 0;   // time spent paused, stopped or in D3
};

constexpr uint32_t kMaxSteps = 6;

// What the host must find: the stream whole, or a departure the guest
// provokes on purpose and reports.
enum class Expect : uint8_t {
    Whole,          // every byte once, at the programmed rate
    SubmitRefused,  // the port refuses the packets; the stream cannot finish
    Unfinished,     // QEMU never completes it (a mono stream of odd length)
};

struct StreamPlan {
    uint32_t rate = 48000;
    uint32_t index = 0;
    uint32_t frames = 0;
    uint32_t channels = 2;        // 1 on the microphone pin
    uint32_t packetBytes = 4096;  // the last packet carries what is left
    uint32_t offset = 0;          // bytes into its first page each packet starts
    uint32_t depth = 16;          // packets queued ahead at most
    StreamStep steps[kMaxSteps] = {};
    uint32_t stepCount = 0;
    Expect expect = Expect::Whole;
    constexpr uint32_t FrameBytes() const { return 2 * channels; }
    constexpr uint64_t Bytes() const { return (uint64_t)frames * FrameBytes(); }
    constexpr bool KeepsPacketsOnStop() const
    {
        for (uint32_t i = 0; i < stepCount; ++i)
            if (steps[i].what == Step::StopKeep)
                return true;
        return false;
    }
};

struct StepReport {
    Step what = Step::Pause;
    NTSTATUS status = 0;   // the first failure among the step's calls
    uint64_t position = 0; // the port's position when the step began
    uint64_t done = 0;     // bytes the completed packets carried then
    uint64_t base = 0;     // stream bytes before the position's origin, afterwards
    uint64_t requeued = 0; // Stop: the stream byte queued again from
    uint64_t heldNs = 0;   // from the step's start to RUN again
};

struct StreamReport {
    NTSTATUS open = 0;
    NTSTATUS run = 0;
    NTSTATUS submit = 0;       // the first refused Submit's status
    uint64_t submitAt = 0;     // the stream byte its packet began at
    bool finished = false;     // every packet came back before the time limit
    uint64_t bytes = 0;        // the stream's length
    uint64_t doneBytes = 0;    // bytes the completed packets carried
    uint32_t packets = 0;      // completed
    uint32_t cancelled = 0;
    uint32_t shortPackets = 0; // completed with fewer bytes than queued
    uint64_t position = 0;     // the port's position once every packet is back
    uint64_t guestNs = 0;      // from RUN to the last packet
    uint64_t interrupts = 0;   // deliveries to the service routines meanwhile
    uint16_t rateRegister = 0; // the codec's converter rate while the stream ran
    uint32_t steps = 0;        // steps taken
    StepReport step[kMaxSteps];
    NTSTATUS action = 0;       // the steps' first failure
    uint64_t base = 0;         // stream bytes before the position's last origin
    uint64_t heldNs = 0;       // the steps' holds together
};

// Where a capture stream's completed bytes go, in order, for the console
// once the stream is closed.
struct RecordBuffer {
    uint8_t* bytes = nullptr;
    uint64_t capacity = 0;
    uint64_t used = 0;
};

// Plays the plan's frames of TestSignal(rate, index) on the playback pin and
// waits until every packet is back.
StreamReport Play(plat::System& system, DmaArena& dma, const StreamPlan& plan);

// Records the plan's frames on the capture pin (two channels) or the
// microphone pin (one) into zeroed packets; with `into`, every completed
// packet's bytes are kept there in order.
StreamReport Record(plat::System& system, DmaArena& dma, const StreamPlan& plan, bool microphone,
                    RecordBuffer* into);

}  // namespace guest
