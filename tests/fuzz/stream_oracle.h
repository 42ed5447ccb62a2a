// The playback oracle the stream targets share: every playback frame
// carries its own sequence number (one 32-bit word, from 1, never repeated
// within an input), and the DAC's frames are checked against the packets
// submitted as they arrive. A broken rule aborts with what broke.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "sim/frames.h"

namespace fuzz {

[[noreturn]] inline void Broken(const std::string& what)
{
    std::fprintf(stderr, "oracle: %s\n", what.c_str());
    std::abort();
}

// One playback packet as submitted: frames [first, first + frames).
struct Packet {
    uint32_t first = 0;
    uint32_t frames = 0;
    uint32_t seen = 0;     // frames of it the DAC received
    uint32_t playable = 0;  // frames from its first the engine can read
    bool done = false;     // completed, cancelled or gone with its stream
};

// Every playback packet of the input, by first frame; and the DAC's frames
// checked against them as they arrive.
class PlaybackOracle {
public:
    uint32_t Next() const { return m_next; }
    uint32_t Last() const { return m_last; }

    void Add(uint32_t first, uint32_t frames, uint32_t playable)
    {
        m_packets[first] = Packet{first, frames, 0, playable, false};
        m_next = first + frames;
    }
    // A packet that could not be queued; its numbers are used again.
    void Remove(uint32_t first)
    {
        if (m_packets.at(first).seen)
            Broken("DAC frame " + std::to_string(first) + " of a packet the port refused");
        m_packets.erase(first);
        m_next = first;
    }
    Packet& At(uint32_t first) { return m_packets.at(first); }

    // DAC data, in whatever pieces it arrives.
    void Dac(std::span<const uint8_t> bytes)
    {
        m_joiner.Add(bytes, [this](uint32_t v) {
            if (v)  // the stop's silence, which no frame holds
                Frame(v);
        });
    }

private:
    void Frame(uint32_t v)
    {
        if (v <= m_last)
            Broken("DAC frame " + std::to_string(v) + " after frame " + std::to_string(m_last) +
                   " (doubled or reordered)");
        auto it = m_packets.upper_bound(v);
        if (it == m_packets.begin())
            Broken("DAC frame " + std::to_string(v) + " was never submitted");
        Packet& p = (--it)->second;
        if (v >= p.first + p.frames)
            Broken("DAC frame " + std::to_string(v) + " was never submitted");
        if (p.done)
            Broken("DAC frame " + std::to_string(v) + " of a packet already given back");
        if (v - p.first >= p.playable)
            Broken("DAC frame " + std::to_string(v) + " of a packet, beyond what the engine can read of it");
        if (v != p.first + p.seen)
            Broken("DAC frame " + std::to_string(v) + " skips frames of its packet (from " +
                   std::to_string(p.first + p.seen) + ")");
        ++p.seen;
        m_last = v;
    }

    std::map<uint32_t, Packet> m_packets;
    uint32_t m_next = 1;
    uint32_t m_last = 0;
    sim::FrameJoiner m_joiner;
};

// Frames of a packet of 16-bit stereo frames the engine can read, its
// buffer at pageOffset within its page: the engine reads buffers at even
// addresses (the port aligns them to 4 bytes unless told not to); a packet
// at an address 2 mod 4 splits a frame at its first page end, and plays
// only up to there.
inline uint32_t Playable(uint32_t pageOffset, uint32_t frames)
{
    const uint32_t offset = pageOffset % 4096;
    if (offset % 2)
        return 0;
    if (offset % 4 == 0)
        return frames;
    return frames < (4096 - offset) / 4 ? frames : (4096 - offset) / 4;
}

}  // namespace fuzz
