// Whole 32-bit frames (16-bit stereo) out of byte pieces, in whatever pieces
// the DAC tap or a capture hands them out: a frame split across two pieces is
// joined. Tests and long runs stamp each frame with its own number and check
// the numbers as they arrive.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace sim {

class FrameJoiner {
public:
    template <class OnFrame>
    void Add(std::span<const uint8_t> bytes, OnFrame&& onFrame)
    {
        for (uint8_t b : bytes) {
            m_partial[m_have++] = b;
            if (m_have < sizeof(m_partial))
                continue;
            m_have = 0;
            uint32_t frame;
            std::memcpy(&frame, m_partial, sizeof(frame));
            onFrame(frame);
        }
    }

private:
    uint8_t m_partial[4] = {};
    unsigned m_have = 0;
};

}  // namespace sim
