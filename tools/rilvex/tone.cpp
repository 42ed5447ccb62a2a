/*
 * Writes a sine tone to a 16-bit PCM WAV file. RunTone checks the frequency and the disk space
 * before it opens the output, then computes and writes the samples in blocks, so memory use does
 * not grow with the duration. Failures leave as exceptions, and the summary is printed only after
 * every block was accepted.
 */
#include "tone.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "checks.h"
#include "files.h"
#include "options.h"

namespace tool {

void ToneArgs::AddTo(CLI::App& app)
{
    app.add_option("OUT", out, "WAV file to write (16-bit PCM)")->required()->check(WritableFile);
    app.add_option("--freq", freqHz, "the sine's frequency in Hz, below half the rate")
        ->check(CLI::Range(1.0, 96000.0))
        ->capture_default_str();
    app.add_option("--seconds", seconds, "how long")->check(Seconds(3600, "an hour"))->capture_default_str();
    app.add_option("--rate", rate, "sampling rate in Hz")->check(CLI::Range(1000u, 192000u))->capture_default_str();
    app.add_option("--channels", channels, "1 (mono) or 2 (stereo, the same sine on both)")
        ->check(CLI::Range(1u, 2u))
        ->capture_default_str();
    app.add_option("--level", levelDbfs, "the sine's peak in dBFS (0 is full scale)")
        ->check(CLI::Range(-120.0, 0.0))
        ->capture_default_str();
}

int RunTone(const ToneArgs& args)
{
    // Depends on two options, so the range checks in AddTo cannot cover it. Equality is refused
    // too: 24000 Hz at a rate of 48000 would be sampled only at its zero crossings.
    if (args.freqHz * 2 >= args.rate)
        throw UsageError("--freq " + std::to_string(static_cast<long>(args.freqHz)) + " Hz is not below half the rate (" +
                         std::to_string(args.rate / 2) + " Hz at --rate " + std::to_string(args.rate) + ")");
    const auto frames = static_cast<uint64_t>(std::llround(args.seconds * args.rate));
    // Two bytes per sample and channel plus 44 for the header: one second of stereo at 48000 Hz
    // needs 192044 bytes.
    RequireFreeSpace("OUT", args.out, frames * 2 * args.channels + 44);
    SF_INFO info{};
    info.samplerate = static_cast<int>(args.rate);
    info.channels = static_cast<int>(args.channels);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(args.out.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write '" + args.out + "': " + sf_strerror(nullptr));
    // Amplitude ratio, hence the division by 20: -20 dBFS gives 3276.7. The 0 dBFS limit gives
    // 32767, so rounded samples fit a short at both signs.
    const double peak = 32767 * std::pow(10.0, args.levelDbfs / 20);
    std::vector<short> block;
    bool written = true;
    for (uint64_t at = 0; at < frames && written;) {
        const uint64_t n = std::min<uint64_t>(frames - at, 4096);
        block.clear();
        for (uint64_t i = 0; i < n; ++i) {
            // The phase comes from the absolute frame index, so the sine continues across blocks
            // without a jump or accumulated rounding error.
            const double phase = 2 * std::numbers::pi * args.freqHz * static_cast<double>(at + i) / args.rate;
            const auto s = static_cast<short>(std::lround(peak * std::sin(phase)));
            for (uint32_t c = 0; c < args.channels; ++c) block.push_back(s);
        }
        // Counts frames, not shorts: a full stereo block is 4096 frames but 8192 values.
        written = sf_writef_short(file, block.data(), static_cast<sf_count_t>(n)) == static_cast<sf_count_t>(n);
        at += n;
    }
    // Fetched before sf_close, which frees the handle that holds the error.
    const std::string error = written ? "" : sf_strerror(file);
    sf_close(file);
    if (!written) throw std::runtime_error("cannot write '" + args.out + "': " + error);
    std::printf("%s: %g Hz at %g dBFS for %g s, %u Hz, 16 bits, %u channel%s\n", args.out.c_str(), args.freqHz,
                args.levelDbfs, args.seconds, args.rate, args.channels, args.channels == 1 ? "" : "s");
    return 0;
}

}  // namespace tool
