// Wall time of device starts on the simulated machine. A start polls
// GLOB_STA for a full virtual second waiting for the secondary codec, so this
// measures how cheap the platform's port I/O and clock are.
#include <benchmark/benchmark.h>

#include "sim/system.h"

namespace {

void BM_StartSingleCodec(benchmark::State& state)
{
    for (auto _ : state) {
        sim::System system;
        int32_t status = system.Boot();
        if (status != 0) state.SkipWithError("start failed");
        benchmark::DoNotOptimize(system.NowNs());
        state.PauseTiming();
        system.Remove();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartSingleCodec)->Unit(benchmark::kMillisecond);

void BM_StartAfterColdReset(benchmark::State& state)
{
    for (auto _ : state) {
        sim::Options options;
        options.machine.linkUpAtPowerOn = false;
        sim::System system(std::move(options));
        if (system.Boot() != 0) state.SkipWithError("start failed");
        state.PauseTiming();
        system.Remove();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartAfterColdReset)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
