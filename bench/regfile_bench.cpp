// The settings-file parser on a large .reg file: its time grows with the
// file's length, not with the square of its number of keys.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "sim/regfile.h"

namespace {

void BM_RegFileManyKeys(benchmark::State& state)
{
    std::string text = "REGEDIT4\n";
    for (int64_t i = 0; i < state.range(0); ++i) text += "[Pelk\\Key" + std::to_string(i) + "]\n\"Value\"=dword:1\n";
    for (auto _ : state) {
        auto parsed = sim::ParseRegFile(text);
        benchmark::DoNotOptimize(parsed);
        if (!std::holds_alternative<sim::RegFile>(parsed)) state.SkipWithError("the file did not parse");
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RegFileManyKeys)->Arg(20'000)->Arg(80'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
