// Start-up failure paths: resource lists of the wrong shape, the framework
// refusing a service, the pool refusing an allocation, one codec register
// access failing at start or on the way back to D0, the framework's default
// miniport. Every path must report its message and status and leave nothing
// behind.
#include "adapter/adapter.h"
#include "fixture.h"

namespace systest {
namespace {

using sim::Resource;

// One list of resources the start is given and must refuse. The name becomes the suffix of the
// test's name, so it has to be unique in the suite and made of letters, digits or underscores.
struct ShapeCase {
    const char* name;
    std::vector<Resource> resources;
};

class ResourceShape : public testing::TestWithParam<ShapeCase> {};

// Besides the status, this pins down how early the refusal comes: the register log must stay
// empty, so the list has to be checked before the first access to the hardware.
TEST_P(ResourceShape, IsRefusedAndTheHardwareObjectDestroyed)
{
    sim::Options options;
    // The case's list replaces the whole default list, so a row must spell out the good entries as
    // well as the odd one.
    options.resources = GetParam().resources;
    sim::System system(std::move(options));
    EXPECT_EQ(system.Boot(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Invalid resources given by OS!"));
    EXPECT_TRUE(system.TraceContains("rilvex Entry: Failed to initialize the hardware object!"));
    EXPECT_EQ(system.Platform().SubdeviceCount(), 0u);
    // The same tag is refused in PoolRefuses.HardwareObjectAllocation, where it stops the creation
    // of the hardware object. A live count of 0 here therefore means that object was freed before
    // the start returned.
    EXPECT_EQ(LiveOfTag(system, PoolTag("PcCr")), 0u) << "the hardware object must be gone";
    EXPECT_TRUE(system.Machine().Log().Records().empty()) << "no register may be touched";
    ExpectCleanRemoval(system);
}

// These three entries together form a list the driver accepts, as the Resources test shows. Apart
// from the empty one, the refused shapes are made by adding to them or leaving one out.
const Resource kCodec = Resource::Port(sim::kNambar, 0x100);
const Resource kBusMaster = Resource::Port(sim::kNabmbar, 0x40);
const Resource kIrq = Resource::Interrupt(sim::kIrq);

// The rows hold the driver to exactly two ports and one interrupt. MemoryRange and DmaChannel
// contain the complete good set plus one entry, so a surplus entry of another kind is refused too,
// not skipped over.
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
    // The interrupt comes first here, yet the codec port still stands before the bus master port.
    // Ports are told apart by their order among themselves, so swapping those two would be a
    // different case.
    options.resources = {kIrq, kCodec, kBusMaster};
    sim::System system(std::move(options));
    EXPECT_EQ(system.Boot(), STATUS_SUCCESS);
    ExpectCleanRemoval(system);
}

struct CallCase {
    const char* name;
    plat::Call call;
    // Counts from 1 among calls of the same kind. For NewPort, 1 is the mixer's port and 2 the
    // wave driver's, since the start installs the mixer first.
    ULONG nth;
    // What Boot returns, which need not be the injected status: a refused NewPort comes out as
    // STATUS_UNSUCCESSFUL, and a refused physical connection leaves the start successful.
    NTSTATUS expected;
    // Subdevices and connections still registered when Boot returns, before the removal. They show
    // how far the start got.
    ULONG subdevices;
    ULONG connections;
    std::vector<const char*> messages;
};

class FrameworkRefuses : public testing::TestWithParam<CallCase> {};

TEST_P(FrameworkRefuses, TheStartReportsItAndLeaksNothing)
{
    const CallCase& c = GetParam();
    sim::System system;
    // The refusal must be armed before Boot, because the calls are made during the start. Every
    // row injects the same status, so the expected column shows which failures are passed on and
    // which are replaced.
    system.Platform().FailCall(c.call, c.nth, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(system.Boot(), c.expected) << TraceText(system);
    // Only the presence of the messages is checked here, not their order; RegisterAccessFault
    // below checks the order as well.
    for (const char* m : c.messages) EXPECT_TRUE(system.TraceContains(m)) << m << "\n" << TraceText(system);
    EXPECT_EQ(system.Platform().SubdeviceCount(), c.subdevices);
    EXPECT_EQ(system.Platform().ConnectionCount(), c.connections);
    ExpectCleanRemoval(system);
}

using plat::Call;
// The counts follow from the order of the start. In WavePort the mixer is already registered when
// the second port is refused, leaving 1 subdevice. In MicrophoneConnection both subdevices and the
// first two connections exist when the third is refused, leaving 2 and 2.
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
                 {"rilvex Entry: Failed to connect PCM in streaming pins!"}},
        CallCase{"MicrophoneConnection", Call::RegisterPhysicalConnection, 3, STATUS_SUCCESS, 2, 2,
                 {"rilvex Entry: Failed to connect the microphone streaming pins!"}}),
    [](const testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// A plain TEST that does not use the fixture class of the same name. The parameterized cases are
// registered as Calls/FrameworkRefuses, so the two suites do not collide.
TEST(FrameworkRefuses, PlaybackConnectionFailureSkipsTheCaptureConnection)
{
    sim::System system;
    system.Platform().FailCall(plat::Call::RegisterPhysicalConnection, 1, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    EXPECT_FALSE(system.TraceContains("Failed to connect PCM in streaming pins!"));
    EXPECT_FALSE(system.TraceContains("Start device completed successfully!"));
    ExpectCleanRemoval(system);
}

// The framework refusing the device: a physical device object it does not
// know, or a device it has added already. AddDevice passes the refusal on
// as it came, with its message, and the device already added stays.
TEST(FrameworkRefuses, TheDeviceAtAddDeviceAndTheStatusIsPassedOn)
{
    sim::System system;
    // The steps are taken one by one instead of through Boot, so that the device is added but not
    // yet started when the refused calls are made.
    ASSERT_EQ(system.LoadDriver(), STATUS_SUCCESS);
    ASSERT_EQ(system.AddDevice(), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = system.Platform().DeviceObject();
    ASSERT_NE(fdo, nullptr);
    // A device object that exists only on this stack frame and was never announced to the
    // simulated platform, which makes it the unknown one.
    DEVICE_OBJECT stranger{};
    // The second row takes the physical device object from the first pointer in the device
    // extension. It depends on the framework keeping it in that place; if that layout changes, the
    // row no longer passes the device already added.
    const struct {
        PDEVICE_OBJECT pdo;
        NTSTATUS status;
    } cases[] = {{&stranger, STATUS_INVALID_PARAMETER},
                 {static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension)[0], STATUS_INVALID_DEVICE_REQUEST}};
    for (const auto& c : cases) {
        // Both passes expect the same message, so the search must start behind what is already in
        // the trace. Otherwise the second pass would be satisfied by the message of the first.
        const size_t mark = system.Trace().size();
        // Starts as success, which neither row expects, so a call that never ran could not pass.
        NTSTATUS status = STATUS_SUCCESS;
        // This is the driver's own AddDevice, called directly, not the system.AddDevice used
        // above.
        system.Enter([&] { status = AddDevice(fdo->DriverObject, c.pdo); });
        EXPECT_EQ(status, c.status);
        EXPECT_GE(system.FindTrace("rilvex Entry: Portclass PcAddAdapterDevice failed!", mark), 0);
    }
    // The refusals must not have disturbed the first device: it is still the same object, and it
    // can still be started and removed.
    EXPECT_EQ(system.Platform().DeviceObject(), fdo);
    ASSERT_EQ(system.StartDevice(), STATUS_SUCCESS);
    ExpectCleanRemoval(system);
}

// Each of the three physical connections is needed for the start's success
// message; the ones before a refused one stay registered.
TEST(FrameworkRefuses, AnyConnectionRefusedWithholdsTheSuccessMessage)
{
    // Each pass needs a fresh system, because the calls are counted per system. With nth = 3 the
    // first two connections were made, so 2 must remain.
    for (ULONG nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(nth);
        sim::System system;
        system.Platform().FailCall(plat::Call::RegisterPhysicalConnection, nth, STATUS_INSUFFICIENT_RESOURCES);
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        EXPECT_FALSE(system.TraceContains("Start device completed successfully!")) << TraceText(system);
        EXPECT_EQ(system.Platform().ConnectionCount(), nth - 1);
        ExpectCleanRemoval(system);
    }
    // The counterpart without a refusal. It proves that the message does appear in a good start,
    // so its absence in the loop means something.
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    EXPECT_TRUE(system.TraceContains("rilvex Entry: Start device completed successfully!"));
    EXPECT_EQ(system.Platform().ConnectionCount(), 3u);
    ExpectCleanRemoval(system);
}

TEST(PoolRefuses, HardwareObjectAllocation)
{
    sim::System system;
    // Refuses the first allocation with this tag, whatever its place among the start's other
    // allocations.
    system.Platform().FailAllocation(1, PoolTag("PcCr"));
    EXPECT_EQ(system.Boot(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(system.TraceContains("rilvex Entry: Unable to create hardware interface object!"));
    ExpectCleanRemoval(system);
}

TEST(PoolRefuses, RegistryBufferGivesTheDefault)
{
    sim::System system(Machine(machine::CodecModel::Ulkova, {Word("Pelk", "MasterVolume", 0x0404)}));
    // Unlike the hardware object, this buffer is not essential: the start goes on without it and
    // only the message tells of the refusal. The trailing blank belongs to the four-character tag.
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
// With 24 blocks this allows up to 192 allocations. The number of blocks cannot follow the real
// count, because the cases are registered before any system has been started.
constexpr ULONG kMostAllocationsPerCase = 8;

ULONG AllocationsOfAStart()
{
    // Measured once per process, by the first case that asks, and shared by the later ones. The
    // checks inside are EXPECT because ASSERT cannot be used in a function that returns a value.
    static const ULONG total = [] {
        sim::System system;
        EXPECT_EQ(system.Boot(), STATUS_SUCCESS);
        // Read before the removal, so that only allocations made up to the end of the start are
        // counted.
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
    // With fewer allocations than blocks some block would get an empty range, and its loop would
    // pass without having refused anything.
    ASSERT_GE(total, ULONG{kAllocationCases}) << "fewer allocations than blocks";
    ASSERT_LE(total, kMostAllocationsPerCase * kAllocationCases) << "add blocks to keep each case short";
    // Allocations are numbered from 1, and integer division makes each block begin right after the
    // one before it. With a total of 100, block 0 covers 1 to 4, block 1 covers 5 to 8 and block
    // 23 covers 96 to 100, so there is no gap and no overlap.
    const ULONG first = GetParam() * total / kAllocationCases + 1;
    const ULONG last = (GetParam() + 1) * total / kAllocationCases;
    for (ULONG n = first; n <= last; ++n) {
        sim::System system;
        system.Platform().FailAllocation(n);
        // The status is ignored on purpose: some refusals end the start and others, like that of
        // the registry buffer, do not.
        system.Boot();
        // The removal must come before the look at the violations, so that findings made while the
        // device is taken down count as well.
        EXPECT_EQ(system.Remove(), 0u) << "allocation " << n << " refused\n" << TraceText(system);
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(system.Violations().empty()) << "allocation " << n << ": " << system.Violations().front();
    }
}
// Range leaves out its end, so the parameters are 0 to 23, as the block arithmetic needs.
INSTANTIATE_TEST_SUITE_P(Blocks, EachAllocation, testing::Range(0, kAllocationCases));

// --- One codec register access fails ----------------------------------------

constexpr uint32_t D0 = PowerDeviceD0, D3 = PowerDeviceD3;
constexpr uint32_t kCasTries = 100;  // the driver's tries of the semaphore per access

// The count covers accesses in the fault's own direction. Write(0x2A, 2) means the second write of
// that register, however many reads lie between.
struct RegisterFault {
    bool write;
    uint16_t offset;  // byte offset of the codec register
    uint32_t nth;     // the n-th access of that register from the moment the fault is armed
};

struct RegisterFaultCase {
    const char* name;
    machine::CodecModel model;
    std::vector<sim::RegValue> registry;
    bool onWayBack;  // armed after D3, before the way back to D0; otherwise before the start
    RegisterFault fault;
    NTSTATUS startStatus;  // the start's status (ways back: the start succeeds)
    // These must appear in this order, after the time-out message of the access itself, which the
    // test adds and a row does not list.
    std::vector<const char*> messages;
    // An empty list makes no claim about the registers.
    std::vector<uint16_t> notWritten;  // codec registers left unwritten after the failure
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// raw bytes of the struct would be printed, pointers included.
void PrintTo(const RegisterFaultCase& c, std::ostream* os)
{
    *os << c.name;
}

// Brings the system to the point where the case arms its fault.
NTSTATUS UpToTheFault(sim::System& system, const RegisterFaultCase& c)
{
    // For a fault at the start there is nothing to prepare: it is armed on a system that has not
    // booted.
    if (!c.onWayBack) return STATUS_SUCCESS;
    NTSTATUS status = system.Boot();
    if (NT_SUCCESS(status)) status = system.RequestPower(D3);
    // Drops the accesses of the start and of the way down. Otherwise the start's own writes would
    // count in the check for unwritten registers, and TakeOfWrite would number the takes from too
    // early a point.
    system.Machine().Log().Clear();
    return status;
}

// The take of the codec access semaphore that the n-th write of a codec
// register needed, counted in a run's access log: every CAS read that found
// it free took it.
uint32_t TakeOfWrite(sim::System& system, uint16_t offset, uint32_t nth)
{
    // For a log of CAS read 0, write 0x2A, CAS read 1 three times, CAS read 0, write 0x60, the
    // first write of 0x60 gives 2: the busy reads are not takes.
    uint32_t takes = 0, writes = 0;
    for (const auto& r : system.Machine().Log().Records()) {
        // One record can stand for several equal reads, hence the repeat count. A value of 0 means
        // the semaphore was free and now belongs to the reader.
        if (!r.write && r.space == machine::Space::BusMaster && r.offset == 0x34 && r.width == 1 && r.value == 0)
            takes += r.repeat;
        // The take for a write comes before it in the log, so it is already included in the count.
        // The increment stands last in the condition so that only writes of this register advance
        // it.
        if (r.write && r.space == machine::Space::Codec && r.offset == offset && ++writes == nth) return takes;
    }
    // Takes are numbered from 1, so 0 can only mean that the write never happened.
    return 0;
}

class RegisterAccessFault : public testing::TestWithParam<RegisterFaultCase> {};

TEST_P(RegisterAccessFault, WritesItsMessagesAndStopsThere)
{
    const RegisterFaultCase& c = GetParam();
    // Both systems are built from these same options; the take number found in one is valid in the
    // other only because the two runs are identical up to the fault.
    const sim::Options options = Machine(c.model, c.registry);

    // A codec write fails only when the semaphore cannot be had for it: an
    // identical run tells which take of the semaphore that write is.
    uint32_t take = 0;
    if (c.fault.write) {
        sim::System reference(options);
        ASSERT_EQ(UpToTheFault(reference, c), STATUS_SUCCESS);
        if (c.onWayBack)
            reference.RequestPower(D0);
        else
            reference.Boot();
        take = TakeOfWrite(reference, c.fault.offset, c.fault.nth);
        ASSERT_GT(take, 0u) << "the reference run never wrote that register";
    }

    sim::System system(options);
    ASSERT_EQ(UpToTheFault(system, c), STATUS_SUCCESS) << TraceText(system);
    // For a way back, the trace already holds the messages of a successful start, and these must
    // not satisfy the searches below.
    const size_t mark = system.Trace().size();
    if (c.fault.write) {
        system.Machine().Faults().casRefusedTake = take;
        // Refusing as many reads as the driver tries for one access makes exactly that access time
        // out. With fewer, a later try would still get the semaphore.
        system.Machine().Faults().casRefusedReads = kCasTries;
    } else {
        system.Machine().PrimaryFaults().failReads[c.fault.offset].nth = c.fault.nth;
    }

    if (c.onWayBack) {
        // A failed restore does not fail the power request. It shows only in the power status: the
        // driver counts as being in D0, but access is not allowed.
        ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
        EXPECT_TRUE(system.PowerStatus().accessNotAllowed);
        EXPECT_EQ(system.PowerStatus().driverState, D0);
    } else {
        EXPECT_EQ(system.Boot(), c.startStatus);
        // An equality, so it works both ways: the message must be there when the start fails and
        // must be missing in a start that succeeds despite the fault, as in
        // VendorId2ReadWithOverride.
        EXPECT_EQ(system.TraceContains("rilvex Entry: Failed to initialize the hardware object!"),
                  !NT_SUCCESS(c.startStatus));
    }
    // A write fault is seen by the driver as a semaphore it cannot get, so its first message
    // differs from that of a failed read.
    const char* access = c.fault.write ? "rilvex Hw: AcquireCodecSpinLock timed out!" : "rilvex Hw: Read timed out!";
    long at = system.FindTrace(access, mark);
    EXPECT_GE(at, 0) << TraceText(system);
    for (const char* m : c.messages) {
        // Each search starts at the previous match, which enforces the order. After a miss the
        // position is negative and the search falls back to the mark, so one missing message does
        // not turn into a huge index.
        long next = system.FindTrace(m, at < 0 ? mark : size_t(at));
        EXPECT_GE(next, 0) << "missing, or out of order: " << m << "\n" << TraceText(system);
        at = next;
    }
    for (uint16_t offset : c.notWritten)
        EXPECT_TRUE(CodecWrites(system, offset).empty()) << std::hex << "register 0x" << offset;
    ExpectCleanRemoval(system);
}

using machine::CodecModel;
// Lets the start go on with a codec that is not recognised. Without it a failed read of a vendor
// ID ends the start with STATUS_UNSUCCESSFUL, as the first two rows show.
const sim::RegValue kOverride = Byte("Pendrix", "NonPendrixOverride", 1);
constexpr RegisterFault Read(uint16_t offset, uint32_t nth = 1) { return {false, offset, nth}; }
constexpr RegisterFault Write(uint16_t offset, uint32_t nth = 1) { return {true, offset, nth}; }
// The registers the start's restore writes after the line-in volume.
const std::vector<uint16_t> kAfterLineIn = {0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C, 0x20, 0x22, 0x68};

// The register numbers in the messages are half the byte offsets: 0x10 is reported as #8, 0x28 as
// #20 and 0x2C as #22. A row for another register needs both forms to agree.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegisterAccessFault,
    testing::Values(
        RegisterFaultCase{"VendorId1Read", CodecModel::Ulkova, {}, false, Read(0x7C), STATUS_UNSUCCESSFUL,
                          {"rilvex Hw: Codec read of ID1 failed!", "rilvex Hw: Unknown codec detected."}, {0x12}},
        RegisterFaultCase{"VendorId2Read", CodecModel::Ulkova, {}, false, Read(0x7E), STATUS_UNSUCCESSFUL,
                          {"rilvex Hw: Codec read of ID2 failed!", "rilvex Hw: Unknown codec detected."}, {0x12}},
        // With the override the codec goes on as another maker's.
        RegisterFaultCase{"VendorId2ReadWithOverride", CodecModel::Ulkova, {kOverride}, false, Read(0x7E, 1),
                          STATUS_SUCCESS, {"rilvex Hw: Codec read of ID2 failed!",
                                           "rilvex Hw: Vendor specific registers will be disabled!",
                                           "rilvex Hw: Using standard SRC."}, {0x60, 0x68}},
        // The provisional pass of the start writes VRA first; the second
        // write is the maker's full-SRC set-up.
        RegisterFaultCase{"ProvisionalVraWrite", CodecModel::Ulkova, {}, false, Write(0x2A, 1), STATUS_IO_TIMEOUT,
                          {"rilvex Hw: Couldn't set the VRA bit!", "rilvex Hw: InitPelk failed to initialize the codec!"},
                          kAfterLineIn},
        RegisterFaultCase{"FullSrcVraWrite", CodecModel::Ulkova, {}, false, Write(0x2A, 2), STATUS_IO_TIMEOUT,
                          {"rilvex Hw: Couldn't set the VRA bit!"}, {0x60}},
        RegisterFaultCase{"FullSrcBitsRead", CodecModel::Ulkova, {}, false, Read(0x60), STATUS_IO_TIMEOUT,
                          {"rilvex Hw: Couldn't read the DSRC/ASRC bits!"}, {0x60}},
        RegisterFaultCase{"FullSrcBitsWrite", CodecModel::Ulkova, {}, false, Write(0x60), STATUS_IO_TIMEOUT,
                          {"rilvex Hw: Couldn't write the DSRC/ASRC bits!"}, {}},
        RegisterFaultCase{"VraStatusRead", CodecModel::Other, {kOverride}, false, Read(0x2A, 2), STATUS_IO_TIMEOUT,
                          {"rilvex Hw: Couldn't determine VRA status!"}, {}},
        RegisterFaultCase{"ForcedModeVraWrite", CodecModel::Ulkova, {Byte("Pelk", "SrcType", 3)}, false, Write(0x2A),
                          STATUS_IO_TIMEOUT, {"rilvex Hw: Couldn't set the VRA bit!"}, {0x60}},
        RegisterFaultCase{"ForcedModeVraRead", CodecModel::Ulkova, {Byte("Pelk", "SrcType", 2)}, false, Read(0x2A),
                          STATUS_IO_TIMEOUT, {"rilvex Hw: Couldn't determine VRA status!"}, {0x60}},
        RegisterFaultCase{"ShadowInit", CodecModel::Ulkova, {}, false, Read(0x28), STATUS_IO_TIMEOUT,
                          {"rilvex Hw: Failed to init shadow register #20!",
                           "rilvex Hw: InitPelk failed to initialize the codec!"},
                          {0x68}},
        // A restore that fails at one element leaves the later ones alone.
        RegisterFaultCase{"RestoreAtStart", CodecModel::Ulkova, {}, false, Write(0x10), STATUS_IO_TIMEOUT,
                          {"rilvex Hw: Failed to restore register #8!",
                           "rilvex Hw: InitPelk failed to initialize the codec!"},
                          kAfterLineIn},
        // The restore mirrors Extended Modem ID first; the second read is
        // the check for a modem.
        RegisterFaultCase{"ModemSupport", CodecModel::Tesmar, {}, false, Read(0x3C, 2), STATUS_IO_TIMEOUT,
                          {"rilvex Hw: Failed to determine modem support!"},
                          {}},
        RegisterFaultCase{"RestoreOnTheWayBack", CodecModel::Ulkova, {}, true, Write(0x10), STATUS_SUCCESS,
                          {"rilvex Hw: Failed to restore register #8!", "rilvex Hw: Restore of the Pelk failed!"},
                          {0x12, 0x14, 0x16, 0x18, 0x1A, 0x1C, 0x20, 0x22, 0x2C, 0x32, 0x64, 0x66, 0x68}},
        RegisterFaultCase{"RestoreOfTheRateOnTheWayBack", CodecModel::Other, {kOverride}, true, Write(0x2C),
                          STATUS_SUCCESS,
                          {"rilvex Hw: Failed to restore register #22!", "rilvex Hw: Restore of the Pelk failed!"},
                          {0x32}},
        RegisterFaultCase{"SrcSetUpOnTheWayBack", CodecModel::Ulkova3, {}, true, Write(0x60), STATUS_SUCCESS,
                          {"rilvex Hw: Couldn't write the DSRC/ASRC bits!", "rilvex Hw: Reset of the Pelk failed!"},
                          {0x12}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The framework's default miniport --------------------------------------

// A subdevice installed on an added device, before its start (the device
// takes two subdevices, and the start installs its own two).
NTSTATUS InstallDefault(sim::System& system, REFGUID portClass, PUNKNOWN* port)
{
    EXPECT_EQ(system.LoadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(system.AddDevice(), STATUS_SUCCESS);
    // Starts as a failure, so a call that never ran cannot look like a successful install.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    system.Enter([&] {
        // The same class is passed twice, with nulls up to the port at the end. In this form the
        // driver reports that it installed the default miniport.
        status = InstallSubdevice(system.Platform().DeviceObject(), nullptr, u"Extra", portClass, portClass,
                                  nullptr, nullptr, nullptr, GUID_NULL, nullptr, port);
    });
    return status;
}

TEST(DefaultMiniport, InstallsASubdeviceWithTheFrameworksOwnMiniport)
{
    for (const GUID* portClass : {&CLSID_PortTopology, &CLSID_PortWavePci}) {
        sim::System system;
        PUNKNOWN port = nullptr;
        EXPECT_EQ(InstallDefault(system, *portClass, &port), STATUS_SUCCESS) << TraceText(system);
        EXPECT_TRUE(system.TraceContains("rilvex Entry: Installed default miniport."));
        // An ASSERT, because the lines below read entry 0, which must exist.
        ASSERT_EQ(system.Platform().SubdeviceCount(), 1u);
        EXPECT_EQ(std::u16string(system.Platform().Subdevice(0).name), u"Extra");
        EXPECT_EQ(system.Platform().Subdevice(0).port, port);
        // The caller receives its own reference to the port and must give it back before the
        // removal, or the port would be left over. The check for null is needed because a failed
        // install above does not end the test.
        if (port) system.Enter([&] { port->Release(); });
        ExpectCleanRemoval(system);
    }
}

// The device has been added but not started, so the only port that can be alive afterwards is the
// one this install created.
TEST(DefaultMiniport, ARefusedMiniportFailsTheInstallAndReleasesThePort)
{
    sim::System system;
    system.Platform().FailCall(plat::Call::NewMiniport, 1, STATUS_INSUFFICIENT_RESOURCES);
    PUNKNOWN port = nullptr;
    EXPECT_EQ(InstallDefault(system, CLSID_PortWavePci, &port), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port, nullptr);
    long installed = system.FindTrace("rilvex Entry: Installed default miniport.");
    EXPECT_GE(installed, 0);
    // The message about the default miniport comes before the attempt to create it, so it appears
    // in a failed install too and is no sign of success by itself.
    EXPECT_GT(system.FindTrace("rilvex Entry: Failed to create the miniport!"), installed);
    EXPECT_EQ(system.Platform().SubdeviceCount(), 0u);
    EXPECT_EQ(LiveOfTag(system, PoolTag("PcPt")), 0u) << "the port must be gone";
    ExpectCleanRemoval(system);
}

}  // namespace
}  // namespace systest
