// Device start on the simulated machine: the driver from DriverEntry through a
// brought-up codec, for every codec model and the start-up settings.
#include "fixture.h"

namespace systest {
namespace {

using machine::CodecModel;

// The baseline start, with default options: everything is read back from outside the driver, as
// the port objects, connections, virtual time, trace and register writes it leaves behind. The
// counts are asserted with ASSERT because the lines after them index into the lists; the remaining
// checks use EXPECT, so one mismatch does not hide the others.
TEST(Start, DefaultMachineInstallsBothSubdevicesAndConnectsThem)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);

    auto& platform = system.Platform();
    ASSERT_EQ(platform.SubdeviceCount(), 2u);
    EXPECT_EQ(std::u16string(platform.Subdevice(0).name), u"Topology");
    EXPECT_EQ(std::u16string(platform.Subdevice(1).name), u"Wave");
    PUNKNOWN topology = platform.Subdevice(0).port;
    PUNKNOWN wave = platform.Subdevice(1).port;
    // Wave pin 3 feeds topology pin 8, and topology pin 14 feeds both wave pins 4 and 5. The
    // connections are read by index, so the order in which they are made is checked as well.
    ASSERT_EQ(platform.ConnectionCount(), 3u);
    EXPECT_EQ(platform.Connection(0).fromPort, wave);
    EXPECT_EQ(platform.Connection(0).fromPin, 3u);
    EXPECT_EQ(platform.Connection(0).toPort, topology);
    EXPECT_EQ(platform.Connection(0).toPin, 8u);
    EXPECT_EQ(platform.Connection(1).fromPort, topology);
    EXPECT_EQ(platform.Connection(1).fromPin, 14u);
    EXPECT_EQ(platform.Connection(1).toPort, wave);
    EXPECT_EQ(platform.Connection(1).toPin, 4u);
    EXPECT_EQ(platform.Connection(2).fromPort, topology);
    EXPECT_EQ(platform.Connection(2).fromPin, 14u);
    EXPECT_EQ(platform.Connection(2).toPort, wave);
    EXPECT_EQ(platform.Connection(2).toPin, 5u);
    EXPECT_NE(platform.PowerManagement(), nullptr);

