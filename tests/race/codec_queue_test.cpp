// Mixer clients on several processors sharing the codec: the ones that wait
// for the codec access semaphore get it in turn, so a client's SET fails
// only when the link really stops completing accesses, and then every
// waiter gives up in the time the tries of the ones ahead of it take.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>
#include <optional>

#include <platform/processors.h>

#include "sim/mixer.h"
#include "sim/status.h"
#include "sim/system.h"

namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;

// The driver's tries of a busy semaphore, with 20 us after each.
constexpr uint64_t kTries = 100;
constexpr uint64_t kTryNs = 20 * kUs;

constexpr uint32_t kClients = 3;

constexpr int32_t kIoTimeout = static_cast<int32_t>(0xC00000B5);  // STATUS_IO_TIMEOUT

std::string Name(int32_t status)
{
    const char* name = sim::StatusName(status);
    return name ? name : std::to_string(status);
}

struct Param {
    const char* name;
    plat::host::Strategy strategy;
};

class CodecQueue : public testing::TestWithParam<Param> {
protected:
    void SetUp() override
    {
        sim::Options options;
        // A modem codec on the link keeps the start in milliseconds.
        options.machine.modem = true;
        options.onViolation = [this](std::string_view v) { findings.emplace_back(v); };
        system.emplace(std::move(options));
        ASSERT_GE(system->Boot(), 0);
        auto topology = sim::FilterClient(*system).Describe("Topology");
        ASSERT_TRUE(topology);
        for (const auto& node : topology->nodes)
            if (node.kind == sim::NodeKind::Volume && volumes.size() < kClients)
                volumes.push_back(node.id);
        ASSERT_EQ(volumes.size(), kClients);
    }

    // Each client, on a processor of its own, SETs a volume node of its own
    // (each in another codec register, so only the codec is shared) to what
    // it reads `sets` times; the status and the virtual time of each
    // client's last SET are kept.
    void RunClients(uint32_t sets, uint64_t seed)
    {
        plat::host::ScheduleOptions so;
        so.processors = kClients + 1;
        so.seed = seed;
        so.strategy = GetParam().strategy;
        plat::host::Processors cpus(system->Platform(), so);
        for (uint32_t c = 0; c < kClients; ++c)
            cpus.Post(c + 1, "mixer client", [this, c, sets] {
                sim::FilterClient client(*system);
                const uint32_t node = volumes[c];
                const auto got = client.Get(node, sim::kPropVolumeLevel, 0);
                if (!got.Ok() || !got.Long()) {
                    status[c] = got.status ? got.status : -1;
                    return;
                }
                for (uint32_t i = 0; i < sets; ++i) {
                    status[c] = client.Set(node, sim::kPropVolumeLevel, 0, *got.Long()).status;
                    doneNs[c] = system->NowNs();
                    if (status[c] < 0)
                        return;
                }
            });
        startNs = system->NowNs();
        const auto outcome = cpus.Run(startNs + 1000 * kMs);
        ASSERT_TRUE(outcome.finished) << outcome.report;
    }

    std::optional<sim::System> system;
    std::vector<std::string> findings;
    std::vector<uint32_t> volumes;
    std::array<int32_t, kClients> status{};
    std::array<uint64_t, kClients> doneNs{};
    uint64_t startNs = 0;
};

// Three clients SET their nodes at once, many times, against a codec that answers
// every access: whoever keeps winning the semaphore, no SET fails.
TEST_P(CodecQueue, NoSetFailsWhileTheCodecAnswers)
{
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        RunClients(40, seed);
        for (uint32_t c = 0; c < kClients; ++c)
            EXPECT_EQ(status[c], 0) << "client " << c << ", seed " << seed << ": "
                                    << Name(status[c]);
    }
    EXPECT_TRUE(findings.empty()) << findings.front();
}

// A semaphore that never comes free: every client's SET still ends, with
// STATUS_IO_TIMEOUT, none before its own hundred tries, and the last of
// them within the tries of all the clients queued (each gives up after its
// own), not later.
TEST_P(CodecQueue, EveryWaiterGivesUpOnALinkThatStopped)
{
    system->Machine().Faults().casHeldReads = 1'000'000;
    RunClients(1, 3);
    for (uint32_t c = 0; c < kClients; ++c) {
        EXPECT_EQ(status[c], kIoTimeout) << "client " << c << ": " << Name(status[c]);
        EXPECT_GE(doneNs[c] - startNs, kTries * kTryNs) << "client " << c;
        EXPECT_LT(doneNs[c] - startNs, kClients * kTries * kTryNs * 5 / 4) << "client " << c;
    }

    // The link back: the same clients' SETs succeed again.
    system->Machine().Faults().casHeldReads = 0;
    RunClients(2, 4);
    for (uint32_t c = 0; c < kClients; ++c)
        EXPECT_EQ(status[c], 0) << "client " << c << ": " << Name(status[c]);
    EXPECT_TRUE(findings.empty()) << findings.front();
}

INSTANTIATE_TEST_SUITE_P(Strategies, CodecQueue,
                         testing::Values(Param{"random", plat::host::Strategy::RandomWalk},
                                         Param{"priority", plat::host::Strategy::Priority}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
