// Race scenarios: a started system whose clients, interrupts and deferred
// calls run on several virtual processors under a controlled scheduler
// (platform/processors.h), explored over many seeds. A seed fixes the whole
// schedule, so a failure found replays exactly from its seed.
//
// Each run checks what the verifier checks (any finding fails the run), that
// no processor deadlocks, the scenario's own data checks (samples neither
// lost nor doubled, positions never backwards) and, at the end, that the
// device's removal leaves nothing behind. Lock orders are collected over all
// runs of an exploration; a cycle fails the exploration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plat::host {
class LockOrder;
}

namespace sim {
class System;
}

namespace sim::race {

enum class Strategy {
    RandomWalk,
    Priority,
    Both,  // even seeds random walk, odd seeds priority
    Scripted,  // RunOptions::script, then no preemption (SearchExhaustively)
};

// A point of a run where more than one processor could run next.
struct ChoicePoint {
    std::vector<uint32_t> candidates;  // the processors that could, in order
    uint32_t chosen;
    int running;  // the one that could go on, -1 when none: another preempts it
};

struct RunOptions {
    uint32_t cpus = 2;  // 0: the scenario's own choice
    uint64_t seed = 1;
    Strategy strategy = Strategy::Both;
    uint32_t changePoints = 2;  // priority strategy
    // Priority strategy: the change points fall among steps 1 to this; 0
    // takes the scenario's measured length on these processors
    // (MeasuredSteps), so they fall inside its runs.
    uint64_t expectedSteps = 0;
    size_t traceSteps = 60;     // steps of the schedule shown with a failure
    // A run that passes keeps its schedule's last steps too (RunResult::trace;
    // Explore keeps them of the last seed only).
    bool keepTrace = true;
    // Scripted: the processor chosen at each choice point, from the first.
    std::vector<uint32_t> script;
    // When one of the driver's entry points other than the interrupt
    // routine begins, the clock may move on to the device's next event
    // within this window (plat::host::ScheduleOptions::interruptWindowNs),
    // so the interrupt meets the calls it races with. 0: never.
    uint64_t interruptWindowNs = 40'000;
    plat::host::LockOrder* order = nullptr;  // lock orders go here when set
    // Keep which of the driver's entry points were active at once
    // (RunResult::overlaps).
    bool coverage = false;
    // Called with the run's system as soon as it exists (before the start,
    // for a scenario that starts the device itself), for instance to record
    // a timeline; what it returns is called once the run is over, the
    // system still there (before the device's removal, or as a deadlocked
    // run left it).
    std::function<std::function<void()>(System&)> attach;
};

struct RunResult {
    bool ok = true;
    std::string failure;  // what went wrong, with the processors' state on a deadlock
    std::string trace;    // the last steps of the schedule leading to it
    uint64_t steps = 0;
    uint64_t switches = 0;
    bool priority = false;            // the run took the priority strategy
    uint64_t expectedSteps = 0;       // priority: the steps its change points fell among
    uint32_t changePointsInside = 0;  // priority: change points at or before its last step
    // With coverage: the pairs of the driver's entry points active at once
    // (on two processors, or one nested in the other), each pair's names in
    // order. Property handlers are named by their property and verb.
    std::set<std::pair<std::string, std::string>> overlaps;
    std::vector<ChoicePoint> choices;  // scripted: every choice point passed
    uint64_t interrupts = 0;        // interrupt routines begun
    uint64_t interruptsInside = 0;  // of those, begun while another entry point was active
};

// The driver's entry points the coverage names, property handlers aside.
std::vector<std::string> EntryPoints();

// Runs, for each pair of entry points, that had both active at once.
using Coverage = std::map<std::pair<std::string, std::string>, uint64_t>;

struct Scenario {
    std::string name;
    std::string summary;
    uint32_t cpus;  // processors it runs on by default
};

const std::vector<Scenario>& Scenarios();
const Scenario* FindScenario(std::string_view name);

// One run of a scenario under one seed.
RunResult Run(std::string_view scenario, const RunOptions& options);

// Every schedule of one seed's run (its clients' timings fixed by the seed)
// with at most `preemptions` preemptions, each once, depth first: the
// default at every choice point is that the processor that was running
// goes on; choosing another one where it could have is a preemption, and
// choosing among the others where it could not is free. Stops at the
// first failing schedule, or after `limit` schedules (complete false).
struct Search {
    uint64_t schedules = 0;
    bool complete = false;
    uint64_t longest = 0;  // choice points in the longest run
    std::optional<std::vector<uint32_t>> failingScript;
    RunResult failure;
    std::vector<std::string> cycles;
    size_t lockOrders = 0;
    double seconds = 0;
};
Search SearchExhaustively(std::string_view scenario, RunOptions options, uint32_t preemptions,
                          uint64_t limit = 1'000'000);

// The length of the scenario's runs on cpus processors, in scheduling
// points: the median of a few priority runs without change points (seeds
// fixed, so the same figure in every process). Measured once per process.
uint64_t MeasuredSteps(std::string_view scenario, uint32_t cpus);

struct Exploration {
    uint64_t runs = 0;
    RunResult last;  // of the last seed run
    uint64_t steps = 0;
    std::optional<uint64_t> failingSeed;
    RunResult failure;                // of the failing seed
    std::vector<std::string> cycles;  // lock-order cycles over all runs
    size_t lockOrders = 0;            // pairs of lock classes seen nested
    double seconds = 0;               // wall time
    uint64_t priorityRuns = 0;        // runs that took the priority strategy
    // For each change point (the earliest first), in how many of those
    // runs it lay inside the run.
    std::vector<uint64_t> changePointsInside;
    Coverage coverage;  // with RunOptions::coverage
    uint64_t interrupts = 0;
    uint64_t interruptsInside = 0;
};

// Runs seeds first, first + 1, ... (count of them), stopping at the first
// failing one. progress (when set) is called after every run.
//
// With jobs > 1 the seeds are cut into that many ranges, each explored by a
// process of its own (forked from the caller), and their findings merged:
// the lock orders of all of them (a cycle across two ranges is found too),
// the coverage, the change points. A failing seed stops every range; the
// one reported is the first found. progress is called about twice a second
// with the runs so far; `last` stays empty.
Exploration Explore(std::string_view scenario, uint64_t first, uint64_t count, RunOptions options,
                    const std::function<void(const Exploration&)>& progress = {}, uint32_t jobs = 1);

}  // namespace sim::race
