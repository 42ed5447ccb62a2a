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

// What a client does once in the middle of a stream, when the completed
// packets carry `at` bytes: PAUSE and RUN again; PAUSE, read the position,
// STOP (the port cancels what is queued) and queue again from that
// position before RUN; or the device to D3 and back to D0 while running.
enum class MidStream : uint8_t { None, Pause, Stop, PowerCycle };

struct StreamPlan {
    uint32_t rate = 48000;
    uint32_t index = 0;
    uint32_t frames = 0;
    uint32_t packetBytes = 4096;  // the last packet carries what is left
    uint32_t offset = 0;          // bytes into its first page each packet starts
    MidStream action = MidStream::None;
    uint64_t at = 0;              // completed bytes that trigger the action
    uint32_t holdMs = 0;          // time spent paused, stopped or in D3
    bool dump = false;            // capture: every recorded byte to the console
};

struct StreamReport {
    NTSTATUS open = 0;
    NTSTATUS run = 0;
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
    NTSTATUS action = 0;       // the mid-stream steps, the first failure
    uint64_t actionPosition = 0; // the port's position when the action began
    uint64_t resumedAt = 0;    // bytes of the stream queued before a STOP's restart
    uint64_t heldNs = 0;       // from the action's start to RUN again
};

// Plays the plan's frames of TestSignal(rate, index) on the playback pin and
// waits until every packet is back.
StreamReport Play(plat::System& system, DmaArena& dma, const StreamPlan& plan);

// Records `frames` frames on the capture pin into zeroed packets; with
// `dump`, each completed packet's bytes go to the console as "data:" lines
// of hex, in order.
StreamReport Record(plat::System& system, DmaArena& dma, uint32_t rate, uint32_t frames,
                    bool dump);

}  // namespace guest
