// Timing of the AC-link as the controller sees it: 48 kHz frames on a grid
// that starts at t = 0, and the PCI I/O cycle that every register access of
// the controller costs the CPU.
#pragma once

#include <cstdint>

namespace machine {

inline constexpr uint64_t kPciCycleNs = 500;
inline constexpr uint64_t kFrameRateHz = 48'000;

// Frame k starts at floor(k * 1e9 / 48000) ns. The boundaries are computed
// from k each time, so the grid does not drift however long a run is.
constexpr uint64_t FrameStartNs(uint64_t frame)
{
    return frame * 62'500 / 3;
}

// Index of the first frame that starts at or after t.
constexpr uint64_t FirstFrameAtOrAfter(uint64_t ns)
{
    return (ns * 3 + 62'499) / 62'500;
}

// A codec access that the controller begins at `startNs` goes out in the
// first frame starting at or after that time and is complete when that
// frame ends; an access the codec does not answer is given up on after
// `frames` frames.
constexpr uint64_t LinkCompletionNs(uint64_t startNs, uint64_t frames = 1)
{
    return FrameStartNs(FirstFrameAtOrAfter(startNs) + frames);
}

}  // namespace machine
