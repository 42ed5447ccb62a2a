// Simulated playback against the real clock: 48 kHz stereo through wave pin
// 0 with 4 KiB packets, fed as a client would, with the DAC only counting
// and hashing what it receives. The goal is at least 10,000 times real time
// (an hour of audio in under 0.36 s) in constant memory.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "sim/stream.h"

namespace {

void BM_PlaybackRealTimeFactor(benchmark::State& state)
{
    const uint64_t seconds = static_cast<uint64_t>(state.range(0));
    const uint64_t total = seconds * 48'000 * 4;
    for (auto _ : state) {
        state.PauseTiming();
        sim::System system;
        if (system.Boot() != 0) {
            state.SkipWithError("start failed");
            return;
        }
        // The register log would grow with the stream; a long run keeps none.
        system.Machine().Log().Enable(false);
        auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
        if (!open.stream) {
            state.SkipWithError("open failed");
            return;
        }
        auto& stream = *open.stream;
        // The client copies its audio, one second of a pseudo-random pattern
        // played over and over, as a player copies decoded samples.
        std::vector<uint8_t> second(48'000 * 4);
        uint32_t pattern = 0x12345678;
        for (size_t i = 0; i < second.size(); i += 4) {
            pattern = pattern * 1664525u + 1013904223u;
            std::memcpy(second.data() + i, &pattern, 4);
        }
        uint64_t produced = 0;
        stream.Feed(
            [&](std::span<uint8_t> out) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), total - produced));
                for (size_t done = 0; done < n;) {
                    const size_t at = static_cast<size_t>((produced + done) % second.size());
                    const size_t piece = std::min(n - done, second.size() - at);
                    std::memcpy(out.data() + done, second.data() + at, piece);
                    done += piece;
                }
                produced += n;
                return n;
            },
            {.packetBytes = 4096, .queueDepth = 8});
        const uint64_t startNs = system.NowNs();
        state.ResumeTiming();

        stream.SetState(sim::StreamState::Run);
        const bool drained = stream.Drain(seconds * 2'000'000'000ull, 100'000'000);

        state.PauseTiming();
        if (!drained || system.Dac().Bytes() < total)
            state.SkipWithError("playback did not complete");
        state.counters["virtual_s"] = static_cast<double>(system.NowNs() - startNs) / 1e9;
        state.counters["interrupts"] = static_cast<double>(system.InterruptsTaken());
        stream.Close();
        system.Remove();
        state.ResumeTiming();
    }
    state.counters["audio_s"] = static_cast<double>(seconds);
    state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(seconds) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlaybackRealTimeFactor)->Arg(60)->Arg(3600)->Unit(benchmark::kMillisecond)->Iterations(1);

// Register accesses per buffer period on the hot path (interrupt routine,
// Service, MappingAvailable), from the access log of 10 s of playback with
// one 4 KiB packet per period; repeated reads folded in the log count once
// per read.
void BM_HotPathAccessesPerPeriod(benchmark::State& state)
{
    for (auto _ : state) {
        sim::System system;
        if (system.Boot() != 0) {
            state.SkipWithError("start failed");
            return;
        }
        auto open = sim::Stream::Open(system, sim::kPinPlayback, {48000});
        if (!open.stream) {
            state.SkipWithError("open failed");
            return;
        }
        std::vector<uint8_t> data(10 * 48'000 * 4, 0x11);
        open.stream->Feed(std::move(data), {.packetBytes = 4096, .queueDepth = 8});
        open.stream->SetState(sim::StreamState::Run);
        system.RunFor(1'000'000'000);  // past the start
        system.Machine().Log().Clear();
        const uint64_t interrupts = system.InterruptsTaken();
        system.RunFor(8'000'000'000);
        uint64_t reads = 0, writes = 0;
        for (const auto& r : system.Machine().Log().Records()) {
            if (r.space != machine::Space::BusMaster) continue;
            (r.write ? writes : reads) += r.write ? 1 : r.repeat;
        }
        const double periods = static_cast<double>(system.InterruptsTaken() - interrupts);
        state.counters["periods"] = periods;
        state.counters["reads_per_period"] = static_cast<double>(reads) / periods;
        state.counters["writes_per_period"] = static_cast<double>(writes) / periods;
        open.stream->Close();
    }
}
BENCHMARK(BM_HotPathAccessesPerPeriod)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
