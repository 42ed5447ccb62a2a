// Schedules a second of the race explorer, one process: each run makes its
// system, starts the device, runs the scenario on the virtual processors
// and removes the device. The start on its own is measured as well, since
// every run pays for it.
#include <benchmark/benchmark.h>

#include "sim/race.h"
#include "sim/system.h"

namespace {

void BM_RaceSchedules(benchmark::State& state, const char* scenario, uint32_t cpus)
{
    sim::race::RunOptions options;
    options.cpus = cpus;
    uint64_t seed = 1;
    sim::race::MeasuredSteps(scenario, cpus);
    for (auto _ : state) {
        options.seed = seed++;
        options.keepTrace = false;
        const auto r = sim::race::Run(scenario, options);
        if (!r.ok) state.SkipWithError(r.failure.c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_RaceSchedules, cancel_2, "cancel", 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RaceSchedules, position_2, "position", 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RaceSchedules, states_2, "states", 2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RaceSchedules, streams_properties_3, "streams-properties", 3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RaceSchedules, close_4, "close", 4)->Unit(benchmark::kMicrosecond);

// The start every run begins with: the race scenarios' machine (a modem
// codec on the link, 512 KiB of memory for the device).
void BM_RaceStart(benchmark::State& state)
{
    for (auto _ : state) {
        sim::Options options;
        options.machine.modem = true;
        options.machine.memoryBytes = 1u << 19;
        sim::System system(std::move(options));
        if (system.Boot() != 0) state.SkipWithError("start failed");
        system.Remove();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RaceStart)->Unit(benchmark::kMicrosecond);

}  // namespace
