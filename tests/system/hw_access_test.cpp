// The hardware object's interfaces and its register access on a started
// device: interface queries, the codec access semaphore, read time-outs,
// interrupt levels, register indexes, the shadow copy.
#include "fixture.h"

namespace systest {
namespace {

// Each test gets a freshly booted device. SetUp keeps the two interface pointers and TearDown
// removes the device, so a test that leaks pool or trips the verifier fails even when its own
// checks pass.
class HwAccess : public testing::Test {
protected:
    // A failed ASSERT here skips the test body, but gtest still calls TearDown.
    void SetUp() override
    {
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
        pelk = system.Pelk();
        ich = system.Ich();
        ASSERT_NE(pelk, nullptr);
        ASSERT_NE(ich, nullptr);
        // Drops the accesses made while booting, so the read counts, write lists and empty-log
        // checks below cover the test's own accesses alone.
        system.Machine().Log().Clear();
    }
    void TearDown() override { ExpectCleanRemoval(system); }

    // The middle argument 0 of PeekPelk asks for the codec register itself; 1 asks for the shadow
    // copy. The status leaves the lambda by reference.
    NTSTATUS HardwareRead(int index, USHORT* value)
    {
        NTSTATUS status = STATUS_SUCCESS;
        system.Enter([&] { status = pelk->PeekPelk(index, 0, value); });
        return status;
    }
    NTSTATUS Poke(int index, USHORT value)
    {
        NTSTATUS status = STATUS_SUCCESS;
        system.Enter([&] { status = pelk->PokePelk(index, value); });
        return status;
    }