    // The single-codec wait for the secondary codec is one full virtual second.
    EXPECT_GE(system.NowNs(), 1'000'000'000u);
    // The upper bound leaves 100 ms for the rest of the start: a second wait of a full second
    // would end near 2 s and fail here.
    EXPECT_LT(system.NowNs(), 1'100'000'000u);

    long entering = system.FindTrace("rilvex Entry: Entering rilvex.sys!");
    long attempt = system.FindTrace("rilvex Hw: Attempting to start Pelk driver on:");
    long done = system.FindTrace("rilvex Entry: Start device completed successfully!");
    // The three positions form a chain. Once the first is known to be found (not negative), each
    // greater position is found too, so no separate check for a missing message is needed.
    EXPECT_GE(entering, 0);
    EXPECT_GT(attempt, entering);
    EXPECT_GT(done, attempt);
    EXPECT_TRUE(system.TraceContains("rilvex Hw:     Port 0xE000 for the Codec"));
    EXPECT_TRUE(system.TraceContains("rilvex Hw:     Port 0xE400 for the ICH"));
    EXPECT_TRUE(system.TraceContains("rilvex Hw:     IRQ  0xB"));
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Single audio codec configuration."));
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Audio codec only detected."));
    // The link was up: no cold reset.
    EXPECT_TRUE(Writes(system, machine::Space::BusMaster, 0x2C).empty());

    CODECCONFIGURATION config = Configuration(system);
    EXPECT_EQ(config.ulCodecType, ULONG(CodecUlkova));
    // Single and dual are two separate flags, so both are checked; a configuration with both set,
    // or neither, fails.
    EXPECT_EQ(config.bSingleCodec, 1);
    EXPECT_EQ(config.bDualCodec, 0);
    EXPECT_EQ(config.bAggressivePowerManagement, 0);
    EXPECT_EQ(config.ulSrcMode, ULONG(FullSrc));
    ExpectCleanRemoval(system);
}

// One codec model with its expected outcome. The message must appear whatever the status, but type
// and mode are compared only when the status is a success, so the zeros of the refused row are
// never looked at.
struct ModelCase {
    const char* name;
    CodecModel model;
    bool override;
    NTSTATUS status;
    ULONG type;
    ULONG mode;
    const char* message;
};

class StartByModel : public testing::TestWithParam<ModelCase> {};

TEST_P(StartByModel, IdentifiesTheCodecAndChoosesTheSrcMode)
{
    const ModelCase& c = GetParam();
    std::vector<sim::RegValue> registry;
    // Rows without the override boot with an empty registry list. OtherRefused and
    // OtherWithOverride use the same codec model, so this one value decides between a refused and
    // a successful start.
    if (c.override) registry.push_back(Byte("Pendrix", "NonPendrixOverride", 1));
    sim::System system(Machine(c.model, registry));
    ASSERT_EQ(system.Boot(), c.status) << TraceText(system);
    EXPECT_TRUE(system.TraceContains(c.message)) << TraceText(system);
    if (NT_SUCCESS(c.status)) {
        CODECCONFIGURATION config = Configuration(system);
        EXPECT_EQ(config.ulCodecType, c.type);
        EXPECT_EQ(config.ulSrcMode, c.mode);
        // The machine's registers agree with the mode: VRA on for the rate
        // modes (the maker's software-SRC codecs keep the provisional pass's
        // VRA bit, which nothing uses), the vendor SRC bits only for full SRC.
        if (c.mode != NoSrc) {
            EXPECT_EQ(system.Machine().CodecRegister(0, 0x2A) & 1, 1);
        }
        if (c.mode == FullSrc) {
            // Both bits 8 and 9 must be set: a register with 0x0100 alone gives 0x0100 after the
            // mask and fails.
            EXPECT_EQ(system.Machine().CodecRegister(0, 0x60) & 0x0300, 0x0300);
        }
        // This looks at the writes made, not at the register's final value, so a vendor register
        // that was written and then restored would fail too. Framp is covered as well, since it is
        // reported with the Tesmar type.
        if (c.type != CodecUlkova) {
            EXPECT_TRUE(CodecWrites(system, 0x60).empty());
        }
    } else {
        EXPECT_TRUE(system.TraceContains("rilvex Entry: Failed to initialize the hardware object!"));
    }
    ExpectCleanRemoval(system);
}

// Framp shares Tesmar's type and Ulkova3 shares Ulkova's, so for Framp the message is what tells
// it from Tesmar. The two override rows differ in the codec model: one ends with standard SRC, the
// other, without VRA, with none. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Models, StartByModel,
    testing::Values(
        ModelCase{"Tesmar", CodecModel::Tesmar, false, STATUS_SUCCESS, CodecTesmar, NoSrc, "rilvex Hw: Tesmar codec detected."},
        ModelCase{"Ulkova", CodecModel::Ulkova, false, STATUS_SUCCESS, CodecUlkova, FullSrc, "rilvex Hw: Using full SRC."},
        ModelCase{"Framp", CodecModel::Framp, false, STATUS_SUCCESS, CodecTesmar, NoSrc, "rilvex Hw: Framp codec detected."},
        ModelCase{"Ulkova3", CodecModel::Ulkova3, false, STATUS_SUCCESS, CodecUlkova, FullSrc, "rilvex Hw: Ulkova codec detected."},
        ModelCase{"OtherRefused", CodecModel::Other, false, STATUS_UNSUCCESSFUL, 0, 0, "rilvex Hw: Unknown codec detected."},
        ModelCase{"OtherWithOverride", CodecModel::Other, true, STATUS_SUCCESS, CodecUnknown, StandardSrc, "rilvex Hw: Using standard SRC."},
        ModelCase{"OtherNoVraWithOverride", CodecModel::OtherNoVra, true, STATUS_SUCCESS, CodecUnknown, NoSrc,
                  "rilvex Hw: Vendor specific registers will be disabled!"}),
    [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// The low byte of Vendor ID2 names the maker's codec: bits 7..4 and bit 3
// make the variant, bits 2..0 are the revision, and only variants 0 to 3
// exist. The expectations are written out by hand for every low byte from
// 0x00 to 0xFF: which type the start identifies, or none.
struct VariantRow {
    // Both ends are inclusive.
    uint8_t first, last;  // low bytes
    int variant;          // -1: not one of the maker's codecs
};
// The rows are in ascending order, touch without overlapping and cover 0x00 to 0xFF, so each low
// byte matches exactly one row. For example, 0x2B falls in 0x28 to 0x2F, where bit 3 is set, and
// expects -1.
constexpr VariantRow kVariantRows[] = {
    {0x00, 0x07, 0}, {0x08, 0x0F, -1}, {0x10, 0x17, 1}, {0x18, 0x1F, -1},
    {0x20, 0x27, 2}, {0x28, 0x2F, -1}, {0x30, 0x37, 3}, {0x38, 0xFF, -1},
};

// Looks the byte up in the table instead of computing it from the bits, so the expectation does
// not depend on the same arithmetic as the driver. 0x25 matches the fifth row and gives 2; 0x40
// matches the last and gives -1.
int ExpectedVariant(int low)
{
    for (const auto& row : kVariantRows)
        if (low >= row.first && low <= row.last) return row.variant;
    // Reached only for a value outside 0 to 255, because the table covers every byte.
    return -1;
}

// The parameter is not a low byte but the number of a block of eight low bytes.
class VariantFormula : public testing::TestWithParam<int> {};

TEST_P(VariantFormula, OnlyVariantsZeroToThreeAreIdentified)
{
    struct Identified {
        ULONG type;
        const char* message;
    };
    // Indexed by the variant, so the order of the entries matters. Variants 1 and 3 expect the
    // same type and message; 0 and 2 share the type and differ by the message.
    const Identified byVariant[] = {{CodecTesmar, "Tesmar codec detected."},
                                    {CodecUlkova, "Ulkova codec detected."},
                                    {CodecTesmar, "Framp codec detected."},
                                    {CodecUlkova, "Ulkova codec detected."}};
    // One block is the eight revisions of a single value of bits 7 to 3: parameter 5 runs low
    // bytes 40 to 47, which are 0x28 to 0x2F.
    for (int low = GetParam() * 8; low < GetParam() * 8 + 8; ++low) {
        // Options and system are built anew for each low byte, so no trace or configuration
        // carries over from the previous pass. Only the two vendor IDs are changed from the Ulkova
        // model.
        sim::Options options = Machine(CodecModel::Ulkova);
        options.machine.primary.vendorId1 = 0x5156;
        // The low byte is at most 0xFF, so the high byte stays 0x5A: low byte 0x25 gives 0x5A25.
        options.machine.primary.vendorId2 = uint16_t(0x5A00 | low);
        sim::System system(std::move(options));
        const int variant = ExpectedVariant(low);
        NTSTATUS status = system.Boot();
        if (variant >= 0) {
            // A failed ASSERT leaves the whole test body, so the later low bytes of this block are
            // not run; the configuration below is meaningful only after a successful start.
            ASSERT_EQ(status, STATUS_SUCCESS) << "low byte " << low;
            EXPECT_EQ(Configuration(system).ulCodecType, byVariant[variant].type) << "low byte " << low;
            EXPECT_TRUE(system.TraceContains(byVariant[variant].message)) << "low byte " << low;
        } else {
            EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << "low byte " << low;
            EXPECT_TRUE(system.TraceContains("Unknown codec detected.")) << "low byte " << low;
            // A refused codec must not be announced as one of the maker's either, even if the
            // start fails afterwards.
            for (const auto& identified : byVariant)
                EXPECT_FALSE(system.TraceContains(identified.message)) << "low byte " << low;
        }
        ExpectCleanRemoval(system);
    }
}
// The range's end is exclusive: parameters 0 to 31, times eight, give all 256 low bytes.
INSTANTIATE_TEST_SUITE_P(AllLowBytes, VariantFormula, testing::Range(0, 32));

TEST(Start, VendorIdOneOfAnotherMakerIsRefusedWithoutTheOverride)
{
    sim::Options options = Machine(CodecModel::Ulkova);
    // One above the 0x5156 that the variant test uses. Vendor ID2 stays the Ulkova model's, so a
    // match there is not enough without the right Vendor ID1.
    options.machine.primary.vendorId1 = 0x5157;
    sim::System system(std::move(options));
    EXPECT_EQ(system.Boot(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Unknown codec detected."));
    ExpectCleanRemoval(system);
}

struct SrcTypeCase {
    uint8_t value;
    ULONG mode;
    const char* message;
};

class ForcedSrcType : public testing::TestWithParam<SrcTypeCase> {};

// A forced rate mode turns variable-rate audio on, once, and nothing else;
// the software mode writes no SRC register. No detection runs.
TEST_P(ForcedSrcType, ForcesTheModeAndWritesOnlyWhatItNeeds)
{
    const SrcTypeCase& c = GetParam();
    // Left to detection, this codec model ends with full SRC, a mode that none of the rows
    // expects, so the result can only come from the setting.
    sim::System system(Machine(CodecModel::Ulkova, {Byte("Pelk", "SrcType", c.value)}));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
    EXPECT_EQ(Configuration(system).ulSrcMode, c.mode);
    EXPECT_TRUE(system.TraceContains(c.message));
    if (c.mode == NoSrc) {
        EXPECT_TRUE(CodecWrites(system, 0x2A).empty());
    } else {
        // Compares the whole list of writes: a second write, even of the same value, makes the
        // list longer and fails.
        EXPECT_EQ(CodecWrites(system, 0x2A), std::vector<uint32_t>{0x0001});
        EXPECT_EQ(system.Machine().CodecRegister(0, 0x2A) & 1, 1);
    }
    EXPECT_TRUE(CodecWrites(system, 0x60).empty());
    EXPECT_FALSE(system.TraceContains("WARNING!  Registry override of SRC detection"));
    ExpectCleanRemoval(system);
}

// Values 2 and 4 both give the required mode, while 5 and 200 end in software SRC just as 1 does.
INSTANTIATE_TEST_SUITE_P(Values, ForcedSrcType,
                         testing::Values(SrcTypeCase{1, NoSrc, "Using software SRC."},
                                         SrcTypeCase{2, RequiredSrc, "Using required SRC."},
                                         SrcTypeCase{3, StandardSrc, "Using standard SRC."},
                                         SrcTypeCase{4, RequiredSrc, "Using required SRC."},
                                         SrcTypeCase{5, NoSrc, "Using software SRC."},
                                         SrcTypeCase{200, NoSrc, "Using software SRC."}),
                         [](const testing::TestParamInfo<SrcTypeCase>& info) {
                             return "SrcType" + std::to_string(info.param.value);
                         });

TEST(Start, ForcedSrcTypeOnAnotherMakersCodecWarnsFirst)
{
    // Without the override this codec is refused and the start would never reach the SRC setting,
    // so both values are needed.
    sim::System system(Machine(CodecModel::Other, {Byte("Pendrix", "NonPendrixOverride", 1),
                                                   Byte("Pelk", "SrcType", 3)}));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    long warning = system.FindTrace("rilvex Hw: WARNING!  Registry override of SRC detection");
    long notRecommended = system.FindTrace("rilvex Hw: NOT recommended for non-Pendrix codecs!");
    // The search starts at the warning, so an earlier line with the same text cannot match. If the
    // warning is missing, the search starts at 0 and the next check reports the failure.
    long mode = system.FindTrace("Using standard SRC.", warning < 0 ? 0 : warning);
    EXPECT_GE(warning, 0);
    // The two lines must be neighbours in the trace, with nothing logged between them.
    EXPECT_EQ(notRecommended, warning + 1);
    EXPECT_GT(mode, notRecommended);
    ExpectCleanRemoval(system);
}

TEST(Start, TesmarEndsWithSoftwareSrcAlthoughTheProvisionalPassSetVra)
{
    sim::System system(Machine(CodecModel::Tesmar));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    EXPECT_EQ(Configuration(system).ulSrcMode, ULONG(NoSrc));
    // The one write is the provisional pass's: the final software mode adds none, so VRA is not
    // switched off again.
    EXPECT_EQ(CodecWrites(system, 0x2A), std::vector<uint32_t>{0x0001});
    ExpectCleanRemoval(system);
}

TEST(Start, ModemCodecMakesADualConfiguration)
{
    sim::Options options = Machine(CodecModel::Ulkova);
    options.machine.modem = true;
    sim::System system(std::move(options));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    CODECCONFIGURATION config = Configuration(system);
    EXPECT_EQ(config.bSingleCodec, 0);
    EXPECT_EQ(config.bDualCodec, 1);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Dual audio/modem codec configuration."));
    EXPECT_FALSE(system.TraceContains("Single audio codec configuration."));
    // No secondary wait: well under the single-codec second.
    EXPECT_LT(system.NowNs(), 500'000'000u);
    ExpectCleanRemoval(system);
}

TEST(Start, AggressivePowerManagementSetting)
{
    // Any nonzero value counts as on and is stored as exactly 1: 0x80 must come back as 1, not as
    // 0x80. The first element spells out the pair type, which the other two braced elements take
    // over.
    for (auto [value, expected] : {std::pair<uint8_t, BOOLEAN>{1, 1}, {0, 0}, {0x80, 1}}) {
        sim::System system(Machine(CodecModel::Ulkova, {Byte("PowerSettings", "UseAggressivePowerManagement", value)}));
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
        // The cast makes the failure message show a number; a uint8_t would be printed as a
        // character.
        EXPECT_EQ(Configuration(system).bAggressivePowerManagement, expected) << int(value);
        ExpectCleanRemoval(system);
    }
}

TEST(Start, ColdResetsTheLinkWhenTheCodecIsNotReady)
{
    sim::Options options;
    options.machine.linkUpAtPowerOn = false;
    sim::System system(std::move(options));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
    // Register 0x2C is the controller's global control, where a cleared bit 1 holds the link in
    // cold reset. The first write asserts the reset and the second releases it, and the comparison
    // fixes that order.
    EXPECT_EQ(Writes(system, machine::Space::BusMaster, 0x2C), (std::vector<uint32_t>{0x0, 0x2}));
    // 1 s waiting for the primary codec, 1 s after releasing the reset, 1 s
    // waiting for the secondary codec.
    EXPECT_GE(system.NowNs(), 3'000'000'000u);
    EXPECT_LT(system.NowNs(), 3'100'000'000u);
    ExpectCleanRemoval(system);
}

TEST(Start, DisableColdResetFailsTheStartWithTheWaitsStatus)
{
    sim::Options options = Machine(CodecModel::Ulkova, {Byte("PowerSettings", "DisableColdReset", 1)});
    options.machine.linkUpAtPowerOn = false;
    sim::System system(std::move(options));
    EXPECT_EQ(system.Boot(), STATUS_IO_TIMEOUT);
    // With the link down and cold resets forbidden, the register gets no write at all, not even
    // for a warm reset; the stopped link in the next test does get one.
    EXPECT_TRUE(Writes(system, machine::Space::BusMaster, 0x2C).empty());
    EXPECT_FALSE(system.TraceContains("Reset of the Pelk failed!"));
    EXPECT_TRUE(system.TraceContains("rilvex Entry: Failed to initialize the hardware object!"));
    ExpectCleanRemoval(system);
}

// A codec that stopped its side of the link (PR4) before the start, with
// cold resets forbidden: a warm reset wakes it, with its registers, and the
// start goes on.
TEST(Start, DisableColdResetWakesAStoppedLinkByAWarmReset)
{
    sim::System system(Machine(CodecModel::Ulkova, {Byte("PowerSettings", "DisableColdReset", 1)}));
    // Sets bit 12, PR4, in the codec's power register directly on the machine. It must come before
    // Boot, so that the driver already finds the link stopped.
    system.Machine().Write(0, sim::kNambar + 0x26, 2, 0x1000);
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
    // 0x6 is bit 2, the warm reset, together with bit 1, which keeps the cold reset released.
    // Writing 0x4 alone would start a cold reset.
    EXPECT_EQ(Writes(system, machine::Space::BusMaster, 0x2C), (std::vector<uint32_t>{0x6}));
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Primary codec not ready, attempting warm reset..."));
    // Full SRC is the mode this model gets in an undisturbed start, so detection ran normally
    // after the wake.
    EXPECT_EQ(Configuration(system).ulSrcMode, ULONG{FullSrc});
    ExpectCleanRemoval(system);
}

// The same codec that never answers: the start fails with the wait's status.
TEST(Start, DisableColdResetFailsWhenTheWarmResetFindsNoCodec)
{
    sim::System system(Machine(CodecModel::Ulkova, {Byte("PowerSettings", "DisableColdReset", 1)}));
    system.Machine().Write(0, sim::kNambar + 0x26, 2, 0x1000);
    system.Machine().PrimaryFaults().neverReady = true;
    EXPECT_EQ(system.Boot(), STATUS_IO_TIMEOUT);
    // A single warm reset is tried: there is no second attempt and no fall back to a cold reset.
    EXPECT_EQ(Writes(system, machine::Space::BusMaster, 0x2C), (std::vector<uint32_t>{0x6}));
    EXPECT_TRUE(system.TraceContains("rilvex Hw: Primary codec not ready!"));
    EXPECT_TRUE(system.TraceContains("rilvex Entry: Failed to initialize the hardware object!"));
    ExpectCleanRemoval(system);
}

// A fault and what the failed start must show. The fault is a plain function pointer, so the
// lambdas in the table cannot capture anything.
struct CodecFaultCase {
    const char* name;
    void (*arrange)(machine::CodecFaults&);
    NTSTATUS status;
    std::vector<const char*> messages;
};

class CodecFault : public testing::TestWithParam<CodecFaultCase> {};

TEST_P(CodecFault, FailsTheStartWithItsMessages)
{
    const CodecFaultCase& c = GetParam();
    sim::System system;
    // The fault is set before Boot, so it is in force from the driver's first access to the codec.
    c.arrange(system.Machine().PrimaryFaults());
    EXPECT_EQ(system.Boot(), c.status) << TraceText(system);
    // Each message must be present, but their order is not checked.
    for (const char* m : c.messages) EXPECT_TRUE(system.TraceContains(m)) << m << "\n" << TraceText(system);
    EXPECT_TRUE(system.TraceContains("rilvex Entry: Failed to initialize the hardware object!"));
    ExpectCleanRemoval(system);
}

// The rows fail at successive points. An absent codec fails the wait and then the reset; a
// register 0x02 stuck at 0 fails the first codec check; one that ignores writes passes the first
// check and fails the second.
INSTANTIATE_TEST_SUITE_P(
    Faults, CodecFault,
    testing::Values(
        CodecFaultCase{"absent", [](machine::CodecFaults& f) { f.absent = true; }, STATUS_IO_TIMEOUT,
                       {"rilvex Hw: Primary codec not ready!", "rilvex Hw: Reset of the Pelk failed!"}},
        CodecFaultCase{"masterNeverResets",
                       [](machine::CodecFaults& f) { f.stuck[0x02] = 0x0000; }, STATUS_IO_TIMEOUT,
                       {"rilvex Hw: First codec check timed out!", "rilvex Hw: InitPelk failed to initialize the codec!",
                        "rilvex Hw: Initialization of Pelk failed!"}},
        CodecFaultCase{"masterKeepsNoWrite",
                       [](machine::CodecFaults& f) { f.ignoreWrites.set(0x02); }, STATUS_IO_TIMEOUT,
                       {"rilvex Hw: Second codec check timed out!", "rilvex Hw: Initialization of Pelk failed!"}}),
    [](const testing::TestParamInfo<CodecFaultCase>& info) { return std::string(info.param.name); });

TEST(Start, LateCodecIsWaitedForWithinTheSecond)
{
    sim::Options options;
    options.machine.linkUpAtPowerOn = false;
    // 900 ms leaves 100 ms before the one-second wait would run out, so a shortened wait fails
    // this test.
    options.machine.codecReadyDelayNs = 900'000'000;  // after the reset's release
    sim::System system(std::move(options));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
    ExpectCleanRemoval(system);
}

}  // namespace
}  // namespace systest
