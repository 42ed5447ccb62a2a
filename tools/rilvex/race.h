// rilvex race: explores a race scenario over seeds on several virtual
// processors and prints the first failing seed with the schedule leading to
// the failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "timeline.h"

namespace tool {

struct RaceArgs {
    std::string scenario;
    std::optional<uint64_t> seeds;  // default: 1 with --seed (a replay), else 100
    std::optional<uint64_t> seed;   // replay one seed, or start there
    uint32_t cpus = 0;             // 0: the scenario's own
    std::string strategy = "both";
    uint32_t changePoints = 2;
    uint32_t traceSteps = 60;
    uint32_t jobs = 1;  // processes the seeds are shared out over
    bool list = false;
    bool showTrace = false;
    bool coverage = false;
    bool exhaustive = false;   // every schedule of one seed within the preemption bound
    uint32_t preemptions = 2;
    uint64_t limit = 1'000'000;  // schedules an exhaustive search runs at most  // print which entry points were active at once
    TimelineArgs timeline;  // of one seed's run
    void AddTo(CLI::App& app);
};
int RunRace(const RaceArgs& args);

}  // namespace tool