    // The lambda runs at once, because the debug mask has to be in the options before the system
    // is constructed. Tests below search the trace for warning texts.
    sim::System system{[] {
        sim::Options o;
        o.debugMask = 0x7;  // informational, warnings and restore messages
        return o;
    }()};
    IPelk* pelk = nullptr;
    IIch* ich = nullptr;
};

TEST_F(HwAccess, InterfaceQueries)
{
    IHw* hw = system.Hw();
    system.Enter([&] {
        PVOID unknown = nullptr;
        ASSERT_EQ(hw->QueryInterface(IID_IUnknown, &unknown), STATUS_SUCCESS);
        EXPECT_EQ(unknown, static_cast<PVOID>(hw));
        // Gives back the reference that a successful query adds.
        static_cast<IUnknown*>(unknown)->Release();

        for (const GUID* iid : {&IID_IMiniport, &IID_IPort, &IID_IMiniportWavePci, &IID_IPortTopology}) {
            // Starts non-null, so the null check below proves that a failed query clears the
            // output pointer.
            PVOID p = reinterpret_cast<PVOID>(0x1);
            EXPECT_EQ(hw->QueryInterface(*iid, &p), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(p, nullptr);
        }
        PVOID power = nullptr;
        ASSERT_EQ(hw->QueryInterface(IID_IAdapterPowerManagment, &power), STATUS_SUCCESS);
        static_cast<IUnknown*>(power)->Release();
    });
    EXPECT_TRUE(system.TraceContains("rilvex Hw: WARNING!  Query for interface failed!"));
}

TEST_F(HwAccess, RegisterIndexIsTheByteOffsetHalved)
{
    // Index 19 is byte offset 38, or 0x26; index 12 is 0x18, and index 63, the last one accepted,
    // is 0x7E.
    ASSERT_EQ(Poke(19, 0x0300), STATUS_SUCCESS);
    ASSERT_EQ(Poke(12, 0x0404), STATUS_SUCCESS);
    EXPECT_EQ(CodecWrites(system, 0x26), std::vector<uint32_t>{0x0300});
    EXPECT_EQ(CodecWrites(system, 0x18), std::vector<uint32_t>{0x0404});
    EXPECT_EQ(Shadow(system, 12), 0x0404);
    USHORT id2 = 0;
    ASSERT_EQ(HardwareRead(63, &id2), STATUS_SUCCESS);
    EXPECT_EQ(id2, 0x5A10);
    EXPECT_EQ(Reads(system, machine::Space::Codec, 0x7E), 1u);
}

TEST_F(HwAccess, IndexOutsideTheShadowIsRefusedWithoutTouchingAnything)
{
    // 64 is the first index past the end, and -1 checks the lower bound of the signed parameter.
    for (int index : {64, 100, -1}) {
        USHORT value = 0x1234;
        system.Enter([&] {
            EXPECT_EQ(pelk->PeekPelk(index, 0, &value), STATUS_INVALID_PARAMETER) << index;
            EXPECT_EQ(pelk->PeekPelk(index, 1, &value), STATUS_INVALID_PARAMETER) << index;
            EXPECT_EQ(pelk->PeekPelk(index, &value), STATUS_INVALID_PARAMETER) << index;
            EXPECT_EQ(pelk->PokePelk(index, 0x5555), STATUS_INVALID_PARAMETER) << index;
        });
        // A refused index leaves the caller's variable alone, whereas a timed-out read sets it to
        // 0.
        EXPECT_EQ(value, 0x1234);
    }
    // Not even the semaphore was read, so the index check comes before the acquire.
    EXPECT_TRUE(system.Machine().Log().Records().empty());
}

TEST_F(HwAccess, SemaphoreHeldForAHundredReadsTimesOut)
{
    // The driver gives up after 100 busy reads. This count is the smallest that fails; the next
    // test holds the semaphore for 99 and succeeds on read 100.
    system.Machine().Faults().casHeldReads = 100;
    uint64_t before = system.NowNs();
    USHORT value = 0x1234;
    EXPECT_EQ(HardwareRead(1, &value), STATUS_IO_TIMEOUT);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(Reads(system, machine::Space::BusMaster, 0x34), 100u);
    EXPECT_EQ(Reads(system, machine::Space::Codec, 0x02), 0u);
    // A 20 us wait follows every busy read.
    EXPECT_GE(system.NowNs() - before, 100 * 20'000u);
    // 100 waits of 20 us make 2.0 ms; the upper limit of 2.1 ms leaves 1 us per read for the
    // access itself.
    EXPECT_LT(system.NowNs() - before, 100 * 21'000u);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: AcquireCodecSpinLock timed out!"));
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Couldn't acquire the codec semiphore!"));

    // Writes fail the same way and leave the shadow alone.
    USHORT shadow = Shadow(system, 1);
    // Set again because the 100 polls of the read above used the count up.
    system.Machine().Faults().casHeldReads = 100;
    EXPECT_EQ(Poke(1, 0x0A0A), STATUS_IO_TIMEOUT);
    EXPECT_EQ(Shadow(system, 1), shadow);
    EXPECT_TRUE(CodecWrites(system, 0x02).empty());
}

TEST_F(HwAccess, SemaphoreFreeOnTheHundredthReadStillSucceeds)
{
    system.Machine().Faults().casHeldReads = 99;
    USHORT value = 0;
    EXPECT_EQ(HardwareRead(63, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x5A10);
    EXPECT_EQ(Reads(system, machine::Space::BusMaster, 0x34), 100u);
}

TEST_F(HwAccess, UnansweredReadTimesOutAndClearsRcs)
{
    // One codec read goes unanswered, so the second read at the end of the test must succeed.
    system.Machine().Faults().rcsReads = 1;
    USHORT value = 0x1234;
    EXPECT_EQ(HardwareRead(63, &value), STATUS_IO_TIMEOUT);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Read timed out!"));
    EXPECT_EQ(system.Machine().GlobalStatus(system.NowNs()) & 0x8000, 0u);
    // Cleared by writing back the value read, RCS included.
    auto writes = Writes(system, machine::Space::BusMaster, 0x30);
    ASSERT_EQ(writes.size(), 1u);
    // The status bit is cleared by writing a one to it, so a write without 0x8000 would leave it
    // set.
    EXPECT_TRUE(writes[0] & 0x8000);

    EXPECT_EQ(HardwareRead(63, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x5A10);
}

TEST_F(HwAccess, CodecHardwareAccessOnlyAtPassiveLevel)
{
    USHORT shadow = Shadow(system, 1);
    system.Enter([&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        USHORT value = 0x1234;
        // The checks at raised level are EXPECTs: a failing ASSERT would return from the lambda
        // before KeLowerIrql.
        EXPECT_EQ(pelk->PokePelk(1, 0x0F0F), STATUS_INVALID_LEVEL);
        EXPECT_EQ(pelk->PeekPelk(1, 0, &value), STATUS_INVALID_LEVEL);
        EXPECT_EQ(value, 0x1234);
        // The shadow answers at any level.
        EXPECT_EQ(pelk->PeekPelk(1, 1, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, shadow);
        KeLowerIrql(old);
    });
    EXPECT_EQ(Shadow(system, 1), shadow);
    // The level is checked before the semaphore, so a refused call leaves no access in the log.
    EXPECT_TRUE(system.Machine().Log().Records().empty());
    EXPECT_TRUE(system.TraceContains("rilvex Hw: PokePelk called not called at passive level!"));
    EXPECT_TRUE(system.TraceContains("rilvex Hw: PeekPelk called not called at passive level!"));
}

TEST_F(HwAccess, BusMasterAccessWorksAtDeviceLevelWithoutALock)
{
    system.Enter([&] {
        KIRQL old;
        // 12 lies above DISPATCH_LEVEL, where the codec calls are already refused.
        KeRaiseIrql(12, &old);
        ULONG status = 0;
        EXPECT_EQ(ich->PeekIch(0x30, &status), STATUS_SUCCESS);
        EXPECT_TRUE(status & 0x100);  // primary codec ready
        EXPECT_EQ(ich->PokeIch(0x1B, UCHAR(0x02)), STATUS_SUCCESS);  // PO_CR: reset the box
        // Starts at 0xFF, so the 0 expected after the reset has to come from the register.
        UCHAR civ = 0xFF;
        EXPECT_EQ(ich->PeekIch(0x14, &civ), STATUS_SUCCESS);
        EXPECT_EQ(civ, 0);
        KeLowerIrql(old);
    });
}

TEST_F(HwAccess, PokeThenShadowedPeekReturnsTheValue)
{
    ASSERT_EQ(Poke(8, 0x1F1F), STATUS_SUCCESS);
    EXPECT_EQ(Shadow(system, 8), 0x1F1F);
    USHORT value = 0;
    ASSERT_EQ(HardwareRead(8, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1F1F);
    // A hardware read does not write the shadow.
    system.Machine().PrimaryFaults().stuck[0x10] = 0x0101;
    // The fault is keyed by byte offset, 0x10 for index 8. The read returns the stuck 0x0101 while
    // the shadow keeps the 0x1F1F last written.
    ASSERT_EQ(HardwareRead(8, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0101);
    EXPECT_EQ(Shadow(system, 8), 0x1F1F);
}

// A read-modify-write changes only the bits of its mask, from the shadow,
// with one semaphore read and one codec write; refused, it touches neither
// the codec nor the shadow.
TEST_F(HwAccess, ModifyChangesOnlyItsMaskFromTheShadow)
{
    ASSERT_EQ(Poke(1, 0x8A05), STATUS_SUCCESS);
    system.RunFor(100'000);  // the write's AC-link frame is over
    // Without this, the write and semaphore read of the Poke above would be counted with those of
    // ModifyPelk.
    system.Machine().Log().Clear();
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The value has bits outside the mask on purpose: 0x8A05 without bits 5:0 is 0x8A00, 0xFF21
    // within the mask is 0x21, and together they give 0x8A21.
    system.Enter([&] { status = pelk->ModifyPelk(1, 0x003F, 0xFF21); });
    ASSERT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(CodecWrites(system, 0x02), std::vector<uint32_t>{0x8A21}) << "only bits 5:0 change";
    EXPECT_EQ(Shadow(system, 1), 0x8A21);
    EXPECT_EQ(Reads(system, machine::Space::BusMaster, 0x34), 1u);
    EXPECT_EQ(Reads(system, machine::Space::Codec, 0x02), 0u) << "the old value comes from the shadow";

    system.Machine().Log().Clear();
    system.Machine().Faults().casHeldReads = 100;
    // Had this gone through, the shadow would hold 0x8121 instead of 0x8A21, so the final shadow
    // check would catch it.
    system.Enter([&] { status = pelk->ModifyPelk(1, 0x3F00, 0x0100); });
    EXPECT_EQ(status, STATUS_IO_TIMEOUT);
    system.Enter([&] {
        EXPECT_EQ(pelk->ModifyPelk(64, 0xFFFF, 0), STATUS_INVALID_PARAMETER);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_EQ(pelk->ModifyPelk(1, 0x3F00, 0x0100), STATUS_INVALID_LEVEL);
        KeLowerIrql(old);
    });
    // Covers all three refusals, time-out, bad index and raised level, since the log was last
    // cleared before the first of them.
    EXPECT_TRUE(CodecWrites(system, 0x02).empty());
    EXPECT_EQ(Shadow(system, 1), 0x8A21);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: ModifyPelk called with invalid register index 64!"));
    EXPECT_TRUE(system.TraceContains("rilvex Hw: ModifyPelk called not called at passive level!"));
}

}  // namespace
}  // namespace systest
