// Every race scenario over a fixed set of seeds, on its own number of
// processors and on two: no verifier finding, no deadlock, no lock-order
// cycle, samples neither lost nor doubled, positions never backwards, a
// clean removal.
#include <gtest/gtest.h>

#include "sim/race.h"

namespace {

struct Case {
    std::string scenario;
    uint32_t cpus;
};

class RaceScenario : public testing::TestWithParam<Case> {};

TEST_P(RaceScenario, NoFailureOverTheSeeds)
{
    sim::race::RunOptions options;
    options.cpus = GetParam().cpus;
    const auto e = sim::race::Explore(GetParam().scenario, 1, 250, options);
    EXPECT_EQ(e.runs, 250u);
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
