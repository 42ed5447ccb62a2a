#include "race.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "files.h"
#include "sim/race.h"

namespace tool {

void RaceArgs::AddTo(CLI::App& app)
{
    app.add_option("scenario", scenario, "the scenario to explore (--list shows them)");
    app.add_flag("--list", list, "list the scenarios");
    app.add_flag("--show-trace", showTrace, "print the last seed's schedule steps even when it passes");
    app.add_option("--seeds", seeds, "how many seeds to explore")->check(CLI::Range(uint64_t{1}, UINT64_MAX));
    app.add_option("--seed", seed, "the first seed; with --seeds 1 (the default then) it replays that seed");
    app.add_option("--cpus", cpus, "virtual processors (default: the scenario's own)")->check(CLI::Range(1, 16));
    app.add_option("--strategy", strategy, "random, priority, or both (even seeds random, odd priority)")
        ->check(CLI::IsMember({"random", "priority", "both"}));
    app.add_option("--change-points", changePoints, "priority strategy: priority changes per run")
        ->check(CLI::Range(0, 64));
    app.add_option("--trace-steps", traceSteps, "schedule steps shown before a failure")->check(CLI::Range(1, 100000));
    timeline.AddTo(app);
}

int RunRace(const RaceArgs& args)
{
    if (args.list || args.scenario.empty()) {
        for (const auto& s : sim::race::Scenarios())
            std::printf("%-20s %u cpus  %s\n", s.name.c_str(), s.cpus, s.summary.c_str());
        if (!args.list)
            std::fprintf(stderr, "rilvex: race: name the scenario to explore, one of those above (--list lists them "
                                 "and exits 0)\n");
        return args.list ? 0 : 2;
    }
    const sim::race::Scenario* scenario = sim::race::FindScenario(args.scenario);
    if (!scenario)
        throw UsageError("no scenario named \"" + args.scenario + "\" (rilvex race --list shows them)");
    sim::race::RunOptions options;
    options.cpus = args.cpus ? args.cpus : scenario->cpus;
    options.strategy = args.strategy == "random"     ? sim::race::Strategy::RandomWalk
                       : args.strategy == "priority" ? sim::race::Strategy::Priority
                                                     : sim::race::Strategy::Both;
    options.changePoints = args.changePoints;
    options.traceSteps = args.traceSteps;
    const uint64_t first = args.seed.value_or(1);
    const uint64_t count = args.seed && args.seeds == 100 ? 1 : args.seeds;
    if (!args.timeline.path.empty()) {
        if (count != 1)
            throw UsageError("--timeline records one seed's run: give it with --seed S");
        // The run from its first step, one track per processor.
        options.attach = [&args](sim::System& system) -> std::function<void()> {
            std::shared_ptr<sim::Timeline> timeline = args.timeline.Start(system);
            return [&args, timeline] { args.timeline.Write(timeline.get()); };
        };
    }
    // Progress lines are for a person watching: on a terminal only (a pipe
    // or a file gets none), and not with --quiet.
    const bool terminal = isatty(fileno(stderr)) != 0 && !QuietOutput();
    double lastShown = -1;
    auto progress = [&](const sim::race::Exploration& e) {
        if (e.seconds - lastShown < 0.5 && e.runs != count)
            return;
        lastShown = e.seconds;
        std::fprintf(stderr, "\rexplored %llu of %llu seeds, %.0f schedules/s", (unsigned long long)e.runs,
                     (unsigned long long)count, e.seconds > 0 ? e.runs / e.seconds : 0.0);
        std::fflush(stderr);
    };
    const auto e = sim::race::Explore(args.scenario, first, count, options, terminal && count > 1 ? std::function<void(const sim::race::Exploration&)>(progress) : nullptr);
    if (terminal && count > 1)
        std::fprintf(stderr, "\n");
    if (e.failingSeed) {
        std::printf("%s: seed %llu fails on %u cpus: %s\n", args.scenario.c_str(),
                    (unsigned long long)*e.failingSeed, options.cpus, e.failure.failure.c_str());
        std::printf("the schedule's last steps (step, virtual time, processor, point):\n%s",
                    e.failure.trace.c_str());
        std::printf("replay: rilvex race %s --seed %llu --cpus %u\n", args.scenario.c_str(),
                    (unsigned long long)*e.failingSeed, options.cpus);
        return 1;
    }
    if (args.showTrace)
        std::printf("the schedule's last steps (step, virtual time, processor, point):\n%s", e.last.trace.c_str());
    std::printf("%s: %llu seeds on %u cpus, no failure (%llu scheduling points, %zu nested lock pairs, no cycle, "
                "%.0f schedules/s)\n",
                args.scenario.c_str(), (unsigned long long)e.runs, options.cpus, (unsigned long long)e.steps,
                e.lockOrders, e.seconds > 0 ? e.runs / e.seconds : 0.0);
    return 0;
}

}  // namespace tool
