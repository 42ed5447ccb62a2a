// --plot FILE.png: a picture of a stream's samples over time, the waveform of
// each channel and the level, with the frames the device ran without data
// (underruns) or lost (overruns) marked, so that a gap shows at a glance.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tool {

class Plot {
public:
    explicit Plot(std::string path, unsigned channels = 2) : m_path(std::move(path)), m_channels(channels) {}
    bool Wanted() const { return !m_path.empty(); }

    // Interleaved 16-bit samples (little-endian bytes or values) as they
    // arrive. `fill` samples were sent without data: fill between data is an
    // underrun, fill before the first data or after the last is not.
    void Add(std::span<const uint8_t> bytes, bool fill = false);
    void Add(std::span<const int16_t> samples, bool fill = false);
    // `frames` frames were lost at this point of the stream (an overrun).
    void MarkLost(uint64_t frames);

    // Draws the picture (with cairo) and writes it as PNG; throws
    // std::runtime_error when it cannot be written.
    void Write(const std::string& title, double rateHz) const;

private:
    struct Bucket {
        int16_t min[2] = {32767, 32767};
        int16_t max[2] = {-32768, -32768};
        double sumSquares = 0;
        uint32_t frames = 0;
        uint32_t fillFrames = 0;
        uint64_t lostFrames = 0;
        uint64_t firstFrame = 0;
        void Merge(const Bucket& other);
    };
    void AddFrame(const int16_t* frame, bool fill);
    Bucket& Current();

    std::string m_path;
    unsigned m_channels;
    std::vector<Bucket> m_buckets;
    uint64_t m_bucketFrames = 1;  // doubles whenever the buckets grow too many
    uint64_t m_frames = 0;
    uint64_t m_firstData = UINT64_MAX;
    uint64_t m_endData = 0;  // one past the last data frame
    uint64_t m_fillSinceData = 0;
    uint64_t m_underrunFrames = 0;
    std::vector<uint8_t> m_pending;  // a partial frame's bytes
};

}  // namespace tool
