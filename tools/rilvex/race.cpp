/*
 * Explores a scenario's schedules over many seeds and reports a failure with its last steps and a
 * command that replays it. RunRace chooses the path from the options: coverage goes to
 * RunCoverage, then come the scenario list, the exhaustive search in RunExhaustive and, failing
 * those, the exploration of seeds it does itself. The schedules run inside sim::race; the code
 * here fills in RunOptions and prints what comes back. The exit status is 0 without a failure, 1
 * with one, 2 when no scenario was named and 3 when an exhaustive search stopped at its limit.
 * Wrong names and combinations throw UsageError.
 */
#include "race.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "files.h"
#include "sim/race.h"

namespace tool {

// Range and IsMember refuse bad values while the command line is parsed, so the Run functions use
// the fields without checking them again. What depends on two options together is checked in
// RunRace.
void RaceArgs::AddTo(CLI::App& app)
{
    app.add_option("scenario", scenario, "the scenario to explore (--list shows them)");
    app.add_flag("--list", list, "list the scenarios");
    app.add_flag("--show-trace", showTrace, "print the last seed's schedule steps even when it passes");
    app.add_flag("--coverage", coverage,
                 "print, for each pair of the driver's entry points, the runs that had both active at once "
                 "(without a scenario: over every scenario)");
    // With no default stored, the field stays empty when the option is absent; RunRace needs that
    // to tell a replay of one seed from an exploration.
    app.add_option("--seeds", seeds, "how many seeds to explore (default 100; 1 with --seed)")
        ->check(CLI::Range(uint64_t{1}, UINT64_MAX));
    app.add_option("--seed", seed, "the first seed (default 1); alone it replays that seed");
    // 0 cannot be typed, as the range begins at 1; it remains as the field's default and stands
    // for the scenario's own number.
    app.add_option("--cpus", cpus, "virtual processors (default: the scenario's own)")->check(CLI::Range(1, 16));
    app.add_option("--strategy", strategy, "random, priority, or both (even seeds random, odd priority)")
        ->check(CLI::IsMember({"random", "priority", "both"}));
    app.add_option("--change-points", changePoints, "priority strategy: priority changes per run")
        ->check(CLI::Range(0, 64));
    app.add_flag("--exhaustive", exhaustive,
                 "run every schedule of the seed (--seed, default 1) with at most --preemptions preemptions");
    app.add_option("--preemptions", preemptions, "exhaustive: preemptions a schedule may have")
        ->check(CLI::Range(0, 8));
    app.add_option("--limit", limit, "exhaustive: schedules to run at most")
        ->check(CLI::Range(uint64_t{1}, UINT64_MAX));
    app.add_option("--jobs", jobs, "processes to share the seeds out over, each a range of them")
        ->check(CLI::Range(1, 256));
    app.add_option("--trace-steps", traceSteps, "schedule steps shown before a failure")->check(CLI::Range(1, 100000));
    timeline.AddTo(app);
}

namespace {

// The progress line's account of the priority runs' change points: in how
// many runs each lay inside the run.
std::string ChangePointsInside(const sim::race::Exploration& e)
{
    // The text begins with a comma because it is appended to a sentence, and is empty when no
    // priority run took place. Counts of 40 and 35 in 50 runs give ", change points inside 40, 35
    // of 50 priority runs".
    if (!e.priorityRuns || e.changePointsInside.empty())
        return "";
    std::string out = ", change points inside";
    for (size_t i = 0; i < e.changePointsInside.size(); ++i)
        out += (i ? ", " : " ") + std::to_string(e.changePointsInside[i]);
    return out + " of " + std::to_string(e.priorityRuns) + " priority runs";
}

}  // namespace

// The coverage as a lower triangle: entry points numbered down the side,
// the number of runs with both active at once in each cell.
void PrintCoverage(const sim::race::Coverage& coverage, uint64_t runs, uint64_t interrupts, uint64_t inside)
{
    // Starting from the known entry points gives each of them a row even if no run reached it.
    // Names that occur only in the coverage are added behind them, so no count is dropped from the
    // table.
    std::vector<std::string> names = sim::race::EntryPoints();
    for (const auto& [pair, count] : coverage)
        for (const std::string* n : {&pair.first, &pair.second})
            if (std::find(names.begin(), names.end(), *n) == names.end())
                names.push_back(*n);
    std::printf("entry points active at once, in how many of %llu runs (on two processors, or one nested in the "
                "other):\n",
                (unsigned long long)runs);
    // The 22 blanks are the width of a row's label, two digits, a space and a name padded to 19,
    // so the column numbers stand over their cells.
    std::printf("%22s", "");
    for (size_t i = 0; i < names.size(); ++i) std::printf("%6zu", i + 1);
    std::printf("\n");
    std::vector<std::string> missing;
    for (size_t i = 0; i < names.size(); ++i) {
        std::printf("%2zu %-19s", i + 1, names[i].c_str());
        // Running j up to i, and not below it, includes the diagonal: an entry point active twice
        // at once is a pair as well.
        for (size_t j = 0; j <= i; ++j) {
            // A pair is looked up with the lesser name first, whichever of the two has the lower
            // number in the table. The keys in `coverage` have to be ordered the same way, or a
            // pair that was reached would show as a dot.
            const auto key = names[i] < names[j] ? std::make_pair(names[i], names[j]) : std::make_pair(names[j], names[i]);
            const auto it = coverage.find(key);
            if (it == coverage.end()) {
                std::printf("%6s", ".");
                missing.push_back(key.first + " / " + key.second);
            } else {
                std::printf("%6llu", (unsigned long long)it->second);
            }
        }
        std::printf("\n");
    }
    // n names make n * (n + 1) / 2 cells with the diagonal. Four names make 10, and with 3 of them
    // missing the line reads "7 of 10 pairs reached".
    std::printf("%zu of %zu pairs reached; %llu of %llu interrupts began while another entry point was active\n",
                names.size() * (names.size() + 1) / 2 - missing.size(), names.size() * (names.size() + 1) / 2,
                (unsigned long long)inside, (unsigned long long)interrupts);
}

// Sums the coverage of one scenario, or of all of them when none is named, into a single table. A
// failure in any scenario ends the run with 1 before a table is printed, since the counts would
// then be incomplete.
int RunCoverage(const RaceArgs& args)
{
    std::vector<std::string> scenarios;
    if (!args.scenario.empty())
        scenarios.push_back(args.scenario);
    else
        for (const auto& s : sim::race::Scenarios()) scenarios.push_back(s.name);
    sim::race::Coverage total;
    uint64_t runs = 0;
    uint64_t interrupts = 0;
    uint64_t inside = 0;
    const uint64_t first = args.seed.value_or(1);
    const uint64_t count = args.seeds.value_or(100);
    for (const std::string& name : scenarios) {
        sim::race::RunOptions options;
        options.cpus = args.cpus;
        options.strategy = args.strategy == "random"     ? sim::race::Strategy::RandomWalk
                           : args.strategy == "priority" ? sim::race::Strategy::Priority
                                                         : sim::race::Strategy::Both;
        options.changePoints = args.changePoints;
        options.traceSteps = args.traceSteps;
        options.coverage = true;
        const auto e = sim::race::Explore(name, first, count, options, {}, args.jobs);
        // A failure can come with a seed or without one; the second form, tested next, has no seed
        // to print, so the two need separate messages.
        if (e.failingSeed) {
            std::printf("%s: seed %llu fails: %s\n", name.c_str(), (unsigned long long)*e.failingSeed,
                        e.failure.failure.c_str());
            return 1;
        }
        if (!e.failure.ok) {
            std::printf("%s: %s\n", name.c_str(), e.failure.failure.c_str());
            return 1;
        }
        runs += e.runs;
        interrupts += e.interrupts;
        inside += e.interruptsInside;
        // A pair's first count starts from zero, as operator[] creates it. The counts are runs, so
        // `runs` is summed over the same scenarios to remain the right total to hold them against.
        for (const auto& [pair, n] : e.coverage) total[pair] += n;
    }
    PrintCoverage(total, runs, interrupts, inside);
    return 0;
}

// Searches the schedules of a single seed, fewest assumptions first: a failure is printed with a
// replay command, and success says whether the search covered everything or ended at --limit.
int RunExhaustive(const RaceArgs& args, const sim::race::Scenario& scenario)
{
    sim::race::RunOptions options;
    // The 0 is resolved here because the number is printed, and the replay command has to name the
    // processors the search really used.
    options.cpus = args.cpus ? args.cpus : scenario.cpus;
    options.seed = args.seed.value_or(1);
    options.traceSteps = args.traceSteps;
    const auto s = sim::race::SearchExhaustively(args.scenario, options, args.preemptions, args.limit);
    if (s.failingScript) {
        std::printf("%s: seed %llu on %u cpus fails in schedule %llu of those with at most %u preemptions: %s\n",
                    args.scenario.c_str(), (unsigned long long)options.seed, options.cpus,
                    (unsigned long long)s.schedules, args.preemptions, s.failure.failure.c_str());
        std::printf("the schedule's last steps (step, virtual time, processor, point):\n%s", s.failure.trace.c_str());
        std::printf("replay: rilvex race %s --seed %llu --cpus %u --exhaustive --preemptions %u\n",
                    args.scenario.c_str(), (unsigned long long)options.seed, options.cpus, args.preemptions);
        return 1;
    }
    // "all" is claimed only for a complete search. The test of `seconds` keeps a search too short
    // to measure from dividing by zero.
    std::printf("%s: seed %llu on %u cpus, %s%llu schedules with at most %u preemptions, no failure (up to %llu "
                "choice points a run, %zu nested lock pairs, no cycle, %.0f schedules/s)\n",
                args.scenario.c_str(), (unsigned long long)options.seed, options.cpus,
                s.complete ? "all " : "the first ", (unsigned long long)s.schedules, args.preemptions,
                (unsigned long long)s.longest, s.lockOrders, s.seconds > 0 ? s.schedules / s.seconds : 0.0);
    // 3 keeps "nothing failed, but schedules remain" apart from a finished search, so a script
    // does not take the one for the other.
    return s.complete ? 0 : 3;
}

int RunRace(const RaceArgs& args)
{
    // Tested ahead of the list and of the missing name, because --coverage without a scenario is
    // valid and means every scenario.
    if (args.coverage) {
        // The name is checked here since RunCoverage passes it on without looking it up.
        if (!args.scenario.empty() && !sim::race::FindScenario(args.scenario))
            throw UsageError("no scenario named \"" + args.scenario + "\" (rilvex race --list shows them)");
        return RunCoverage(args);
    }
    // The same list serves a request and a mistake: --list exits 0, a missing name adds a hint on
    // stderr and exits 2.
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
    if (args.exhaustive)
        return RunExhaustive(args, *scenario);
    sim::race::RunOptions options;
    options.cpus = args.cpus ? args.cpus : scenario->cpus;
    options.strategy = args.strategy == "random"     ? sim::race::Strategy::RandomWalk
                       : args.strategy == "priority" ? sim::race::Strategy::Priority
                                                     : sim::race::Strategy::Both;
    options.changePoints = args.changePoints;
    options.traceSteps = args.traceSteps;
    const uint64_t first = args.seed.value_or(1);
    // "--seed 7" alone runs seed 7 once, "--seed 7 --seeds 20" runs 20 seeds from 7 on, and
    // neither option runs 100 from seed 1.
    const uint64_t count = args.seeds ? *args.seeds : args.seed ? 1 : 100;
    if (!args.timeline.path.empty()) {
        if (count != 1)
            throw UsageError("--timeline records one seed's run: give it with --seed S");
        // The run from its first step, one track per processor.
        options.attach = [&args](sim::System& system) -> std::function<void()> {
            // Held by a shared_ptr because a std::function must be copyable, which a lambda owning
            // a unique_ptr is not. The function returned keeps the timeline alive until it has
            // been called to write it.
            std::shared_ptr<sim::Timeline> timeline = args.timeline.Start(system);
            return [&args, timeline] { args.timeline.Write(timeline.get()); };
        };
    }
    // Progress lines are for a person watching: on a terminal only (a pipe
    // or a file gets none), and not with --quiet.
    const bool terminal = isatty(fileno(stderr)) != 0 && !QuietOutput();
    // Below any elapsed time by more than the half second tested for, so the first report is shown
    // at once.
    double lastShown = -1;
    auto progress = [&](const sim::race::Exploration& e) {
        // At most two lines a second are drawn, but the report for the last seed always passes, so
        // the line does not stop short of the total.
        if (e.seconds - lastShown < 0.5 && e.runs != count)
            return;
        lastShown = e.seconds;
        std::fprintf(stderr, "\rexplored %llu of %llu seeds, %.0f schedules/s%s", (unsigned long long)e.runs,
                     (unsigned long long)count, e.seconds > 0 ? e.runs / e.seconds : 0.0,
                     ChangePointsInside(e).c_str());
        std::fflush(stderr);
    };
    if (args.jobs > 1 && !args.timeline.path.empty())
        throw UsageError("--timeline records one seed's run in this process: leave --jobs out");
    // Without a terminal, or with one seed, a null function is handed over in place of the
    // progress report.
    const auto e = sim::race::Explore(
        args.scenario, first, count, options,
        terminal && count > 1 ? std::function<void(const sim::race::Exploration&)>(progress) : nullptr,
        args.jobs);
    // The progress line ends in no newline, as each one overwrites the last; this keeps the result
    // off it.
    if (terminal && count > 1)
        std::fprintf(stderr, "\n");
    // This case comes without a failing seed, so it prints neither a trace nor a replay command.
    if (!e.failingSeed && !e.failure.ok) {
        // Only the ranges' lock orders together close a cycle.
        std::printf("%s: %llu seeds on %u cpus: %s\n", args.scenario.c_str(), (unsigned long long)e.runs,
                    options.cpus, e.failure.failure.c_str());
        return 1;
    }
    if (e.failingSeed) {
        std::printf("%s: seed %llu fails on %u cpus: %s\n", args.scenario.c_str(),
                    (unsigned long long)*e.failingSeed, options.cpus, e.failure.failure.c_str());
        std::printf("the schedule's last steps (step, virtual time, processor, point):\n%s",
                    e.failure.trace.c_str());
        // The strategy is the one the failing run used, not the option's value: "both" chooses by
        // seed, and naming the choice makes the command explicit. The number of change points is
        // repeated because it too shapes a priority run.
        std::printf("replay: rilvex race %s --seed %llu --cpus %u --strategy %s --change-points %u\n",
                    args.scenario.c_str(), (unsigned long long)*e.failingSeed, options.cpus,
                    e.failure.priority ? "priority" : "random", options.changePoints);
        return 1;
    }
    if (args.showTrace)
        std::printf("the schedule's last steps (step, virtual time, processor, point):\n%s", e.last.trace.c_str());
    // The string built for several jobs is a temporary that lives until printf returns, so its
    // c_str() is valid here. Four jobs and 1.25 s add " over 4 processes, 1250 ms".
    std::printf("%s: %llu seeds on %u cpus, no failure (%llu scheduling points, %zu nested lock pairs, no cycle%s, "
                "%.0f schedules/s%s)\n",
                args.scenario.c_str(), (unsigned long long)e.runs, options.cpus, (unsigned long long)e.steps,
                e.lockOrders, ChangePointsInside(e).c_str(), e.seconds > 0 ? e.runs / e.seconds : 0.0,
                args.jobs > 1 ? (" over " + std::to_string(args.jobs) + " processes, " +
                                 std::to_string((long long)(e.seconds * 1000)) + " ms")
                                    .c_str()
                              : "");
    return 0;
}

}  // namespace tool
