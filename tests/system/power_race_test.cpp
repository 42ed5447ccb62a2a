// Power requests against other work on two processors: a master-volume SET
// during the way back to D0, whose codec check writes and reads that very
// register, and two power requests that overlap. Neither may take the
// device down, and a SET that succeeded is what the codec holds.
#include <platform/processors.h>

#include "mixer/mixtables.h"
#include "sim/mixer.h"
#include "fixture.h"

namespace systest {
namespace {

constexpr uint64_t kUs = 1000;
constexpr uint32_t D0 = PowerDeviceD0, D3 = PowerDeviceD3;
constexpr uint64_t kSeeds = 40;

// A modem codec shares the link: the start does not wait a second for a
// secondary codec, and D3 keeps the link up, so the way back resets and
// checks the codec without a cold reset.
sim::Options TwoCodecs()
{
    sim::Options options = Machine(machine::CodecModel::Ulkova);
    options.machine.modem = true;
    return options;
}

void SleepFor(sim::System& system, uint64_t ns)
{
    system.Enter([&] {
        LARGE_INTEGER interval;
        interval.QuadPart = -static_cast<LONGLONG>((ns + 99) / 100);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
}

uint64_t Draw(uint64_t& x)
{
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1Dull;
}

plat::host::ScheduleOptions Schedule(uint64_t seed)
{
    plat::host::ScheduleOptions options;
    options.processors = 2;
    options.seed = seed;
    options.strategy = seed % 2 ? plat::host::Strategy::Priority : plat::host::Strategy::RandomWalk;
    return options;
}

USHORT CodecRegister(sim::System& system, int index)
{
    USHORT value = 0;
    IPelk* pelk = system.Pelk();
    system.Enter([&] { pelk->PeekPelk(index, FALSE, &value); });
    return value;
}

TEST(PowerRace, VolumeSetsDuringTheWayBackNeitherFailItNorGetLost)
{
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::System system(TwoCodecs());
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        ASSERT_EQ(system.RequestPower(D3), STATUS_SUCCESS);
        sim::FilterClient client(system);
        bool done = false;
        int32_t last = 0;
        std::vector<int32_t> failed;
        uint64_t random = seed * 0x9E3779B97F4A7C15ull + 1;
        plat::host::Processors cpus(system.Platform(), Schedule(seed));
        cpus.Post(0, "power manager", [&] {
            SleepFor(system, Draw(random) % (200 * kUs));
            EXPECT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
            done = true;
        });
        cpus.Post(1, "mixer client", [&] {
            // -1.5 dB steps on both channels, every few microseconds, until
            // the way back is over.
            for (int32_t step = 1; !done && step < 2000; ++step) {
                const int32_t level = -(step % 40) * 3 * 65536 / 2;
                for (int32_t channel : {0, 1}) {
                    const sim::PropertyReply set = client.Set(WSS_MASTER_VOLUME, sim::kPropVolumeLevel, channel, level);
                    if (set.Ok())
                        last = level;
                    else
                        failed.push_back(set.status);
                }
                SleepFor(system, Draw(random) % (30 * kUs));
            }
        });
        const auto outcome = cpus.Run(system.NowNs() + 10'000'000'000ull);
        ASSERT_TRUE(outcome.finished) << outcome.report;
        EXPECT_FALSE(system.PowerStatus().accessNotAllowed) << TraceText(system);
        EXPECT_TRUE(failed.empty()) << "a SET failed with status " << std::hex << failed.front();
        // The codec holds what the last SET asked for, on both channels, and
        // the mixer answers it.
        const uint16_t steps = uint16_t(-last * 2 / 3 / 65536);
        EXPECT_EQ(CodecRegister(system, 0x02 / 2), uint16_t(steps << 8 | steps));
        EXPECT_EQ(CodecRegister(system, 0x02 / 2), Shadow(system, 0x02 / 2));
        const sim::PropertyReply got = client.Get(WSS_MASTER_VOLUME, sim::kPropVolumeLevel, 0);
        ASSERT_TRUE(got.Ok());
        EXPECT_EQ(got.Long(), last);
        ExpectCleanRemoval(system);
        if (HasFailure())
            break;
    }
}

// Two power requests that overlap, as the framework would never send them:
// whatever the interleaving, they run one after the other, and the device
// ends in the state the last one asked for, with its registers usable.
TEST(PowerRace, OverlappingPowerRequestsLeaveTheDeviceUsable)
{
    for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sim::System system(TwoCodecs());
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        uint64_t random = seed * 0x9E3779B97F4A7C15ull + 3;
        plat::host::Processors cpus(system.Platform(), Schedule(seed));
        for (ULONG cpu : {0u, 1u}) {
            const uint64_t wait = Draw(random) % (300 * kUs);
            cpus.Post(cpu, "power manager", [&system, wait] {
                SleepFor(system, wait);
                EXPECT_EQ(system.RequestPower(D3), STATUS_SUCCESS);
                EXPECT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
            });
        }
        const auto outcome = cpus.Run(system.NowNs() + 20'000'000'000ull);
        ASSERT_TRUE(outcome.finished) << outcome.report;
        const sim::PowerView view = system.PowerStatus();
        EXPECT_FALSE(view.accessNotAllowed) << TraceText(system);
        EXPECT_EQ(view.driverState, D0);
        EXPECT_FALSE(view.ad3);
        IPelk* pelk = system.Pelk();
        system.Enter([&] { EXPECT_EQ(pelk->PokePelk(0x02 / 2, 0x0404), STATUS_SUCCESS); });
        EXPECT_EQ(CodecRegister(system, 0x02 / 2), 0x0404);
        ExpectCleanRemoval(system);
        if (HasFailure())
            break;
    }
}

}  // namespace
}  // namespace systest
