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
};

// Plays `frames` frames of TestSignal(rate, index) on the playback pin and
// waits until every packet is back.
StreamReport Play(plat::System& system, DmaArena& dma, uint32_t rate, uint32_t index,
                  uint32_t frames);

// Records `frames` frames on the capture pin into zeroed packets.
StreamReport Record(plat::System& system, DmaArena& dma, uint32_t rate, uint32_t frames);

}  // namespace guest
