// Wall-time throughput of mixer property requests through the Topology port:
// a GET is answered from the node cache, a SET costs one codec write (one
// AC-link frame of virtual time). The virtual time per SET is reported too.
#include <benchmark/benchmark.h>

#include "mixer/mixtables.h"
#include "sim/mixer.h"
#include "sim/system.h"

namespace {

struct Started {
    sim::System system;
    sim::FilterClient client{system};
    Started()
    {
        if (system.Boot() != 0) throw std::runtime_error("start failed");
    }
};

void BM_MixerGet(benchmark::State& state)
{
    Started s;
    for (auto _ : state) {
        auto reply = s.client.Get(WSS_MASTER_VOLUME, sim::kPropVolumeLevel, 0);
        if (!reply.Ok()) state.SkipWithError("GET failed");
        benchmark::DoNotOptimize(reply.value.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MixerGet);

void BM_MixerSet(benchmark::State& state)
{
    Started s;
    uint64_t startNs = s.system.NowNs();
    int32_t level = 0;
    for (auto _ : state) {
        level = level <= -6193152 ? 0 : level - 98304;
        if (!s.client.Set(WSS_MASTER_VOLUME, sim::kPropVolumeLevel, 0, level).Ok()) state.SkipWithError("SET failed");
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["virtual_us_per_set"] =
        static_cast<double>(s.system.NowNs() - startNs) / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MixerSet);

// A SET on an idle AC-link: the processor's virtual time for the request
// alone (back to back, a SET finds the semaphore still held by the last
// write and waits the driver's 20 us retry delay).
void BM_MixerSetIdleLink(benchmark::State& state)
{
    Started s;
    uint64_t virtualNs = 0;
    int32_t level = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.system.RunFor(100'000);
        level = level <= -6193152 ? 0 : level - 98304;
        uint64_t before = s.system.NowNs();
        state.ResumeTiming();
        if (!s.client.Set(WSS_MASTER_VOLUME, sim::kPropVolumeLevel, 0, level).Ok()) state.SkipWithError("SET failed");
        virtualNs += s.system.NowNs() - before;
    }
    state.counters["virtual_us_per_set"] =
        static_cast<double>(virtualNs) / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MixerSetIdleLink);

void BM_MixerRecordSourceSet(benchmark::State& state)
{
    Started s;
    int32_t input = 1;
    for (auto _ : state) {
        input = input % 8 + 1;
        if (!s.client.Set(WSS_ADC_SELECT, sim::kPropMuxSource, std::nullopt, input).Ok())
            state.SkipWithError("SET failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MixerRecordSourceSet);

}  // namespace
