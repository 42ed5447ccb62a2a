// The picture is drawn with cairo. Samples are kept as buckets of frames
// (minimum, maximum and energy per bucket); when there are too many, pairs
// merge and the bucket doubles, so a long run takes bounded memory and the
// picture still shows every extreme.
#include "plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tool {

namespace {

// Turns a stream of 16-bit audio frames into a picture of waveforms, level, gaps and losses. Both
// Add overloads end in AddFrame, which asks Current for the bucket to fill and advances m_frames,
// the position everything else is measured by. MarkLost attaches losses to the newest bucket
// without moving that position, so it has to be called at the point in the stream where they
// happened. Write only reads this state, so it belongs after the last frame. m_channels must be 1
// or 2, since frames and channel names have room for two.
constexpr size_t kMaxBuckets = 8192;
constexpr int kWidth = 1200, kHeight = 680;
constexpr double kLeft = 70, kRight = 20, kTop = 44, kBottom = 40, kGap = 14;

// Deleter for unique_ptr, so the surface is released on the throwing paths of Write as well.
struct SurfaceCloser {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextCloser {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Mean square relative to full scale, in decibels: samples all at 16384 give 10 * log10(0.25),
// about -6 dB. Silence or an empty range returns -120 instead of the logarithm of zero, and the
// level lane clamps that to its bottom edge.
double Db(double sumSquares, double samples)
{
    if (samples <= 0 || sumSquares <= 0) return -120;
    return 10 * std::log10(sumSquares / samples / (32768.0 * 32768.0));
}

// A tick interval of 1, 2 or 5 times a power of ten giving at most `most` ticks.
double TickStep(double span, int most)
{
    double step = 1e-4;
    // The factors 2, 2.5, 2 repeat, so the step runs 0.0001, 0.0002, 0.0005, 0.001 and so on. With
    // a span of 30 and a limit of 12, step 2 still gives 15 intervals, so the loop stops at 5,
    // which gives 6.
    for (int i = 0; span / step > most; ++i) step *= (i % 3 == 1) ? 2.5 : 2;
    return step;
}

// The y coordinate is the text's baseline. An align of 0 starts the text at x, 0.5 centres it
// there and 1 ends it there.
void Text(cairo_t* cr, double x, double y, const std::string& text, double align = 0)
{
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, x - align * extents.width, y);
    cairo_show_text(cr, text.c_str());
}

}  // namespace

// firstFrame stays as it is, so other has to be the bucket that directly follows this one;
// otherwise the merged range would not be contiguous.
void Plot::Bucket::Merge(const Bucket& other)
{
    for (int c = 0; c < 2; ++c) {
        min[c] = std::min(min[c], other.min[c]);
        max[c] = std::max(max[c], other.max[c]);
    }
    sumSquares += other.sumSquares;
    frames += other.frames;
    fillFrames += other.fillFrames;
    lostFrames += other.lostFrames;
}

// Returns the bucket the next frame goes into, opening one when the last is full. The reference
// holds only until the next call, which may grow or shrink the vector.
Plot::Bucket& Plot::Current()
{
    if (m_buckets.empty() || m_buckets.back().frames >= m_bucketFrames) {
        if (m_buckets.size() >= kMaxBuckets) {
            // Halving in place works in ascending order because slot i is written only after slots
            // 2i and 2i + 1 have been read. The count is even here: 8192 buckets become 4096,
            // still several for each of the 1110 pixel columns of the plot.
            for (size_t i = 0; i < m_buckets.size() / 2; ++i) {
                Bucket merged = m_buckets[2 * i];
                merged.Merge(m_buckets[2 * i + 1]);
                m_buckets[i] = merged;
            }
            m_buckets.resize(m_buckets.size() / 2);
            // Doubled together with the merge, so the merged buckets count as full and new ones
            // grow to the same length.
            m_bucketFrames *= 2;
            if (m_buckets.back().frames < m_bucketFrames) return m_buckets.back();
        }
        Bucket next;
        next.firstFrame = m_frames;
        m_buckets.push_back(next);
    }
    return m_buckets.back();
}

void Plot::AddFrame(const int16_t* frame, bool fill)
{
    Bucket& b = Current();
    for (unsigned c = 0; c < 2; ++c) {
        // Mono reads channel 0 for both entries, so min and max are filled in either case. The
        // energy below covers the real channels only, which is why Write divides it by frames
        // times m_channels.
        const int16_t s = frame[std::min(c, m_channels - 1)];
        b.min[c] = std::min(b.min[c], s);
        b.max[c] = std::max(b.max[c], s);
    }
    for (unsigned c = 0; c < m_channels; ++c) b.sumSquares += static_cast<double>(frame[c]) * frame[c];
    ++b.frames;
    if (fill) {
        ++b.fillFrames;
        // Fill is held back here and becomes an underrun only once data follows, so fill before
        // the first data or after the last is not counted. For 10 fill, 100 data, 5 fill, 20 data
        // and 30 fill frames, the underrun is 5, m_firstData is 10 and m_endData is 135.
        if (m_firstData != UINT64_MAX) ++m_fillSinceData;
    } else {
        m_firstData = std::min(m_firstData, m_frames);
        m_endData = m_frames + 1;
        m_underrunFrames += m_fillSinceData;
        m_fillSinceData = 0;
    }
    ++m_frames;
}

void Plot::Add(std::span<const int16_t> samples, bool fill)
{
    if (!Wanted()) return;
    // An incomplete frame at the end of the span is dropped, unlike in the byte overload, which
    // keeps it for the next call.
    for (size_t i = 0; i + m_channels <= samples.size(); i += m_channels) AddFrame(&samples[i], fill);
}

void Plot::Add(std::span<const uint8_t> bytes, bool fill)
{
    if (!Wanted()) return;
    // Byte blocks may end in the middle of a frame, so the rest waits in m_pending. In stereo, 10
    // bytes give two frames and leave 2 bytes; the frame they begin takes the fill flag of the
    // call that completes it.
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    const size_t frameBytes = 2u * m_channels;
    size_t at = 0;
    int16_t frame[2];
    for (; at + frameBytes <= m_pending.size(); at += frameBytes) {
        for (unsigned c = 0; c < m_channels; ++c)
            frame[c] = static_cast<int16_t>(m_pending[at + 2 * c] | (m_pending[at + 2 * c + 1] << 8));
        AddFrame(frame, fill);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<ptrdiff_t>(at));
}

void Plot::MarkLost(uint64_t frames)
{
    if (!Wanted() || !frames) return;
    // A loss before the first frame needs a bucket to hold it. Current then goes on filling that
    // one, as it has no frames yet.
    if (m_buckets.empty()) m_buckets.push_back({});
    m_buckets.back().lostFrames += frames;
}

void Plot::Write(const std::string& title, double rateHz) const
{
    if (!Wanted()) return;
    // A name ending in .svg gets the picture as SVG, any other one as PNG.
    const bool svg = m_path.size() >= 4 && (m_path.ends_with(".svg") || m_path.ends_with(".SVG"));
    std::unique_ptr<cairo_surface_t, SurfaceCloser> surface(
        svg ? cairo_svg_surface_create(m_path.c_str(), kWidth, kHeight)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight));
    // Cairo reports a failed creation through an object in an error state, on which drawing does
    // nothing, so the status checks at the end also catch a surface that could not be created.
    std::unique_ptr<cairo_t, ContextCloser> context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    const double rate = rateHz > 0 ? rateHz : 48000;
    // Counting at least one frame keeps the divisions by seconds valid for an empty recording.
    const double seconds = std::max(static_cast<double>(m_frames), 1.0) / rate;
    const double plotWidth = kWidth - kLeft - kRight;
    // Maps a frame index to a horizontal position: with 96000 frames at 48000 Hz, frame 48000 lies
    // at 70 + 1110 * 0.5 = 625.
    const auto x = [&](uint64_t frame) { return kLeft + plotWidth * (static_cast<double>(frame) / rate) / seconds; };

