// Registry settings on a real start: the exact-size rule, the register
// restore from the registry and the table's defaults, S/PDIF masking, and
// that reading never leaves a key behind.
#include "fixture.h"

namespace systest {
namespace {

using machine::CodecModel;

struct RestoreRow {
    const char* name;
    // A byte offset; half of it is the index into the shadow, so 0x1A is index 13.
    uint16_t offset;
    uint16_t defaultValue;
};

// The configurable registers and their defaults.
const RestoreRow kRestoreTable[] = {
    {"MasterVolume", 0x02, 0x0000}, {"HPhoneVolume", 0x04, 0x0000}, {"MonoOutVolume", 0x06, 0x0000},
    {"BeepVolume", 0x0A, 0x0000},   {"PhoneVolume", 0x0C, 0x8008},  {"MicVolume", 0x0E, 0x8008},
    {"LineInVolume", 0x10, 0x0808}, {"CdVolume", 0x12, 0x0808},     {"VideoVolume", 0x14, 0x0808},
    {"AuxVolume", 0x16, 0x0808},    {"PcmOutVolume", 0x18, 0x0808}, {"RecordSelect", 0x1A, 0x0000},
    {"RecordGain", 0x1C, 0x0000},   {"GeneralPurpose", 0x20, 0x0000}, {"3DControl", 0x22, 0x0008},
};

// The last write counts, since a register may be written more than once during the start. The
// value for "never written" does not fit into 16 bits, so it cannot equal an expected register
// value and a missing write fails the comparison.
uint32_t LastWrite(const sim::System& system, uint16_t offset)
{
    auto writes = CodecWrites(system, offset);
    return writes.empty() ? 0xFFFFFFFF : writes.back();
}

TEST(Restore, WithoutSettingsTheTableDefaultsAreWritten)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    for (const auto& row : kRestoreTable) {
        EXPECT_EQ(LastWrite(system, row.offset), row.defaultValue) << row.name;
        EXPECT_EQ(Shadow(system, row.offset / 2), row.defaultValue) << row.name;
    }
    // Without a setting bit 15 stays clear; the tests with SPDIFControl below show it set.
    EXPECT_EQ(LastWrite(system, 0x68), 0x0920u);
    // Identification and capability registers are mirrored in the shadow.
    EXPECT_EQ(Shadow(system, 62), 0x5156);
    // Index 63 is offset 0x7E, and index 20 below is 0x28.
    EXPECT_EQ(Shadow(system, 63), 0x5A10);
    EXPECT_EQ(Shadow(system, 0), system.Machine().CodecRegister(0, 0x00));
    EXPECT_EQ(Shadow(system, 20), system.Machine().CodecRegister(0, 0x28));
    // Powerdown Control/Status is never touched by the restore.
    EXPECT_TRUE(CodecWrites(system, 0x26).empty());
    ExpectCleanRemoval(system);
}

TEST(Restore, EachSettingIsWrittenRawToItsRegister)
{
    std::vector<sim::RegValue> registry;
    // Every row gets its own value, so two settings that landed in each other's registers would be
    // noticed. RecordSelect is row 11 and must arrive at 0x1A as 0x810B, without masking.
    for (size_t i = 0; i < std::size(kRestoreTable); ++i)
        registry.push_back(Word("Pelk", kRestoreTable[i].name, uint16_t(0x8100 + i)));
    sim::System system(Machine(CodecModel::Ulkova, registry));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    for (size_t i = 0; i < std::size(kRestoreTable); ++i)
        EXPECT_EQ(LastWrite(system, kRestoreTable[i].offset), 0x8100 + i) << kRestoreTable[i].name;
    ExpectCleanRemoval(system);
}

TEST(Restore, SpdifSettingKeepsOnlyBitFifteen)
{
    // The setting contributes bit 15 and the remaining bits are fixed: 0xFFFF gives 0x8000 |
    // 0x0920 = 0x8920, while 0x7FFF gives 0x0920.
    for (auto [setting, written] : {std::pair<uint16_t, uint16_t>{0xFFFF, 0x8920}, {0x8000, 0x8920}, {0x7FFF, 0x0920}}) {
        sim::System system(Machine(CodecModel::Ulkova, {Word("Pelk", "SPDIFControl", setting)}));
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        // Compared as a whole list, so the start must write this register exactly once.
        EXPECT_EQ(CodecWrites(system, 0x68), std::vector<uint32_t>{written}) << std::hex << setting;
        ExpectCleanRemoval(system);
    }
}

TEST(Restore, VendorRangeOnlyForTheCodecTypeThatHasIt)
{
    {
        // The setting is present on purpose: even then this codec type gets no write to the vendor
        // registers.
        sim::System system(Machine(CodecModel::Tesmar, {Word("Pelk", "SPDIFControl", 0x8000)}));
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        for (uint16_t offset : {0x60, 0x64, 0x66, 0x68}) EXPECT_TRUE(CodecWrites(system, offset).empty()) << offset;
        ExpectCleanRemoval(system);
    }
    {
        sim::System system(Machine(CodecModel::Other, {Byte("Pendrix", "NonPendrixOverride", 1)}));
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        for (const auto& r : system.Machine().Log().Records())
            if (r.space == machine::Space::Codec) {
                // Reads count as well as writes here. The range ends before 0x7C and 0x7E, which
                // hold the identification.
                EXPECT_FALSE(r.offset >= 0x5A && r.offset <= 0x7A) << "offset " << r.offset;
            }
        ExpectCleanRemoval(system);
    }
}

TEST(Registry, ValueOfAnotherSizeIsIgnored)
{
    // The volumes are two bytes and the power setting is one, so values of four and three bytes do
    // not fit. The defaults must win: CdVolume stays 0x0808.
    sim::System system(Machine(CodecModel::Ulkova, {Dword("Pelk", "MasterVolume", 0x1F1F),
                                                     Dword("PowerSettings", "UseAggressivePowerManagement", 1),
                                                     Binary("Pelk", "CdVolume", {0x01, 0x02, 0x03})}));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    EXPECT_EQ(LastWrite(system, 0x02), 0x0000u);
    EXPECT_EQ(LastWrite(system, 0x12), 0x0808u);
    EXPECT_EQ(Configuration(system).bAggressivePowerManagement, 0);
    ExpectCleanRemoval(system);
}

TEST(Registry, AnyTypeOfTheRightSizeIsAccepted)
{
    // An empty wide string's data is its 2-byte terminator.
    sim::RegValue empty{"Pelk", "LineInVolume", sim::kRegSz, {0, 0}};
    // The size decides and the type is ignored. The bytes are little-endian, so 0x0A, 0x8A is
    // written as 0x8A0A.
    sim::RegValue dwordTyped{"Pelk", "AuxVolume", sim::kRegDword, {0x0A, 0x8A}};
    sim::System system(Machine(CodecModel::Ulkova, {empty, dwordTyped}));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    EXPECT_EQ(LastWrite(system, 0x10), 0x0000u);
    EXPECT_EQ(LastWrite(system, 0x16), 0x8A0Au);
    ExpectCleanRemoval(system);
}

TEST(Registry, OneByteSettingAsADoubleWordLeavesTheDefault)
{
    // DisableColdReset as a 4-byte value does not count: the cold reset runs.
    sim::Options options = Machine(CodecModel::Ulkova, {Dword("PowerSettings", "DisableColdReset", 1)});
    // With the link down at power-on the start has to reset it, which makes the effect of the
    // setting visible in GLOB_CNT.
    options.machine.linkUpAtPowerOn = false;
    sim::System system(std::move(options));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
    EXPECT_EQ(Writes(system, machine::Space::BusMaster, 0x2C), (std::vector<uint32_t>{0x0, 0x2}));
    ExpectCleanRemoval(system);
}

TEST(Registry, ReadingLeavesNoSubkeyBehind)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    // The settings are absent on this machine, so a read that created its subkey would leave one
    // of these names behind.
    for (const char* key : {"PowerSettings", "Pelk", "Pendrix", "Mixer"})
        EXPECT_FALSE(system.Registry().HasKey(key)) << key;
    ExpectCleanRemoval(system);
}

TEST(Registry, DriverKeyThatCannotBeOpenedIsNotFatal)
{
    sim::System system(Machine(CodecModel::Ulkova, {Word("Pelk", "MasterVolume", 0x0404)}));
    // Has to be arranged before Boot, because the driver opens its key during the start. The start
    // must still succeed and log the failure.
    system.Platform().FailCall(plat::Call::NewRegistryKey, 1, STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Failed to open the driver registry key!"));
    ExpectCleanRemoval(system);
}

}  // namespace
}  // namespace systest
