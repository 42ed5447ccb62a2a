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
    bool readable = true;  // at an address the engine can read
    bool done = false;     // completed, cancelled or gone with its stream
};

// Every playback packet of the input, by first frame; and the DAC's frames
// checked against them as they arrive.
class PlaybackOracle {
public:
    uint32_t Next() const { return m_next; }
    uint32_t Last() const { return m_last; }

    void Add(uint32_t first, uint32_t frames, bool readable)
    {
        m_packets[first] = Packet{first, frames, 0, readable, false};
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
        if (!p.readable)
            Broken("DAC frame " + std::to_string(v) + " of a packet at an address the engine cannot read");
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

}  // namespace fuzz
