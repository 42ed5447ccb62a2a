// Wall-time throughput of mixer property requests through the Topology port:
// a GET is answered from the node cache, a SET costs one codec write (one
// AC-link frame of virtual time). The virtual time per SET is reported too.
// And the codec's analog mixer on its own: the DAC's samples through it to
// the three outputs, per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include <machine/analog.h>
#include <machine/codec.h>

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

// The outputs taken and dropped.
struct DropOutputs final : machine::AnalogOutputSink {
    Outputs wanted;
    void Frames(std::span<const int16_t> line, std::span<const int16_t>, std::span<const int16_t>) override
    {
        benchmark::DoNotOptimize(line.data());
    }
    Outputs Wanted() const override { return wanted; }
};

// A steady tone as a line input.
struct LineTone final : machine::SignalSource {
    uint64_t frame = 0;
    void Generate(std::span<int16_t> stereo) override
    {
        for (size_t i = 0; i + 1 < stereo.size(); i += 2)
            stereo[i] = stereo[i + 1] = static_cast<int16_t>(((frame++ * 37) & 0x3FFF) - 0x2000);
    }
    void Skip(uint64_t frames) override { frame += frames; }
};

// Arg 0: every level at 0 dB, the samples pass as they are (the mono
// output their mean); 1: the PCM and master volumes down, the mix in
// doubles; 2: as 1 with the line input mixed in; 3: as 0 with the line
// output the only one taken, as `rilvex play --out` takes it.
void BM_AnalogMixerOutputs(benchmark::State& state)
{
    machine::Codec codec = machine::Codec::Audio({});
    for (auto [reg, value] : {std::pair<uint8_t, uint16_t>{0x02, 0x0000}, {0x04, 0x0000}, {0x06, 0x0000},
                              {0x18, 0x0808}, {0x10, 0x0808}, {0x26, 0x0000}})
        codec.Write(reg, value);
    if (state.range(0) == 1 || state.range(0) == 2) {
        codec.Write(0x18, 0x0A0A);  // -3 dB
        codec.Write(0x02, 0x0505);  // -7.5 dB
    }
    machine::AnalogMixer mixer(codec);
    DropOutputs outputs;
    if (state.range(0) == 3)
        outputs.wanted = {true, false, false};
    LineTone line;
    mixer.SetOutputSink(&outputs);
    if (state.range(0) == 2)
        mixer.SetInput(machine::AnalogInput::Line, nullptr, &line);
    // Pieces of 800 bytes: what the DAC hands over every few milliseconds.
    std::vector<uint8_t> piece(800);
    for (size_t i = 0; i < piece.size(); ++i)
        piece[i] = static_cast<uint8_t>(std::lround(127 * std::sin(0.01 * static_cast<double>(i))));
    for (auto _ : state) mixer.Data(piece);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(piece.size() / 4));
}
BENCHMARK(BM_AnalogMixerOutputs)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace
