// Wall time of a D3 to D0 cycle of a started device. The way back waits
// through at least 2 s of virtual time (the link's wake-up delay and the
// cold resets), so this measures how cheap those waits and the codec's
// reset and restore are.
#include <benchmark/benchmark.h>

#include <platform/system.h>

#include "sim/system.h"

namespace {

void Cycle(benchmark::State& state, sim::Options options, uint32_t down = PowerDeviceD3)
{
    sim::System system(std::move(options));
    if (system.Boot() != 0)
        state.SkipWithError("start failed");
    uint64_t virtualNs = 0;
    for (auto _ : state) {
        const uint64_t start = system.NowNs();
        if (system.RequestPower(down) != 0 || system.RequestPower(PowerDeviceD0) != 0)
            state.SkipWithError("power request refused");
        virtualNs += system.NowNs() - start;
    }
    if (system.PowerStatus().accessNotAllowed)
        state.SkipWithError("the way back to D0 failed");
    state.counters["virtual_s"] =
        static_cast<double>(virtualNs) / 1e9 / static_cast<double>(state.iterations());
    system.Remove();
}

// One codec: the AC-link is shut off and comes back through two cold resets.
void BM_D3D0Alone(benchmark::State& state)
{
    Cycle(state, {});
}
BENCHMARK(BM_D3D0Alone)->Unit(benchmark::kMillisecond);

// With a modem codec awake: the link stays up and the codec's power-up is
// waited for.
void BM_D3D0WithModem(benchmark::State& state)
{
    sim::Options options;
    options.machine.modem = true;
    Cycle(state, std::move(options));
}
BENCHMARK(BM_D3D0WithModem)->Unit(benchmark::kMillisecond);

// The way back from D1 keeps the link and waits a full second for a
// secondary codec that is not there: the most polling any power request does.
void BM_D1D0Alone(benchmark::State& state)
{
    Cycle(state, {}, PowerDeviceD1);
}
BENCHMARK(BM_D1D0Alone)->Unit(benchmark::kMillisecond);

}  // namespace