    // Lanes: each channel's waveform, then the level.
    const unsigned lanes = m_channels + 1;
    const double laneHeight = (kHeight - kTop - kBottom - kGap * (lanes - 1)) / lanes;
    const auto laneTop = [&](unsigned lane) { return kTop + lane * (laneHeight + kGap); };

    uint64_t lost = 0;
    for (const Bucket& b : m_buckets) lost += b.lostFrames;

    cairo_set_font_size(cr, 15);
    cairo_set_source_rgb(cr, 0, 0, 0);
    char summary[160];
    std::snprintf(summary, sizeof summary, "%.3f s at %.0f Hz; underrun: %llu frames; lost: %llu frames", seconds,
                  rate, static_cast<unsigned long long>(m_underrunFrames), static_cast<unsigned long long>(lost));
    Text(cr, kLeft, 18, title);
    cairo_set_font_size(cr, 12);
    Text(cr, kLeft, 36, summary);

    // Frames without data between data, shaded over every lane (each pixel
    // column once, however many buckets fall in it); lost frames as a line
    // at the point they went missing.
    {
        const double top = laneTop(0), bottom = laneTop(lanes - 1) + laneHeight;
        const int columns = static_cast<int>(plotWidth);
        std::vector<uint8_t> shaded(static_cast<size_t>(columns) + 2, 0);
        for (const Bucket& b : m_buckets) {
            // Skips buckets wholly before the first data or after the last, matching how underruns
            // are counted. Without any data m_firstData is still UINT64_MAX, so nothing is shaded.
            if (!b.fillFrames || b.firstFrame + b.frames <= m_firstData || b.firstFrame >= m_endData) continue;
            const int c0 = std::clamp(static_cast<int>(x(b.firstFrame) - kLeft), 0, columns - 1);
            // At least one column wide, so a gap shorter than a pixel still shows.
            const int c1 = std::clamp(static_cast<int>(x(b.firstFrame + b.frames) - kLeft), c0 + 1, columns);
            std::fill(shaded.begin() + c0, shaded.begin() + c1, 1);
        }
        cairo_set_source_rgba(cr, 0.9, 0.1, 0.1, 0.3);
        for (int c = 0; c < columns;) {
            if (!shaded[static_cast<size_t>(c)]) {
                ++c;
                continue;
            }
            int end = c;
            while (end < columns && shaded[static_cast<size_t>(end)]) ++end;
            cairo_rectangle(cr, kLeft + c, top, end - c, bottom - top);
            c = end;
        }
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.95, 0.55, 0);
        for (const Bucket& b : m_buckets)
            if (b.lostFrames) cairo_rectangle(cr, x(b.firstFrame + b.frames) - 1, top, 2, bottom - top);
        cairo_fill(cr);
    }

    static const char* const kNames[] = {"left", "right"};
    for (unsigned c = 0; c < m_channels; ++c) {
        const double top = laneTop(c), mid = top + laneHeight / 2;
        const auto y = [&](int16_t s) { return mid - (laneHeight / 2) * s / 32768.0; };
        cairo_set_source_rgb(cr, 0.12, 0.35, 0.75);
        for (const Bucket& b : m_buckets) {
            if (!b.frames) continue;
            const double x0 = x(b.firstFrame), x1 = std::max(x(b.firstFrame + b.frames), x0 + 1);
            // Cairo's y axis points down, so the maximum gives the upper edge. The minimum height
            // of one pixel keeps silence visible as a line.
            const double y0 = y(b.max[c]), y1 = std::max(y(b.min[c]), y0 + 1);
            cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
        }
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        cairo_set_line_width(cr, 1);
        // The half-pixel offsets put one-pixel lines on pixel centres, where they are drawn sharp
        // instead of spread over two rows or columns.
        cairo_rectangle(cr, kLeft + 0.5, top + 0.5, plotWidth - 1, laneHeight - 1);
        cairo_move_to(cr, kLeft, mid + 0.5);
        cairo_line_to(cr, kLeft + plotWidth, mid + 0.5);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        Text(cr, kLeft - 6, top + 12, "+1", 1);
        Text(cr, kLeft - 6, mid + 4, m_channels == 1 ? "mono" : kNames[c], 1);
        Text(cr, kLeft - 6, top + laneHeight - 2, "-1", 1);
    }

    // The level: RMS of each pixel column, in dBFS from 0 down to -60.
    {
        const unsigned lane = lanes - 1;
        const double top = laneTop(lane);
        const auto y = [&](double db) { return top + laneHeight * std::clamp(-db / 60.0, 0.0, 1.0); };
        const int columns = static_cast<int>(plotWidth);
        std::vector<double> energy(static_cast<size_t>(columns), 0), count(static_cast<size_t>(columns), 0);
        for (const Bucket& b : m_buckets) {
            // A bucket's whole energy goes to the column of its first frame. When buckets are
            // wider than a column, some columns stay at a count of zero, and the curve below skips
            // them and joins its neighbours.
            const int col = std::clamp(static_cast<int>(x(b.firstFrame) - kLeft), 0, columns - 1);
            energy[static_cast<size_t>(col)] += b.sumSquares;
            count[static_cast<size_t>(col)] += static_cast<double>(b.frames) * m_channels;
        }
        cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
        // Grid lines at -20 and -40 only; 0 and -60 are the edges of the lane's frame.
        for (int db = -20; db > -60; db -= 20) {
            cairo_move_to(cr, kLeft, y(db) + 0.5);
            cairo_line_to(cr, kLeft + plotWidth, y(db) + 0.5);
        }
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.1, 0.55, 0.25);
        cairo_set_line_width(cr, 1.5);
        // Each point is the RMS of 10 ms around it (or of its own column
        // when that is longer), so a short run's level does not follow the
        // waveform itself.
        const int half = static_cast<int>(std::ceil(0.005 * columns / seconds));
        // Running totals with a leading zero: the sum over columns lo up to but not including hi
        // is the difference of two entries, whatever the window's width.
        std::vector<double> energySum(static_cast<size_t>(columns) + 1, 0), countSum(static_cast<size_t>(columns) + 1, 0);
        for (size_t i = 0; i < static_cast<size_t>(columns); ++i) {
            energySum[i + 1] = energySum[i] + energy[i];
            countSum[i + 1] = countSum[i] + count[i];
        }
        bool drawing = false;
        for (int col = 0; col < columns; ++col) {
            if (!count[static_cast<size_t>(col)]) continue;
            const auto lo = static_cast<size_t>(std::max(0, col - half));
            const auto hi = static_cast<size_t>(std::min(columns, col + half + 1));
            const double px = kLeft + col + 0.5,
                         py = y(Db(energySum[hi] - energySum[lo], countSum[hi] - countSum[lo]));
            if (drawing) cairo_line_to(cr, px, py);
            else cairo_move_to(cr, px, py);
            drawing = true;
        }
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, kLeft + 0.5, top + 0.5, plotWidth - 1, laneHeight - 1);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        // The outer labels are shifted inwards, 0 dB down and -60 dB up, so they stay within the
        // lane's height.
        for (int db = 0; db >= -60; db -= 20) Text(cr, kLeft - 6, y(db) + (db == 0 ? 10 : db == -60 ? -2 : 4), std::to_string(db) + " dB", 1);
    }

    // The time axis.
    const double step = TickStep(seconds, 12);
    const double axis = laneTop(lanes - 1) + laneHeight;
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The tolerance keeps the last tick when repeated addition has carried t slightly past the
    // end.
    for (double t = 0; t <= seconds + step / 1000; t += step) {
        const double px = kLeft + plotWidth * t / seconds;
        cairo_move_to(cr, px + 0.5, axis);
        cairo_line_to(cr, px + 0.5, axis + 5);
        cairo_stroke(cr);
        char label[32];
        std::snprintf(label, sizeof label, "%g", std::round(t / step) * step);
        Text(cr, px, axis + 18, label, 0.5);
    }
    Text(cr, kLeft + plotWidth, axis + 34, "seconds", 1);
    cairo_set_source_rgba(cr, 0.9, 0.1, 0.1, 0.6);
    cairo_rectangle(cr, kLeft, axis + 24, 12, 10);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    Text(cr, kLeft + 16, axis + 34, "underrun (no data)");
    cairo_set_source_rgb(cr, 0.95, 0.55, 0);
    cairo_rectangle(cr, kLeft + 150, axis + 24, 12, 10);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    Text(cr, kLeft + 166, axis + 34, "frames lost (overrun)");

    cairo_surface_flush(surface.get());
    if (svg) {
        // The context is released before the surface is finished. Finishing completes the SVG
        // output, so a write error can be read from the status only afterwards; leaving it to the
        // destructor would lose the error.
        context.reset();
        cairo_surface_finish(surface.get());
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
            throw std::runtime_error("cannot write " + m_path);
        return;
    }
    // An image surface lives in memory, so for PNG the file is written only here.
    if (cairo_surface_write_to_png(surface.get(), m_path.c_str()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("cannot write " + m_path);
}

}  // namespace tool
