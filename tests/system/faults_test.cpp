// Start-up failure paths: resource lists of the wrong shape, the framework
// refusing a service, the pool refusing an allocation. Every path must report
// its message and status and leave nothing behind.
#include "fixture.h"

namespace systest {
namespace {

using sim::Resource;

struct ShapeCase {
    const char* name;
    std::vector<Resource> resources;
};

class ResourceShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(ResourceShape, IsRefusedAndTheHardwareObjectDestroyed)
{
    sim::Options options;
    options.resources = GetParam().resources;
    sim::System system(std::move(options));
    EXPECT_EQ(system.Boot(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Invalid resources given by OS!"));
    EXPECT_TRUE(system.TraceContains("rilvex Entry: Failed to initialize the hardware object!"));
    EXPECT_EQ(system.Platform().SubdeviceCount(), 0u);
    EXPECT_EQ(LiveOfTag(system, PoolTag("PcCr")), 0u) << "the hardware object must be gone";
    EXPECT_TRUE(system.Machine().Log().Records().empty()) << "no register may be touched";
    ExpectCleanRemoval(system);
}

const Resource kCodec = Resource::Port(sim::kNambar, 0x100);
const Resource kBusMaster = Resource::Port(sim::kNabmbar, 0x40);
const Resource kIrq = Resource::Interrupt(sim::kIrq);

INSTANTIATE_TEST_SUITE_P(
    Shapes, ResourceShape,
    testing::Values(ShapeCase{"ThreePorts", {kCodec, kBusMaster, Resource::Port(0xE800, 8), kIrq}},
                    ShapeCase{"OnePort", {kCodec, kIrq}},
                    ShapeCase{"TwoInterrupts", {kCodec, kBusMaster, kIrq, Resource::Interrupt(5)}},
                    ShapeCase{"NoInterrupt", {kCodec, kBusMaster}},
                    ShapeCase{"MemoryRange", {kCodec, kBusMaster, kIrq, Resource::Memory(0xFEB00000, 0x1000)}},
                    ShapeCase{"DmaChannel", {kCodec, kBusMaster, kIrq, Resource::Dma(1)}},
                    ShapeCase{"Nothing", {}}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(Resources, OrderOfTheEntriesDoesNotMatterOnlyTheOrderOfThePorts)
{
    sim::Options options;
    options.resources = {kIrq, kCodec, kBusMaster};
    sim::System system(std::move(options));
    EXPECT_EQ(system.Boot(), STATUS_SUCCESS);
    ExpectCleanRemoval(system);
}

struct CallCase {
    const char* name;
    plat::Call call;
    ULONG nth;
    NTSTATUS expected;
    ULONG subdevices;
    ULONG connections;
    std::vector<const char*> messages;
};

class FrameworkRefuses : public testing::TestWithParam<CallCase> {};

TEST_P(FrameworkRefuses, TheStartReportsItAndLeaksNothing)
{
    const CallCase& c = GetParam();
    sim::System system;
    system.Platform().FailCall(c.call, c.nth, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(system.Boot(), c.expected) << TraceText(system);
    for (const char* m : c.messages) EXPECT_TRUE(system.TraceContains(m)) << m << "\n" << TraceText(system);
    EXPECT_EQ(system.Platform().SubdeviceCount(), c.subdevices);
    EXPECT_EQ(system.Platform().ConnectionCount(), c.connections);
    ExpectCleanRemoval(system);
}

using plat::Call;
INSTANTIATE_TEST_SUITE_P(
    Calls, FrameworkRefuses,
    testing::Values(
        CallCase{"TopologyPort", Call::NewPort, 1, STATUS_UNSUCCESSFUL, 0, 0,
                 {"rilvex Entry: Failed to create the port driver object!", "rilvex Entry: Failed to install the mixer!"}},
        CallCase{"WavePort", Call::NewPort, 2, STATUS_UNSUCCESSFUL, 1, 0,
                 {"rilvex Entry: Failed to create the port driver object!",
                  "rilvex Entry: Failed to install the wave driver!"}},
        CallCase{"PortInit", Call::PortInit, 1, STATUS_INSUFFICIENT_RESOURCES, 0, 0,
                 {"rilvex Entry: Failed to initialize the port object!", "rilvex Entry: Failed to install the mixer!"}},
        CallCase{"WavePortInit", Call::PortInit, 2, STATUS_INSUFFICIENT_RESOURCES, 1, 0,
                 {"rilvex Entry: Failed to initialize the port object!",
                  "rilvex Entry: Failed to install the wave driver!"}},
        CallCase{"RegisterSubdevice", Call::RegisterSubdevice, 1, STATUS_INSUFFICIENT_RESOURCES, 0, 0,
                 {"rilvex Entry: Failed to register the subdevice!"}},
        CallCase{"PowerManagement", Call::RegisterAdapterPowerManagement, 1, STATUS_INSUFFICIENT_RESOURCES, 0, 0,
                 {"rilvex Entry: Failed to register for power management!"}},
        CallCase{"PlaybackConnection", Call::RegisterPhysicalConnection, 1, STATUS_SUCCESS, 2, 0,
                 {"rilvex Entry: Failed to connect PCM out streaming pins!"}},
        CallCase{"CaptureConnection", Call::RegisterPhysicalConnection, 2, STATUS_SUCCESS, 2, 1,
                 {"rilvex Entry: Failed to connect PCM in streaming pins!"}}),
    [](const testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

TEST(FrameworkRefuses, PlaybackConnectionFailureSkipsTheCaptureConnection)
{
    sim::System system;
    system.Platform().FailCall(plat::Call::RegisterPhysicalConnection, 1, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    EXPECT_FALSE(system.TraceContains("Failed to connect PCM in streaming pins!"));
    EXPECT_FALSE(system.TraceContains("Start device completed successfully!"));
    ExpectCleanRemoval(system);
}

TEST(PoolRefuses, HardwareObjectAllocation)
{
    sim::System system;
    system.Platform().FailAllocation(1, PoolTag("PcCr"));
    EXPECT_EQ(system.Boot(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(system.TraceContains("rilvex Entry: Unable to create hardware interface object!"));
    ExpectCleanRemoval(system);
}

TEST(PoolRefuses, RegistryBufferGivesTheDefault)
{
    sim::System system(Machine(machine::CodecModel::Ulkova, {Word("Pelk", "MasterVolume", 0x0404)}));
    system.Platform().FailAllocation(1, PoolTag("Wdm "));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Failed to allocate memory for registry info."));
    ExpectCleanRemoval(system);
}

// Every allocation a start makes, refused in turn: whatever the start then
// returns, the device is removed with nothing left behind and no finding.
// The allocations are split evenly over a fixed number of blocks, so no single
// case runs long and every case has allocations to refuse.
constexpr int kAllocationCases = 24;
constexpr ULONG kMostAllocationsPerCase = 8;

ULONG AllocationsOfAStart()
{
    static const ULONG total = [] {
        sim::System system;
        EXPECT_EQ(system.Boot(), STATUS_SUCCESS);
        ULONG n = system.Platform().AllocationCount();
        ExpectCleanRemoval(system);
        return n;
    }();
    return total;
}

class EachAllocation : public testing::TestWithParam<int> {};

TEST_P(EachAllocation, RefusedInTurnLeavesNothingBehind)
{
    const ULONG total = AllocationsOfAStart();
    ASSERT_GE(total, ULONG{kAllocationCases}) << "fewer allocations than blocks";
    ASSERT_LE(total, kMostAllocationsPerCase * kAllocationCases) << "add blocks to keep each case short";
    const ULONG first = GetParam() * total / kAllocationCases + 1;
    const ULONG last = (GetParam() + 1) * total / kAllocationCases;
    for (ULONG n = first; n <= last; ++n) {
        sim::System system;
        system.Platform().FailAllocation(n);
        system.Boot();
        EXPECT_EQ(system.Remove(), 0u) << "allocation " << n << " refused\n" << TraceText(system);
        EXPECT_TRUE(system.Violations().empty()) << "allocation " << n << ": " << system.Violations().front();
    }
}
INSTANTIATE_TEST_SUITE_P(Blocks, EachAllocation, testing::Range(0, kAllocationCases));

}  // namespace
}  // namespace systest
