// Long runs, measured rather than timed as tests:
//
//   rilvex_soak soak [--hours H] [--seed S]
//     H hours (default 24) of simulated 48 kHz stereo playback and capture
//     at once, every deferred call late by a random amount up to three
//     buffer periods (64 ms), a mixer SET every simulated second. Exact:
//     every frame played reaches the DAC once, in order, none missing, and
//     the capture holds the line input's frames back to back. Prints the
//     wall time, the peak memory, and the memory after the first simulated
//     hour beside the memory at the end (constant memory: the two agree).
//
//   rilvex_soak cycles [--count N] [--seed S]
//     N device power cycles D3 and back to D0 (default 10,000) while a
//     playback stream runs. Every mapping comes back exactly once (the
//     verifier checks order and double releases; at the end every packet is
//     completed, none cancelled, none out) and the DAC holds the audio
//     exactly, a power cycle dropping nothing. Prints the wall time.
//
// Both fail (exit 1) on a verifier finding, a broken check, or pool left at
// the device's removal; progress goes to stderr.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mixer/mixtables.h"
#include "sim/frames.h"
#include "sim/mixer.h"
#include "sim/stream.h"

namespace {

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kSecond = 1'000 * kMs;
constexpr uint64_t kRate = 48'000;
constexpr uint32_t kPacketBytes = 4096;  // one buffer period: 21.33 ms at 48 kHz
constexpr uint64_t kPeriodNs = kPacketBytes / 4 * kSecond / kRate;

double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Resident memory now and at its peak, in MiB.
double RssMiB()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * 4096 / (1 << 20);
}

double PeakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// The first failure of a run; later ones are only counted.
struct Failures {
    uint64_t count = 0;
    std::string first;
    void Add(const std::string& what)
    {
        if (!count++)
            first = what;
    }
};

// Playback frames numbered from 1 (one 32-bit word each; 24 h of 48 kHz
// stay below 2^32), and the DAC's frames checked to follow one another.
class Numbered {
public:
    explicit Numbered(Failures& failures) : m_failures(failures) {}

    // Fills a packet; stops after `limit` frames (0: never).
    size_t Fill(std::span<uint8_t> out, uint64_t limit)
    {
        size_t n = 0;
        for (; n + 4 <= out.size() && (!limit || m_produced < limit); n += 4) {
            const uint32_t v = static_cast<uint32_t>(++m_produced);
            std::memcpy(out.data() + n, &v, 4);
        }
        return n;
    }

    void Dac(std::span<const uint8_t> bytes)
    {
        m_joiner.Add(bytes, [this](uint32_t v) {
            if (v != m_last + 1)
                m_failures.Add("DAC frame " + std::to_string(v) + " after frame " + std::to_string(m_last));
            m_last = v;
            ++m_received;
        });
    }

    uint64_t Produced() const { return m_produced; }
    uint64_t Received() const { return m_received; }

private:
    Failures& m_failures;
    uint64_t m_produced = 0;
    uint64_t m_received = 0;
    uint32_t m_last = 0;
    sim::FrameJoiner m_joiner;
};

struct Arguments {
    std::string mode;
    double hours = 24;
    uint64_t count = 10'000;
    uint64_t seed = 1;
};

// A started system whose verifier findings are failures, keeping no
// register log (it would grow with the run).
std::unique_ptr<sim::System> Start(Failures& failures)
{
    sim::Options options;
    options.onViolation = [&failures](std::string_view v) { failures.Add("verifier: " + std::string(v)); };
    auto system = std::make_unique<sim::System>(std::move(options));
    if (system->Boot() < 0) {
        std::printf("FAILED: the device did not start\n");
        return nullptr;
    }
    system->Machine().Log().Enable(false);
    return system;
}

bool Finish(sim::System& system, Failures& failures)
{
    if (const uint32_t leaks = system.Remove())
        failures.Add(std::to_string(leaks) + " allocation(s) left at removal");
    if (failures.count) {
        std::printf("FAILED: %llu finding(s); the first: %s\n", static_cast<unsigned long long>(failures.count),
                    failures.first.c_str());
        return false;
    }
    return true;
}

