// The codec register files: defaults per model, write masks, read-only and
// unimplemented registers, the side effects of 0x00, 0x26 and 0x2A.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "machine/codec.h"

namespace machine {
namespace {

// Only the model is set; identity and 3D technique are left to the model's own values, which the
// tables below expect.
Codec Make(CodecModel model)
{
    CodecOptions options;
    options.model = model;
    return Codec::Audio(options);
}

const char* Name(CodecModel model) { return ModelName(model); }

// One row per model. The flags say which groups of registers react to writes, and each test
// derives its expected values from them.
struct ModelCase {
    CodecModel model;
    uint16_t reset;       // 0x00
    uint16_t extendedId;  // 0x28
    uint16_t vendorId1, vendorId2;
    bool vra;
    bool vendorRegisters;
    bool sixBitVolumes;
};

// In 0x1810 the 3D technique is 6, held from bit 10 up (6 << 10 is 0x1800), and 0x0010 has none.
// Extended ID 0x0009 carries the same two bits that 0x2A lets a driver switch on.
const ModelCase kModels[] = {
    {CodecModel::Tesmar, 0x1810, 0x0009, 0x5156, 0x5A00, true, false, true},
    {CodecModel::Ulkova, 0x1810, 0x0009, 0x5156, 0x5A10, true, true, true},
    {CodecModel::Framp, 0x1810, 0x0009, 0x5156, 0x5A20, true, false, true},
    {CodecModel::Ulkova3, 0x1810, 0x0009, 0x5156, 0x5A30, true, true, true},
    {CodecModel::Other, 0x0010, 0x0009, 0x4E52, 0x5610, true, false, false},
    {CodecModel::OtherNoVra, 0x0010, 0x0000, 0x4E52, 0x5600, false, false, false},
};

class CodecModelTest : public testing::TestWithParam<ModelCase> {};

TEST_P(CodecModelTest, ResetDefaults)
{
    const ModelCase& m = GetParam();
    const Codec c = Make(m.model);
    // 0xBB80 is 48000, the rate in force while 0x2A is zero. 0x000F in 0x26 means that the four
    // ready bits are set, and the volumes start muted.
    const std::vector<std::pair<uint8_t, uint16_t>> expected = {
        {0x00, m.reset},
        {0x02, 0x8000},
        {0x04, 0x8000},
        {0x06, 0x8000},
        {0x0A, 0x0000},
        {0x0C, 0x8008},
        {0x0E, 0x8008},
        {0x10, 0x8808},
        {0x12, 0x8808},
        {0x14, 0x8808},
        {0x16, 0x8808},
        {0x18, 0x8808},
        {0x1A, 0x0000},
        {0x1C, 0x8000},
        {0x20, 0x0000},
        {0x22, 0x0000},
        {0x26, 0x000F},
        {0x28, m.extendedId},
        {0x2A, 0x0000},
        {0x2C, 0xBB80},
        {0x32, 0xBB80},
        {0x34, 0xBB80},
        {0x3C, 0x0000},
        {0x60, 0x0000},
        {0x64, uint16_t(m.vendorRegisters ? 0x8000 : 0)},
        {0x66, uint16_t(m.vendorRegisters ? 0x8000 : 0)},
        {0x68, 0x0000},
        {0x7C, m.vendorId1},
        {0x7E, m.vendorId2},
    };
    for (auto [offset, value] : expected) {
        EXPECT_EQ(c.Read(offset), value)
            << Name(m.model) << " register 0x" << std::hex << int(offset);
    }
}

TEST_P(CodecModelTest, ReadOnlyAndUnimplementedRegisters)
{
    const ModelCase& m = GetParam();
    Codec c = Make(m.model);
    for (uint8_t offset : {0x28, 0x7C, 0x7E}) {
        const uint16_t before = c.Read(offset);
        // Writing the complement tries to flip each bit, so even one writable bit would show in
        // the read that follows.
        c.Write(offset, static_cast<uint16_t>(~before));
        EXPECT_EQ(c.Read(offset), before) << "0x" << std::hex << int(offset);
    }
    // Tone, the 2.3 paging register, the modem range and the vendor range
    // outside the Ulkova registers do not exist on any model.
    for (uint8_t offset : {0x08, 0x1E, 0x24, 0x2E, 0x30, 0x36, 0x38, 0x3A, 0x3C, 0x58, 0x5A, 0x5E,
                           0x62, 0x6A, 0x7A}) {
        c.Write(offset, 0xFFFF);
        EXPECT_EQ(c.Read(offset), 0) << "0x" << std::hex << int(offset);
    }
    // 0x02 still holds its reset value 0x8000 here, so a zero from 0x03 shows that the low address
    // bit is not dropped.
    EXPECT_EQ(c.Read(0x03), 0) << "odd offsets do not alias";
}

TEST_P(CodecModelTest, VraDecidesWhetherRatesAreProgrammable)
{
    const ModelCase& m = GetParam();
    Codec c = Make(m.model);
    c.Write(0x2C, 0x5622);
    EXPECT_EQ(c.Read(0x2C), 0xBB80) << "rates are fixed while VRA is off";

    // Writing ones shows which bits the model supports: without VRA, bit 0 stays clear and the
    // rates below stay fixed.
    c.Write(0x2A, 0xFFFF);
    EXPECT_EQ(c.Read(0x2A) & 0x0001, m.vra ? 1 : 0);
    c.Write(0x2C, 0x5622);
    c.Write(0x32, 0x0200);  // a clock divisor is stored as written too
    EXPECT_EQ(c.Read(0x2C), m.vra ? 0x5622 : 0xBB80);
    EXPECT_EQ(c.Read(0x32), m.vra ? 0x0200 : 0xBB80);

    // Clearing the bit discards the stored rates at once. A model without VRA was at 48 kHz all
    // along and passes the same checks.
    c.Write(0x2A, 0x0000);
    EXPECT_EQ(c.Read(0x2C), 0xBB80) << "clearing VRA returns the rates to 48 kHz";
    EXPECT_EQ(c.Read(0x32), 0xBB80);
}

TEST_P(CodecModelTest, VendorRegistersOnlyOnUlkovaTypes)
{
    const ModelCase& m = GetParam();
    Codec c = Make(m.model);
    c.Write(0x60, 0xFFFF);
    c.Write(0x64, 0x1234);
    c.Write(0x66, 0xFEDC);
    // Only bits 8 and 9 of 0x60 can be written, while 0x64 and 0x66 keep all sixteen. On the other
    // models these registers read zero whatever is written.
    EXPECT_EQ(c.Read(0x60), m.vendorRegisters ? 0x0300 : 0);
    EXPECT_EQ(c.Read(0x64), m.vendorRegisters ? 0x1234 : 0);
    EXPECT_EQ(c.Read(0x66), m.vendorRegisters ? 0xFEDC : 0);
    for (uint16_t spdif : {0x8920, 0xC920, 0x0920}) {
        c.Write(0x68, spdif);
        EXPECT_EQ(c.Read(0x68), m.vendorRegisters ? spdif : 0) << std::hex << spdif;
    }
}

TEST_P(CodecModelTest, VolumeFieldWidth)
{
    const ModelCase& m = GetParam();
    Codec c = Make(m.model);
    for (uint8_t offset : {0x02, 0x04}) {
        // 0x20 needs the sixth bit. A five-bit model goes to its largest value, 0x1F, instead of
        // dropping the bit: dropping it would leave 0, full volume, where strong attenuation was
        // asked for.
        c.Write(offset, 0x2020);
        EXPECT_EQ(c.Read(offset), m.sixBitVolumes ? 0x2020 : 0x1F1F);
        // Mute plus 0x15 on both sides fits in five bits, so it reads back unchanged on both kinds
        // of model.
        c.Write(offset, 0x9515);
        EXPECT_EQ(c.Read(offset), 0x9515);
    }
    // Mono has a single field in the low byte, with the same limit.
    c.Write(0x06, 0x0020);
    EXPECT_EQ(c.Read(0x06), m.sixBitVolumes ? 0x0020 : 0x001F);
}

INSTANTIATE_TEST_SUITE_P(Models, CodecModelTest, testing::ValuesIn(kModels),
                         [](const auto& info) { return Name(info.param.model); });

TEST(CodecTest, WriteMasks)
{
    struct Case {
        uint8_t offset;
        uint16_t written, read;
    };
    // Writing ones gives back the mask of writable bits: 0xBF3F is mute plus two six-bit fields.
    // The last row aims at the low byte of 0x26, which is read-only and keeps its ready bits.
    const Case cases[] = {
        {0x02, 0xFFFF, 0xBF3F}, {0x04, 0xFFFF, 0xBF3F}, {0x06, 0xFFFF, 0x803F},
        {0x0A, 0xFFFF, 0x801E}, {0x0C, 0xFFFF, 0x801F}, {0x0E, 0xFFFF, 0x805F},
        {0x10, 0xFFFF, 0x9F1F}, {0x18, 0xFFFF, 0x9F1F}, {0x1A, 0xFFFF, 0x0707},
        {0x1C, 0xFFFF, 0x8F0F}, {0x20, 0xFFFF, 0xB380}, {0x22, 0xFFFF, 0x000F},
        {0x2A, 0xFFFF, 0x0009}, {0x26, 0x00F0, 0x000F},
    };
    for (const Case& k : cases) {
        // A new codec for each row keeps one register's side effects out of the next check.
        Codec c = Make(CodecModel::Ulkova);
        c.Write(k.offset, k.written);
        EXPECT_EQ(c.Read(k.offset), k.read) << "0x" << std::hex << int(k.offset);
    }
}

TEST(CodecTest, AnyWriteToResetRestoresDefaults)
{
    Codec c = Make(CodecModel::Ulkova);
    c.Write(0x02, 0x0000);
    // VRA has to be on before the rate is written, or 0x2C would still be at 48 kHz and the reset
    // would have nothing to undo there.
    c.Write(0x2A, 0x0001);
    c.Write(0x2C, 0x1F40);
    c.Write(0x60, 0x0300);
    c.Write(0x68, 0x8920);
    c.Write(0x26, 0x0300);
    // The value written does not matter; 0x00 reads back its own reset value afterwards.
    c.Write(0x00, 0x1234);
    EXPECT_EQ(c.Read(0x00), 0x1810);
    EXPECT_EQ(c.Read(0x02), 0x8000);
    EXPECT_EQ(c.Read(0x2A), 0x0000);
    EXPECT_EQ(c.Read(0x2C), 0xBB80);
    EXPECT_EQ(c.Read(0x60), 0x0000);
    EXPECT_EQ(c.Read(0x68), 0x0000);
    EXPECT_EQ(c.Read(0x26), 0x000F);
}

TEST(CodecTest, PowerDownBitsDropTheirReadyBits)
{
    struct Case {
        uint16_t written, read;
    };
    // Bits 8 and 9 each clear one ready bit, 0 and 1; bit 10 clears bit 2, and bit 11 clears bits
    // 2 and 3. So 0x4700 clears bits 0 to 2 and leaves 0x08, as bit 14 takes none away.
    const Case cases[] = {
        {0x0100, 0x010E},  // PR0: ADC
        {0x0200, 0x020D},  // PR1: DAC
        {0x0400, 0x040B},  // PR2: analog mixer
        {0x0800, 0x0803},  // PR3: mixer and reference
        {0x4700, 0x4708},  // D2 of the other types
        {0x8000, 0x800F},  // EAPD alone powers nothing down
        {0x0000, 0x000F},
    };
    // One codec runs through the rows, so each row also shows that ready bits return once their
    // power-down bit is cleared.
    Codec c = Make(CodecModel::Tesmar);
    for (const Case& k : cases) {
        c.Write(0x26, k.written);
        EXPECT_EQ(c.Read(0x26), k.read) << std::hex << k.written;
    }
    EXPECT_FALSE(c.LinkPoweredDown());
    // Bit 12 is what takes the link down: the warm reset clears it alone, 0x7F00 to 0x6F00, and
    // the link is up again. The ready bits stay clear because bits 8 to 11 are still set.
    c.Write(0x26, 0x7F00);
    EXPECT_TRUE(c.LinkPoweredDown());
    c.WarmReset();
    EXPECT_FALSE(c.LinkPoweredDown());
    EXPECT_EQ(c.Read(0x26), 0x6F00) << "the other power-down bits stay";
}

TEST(CodecTest, MicRateFollowsVrm)
{
    Codec c = Make(CodecModel::Ulkova);
    // VRA alone does not free the microphone rate; 0x34 needs bit 3 of 0x2A, and clearing that bit
    // puts it back to 48 kHz even with VRA still on.
    c.Write(0x2A, 0x0001);
    c.Write(0x34, 0x3E80);
    EXPECT_EQ(c.Read(0x34), 0xBB80);
    c.Write(0x2A, 0x0009);
    c.Write(0x34, 0x3E80);
    EXPECT_EQ(c.Read(0x34), 0x3E80);
    c.Write(0x2A, 0x0001);
    EXPECT_EQ(c.Read(0x34), 0xBB80);
}

TEST(CodecTest, OptionsOverrideIdentityAnd3d)
{
    CodecOptions options;
    options.model = CodecModel::Ulkova;
    options.vendorId1 = 0x1111;
    options.vendorId2 = 0x5A13;
    options.technique3d = 0;
    Codec ulkova = Codec::Audio(options);
    EXPECT_EQ(ulkova.Read(0x7C), 0x1111);
    EXPECT_EQ(ulkova.Read(0x7E), 0x5A13);
    // Technique 0 leaves just 0x0010 in the reset value. It also makes 0x22 unwritable and takes
    // bits 15 and 13 out of 0x20, whose mask shrinks from 0xB380 to 0x1380.
    EXPECT_EQ(ulkova.Read(0x00), 0x0010);
    ulkova.Write(0x22, 0x000F);
    ulkova.Write(0x20, 0xFFFF);
    EXPECT_EQ(ulkova.Read(0x22), 0) << "no 3D control without a 3D technique";
    EXPECT_EQ(ulkova.Read(0x20), 0x1380);
    ulkova.Write(0x60, 0x0300);
    EXPECT_EQ(ulkova.Read(0x60), 0x0300) << "the model's vendor registers stay";

    // Starting from fresh options keeps the identity values above out of the second codec.
    options = {};
    options.model = CodecModel::Other;
    options.technique3d = 26;
    Codec other = Codec::Audio(options);
    // 26 << 10 is 0x6800, so 0x00 reads 0x6810, and 0x22 becomes writable on a model that has no
    // 3D control by default.
    EXPECT_EQ(other.Read(0x00), (26 << 10) | 0x0010);
    other.Write(0x22, 0x0005);
    EXPECT_EQ(other.Read(0x22), 0x0005);
}

TEST(CodecTest, FaultsStuckAndIgnoredWrites)
{
    Codec c = Make(CodecModel::Ulkova);
    c.Faults().ignoreWrites.set(0x02);
    c.Write(0x02, 0x0000);
    EXPECT_EQ(c.Read(0x02), 0x8000);
    c.Faults().ignoreWrites.set(0x00);
    // This write has to get through first: a reset would put 0x04 back to 0x8000, so reading zero
    // shows that none happened.
    c.Write(0x04, 0x0000);
    c.Write(0x00, 0x0000);
    EXPECT_EQ(c.Read(0x04), 0x0000) << "an ignored write to 0x00 resets nothing";

    // A stuck value covers the register when it is read and leaves what is stored alone, so
    // removing it brings 0x8000 back.
    c.Faults().stuck[0x02] = 0x1234;
    EXPECT_EQ(c.Read(0x02), 0x1234);
    c.Faults().stuck[0x02].reset();
    EXPECT_EQ(c.Read(0x02), 0x8000);
}

// The version moves with every write that reaches a register and every
// reset, and with nothing else; a copy has its original's until either
// changes; no two codecs built apart share one.
TEST(CodecTest, TheVersionMovesWithWritesAndResetsOnly)
{
    Codec codec = Make(CodecModel::Ulkova);
    std::vector<uint64_t> seen{codec.Version()};
    // Compares with the whole list of versions seen so far, not just the last one, so a version
    // that came back after a reset would fail as well.
    auto moved = [&] {
        const bool fresh = std::find(seen.begin(), seen.end(), codec.Version()) == seen.end();
        seen.push_back(codec.Version());
        return fresh;
    };
    codec.Write(0x02, 0x0101);
    EXPECT_TRUE(moved());
    codec.Write(0x02, 0x0101);  // the same value: a write all the same
    EXPECT_TRUE(moved());
    codec.Write(0x00, 0x1234);  // resets the registers
    EXPECT_TRUE(moved());
    codec.ColdReset();
    EXPECT_TRUE(moved());
    codec.WarmReset();
    EXPECT_TRUE(moved());

    const uint64_t before = codec.Version();
    (void)codec.Read(0x02);
    codec.Write(0x03, 0x0101);  // odd offsets take no writes
    codec.Faults().ignoreWrites.set(0x04);
    codec.Write(0x04, 0x0101);
    // Read shows the stuck value at once although the version stands still, so the version alone
    // does not tell whether a register reads differently.
    codec.Faults().stuck[0x02] = 0x1F1F;
    EXPECT_EQ(codec.Version(), before);

    Codec copy = codec;
    EXPECT_EQ(copy.Version(), codec.Version());
    copy.Write(0x06, 0x0001);
    EXPECT_NE(copy.Version(), codec.Version());
    EXPECT_EQ(codec.Version(), before);
    // Two codecs with equal registers still differ in version, so a version remembered from one
    // cannot pass for another's.
    EXPECT_NE(Make(CodecModel::Ulkova).Version(), Make(CodecModel::Ulkova).Version());
    EXPECT_NE(Make(CodecModel::Tesmar).Version(), Codec::Modem().Version());
}

TEST(CodecTest, ModemCodec)
{
    Codec modem = Codec::Modem();
    EXPECT_EQ(modem.Read(0x3C), kModemExtendedId);
    EXPECT_EQ(modem.Read(0x3C) & 0x0001, 1) << "line 1";
    EXPECT_EQ(modem.Read(0x00), 0) << "no audio registers";
    EXPECT_EQ(modem.Read(0x02), 0);
    EXPECT_EQ(modem.Read(0x7C), kOtherVendorId1);
    modem.Write(0x40, 0x2580);
    // 0x40 takes this value without any rate enable being set first, unlike the audio rates.
    EXPECT_EQ(modem.Read(0x40), 0x2580);
    // The zero is not stored: 0x3C keeps its ID, and 0x40 goes from 9600 back to its default of
    // 8000.
    modem.Write(0x3C, 0);
    EXPECT_EQ(modem.Read(0x40), 0x1F40) << "a write to 0x3C resets the modem registers";
    EXPECT_EQ(modem.Read(0x3C), kModemExtendedId);
}

}  // namespace
}  // namespace machine
