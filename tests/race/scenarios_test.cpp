// Every race scenario over a fixed set of seeds, on its own number of
// processors and on two: no verifier finding, no deadlock, no lock-order
// cycle, samples neither lost nor doubled, positions never backwards, a
// clean removal.
#include <gtest/gtest.h>

#include "sanitizer.h"
#include "sim/race.h"

namespace {

// Seeds per scenario: a few hundred, fewer where a sanitizer makes every
// switch between processors dear, so no test runs long.
constexpr uint64_t kSeeds = racetest::Seeds(200, 25, 50);

struct Case {
    std::string scenario;
    uint32_t cpus;
};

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

// Seeds that found races, run again in the order they were found in.
struct Found {
    const char* scenario;
    uint64_t first;
    uint64_t count;
};

class RaceRegression : public testing::TestWithParam<Found> {};

TEST_P(RaceRegression, SeedsThatFoundARaceRunClean)
{
    const Found& f = GetParam();
    const auto e = sim::race::Explore(f.scenario, f.first, f.count, {});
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