int Soak(const Arguments& args)
{
    const auto wall = std::chrono::steady_clock::now();
    Failures failures;
    auto started = Start(failures);
    if (!started)
        return 1;
    sim::System& system = *started;
    const uint64_t seconds = static_cast<uint64_t>(args.hours * 3600);
    const uint64_t frames = seconds * kRate;

    // Capture records the line input: numbered frames (left 1 to
    // kLoopFrames, right its negative), looped.
    sim::FilterClient mixer(system);
    if (!mixer.Set(WSS_ADC_SELECT, sim::kPropMuxSource, std::nullopt, 5 /* line */).Ok()) {
        std::printf("FAILED: the record select refused the line input\n");
        return 1;
    }
    constexpr int32_t kLoopFrames = 30'000;
    std::vector<int16_t> line(2 * kLoopFrames);
    for (int32_t i = 0; i < kLoopFrames; ++i) {
        line[2 * i] = static_cast<int16_t>(i + 1);
        line[2 * i + 1] = static_cast<int16_t>(-static_cast<int32_t>(i + 1));
    }
    system.Adc().SetSamples(sim::RecordInput::Line, std::move(line), true);

    Numbered played(failures);
    uint64_t gapBytes = 0;  // fill sent between the first and the last frame: a gap the listener hears
    system.Dac().OnSamples([&](std::span<const uint8_t> bytes, bool fill) {
        if (!fill)
            played.Dac(bytes);
        else if (played.Received() && played.Received() < frames)
            gapBytes += bytes.size();
    });
    auto playback = sim::Stream::Open(system, sim::kPinPlayback, {48000});
    auto capture = sim::Stream::Open(system, sim::kPinCapture, {48000});
    if (!playback.stream || !capture.stream) {
        std::printf("FAILED: the streams did not open\n");
        return 1;
    }
    uint64_t capturedFrames = 0;
    int32_t lastCaptured = 0;
    capture.stream->OnPacket([&](const sim::PacketResult&, std::span<const uint8_t> bytes) {
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            int16_t left, right;
            std::memcpy(&left, bytes.data() + i, 2);
            std::memcpy(&right, bytes.data() + i + 2, 2);
            const bool next = !lastCaptured || left == lastCaptured % kLoopFrames + 1;
            if (!next || right != -left)
                failures.Add("captured frame (" + std::to_string(left) + ", " + std::to_string(right) +
                             ") after " + std::to_string(lastCaptured));
            lastCaptured = left;
            ++capturedFrames;
        }
    });
    const sim::FeedOptions feed{.packetBytes = kPacketBytes, .queueDepth = 8};
    playback.stream->Feed([&](std::span<uint8_t> out) { return played.Fill(out, frames); }, feed);
    capture.stream->FeedCapture(frames * 4, feed);
    system.SetDpcLatency(0, 3 * kPeriodNs, args.seed);
    playback.stream->SetState(sim::StreamState::Run);
    capture.stream->SetState(sim::StreamState::Run);

    double firstHourRss = 0;
    for (uint64_t s = 1; s <= seconds; ++s) {
        system.RunFor(kSecond);
        // The master volume between -6 and -12 dB, every second.
        const int32_t level = (s & 1 ? -6 : -12) * 65536;
        for (int32_t channel : {0, 1})
            if (!mixer.Set(WSS_MASTER_VOLUME, sim::kPropVolumeLevel, channel, level).Ok())
                failures.Add("the mixer refused a SET at second " + std::to_string(s));
        capture.stream->TakeCaptured();  // checked as it came; not kept
        if (s % 3600 == 0) {
            if (s == 3600)
                firstHourRss = RssMiB();
            std::fprintf(stderr, "soak: %llu h simulated, %.0f s wall, %.1f MiB resident\n",
                         static_cast<unsigned long long>(s / 3600), Since(wall), RssMiB());
        }
    }
    system.SetDpcLatency(0, 0, 1);
    playback.stream->Drain(10 * kSecond);
    capture.stream->Drain(10 * kSecond);
    const double endRss = RssMiB();
    if (played.Received() != frames)
        failures.Add("the DAC received " + std::to_string(played.Received()) + " of " + std::to_string(frames) +
                     " frames");
    if (capturedFrames != frames)
        failures.Add("captured " + std::to_string(capturedFrames) + " of " + std::to_string(frames) + " frames");
    if (gapBytes)
        failures.Add("the DAC ran dry for " + std::to_string(gapBytes / 4) + " frames while the stream played");
    const uint64_t dropped = system.Adc().DroppedFrames();
    if (dropped)
        failures.Add("the ADC dropped " + std::to_string(dropped) + " frames");
    playback.stream->Close();
    capture.stream->Close();
    std::printf("soak: %.2f h of 48 kHz stereo playback and capture, DPC latency up to %.1f ms (seed %llu), "
                "%llu mixer SETs\n",
                static_cast<double>(seconds) / 3600, static_cast<double>(3 * kPeriodNs) / kMs,
                static_cast<unsigned long long>(args.seed), static_cast<unsigned long long>(2 * seconds));
    std::printf("soak: played %llu frames exactly, captured %llu frames back to back, DAC gaps %llu "
                "frames, ADC dropped %llu frames\n",
                static_cast<unsigned long long>(played.Received()), static_cast<unsigned long long>(capturedFrames),
                static_cast<unsigned long long>(gapBytes / 4), static_cast<unsigned long long>(dropped));
    std::printf("soak: wall %.1f s, peak memory %.1f MiB, resident %.1f MiB at the end", Since(wall), PeakRssMiB(),
                endRss);
    if (firstHourRss > 0)
        std::printf(" and %.1f MiB after the first hour", firstHourRss);
    std::printf("\n");
    return Finish(system, failures) ? 0 : 1;
}

