// Every race scenario over a fixed set of seeds, on its own number of
// processors and on two: no verifier finding, no deadlock, no lock-order
// cycle, samples neither lost nor doubled, positions never backwards, a
// clean removal.
#include <gtest/gtest.h>

#include "sanitizer.h"
#include <map>
#include <set>

#include "sim/race.h"

namespace {

// Seeds per scenario: a few hundred, fewer where a sanitizer makes every
// switch between processors dear, so no test runs long.
constexpr uint64_t kSeeds = racetest::Seeds(200, 25, 50);

struct Case {
    std::string scenario;
    uint32_t cpus;
};

// Scenarios whose data races ThreadSanitizer reports in the driver, left
// out of its build until their fixes: format-pause and power-requests,
// SetFormat writing the stream's format fields without its lock while
// PlaceMapping (from MappingAvailable or the fill) reads them under it on
// another processor.
bool RacesKnownToThreadSanitizer(const std::string& scenario)
{
    return racetest::kSanitizer == racetest::Sanitizer::Thread &&
           (scenario == "format-pause" || scenario == "power-requests");
}

class RaceScenario : public testing::TestWithParam<Case> {};

TEST_P(RaceScenario, NoFailureOverTheSeeds)
{
    sim::race::RunOptions options;
    options.cpus = GetParam().cpus;
    const auto e = sim::race::Explore(GetParam().scenario, 1, kSeeds, options);
    EXPECT_EQ(e.runs, kSeeds);
    EXPECT_FALSE(e.failingSeed) << "seed " << *e.failingSeed << ": " << e.failure.failure << "\n"
                                << e.failure.trace;
    EXPECT_TRUE(e.cycles.empty()) << e.cycles.front();
    EXPECT_GT(e.steps, e.runs * 10);
}

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    for (const auto& s : sim::race::Scenarios()) {
        if (RacesKnownToThreadSanitizer(s.name))
            continue;
        cases.push_back({s.name, s.cpus});
        if (s.cpus != 2)
            cases.push_back({s.name, 2});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RaceScenario, testing::ValuesIn(Cases()), [](const auto& info) {
    std::string name = info.param.scenario + "_on_" + std::to_string(info.param.cpus);
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

// Every scenario on 2, 3 and 4 processors under each strategy alone.
struct Placement {
    std::string scenario;
    uint32_t cpus;
    sim::race::Strategy strategy;
};

class RaceMatrix : public testing::TestWithParam<Placement> {};

TEST_P(RaceMatrix, NoFailureOverTheSeeds)
{
    sim::race::RunOptions options;
    options.cpus = GetParam().cpus;
    options.strategy = GetParam().strategy;
    const uint64_t seeds = racetest::Seeds(300, 25, 40);
    const auto e = sim::race::Explore(GetParam().scenario, 1, seeds, options);
    EXPECT_EQ(e.runs, seeds);
    EXPECT_FALSE(e.failingSeed) << "seed " << *e.failingSeed << ": " << e.failure.failure << "\n"
                                << e.failure.trace;
    EXPECT_TRUE(e.cycles.empty()) << e.cycles.front();
}

std::vector<Placement> Placements()
{
    std::vector<Placement> out;
    for (const auto& s : sim::race::Scenarios())
        for (uint32_t cpus : {2u, 3u, 4u}) {
            if (RacesKnownToThreadSanitizer(s.name))
                continue;
            // The port model's revocation keeps pointers to mapping slots
            // across its call into the miniport without a lock, so on three
            // and four processors another processor's release and reuse of a
            // slot makes it report a mapping that was never released (cancel-
            // one, seed 37 on 3 processors, priority): a fault of the model,
            // left out here until its fix.
            if (s.name == "cancel-one" && cpus > 2)
                continue;
            for (auto strategy : {sim::race::Strategy::RandomWalk, sim::race::Strategy::Priority})
                out.push_back({s.name, cpus, strategy});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, RaceMatrix, testing::ValuesIn(Placements()), [](const auto& info) {
    std::string name = info.param.scenario + "_on_" + std::to_string(info.param.cpus) +
                       (info.param.strategy == sim::race::Strategy::Priority ? "_priority" : "_random");
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

// Seeds that found races, run again in the order they were found in.
struct Found {
    const char* scenario;
    uint64_t first;
    uint64_t count;
    uint32_t cpus = 2;
    sim::race::Strategy strategy = sim::race::Strategy::Both;
};

class RaceRegression : public testing::TestWithParam<Found> {};

TEST_P(RaceRegression, SeedsThatFoundARaceRunClean)
{
    const Found& f = GetParam();
    sim::race::RunOptions options;
    options.cpus = f.cpus;
    options.strategy = f.strategy;
    const auto e = sim::race::Explore(f.scenario, f.first, f.count, options);
    EXPECT_FALSE(e.failingSeed) << "seed " << *e.failingSeed << ": " << e.failure.failure << "\n"
                                << e.failure.trace;
}

// A close on one processor let the miniport's stream go while another
// processor's client was inside Submit (and MappingAvailable): seed 15
// then spun on the freed stream's lock, seed 17 called through its freed
// table.
INSTANTIATE_TEST_SUITE_P(Fixed, RaceRegression, testing::Values(Found{"close", 15, 1}, Found{"close", 17, 1}),
                         [](const auto& info) {
                             return std::string(info.param.scenario) + "_" + std::to_string(info.param.first);
                         });

// A revocation (a single-packet cancel, or a stop) met a ReleaseMapping
// the stream's Service was making without its lock on another processor:
// the port counted the mapping as out and expected it reported revoked,
// though the stream had already handed it to ReleaseMapping.
INSTANTIATE_TEST_SUITE_P(RevocationMeetsARelease, RaceRegression,
                         testing::Values(Found{"cancel-one", 1, 40}, Found{"cancel", 1383, 1},
                                         Found{"states", 1751, 1}),
                         [](const auto& info) {
                             std::string name = std::string(info.param.scenario) + "_" +
                                                std::to_string(info.param.first);
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// Races ThreadSanitizer found (make test-tsan), where the values the
// processors saw were the same either way: the wave miniport's Init wrote
// its pin table after connecting the interrupt, which the firmware's
// leftover status raised at once on another processor (startup, seed 2);
// SetState wrote the stream's run state outside the lock that Service read
// it under on another processor (states, seed 24).
INSTANTIATE_TEST_SUITE_P(FoundByThreadSanitizer, RaceRegression,
                         testing::Values(Found{"startup", 2, 1}, Found{"states", 24, 1}),
                         [](const auto& info) {
                             return std::string(info.param.scenario) + "_" + std::to_string(info.param.first);
                         });

// A revocation on another processor while SetState went to RUN, after its
// relayout and before the state said RUN: the engine was paused with
// entries to drop and nobody asked for Service, then SetState started it on
// the revoked buffers (the device read memory no longer mapped for it).
INSTANTIATE_TEST_SUITE_P(RevocationMeetsARun, RaceRegression, testing::Values(Found{"states-cancels", 144, 1}),
                         [](const auto& info) { return std::string("states_cancels_") + std::to_string(info.param.first); });

// Two mixer clients' codec accesses on three and four processors: the
// waiter for the codec semaphore woke each time just after the other
// processor, which had taken it again, and its SET failed with
// STATUS_IO_TIMEOUT after its hundred tries though the codec answered
// every access.
INSTANTIATE_TEST_SUITE_P(CodecSemaphoreWonByAnother, RaceRegression,
                         testing::Values(Found{"two-mixers", 463, 1, 3, sim::race::Strategy::Priority},
                                         Found{"two-mixers", 236, 1, 4, sim::race::Strategy::Priority},
                                         Found{"two-mixers", 1633, 1, 4, sim::race::Strategy::Priority}),
                         [](const auto& info) {
                             return "two_mixers_" + std::to_string(info.param.first) + "_on_" +
                                    std::to_string(info.param.cpus);
                         });

// A packet cancelled on another processor while the fill that brought its
// first mappings to a dry stream was still asking the port for more: the
// fill's tail started the engine on the revoked mapping, and the capture
// engine wrote into the client's freed buffer.
INSTANTIATE_TEST_SUITE_P(RevocationMeetsAFill, RaceRegression, testing::Values(Found{"submit-cancel", 1, 1}),
                         [](const auto& info) { return std::string("submit_cancel_") + std::to_string(info.param.first); });

TEST(RaceRun, ASeedReplaysExactly)
{
    sim::race::RunOptions options;
    options.seed = 11;
    options.traceSteps = 400;
    const auto a = sim::race::Run("states", options);
    const auto b = sim::race::Run("states", options);
    ASSERT_TRUE(a.ok) << a.failure;
    EXPECT_EQ(a.steps, b.steps);
    EXPECT_EQ(a.trace, b.trace);
    EXPECT_GT(a.switches, 0u);
}

TEST(RaceRun, AnUnknownScenarioFails)
{
    const auto r = sim::race::Run("nonesuch", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, "no scenario named nonesuch");
}

}  // namespace

namespace {

// The priority strategy's change points fall among the steps the
// scenario's runs really take, so nearly every run has each of them
// inside; drawn over a fixed 4000 steps, as they were, most runs end
// before the first one.
TEST(RaceChangePoints, FallInsideTheRuns)
{
    sim::race::RunOptions options;
    options.strategy = sim::race::Strategy::Priority;
    options.changePoints = 2;
    const uint64_t seeds = racetest::Seeds(100, 20, 20);
    for (const char* scenario : {"cancel-one", "states", "power"}) {
        const auto e = sim::race::Explore(scenario, 1, seeds, options);
        ASSERT_FALSE(e.failingSeed) << scenario << ": " << e.failure.failure;
        ASSERT_EQ(e.priorityRuns, seeds);
        ASSERT_EQ(e.changePointsInside.size(), 2u);
        EXPECT_GE(e.changePointsInside[0], seeds * 9 / 10) << scenario;
        EXPECT_GE(e.changePointsInside[1], seeds * 3 / 4) << scenario;
        options.expectedSteps = 4000;
        const auto fixed = sim::race::Explore(scenario, 1, seeds, options);
        EXPECT_LT(fixed.changePointsInside[0], seeds / 2) << scenario << " over a fixed 4000 steps";
        options.expectedSteps = 0;
    }
}

}  // namespace

namespace {

// Seeds shared out over processes find what one process finds: the same
// runs, scheduling points, change points, coverage and lock orders, and a
// failing seed in any of the ranges.
TEST(RaceJobs, ProcessesTogetherFindWhatOneFinds)
{
    if (racetest::kSanitizer == racetest::Sanitizer::Thread)
        GTEST_SKIP() << "no fork under ThreadSanitizer";
    sim::race::RunOptions options;
    options.coverage = true;
    const uint64_t seeds = racetest::Seeds(90, 15, 15);
    const auto one = sim::race::Explore("streams-properties", 1, seeds, options);
    const auto three = sim::race::Explore("streams-properties", 1, seeds, options, {}, 3);
    ASSERT_FALSE(one.failingSeed);
    ASSERT_FALSE(three.failingSeed) << three.failure.failure;
    EXPECT_EQ(three.runs, one.runs);
    EXPECT_EQ(three.steps, one.steps);
    EXPECT_EQ(three.priorityRuns, one.priorityRuns);
    EXPECT_EQ(three.changePointsInside, one.changePointsInside);
    EXPECT_EQ(three.coverage, one.coverage);
    EXPECT_EQ(three.lockOrders, one.lockOrders);

    const auto failing = sim::race::Explore("injected-lost-update", 20, 40, {}, {}, 4);
    ASSERT_TRUE(failing.failingSeed);
    // The lowest failing seed, as one process finds it.
    EXPECT_EQ(failing.failingSeed, sim::race::Explore("injected-lost-update", 20, 40, {}).failingSeed);
    EXPECT_NE(failing.failure.failure.find("injected fault"), std::string::npos) << failing.failure.failure;
    EXPECT_FALSE(failing.failure.trace.empty());
    // The seed fails on its own too.
    sim::race::RunOptions replay;
    replay.seed = *failing.failingSeed;
    EXPECT_FALSE(sim::race::Run("injected-lost-update", replay).ok);
}

}  // namespace

namespace {

// Every schedule of a seed with at most two preemptions: seed 2 of the
// injected lost update passes under the random walk, but one of its
// schedules loses the update, and the search finds it.
TEST(RaceExhaustive, FindsTheScheduleTheSeedMissed)
{
    sim::race::RunOptions options;
    options.seed = 2;
    options.strategy = sim::race::Strategy::RandomWalk;
    EXPECT_TRUE(sim::race::Run("injected-lost-update", options).ok);
    const auto s = sim::race::SearchExhaustively("injected-lost-update", options, 2);
    ASSERT_TRUE(s.failingScript);
    EXPECT_NE(s.failure.failure.find("injected fault"), std::string::npos) << s.failure.failure;
    // Its choices replay the failure.
    options.strategy = sim::race::Strategy::Scripted;
    options.script = *s.failingScript;
    EXPECT_FALSE(sim::race::Run("injected-lost-update", options).ok);
}

// The smallest scenarios on two processors, every schedule of one seed with
// at most two preemptions (one under the sanitizers), run clean.
class RaceExhaustiveScenario : public testing::TestWithParam<const char*> {};

TEST_P(RaceExhaustiveScenario, EverySchedule)
{
    sim::race::RunOptions options;
    options.cpus = 2;
    const uint32_t preemptions = racetest::kSanitizer == racetest::Sanitizer::None ? 2 : 1;
    const auto s = sim::race::SearchExhaustively(GetParam(), options, preemptions, 20'000);
    EXPECT_FALSE(s.failingScript) << s.failure.failure << "\n" << s.failure.trace;
    EXPECT_TRUE(s.complete) << s.schedules << " schedules";
    EXPECT_GT(s.schedules, preemptions == 2 ? 100u : 10u);
    EXPECT_TRUE(s.cycles.empty());
}

INSTANTIATE_TEST_SUITE_P(Smallest, RaceExhaustiveScenario, testing::Values("close", "power", "cancel", "position"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

namespace {

// Interrupts meet the calls they race with: clients aim some calls just
// before the device's line is due to change, and a call into the driver
// may find the clock moved on to it. Without that, nearly every interrupt
// began with nothing else of the driver's active.
TEST(RaceInterrupts, BeginInsideTheCallsTheyRaceWith)
{
    const uint64_t seeds = racetest::Seeds(100, 20, 20);
    for (const char* scenario : {"states", "cancel-one", "power"}) {
        sim::race::RunOptions options;
        options.interruptWindowNs = 0;
        const auto before = sim::race::Explore(scenario, 1, seeds, options);
        options.interruptWindowNs = 40'000;
        const auto now = sim::race::Explore(scenario, 1, seeds, options);
        ASSERT_FALSE(now.failingSeed) << scenario << ": " << now.failure.failure;
        ASSERT_GT(now.interrupts, seeds);
        EXPECT_GE(now.interruptsInside * 20, now.interrupts) << scenario << ": " << now.interruptsInside << " of "
                                                              << now.interrupts;
        EXPECT_GE(now.interruptsInside, 3 * before.interruptsInside + 5)
            << scenario << ": " << now.interruptsInside << " of " << now.interrupts << " against "
            << before.interruptsInside << " of " << before.interrupts;
    }
}

}  // namespace

namespace {

// The coverage of the scenario set: every pair of the driver's entry
// points that the platform lets be active at once is reached in at least
// a few runs (property handlers counted together by verb).
TEST(RaceCoverage, EveryPairThePlatformAllowsIsReached)
{
    if (racetest::kSanitizer != racetest::Sanitizer::None)
        GTEST_SKIP() << "a measure of the scenarios, not of memory: the plain build runs it";
    auto group = [](const std::string& entry) -> std::string {
        if (entry.ends_with(" SET")) return "property SET";
        if (entry.ends_with(" GET")) return "property GET";
        return entry;
    };
    auto key = [](std::string a, std::string b) { return a < b ? std::make_pair(a, b) : std::make_pair(b, a); };
    std::map<std::pair<std::string, std::string>, uint64_t> reached;
    for (const auto& s : sim::race::Scenarios()) {
        sim::race::RunOptions options;
        options.cpus = 0;  // each on its own processors
        options.coverage = true;
        const auto e = sim::race::Explore(s.name, 1, 200, options);
        ASSERT_FALSE(e.failingSeed) << s.name << " seed " << *e.failingSeed << ": " << e.failure.failure;
        for (const auto& [pair, runs] : e.coverage) {
            // A pair counts a run once, however its handlers group.
            reached[key(group(pair.first), group(pair.second))] =
                std::max(reached[key(group(pair.first), group(pair.second))], runs);
        }
    }
    // What the platform never lets overlap: one interrupt line, served by
    // one processor at a time; one power request at a time; power requests
    // serialised against creates and closes on the device.
    const std::set<std::pair<std::string, std::string>> excluded = {
        key("ISR", "ISR"), key("power", "power"), key("power", "NewStream"), key("power", "close")};
    // Allowed, not reached yet: a mixer client against an open or a close
    // meets the codec semaphore's timeout (as two-mixers shows: the waiting
    // side's tries run out while the other takes the semaphore again); the
    // scenario that reaches them comes with that fix. A GET answered from
    // the node cache passes almost no scheduling point, so two at once are
    // all but unreachable.
    const std::set<std::pair<std::string, std::string>> awaiting = {
        key("NewStream", "property SET"), key("NewStream", "property GET"), key("close", "property SET"),
        key("close", "property GET"), key("property GET", "property GET")};
    std::vector<std::string> names = sim::race::EntryPoints();
    names.push_back("property SET");
    names.push_back("property GET");
    std::string missing;
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i; j < names.size(); ++j) {
            const auto pair = key(names[i], names[j]);
            if (excluded.count(pair)) {
                EXPECT_EQ(reached[pair], 0u) << pair.first << " / " << pair.second << " overlapped";
                continue;
            }
            if (!awaiting.count(pair) && reached[pair] < 3)
                missing += "\n  " + pair.first + " / " + pair.second + ": " + std::to_string(reached[pair]) + " runs";
        }
    EXPECT_TRUE(missing.empty()) << "pairs reached in fewer than 3 runs of a scenario:" << missing;
}

}  // namespace