int Cycles(const Arguments& args)
{
    const auto wall = std::chrono::steady_clock::now();
    Failures failures;
    auto started = Start(failures);
    if (!started)
        return 1;
    sim::System& system = *started;
    Numbered played(failures);
    system.Dac().OnSamples([&](std::span<const uint8_t> bytes, bool fill) {
        if (!fill)
            played.Dac(bytes);
    });
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
    if (!open.stream) {
        std::printf("FAILED: the stream did not open\n");
        return 1;
    }
    sim::Stream& stream = *open.stream;
    bool ending = false;
    uint64_t submitted = 0;
    stream.Feed(
        [&](std::span<uint8_t> out) {
            if (ending)
                return size_t{0};
            ++submitted;
            return played.Fill(out, 0);
        },
        {.packetBytes = kPacketBytes, .queueDepth = 8});
    stream.SetState(sim::StreamState::Run);

    // Each cycle at a different point of the stream: 20 to 60 ms of play.
    uint64_t random = args.seed * 0x9E3779B97F4A7C15ull + 1;
    uint64_t playedNs = 0;
    for (uint64_t i = 1; i <= args.count; ++i) {
        random ^= random << 13;
        random ^= random >> 7;
        random ^= random << 17;
        const uint64_t ns = 20 * kMs + random % (40 * kMs);
        system.RunFor(ns);
        playedNs += ns;
        if (system.RequestPower(4) < 0 || system.RequestPower(1) < 0)
            failures.Add("power cycle " + std::to_string(i) + " failed");
        if (i % 1000 == 0)
            std::fprintf(stderr, "cycles: %llu, %.0f s wall\n", static_cast<unsigned long long>(i), Since(wall));
    }
    ending = true;
    if (!stream.Drain(10 * kSecond))
        failures.Add("the stream did not drain");
    if (played.Received() != played.Produced())
        failures.Add("the DAC received " + std::to_string(played.Received()) + " of " +
                     std::to_string(played.Produced()) + " frames");
    if (stream.CompletedPackets() != submitted || stream.CancelledPackets() || stream.MappingsOut())
        failures.Add(std::to_string(stream.CompletedPackets()) + " of " + std::to_string(submitted) +
                     " packets completed, " + std::to_string(stream.CancelledPackets()) + " cancelled, " +
                     std::to_string(stream.MappingsOut()) + " mappings out");
    stream.Close();
    std::printf("cycles: %llu D3/D0 cycles while playing, %.1f s of audio between them, %.1f s virtual in all\n",
                static_cast<unsigned long long>(args.count), static_cast<double>(playedNs) / kSecond,
                static_cast<double>(system.NowNs()) / kSecond);
    std::printf("cycles: %llu packets completed, none cancelled, none out; %llu frames played exactly\n",
                static_cast<unsigned long long>(stream.CompletedPackets()),
                static_cast<unsigned long long>(played.Received()));
    std::printf("cycles: wall %.1f s, peak memory %.1f MiB\n", Since(wall), PeakRssMiB());
    return Finish(system, failures) ? 0 : 1;
}

int Usage()
{
    std::fprintf(stderr, "usage: rilvex_soak soak [--hours H] [--seed S]\n"
                         "       rilvex_soak cycles [--count N] [--seed S]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments args;
    if (argc < 2)
        return Usage();
    args.mode = argv[1];
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc)
            return Usage();
        const std::string_view name = argv[i];
        char* end = nullptr;
        const char* text = argv[i + 1];
        if (name == "--hours") {
            args.hours = std::strtod(text, &end);
            if (*end || !(args.hours > 0 && args.hours <= 1000))
                return Usage();
        } else if (name == "--count" || name == "--seed") {
            const unsigned long long v = std::strtoull(text, &end, 10);
            if (*end || *text == '-' || !*text)
                return Usage();
            (name == "--count" ? args.count : args.seed) = v;
        } else {
            return Usage();
        }
    }
    if (args.mode == "soak")
        return Soak(args);
    if (args.mode == "cycles")
        return Cycles(args);
    return Usage();
}
