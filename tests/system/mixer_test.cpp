// The mixer's nodes through the Topology port: first values from the codec,
// value conversion at the edges of each field, the property handlers'
// semantics and checks, basic support.
#include <array>
#include <cstring>
#include <set>

#include <ksmedia.h>
#include <platform/ports.h>

#include "mixer/mixer.h"
#include "mixer/props.h"
#include "mixer_fixture.h"

namespace systest {
namespace {

using sim::kPropAgc;
using sim::kPropCpuResources;
using sim::kPropMute;
using sim::kPropMuxSource;
using sim::kPropVolumeLevel;

// ---------------------------------------------------------------------------
// First values.

TEST_F(MixerTest, FirstGetOfEveryKindTellsWhatTheCodecHolds)
{
    // The start-up registry values give the fields different contents, so a node that read a wrong
    // field would answer a wrong value. PcmOutVolume 0x1F00 holds 31 steps on the left and 0 on
    // the right: 12 - 31 * 1.5 = -34.5 dB and +12 dB. MicVolume 0x8048 is the mute bit, the boost
    // bit 0x40 and 8 steps, which is 0 dB.
    Boot({Word("Pelk", "PcmOutVolume", 0x1F00), Word("Pelk", "MasterVolume", 0x8000),
          Word("Pelk", "MicVolume", 0x8048), Word("Pelk", "RecordGain", 0x0F00), Word("Pelk", "3DControl", 0x0005),
          Word("Pelk", "GeneralPurpose", 0x0300), Word("Pelk", "RecordSelect", 0x0404),
          Word("Pelk", "BeepVolume", 0x001E), Word("Pelk", "HPhoneVolume", 0x3F00)});
    // One expected GET. The mux nodes take no channel, so their rows leave it empty.
    struct Expect {
        uint32_t node;
        uint32_t property;
        std::optional<int32_t> channel;
        int32_t value;
    };
    // Mux inputs count from 1 while the codec's fields count from 0: RecordSelect 0x0404 reads as
    // input 5, and bit 9 of GeneralPurpose 0x0300 reads as mono input 2. All record gain nodes
    // start from the one RecordGain register, selected or not, so the stereo mix and the line
    // input both answer 0x0F00 as +22.5 dB on the left, and right channels answer 0 dB.
    const Expect expected[] = {
        {WSS_PCM_OUT_VOLUME, kPropVolumeLevel, 0, Db(-34.5)},
        {WSS_PCM_OUT_VOLUME, kPropVolumeLevel, 1, Db(12)},     // each channel from its own field
        {WSS_PCM_OUT_MUTE, kPropMute, 0, 0},
        {WSS_CD_VOLUME, kPropVolumeLevel, 0, 0},               // 0x0808 by default
        {WSS_CD_MUTE, kPropMute, 1, 0},
        {WSS_MASTER_MUTE, kPropMute, 0, 1},
        {WSS_MASTER_MUTE, kPropMute, 1, 1},
        {WSS_MASTER_VOLUME, kPropVolumeLevel, 1, 0},
        {WSS_HPHONE_VOLUME, kPropVolumeLevel, 0, Db(-94.5)},
        {WSS_MIC_MUTE, kPropMute, 0, 1},
        {WSS_MIC_BOOST, kPropAgc, 0, 1},
        {WSS_MIC_VOLUME, kPropVolumeLevel, 0, 0},
        {WSS_MIC_ALTERNATE, kPropAgc, 0, 1},
        {WSS_BEEP_VOLUME, kPropVolumeLevel, 0, Db(-45)},
        {WSS_3D_VOLUME, kPropVolumeLevel, 0, 5},  // the depth in its own steps
        {WSS_3D_MUTE, kPropMute, 0, 1},  // 3D off in General Purpose
        {WSS_MONO_SELECT, kPropMuxSource, std::nullopt, 2},
        {WSS_ADC_SELECT, kPropMuxSource, std::nullopt, 5},
        {WSS_STEREO_MIX_IN_VOLUME, kPropVolumeLevel, 0, Db(22.5)},
        {WSS_PHONE_IN_VOLUME, kPropVolumeLevel, 1, 0},
        {WSS_LINE_IN_VOLUME, kPropVolumeLevel, 0, Db(22.5)},
        {WSS_LINE_IN_VOLUME, kPropVolumeLevel, 1, 0},
    };
    // The failure text names the node and channel because one assertion serves the whole table; -1
    // stands for a request without a channel.
    for (const auto& e : expected)
        EXPECT_EQ(Get(e.node, e.property, e.channel), e.value) << MixerNodeName[e.node] << " channel "
                                                                  << e.channel.value_or(-1);
    // The values could be right by chance while a node fell through the driver's conversion, so
    // the trace is checked as well.
    EXPECT_FALSE(system->TraceContains("ConvertHwValue received bad node"));
}

TEST_F(MixerTest, ThreeDOnInTheCodecReadsAsUnmuted)
{
    // 0x2000 is bit 13, the 3D enhancement switched on. The mute node reports the opposite sense
    // of that bit, and bit 9 being clear makes the mono select answer input 1. Together with the
    // test above, both states of these two bits are covered.
    Boot({Word("Pelk", "GeneralPurpose", 0x2000)});
    EXPECT_EQ(Get(WSS_3D_MUTE, kPropMute, 0), 0);
    EXPECT_EQ(Get(WSS_MONO_SELECT, kPropMuxSource, std::nullopt), 1);
}

// ---------------------------------------------------------------------------
// Conversion: a SET's value lands in its field as the nearest step of the
// field's rule, the register's other bits untouched; a GET then answers the
// value of that step, what the codec holds, not the value asked for.

struct FieldCase {
    const char* what;
    uint32_t node;
    int32_t channel;
    int32_t value;
    uint16_t reg;
    // The lowest bit of the field in the register. Left channels of stereo registers lie at 8 and
    // right channels at 0; the beep's field starts at 1.
    int shift;
    int width;
    // The expected raw content of the field after the SET, already shifted down to bit 0.
    uint16_t steps;
    int32_t answer;  // what a GET says afterwards
};

// GoogleTest finds this by argument lookup when it prints a failing parameter, so it has to stay
// in the same namespace as the type. Without it the parameter would be shown as raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.what; }

// Takes the booted system and helpers from the fixture and the case from GoogleTest's parameter
// interface.
class Conversion : public MixerTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(Conversion, SetWritesTheStepOfTheFieldsRule)
{
    const FieldCase& c = GetParam();
    Boot();
    // Width 5 at shift 8 gives (32 - 1) << 8 = 0x1F00, the left half of a stereo volume register.
    uint16_t mask = static_cast<uint16_t>(((1u << c.width) - 1) << c.shift);
    // Both the register and the write count are taken after Boot, so that writes made during
    // start-up do not count against the SET.
    uint16_t before = Reg(c.reg);
    size_t writes = CodecWriteCount();

    ASSERT_EQ(Set(c.node, kPropVolumeLevel, c.channel, c.value), STATUS_SUCCESS);
    uint16_t after = Reg(c.reg);
    EXPECT_EQ((after & mask) >> c.shift, c.steps);
    // A read-modify-write that lost the mute bit or the other channel would show here, even with
    // the right step in the field itself.
    EXPECT_EQ(after & ~mask, before & ~mask) << "other fields of the register";
    EXPECT_EQ(CodecWriteCount(), writes + 1) << "one codec write per SET";
    // The last write recorded for this register has to match what the register now holds, so the
    // value came from the SET and was not there by chance.
    EXPECT_EQ(CodecWrites(*system, c.reg).back(), after);
    // The answer belongs to the step, not to the request: +11 dB goes to step 1 of the PCM field
    // and is answered as +10.5 dB.
    EXPECT_EQ(Get(c.node, kPropVolumeLevel, c.channel), c.answer);
}

// A request no field can represent. The cases expect it at the quiet end of each field, and which
// end that is depends on the field: 31 for PCM, 63 for the headphone, 15 for the beep, but 0 for
// the record gain and the 3D depth.
constexpr int32_t kMinusInf = sim::kVolumeMinusInfinity;

// The numbers after the register are shift, width, expected steps and expected answer. Where a
// request falls between two steps, the cases expect the next whole step up, even if the lower one
// is closer: -4 dB on the beep is 1.33 steps of 3 dB and must give 2, answered as -6 dB; -0.75 dB
// on the CD is (12 + 0.75) / 1.5 = 8.5 steps and must give 9. Requests beyond either end are held
// at that end.
INSTANTIATE_TEST_SUITE_P(
    Edges, Conversion,
    ::testing::Values(
        FieldCase{"pcm 0 dB", WSS_PCM_OUT_VOLUME, 0, 0, kPcmReg, 8, 5, 8, 0},
        FieldCase{"pcm +11 dB", WSS_PCM_OUT_VOLUME, 0, Db(11), kPcmReg, 8, 5, 1, Db(10.5)},
        FieldCase{"pcm +12 dB", WSS_PCM_OUT_VOLUME, 0, Db(12), kPcmReg, 8, 5, 0, Db(12)},
        FieldCase{"pcm +20 dB", WSS_PCM_OUT_VOLUME, 1, Db(20), kPcmReg, 0, 5, 0, Db(12)},
        FieldCase{"pcm -34.5 dB", WSS_PCM_OUT_VOLUME, 1, Db(-34.5), kPcmReg, 0, 5, 31, Db(-34.5)},
        FieldCase{"pcm -60 dB", WSS_PCM_OUT_VOLUME, 1, Db(-60), kPcmReg, 0, 5, 31, Db(-34.5)},
        FieldCase{"pcm -inf", WSS_PCM_OUT_VOLUME, 0, kMinusInf, kPcmReg, 8, 5, 31, Db(-34.5)},
        FieldCase{"cd right between steps", WSS_CD_VOLUME, 1, Db(-0.75), kCdReg, 0, 5, 9, Db(-1.5)},
        FieldCase{"master -10 dB", WSS_MASTER_VOLUME, 0, Db(-10), kMasterReg, 8, 6, 7, Db(-10.5)},
        FieldCase{"master -1 dB", WSS_MASTER_VOLUME, 1, Db(-1), kMasterReg, 0, 6, 1, Db(-1.5)},
        FieldCase{"master +5 dB", WSS_MASTER_VOLUME, 0, Db(5), kMasterReg, 8, 6, 0, 0},
        FieldCase{"master -100 dB", WSS_MASTER_VOLUME, 0, Db(-100), kMasterReg, 8, 6, 63, Db(-94.5)},
        FieldCase{"headphone -inf", WSS_HPHONE_VOLUME, 1, kMinusInf, kHPhoneReg, 0, 6, 63, Db(-94.5)},
        FieldCase{"mono pcm -3 dB", WSS_MONO_PCM_VOLUME, 0, Db(-3), kMonoReg, 0, 6, 2, Db(-3)},
        FieldCase{"beep -4 dB", WSS_BEEP_VOLUME, 0, Db(-4), kBeepReg, 1, 4, 2, Db(-6)},
        FieldCase{"beep -inf", WSS_BEEP_VOLUME, 0, kMinusInf, kBeepReg, 1, 4, 15, Db(-45)},
        FieldCase{"beep -50 dB", WSS_BEEP_VOLUME, 0, Db(-50), kBeepReg, 1, 4, 15, Db(-45)},
        // The depth speaks its own steps, 0 to 15.
        FieldCase{"3d 15", WSS_3D_VOLUME, 0, 15, k3dReg, 0, 4, 15, 15},
        FieldCase{"3d 14", WSS_3D_VOLUME, 0, 14, k3dReg, 0, 4, 14, 14},
        FieldCase{"3d 7", WSS_3D_VOLUME, 0, 7, k3dReg, 0, 4, 7, 7},
        FieldCase{"3d 1", WSS_3D_VOLUME, 0, 1, k3dReg, 0, 4, 1, 1},
        FieldCase{"3d 0", WSS_3D_VOLUME, 0, 0, k3dReg, 0, 4, 0, 0},
        FieldCase{"3d 40", WSS_3D_VOLUME, 0, 40, k3dReg, 0, 4, 15, 15},
        FieldCase{"3d 16", WSS_3D_VOLUME, 0, 16, k3dReg, 0, 4, 15, 15},
        FieldCase{"3d -1", WSS_3D_VOLUME, 0, -1, k3dReg, 0, 4, 0, 0},
        FieldCase{"3d -inf", WSS_3D_VOLUME, 0, kMinusInf, k3dReg, 0, 4, 0, 0},
        // The microphone is the record source after start.
        FieldCase{"record +1 dB", WSS_MIC_IN_VOLUME, 0, Db(1), kRecordGainReg, 8, 4, 1, Db(1.5)},
        FieldCase{"record -5 dB", WSS_MIC_IN_VOLUME, 1, Db(-5), kRecordGainReg, 0, 4, 0, 0},
        FieldCase{"record +30 dB", WSS_MIC_IN_VOLUME, 0, Db(30), kRecordGainReg, 8, 4, 15, Db(22.5)},
        FieldCase{"record -inf", WSS_MIC_IN_VOLUME, 1, kMinusInf, kRecordGainReg, 0, 4, 0, 0}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names and needs
        // them unique. Other characters become an underscore, so "pcm -34.5 dB" turns into
        // "pcm__34_5_dB". Two cases that differed just in the sign, such as +5 and -5 of the same
        // node, would collide and need different wording.
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

// ---------------------------------------------------------------------------
// Semantics of the handlers.

TEST_F(MixerTest, RecordGainReachesTheCodecOnlyForTheSelectedSource)
{
    // The eight record gain nodes share one codec register. A node that is not selected keeps its
    // value in the driver and hands it to the codec when the record select moves to it. The steps
    // below build on one another, so their order matters.
    Boot();
    // The rest of the test relies on input 1 being selected at the start; with CD already
    // selected, the first SET would reach the codec.
    ASSERT_EQ(Get(WSS_ADC_SELECT, kPropMuxSource, std::nullopt), 1);  // microphone
    // Counting the writes to this register catches a write that happens to leave the same value,
    // which a comparison of contents would miss.
    size_t gainWrites = CodecWrites(*system, kRecordGainReg).size();

    ASSERT_EQ(Set(WSS_CD_IN_VOLUME, kPropVolumeLevel, 0, Db(6)), STATUS_SUCCESS);
    // The codec still holds the microphone's gain here, so this answer has to come from the value
    // the driver keeps for the node.
    EXPECT_EQ(Get(WSS_CD_IN_VOLUME, kPropVolumeLevel, 0), Db(6));
    EXPECT_EQ(CodecWrites(*system, kRecordGainReg).size(), gainWrites) << "CD is not selected";
    // A node that waits for its source holds the step it will write.
    ASSERT_EQ(Set(WSS_VIDEO_IN_VOLUME, kPropVolumeLevel, 1, Db(5)), STATUS_SUCCESS);
    // 5 dB is 3.33 steps of 1.5 dB and goes up to 4 steps, so the GET says 6 dB although nothing
    // has been written to the codec yet.
    EXPECT_EQ(Get(WSS_VIDEO_IN_VOLUME, kPropVolumeLevel, 1), Db(6));

    ASSERT_EQ(Set(WSS_ADC_SELECT, kPropMuxSource, std::nullopt, 2), STATUS_SUCCESS);
    // Input 2 is stored as 1, once in the left half of the register and once in the right.
    EXPECT_EQ(Reg(kRecordSelectReg), 0x0101);
    // CD's left gain of 6 dB is 4 steps; its right was not set and is still 0. The mask 0x0F0F
    // takes both gain fields and leaves the register's mute bit out of the comparison.
    EXPECT_EQ(Reg(kRecordGainReg) & 0x0F0F, 0x0400) << "each field takes CD's own channel";
    EXPECT_EQ(Get(WSS_ADC_SELECT, kPropMuxSource, std::nullopt), 2);

    // Now CD's right channel reaches the codec, the microphone no longer.
    ASSERT_EQ(Set(WSS_CD_IN_VOLUME, kPropVolumeLevel, 1, Db(3)), STATUS_SUCCESS);
    // 3 dB is 2 steps and goes straight into the right field, because CD is now the selected
    // source; the left field keeps its 4.
    EXPECT_EQ(Reg(kRecordGainReg) & 0x0F0F, 0x0402);
    ASSERT_EQ(Set(WSS_MIC_IN_VOLUME, kPropVolumeLevel, 0, Db(22.5)), STATUS_SUCCESS);
    // The microphone's 22.5 dB is accepted but must wait, so the register still shows CD's two
    // gains.
    EXPECT_EQ(Reg(kRecordGainReg) & 0x0F0F, 0x0402);

    ASSERT_EQ(Set(WSS_ADC_SELECT, kPropMuxSource, std::nullopt, 1), STATUS_SUCCESS);
    EXPECT_EQ(Reg(kRecordSelectReg), 0x0000);
    // Selecting the microphone again brings out the 15 steps stored while CD was selected, next to
    // the microphone's own right channel at 0. CD's 0x0402 must not remain in either field.
    EXPECT_EQ(Reg(kRecordGainReg) & 0x0F0F, 0x0F00);
}

TEST_F(MixerTest, MuteAgcAndMonoSelectDriveTheirBits)
{
    // The checks run in sequence on one boot, and the General Purpose bits set along the way add
    // up to the value compared near the end.
    Boot();
    // A stereo line has one mute bit: both channels answer what it holds.
    ASSERT_EQ(Set(WSS_MASTER_MUTE, kPropMute, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(Reg(kMasterReg) & 0x8000, 0x8000);
    EXPECT_EQ(Get(WSS_MASTER_MUTE, kPropMute, 0), 1);
    EXPECT_EQ(Get(WSS_MASTER_MUTE, kPropMute, 1), 1);
    // The mute was set through channel 1 and is cleared through channel 0, which shows that either
    // channel drives the shared bit.
    ASSERT_EQ(Set(WSS_MASTER_MUTE, kPropMute, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Reg(kMasterReg) & 0x8000, 0);
    EXPECT_EQ(Get(WSS_MASTER_MUTE, kPropMute, 1), 0);

    // Any non-zero value mutes; the 3D node's bit is the enhancement's on.
    ASSERT_EQ(Set(WSS_CD_MUTE, kPropMute, 0, 5), STATUS_SUCCESS);
    // The value 5 is reduced to a single bit, so the GET answers 1 and not the number that was
    // sent.
    EXPECT_EQ(Get(WSS_CD_MUTE, kPropMute, 0), 1);
    // The default 0x0808, 8 steps on each side, plus the mute bit 15: muting leaves the volume
    // fields alone.
    EXPECT_EQ(Reg(kCdReg), 0x8808);
    // After a default start bit 13 is clear, so the 3D node reads as muted before anything has
    // been set. Unmuting it sets the bit.
    EXPECT_EQ(Get(WSS_3D_MUTE, kPropMute, 0), 1);
    ASSERT_EQ(Set(WSS_3D_MUTE, kPropMute, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(Reg(kGeneralPurposeReg) & 0x2000, 0x2000);
    EXPECT_EQ(Get(WSS_3D_MUTE, kPropMute, 0), 0);

    ASSERT_EQ(Set(WSS_MIC_BOOST, kPropAgc, 0, 7), STATUS_SUCCESS);
    EXPECT_EQ(Reg(kMicReg) & 0x0040, 0x0040);
    EXPECT_EQ(Get(WSS_MIC_BOOST, kPropAgc, 0), 1);
    ASSERT_EQ(Set(WSS_MIC_ALTERNATE, kPropAgc, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Reg(kGeneralPurposeReg) & 0x0100, 0x0100);

    // The record select rewrites the gain register when it moves. The mono select goes through the
    // same property, so this value serves to prove that it does not do the same.
    uint16_t gain = Reg(kRecordGainReg);
    ASSERT_EQ(Set(WSS_MONO_SELECT, kPropMuxSource, std::nullopt, 2), STATUS_SUCCESS);
    // 0x2000 from the 3D unmute, 0x0100 from the alternate microphone and 0x0200 from mono input
    // 2. A handler that overwrote the register instead of changing its own bit would lose one of
    // the earlier two.
    EXPECT_EQ(Reg(kGeneralPurposeReg), 0x2300);
    EXPECT_EQ(Reg(kRecordGainReg), gain);
    EXPECT_EQ(Get(WSS_MONO_SELECT, kPropMuxSource, std::nullopt), 2);
}

// One Mono Volume field, two paths: the field carries the volume node of the
// path the mono select picks, as the record gain follows the record select.
TEST_F(MixerTest, MonoOutputFieldCarriesTheSelectedPathsNode)
{
    Boot();
    ASSERT_EQ(Set(WSS_MONO_PCM_VOLUME, kPropVolumeLevel, 0, Db(-3)), STATUS_SUCCESS);
    // -3 dB is 2 steps of 1.5 dB. The PCM path is mono input 1, selected at the start, so its
    // volume reaches the codec at once.
    EXPECT_EQ(Reg(kMonoReg) & 0x3F, 2);
    size_t monoWrites = CodecWrites(*system, kMonoReg).size();
    ASSERT_EQ(Set(WSS_MONO_MIC_VOLUME, kPropVolumeLevel, 0, Db(-21)), STATUS_SUCCESS);
    EXPECT_EQ(Reg(kMonoReg) & 0x3F, 2) << "the microphone path is not selected";
    // The field alone could look right after a needless rewrite of the same value; the unchanged
    // count shows that no write took place.
    EXPECT_EQ(CodecWrites(*system, kMonoReg).size(), monoWrites);
    EXPECT_EQ(Get(WSS_MONO_MIC_VOLUME, kPropVolumeLevel, 0), Db(-21));

    ASSERT_EQ(Set(WSS_MONO_SELECT, kPropMuxSource, std::nullopt, 2), STATUS_SUCCESS);
    // Switching to the microphone path writes the -21 dB stored for it earlier: 21 / 1.5 = 14
    // steps.
    EXPECT_EQ(Reg(kMonoReg) & 0x3F, 14);
    ASSERT_EQ(Set(WSS_MONO_PCM_VOLUME, kPropVolumeLevel, 0, Db(-9)), STATUS_SUCCESS);
    // The roles are now swapped: the PCM node keeps its new -9 dB to itself, and the field stays
    // at the microphone's 14.
    EXPECT_EQ(Reg(kMonoReg) & 0x3F, 14);
    ASSERT_EQ(Set(WSS_MONO_MIC_VOLUME, kPropVolumeLevel, 0, Db(-12)), STATUS_SUCCESS);
    EXPECT_EQ(Reg(kMonoReg) & 0x3F, 8);
    ASSERT_EQ(Set(WSS_MONO_SELECT, kPropMuxSource, std::nullopt, 1), STATUS_SUCCESS);
    // The field takes the PCM node's latest value, 9 / 1.5 = 6 steps, and not the 2 steps it held
    // when the path was last selected.
    EXPECT_EQ(Reg(kMonoReg) & 0x3F, 6);
    EXPECT_EQ(Reg(kMonoReg) & 0x8000, 0x0000) << "the mute bit stays as it was";
}

TEST_F(MixerTest, CpuResourcesOnEveryNode)
{
    Boot();
    for (uint32_t node = 0; node < WSS_NODE_COUNT; ++node)
        EXPECT_EQ(Get(node, kPropCpuResources, std::nullopt), 0) << MixerNodeName[node];
    // The fourth argument is the size of the value buffer: 2 bytes cannot hold the 4-byte answer.
    EXPECT_EQ(client->Get(WSS_SOURCE_SUM, kPropCpuResources, std::nullopt, 2).status, STATUS_BUFFER_TOO_SMALL);
}

// ---------------------------------------------------------------------------
// Bad requests: each gets its status and, where the handler has one, its
// message, and changes neither the cache nor the codec.

struct BadRequest {
    // One refused request, used as the label in failure texts.
    const char* what;
    uint32_t node;
    uint32_t property;
    uint32_t verb;
    // Raw bytes rather than a channel number, so that a case can send an instance that is too
    // short or missing.
    std::vector<uint8_t> instance;
    // Kept apart from the value so that a case can announce fewer bytes than the 4 a value takes.
    size_t valueSize;
    int32_t value;
    NTSTATUS status;
    const char* message;  // null: no error trace at all
};

std::vector<uint8_t> Channel(int32_t c) { return sim::ChannelInstance(c); }

TEST_F(MixerTest, BadRequestsAreRefusedAndChangeNothing)
{
    Boot();
    constexpr uint32_t G = sim::kVerbGet, S = sim::kVerbSet;
    const std::vector<uint8_t> none;
    // Where a request is wrong in two ways, the expected message fixes the order of the checks:
    // the volume handler looks at the value size first, the mute handler at the instance size
    // first. Requests for the right channel of a mono node are refused without a trace, unlike
    // those for channel 2. Verbs 0 and 0x400 carry neither GET nor SET.
    const BadRequest cases[] = {
        {"volume: short value", WSS_MASTER_VOLUME, kPropVolumeLevel, S, Channel(0), 2, 0, STATUS_INVALID_PARAMETER,
         "Volume property handler called with an invalid value size!"},
        {"volume: short value before short instance", WSS_MASTER_VOLUME, kPropVolumeLevel, S, none, 3, 0,
         STATUS_INVALID_PARAMETER, "Volume property handler called with an invalid value size!"},
        {"volume: short instance", WSS_MASTER_VOLUME, kPropVolumeLevel, S, {0, 0}, 4, 0, STATUS_INVALID_PARAMETER,
         "Volume property handler called with an invalid instance size!"},
        {"volume: channel -1", WSS_PCM_OUT_VOLUME, kPropVolumeLevel, S, Channel(-1), 4, 0, STATUS_INVALID_PARAMETER,
         "Volume property handler called for an invalid channel!"},
        {"volume: channel 2", WSS_PCM_OUT_VOLUME, kPropVolumeLevel, G, Channel(2), 4, 0, STATUS_INVALID_PARAMETER,
         "Volume property handler called for an invalid channel!"},
        {"volume: right of a mono node", WSS_BEEP_VOLUME, kPropVolumeLevel, S, Channel(1), 4, 0,
         STATUS_INVALID_PARAMETER, nullptr},
        {"volume: no verb", WSS_MASTER_VOLUME, kPropVolumeLevel, 0, Channel(0), 4, 0, STATUS_INVALID_PARAMETER,
         "Volume property handler with unknown property!"},
        {"mute: short instance before short value", WSS_CD_MUTE, kPropMute, S, none, 2, 1, STATUS_INVALID_PARAMETER,
         "Mute property handler called with an invalid instance size!"},
        {"mute: short value", WSS_CD_MUTE, kPropMute, S, Channel(0), 2, 1, STATUS_INVALID_PARAMETER,
         "Mute property handler called with an invalid value size!"},
        {"mute: channel 2", WSS_CD_MUTE, kPropMute, S, Channel(2), 4, 1, STATUS_INVALID_PARAMETER,
         "Mute property handler called for an invalid channel!"},
        {"mute: right of a mono node", WSS_MIC_MUTE, kPropMute, S, Channel(1), 4, 0, STATUS_INVALID_PARAMETER,
         nullptr},
        {"mute: no verb", WSS_CD_MUTE, kPropMute, 0x400, Channel(0), 4, 1, STATUS_INVALID_PARAMETER,
         "Mute property handler with unknown property!"},
        {"agc: short instance", WSS_MIC_BOOST, kPropAgc, S, none, 4, 1, STATUS_INVALID_PARAMETER,
         "Agc property handler called with an invalid instance size!"},
        {"agc: short value", WSS_MIC_BOOST, kPropAgc, S, Channel(0), 1, 1, STATUS_INVALID_PARAMETER,
         "Agc property handler called with an invalid value size!"},
        {"agc: channel 1", WSS_MIC_ALTERNATE, kPropAgc, S, Channel(1), 4, 1, STATUS_INVALID_PARAMETER, nullptr},
        {"mux: short value", WSS_ADC_SELECT, kPropMuxSource, S, none, 2, 2, STATUS_INVALID_PARAMETER,
         "Mux property handler called with an invalid value size!"},
        {"mux: no verb", WSS_ADC_SELECT, kPropMuxSource, 0, none, 4, 2, STATUS_INVALID_PARAMETER,
         "Mux property handler with unknown property!"},
        {"mux: input 0", WSS_ADC_SELECT, kPropMuxSource, S, none, 4, 0, STATUS_INVALID_PARAMETER,
         "Mux property handler called with an invalid input (0)!"},
        {"mux: input 9", WSS_ADC_SELECT, kPropMuxSource, S, none, 4, 9, STATUS_INVALID_PARAMETER,
         "Mux property handler called with an invalid input (9)!"},
        {"mux: mono input 3", WSS_MONO_SELECT, kPropMuxSource, S, none, 4, 3, STATUS_INVALID_PARAMETER,
         "Mux property handler called with an invalid input (3)!"},
        {"mux: negative input", WSS_MONO_SELECT, kPropMuxSource, S, none, 4, -1, STATUS_INVALID_PARAMETER,
         "Mux property handler called with an invalid input"},
        {"cpu: short value", WSS_MASTER_MUTE, kPropCpuResources, G, none, 2, 0, STATUS_BUFFER_TOO_SMALL,
         "CpuResources property handler called with an invalid value size!"},
        // What a node does not declare never reaches the driver.
        {"mute property on a volume node", WSS_MASTER_VOLUME, kPropMute, S, Channel(0), 4, 1, STATUS_NOT_FOUND,
         nullptr},
        {"volume property on a sum node", WSS_OUTPUT_SUM, kPropVolumeLevel, S, Channel(0), 4, 0, STATUS_NOT_FOUND,
         nullptr},
        {"mux property on a mute node", WSS_LINE_MUTE, kPropMuxSource, S, none, 4, 1, STATUS_NOT_FOUND, nullptr},
        {"SET of cpu resources", WSS_MASTER_VOLUME, kPropCpuResources, S, none, 4, 0,
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"node 38", 38, kPropVolumeLevel, S, Channel(0), 4, 0, STATUS_INVALID_DEVICE_REQUEST, nullptr},
    };

    // Three views are saved before the first bad request: the driver's cache, the shadow of the 64
    // registers and the number of codec writes. They are compared once after the loop, so a
    // mismatch there tells that some case changed something, not which one.
    auto cache = Cache();
    std::vector<uint16_t> registers;
    for (int i = 0; i < 64; ++i) registers.push_back(Shadow(*system, i));
    size_t writes = CodecWriteCount();

    for (const auto& c : cases) {
        // The trace grows through the whole test. Remembering its length lets the checks below
        // look at just the lines this request added.
        size_t lines = system->Trace().size();
        sim::PropertyRequest r;
        r.id = c.property;
        r.verb = c.verb;
        r.node = c.node;
        r.instance = c.instance;
        // At most 4 bytes are copied because the source is a 32-bit integer; a larger size in a
        // new case would otherwise read past it.
        r.value.resize(std::min<size_t>(c.valueSize, 4));
        std::memcpy(r.value.data(), &c.value, r.value.size());
        // The announced size is set separately from the bytes, so the handler sees the size that
        // the case is about.
        r.valueSize = c.valueSize;
        auto reply = client->Request("Topology", r);
        EXPECT_EQ(reply.status, c.status) << c.what;
        // A refused request must hand back no data and must not have written past its buffer.
        EXPECT_TRUE(reply.value.empty()) << c.what;
        EXPECT_FALSE(reply.overrun) << c.what;
        std::vector<std::string> errors;
        // Other parts of the system may trace during the request too, so lines are picked by the
        // mixer's prefix.
        for (size_t i = lines; i < system->Trace().size(); ++i)
            if (system->Trace()[i].starts_with("AC97 Mixer: ")) errors.push_back(system->Trace()[i]);
        if (c.message) {
            // Exactly one line is required, so a handler that reports the same fault twice fails
            // as well. The assertion is a fatal one because the next line reads the first element.
            ASSERT_EQ(errors.size(), 1u) << c.what;
            EXPECT_NE(errors[0].find(c.message), std::string::npos) << c.what << ": " << errors[0];
        } else {
            // The conditional keeps the failure text from reading the first element of an empty
            // list.
            EXPECT_TRUE(errors.empty()) << c.what << ": " << (errors.empty() ? "" : errors[0]);
        }
    }

    // Neither a write with an unchanged value nor a change of the cache alone may slip through,
    // hence the count, the registers and the cache are each compared.
    EXPECT_EQ(CodecWriteCount(), writes);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(Shadow(*system, i), registers[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(Cache(), cache);
}

// The handlers' own checks of the property and of the node's kind, which
// the port's dispatch never lets through: called as the port would call
// them.
TEST_F(MixerTest, HandlersRefuseAnotherPropertyOrKindOfNode)
{
    Boot();
    PUNKNOWN mixer = nullptr;
    // The handlers need the driver's own miniport object as their target, so it is taken from the
    // port of the first subdevice, inside Enter like the handler calls below.
    system->Enter([&] { mixer = plat::PortMiniport(system->Platform().Subdevice(0).port); });
    ASSERT_NE(mixer, nullptr);

    // A direct handler call with one thing wrong, and the trace it must leave.
    struct Case {
        NTSTATUS (*handler)(PPCPROPERTY_REQUEST);
        ULONG id;
        ULONG node;
        ULONG verb;
        const char* message;
    };
    // Most handlers appear twice: once with a property id that is not theirs on a proper node,
    // once with their own id on a node of another kind. The basic support and CPU resources
    // handlers are also called with a verb they do not serve. The number in brackets in some
    // messages is the node's number.
    const Case cases[] = {
        {PropertyHandler_Volume, 13, WSS_MASTER_VOLUME, 1,
         "Volume property handler called but VOLUMELEVEL not requested!"},
        {PropertyHandler_Volume, 4, WSS_MASTER_MUTE, 1,
         "Volume property handler called for a node that is no volume (23)!"},
        {PropertyHandler_BasicSupport, 4, WSS_MASTER_VOLUME, 1,
         "Support property handler with unknown property!"},
        {PropertyHandler_BasicSupport, 4, WSS_MASTER_MUTE, 0x200,
         "Support called with invalid node!"},
        {PropertyHandler_Mute, 4, WSS_MASTER_MUTE, 1,
         "Mute property handler called but MUTE not requested!"},
        {PropertyHandler_Mute, 13, WSS_MASTER_VOLUME, 1, "Mute called with invalid node!"},
        {PropertyHandler_Agc, 13, WSS_MIC_BOOST, 1,
         "Agc property handler called but AGC not requested!"},
        {PropertyHandler_Agc, 21, WSS_MIC_MUTE, 1,
         "Agc property handler called with invalid node!"},
        {PropertyHandler_Mux, 21, WSS_ADC_SELECT, 1,
         "Mux property handler called but MUX_SOURCE not requested!"},
        {PropertyHandler_Mux, 12, WSS_MIC_MUTE, 1,
         "Mux property handler called with invalid node (7)!"},
        {PropertyHandler_CpuResources, 4, WSS_MIC_MUTE, 1,
         "CpuResources property handler called but CPU_RESOURCES"},
        {PropertyHandler_CpuResources, 33, WSS_MIC_MUTE, 2,
         "CpuResources property handler called without GET!"},
    };
    for (const auto& c : cases) {
        // The item carries the id under test together with the handler itself, as the handler
        // reads the property from the request's item.
        PCPROPERTY_ITEM item = {&KSPROPSETID_Audio, c.id, 0, c.handler};
        // Instance and value have full size, so the size checks cannot be what refuses the call
        // and the expected message must come from the check under test.
        LONG channel[2] = {0, 0};
        LONG value = 0;
        PCPROPERTY_REQUEST request = {mixer, nullptr, c.node, &item, c.verb, sizeof(channel), channel, 4, &value,
                                      nullptr};
        NTSTATUS status = STATUS_SUCCESS;
        size_t lines = system->Trace().size();
        system->Enter([&] { status = c.handler(&request); });
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << c.message;
        // The search starts at the trace length saved before the call, because an earlier case may
        // have left a similar line.
        EXPECT_GE(system->FindTrace(std::string("AC97 Mixer: ") + c.message, lines), 0) << c.message;
    }
    // The CPU resources refusal comes out as two trace lines. Its case in the table holds the
    // start of the first, and this looks for the second.
    EXPECT_GE(system->FindTrace("AC97 Mixer: not requested!"), 0);
}

// ---------------------------------------------------------------------------
// Basic support.

struct Stepped {
    // A caller with room for this part alone gets it without the two that follow.
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_MEMBERSHEADER header;
    KSPROPERTY_STEPPING_LONG stepping;
};

Stepped AsStepped(const sim::PropertyReply& reply)
{
    Stepped s;
    // Clearing first gives the parts that a short reply does not contain a defined value of zero.
    // A refused request therefore reads as a range from 0 to 0 with step 0, and callers that care
    // must check the status themselves.
    std::memset(&s, 0, sizeof s);
    // The smaller of the two sizes is copied, so neither a short reply is read past its end nor
    // the structure overrun by a long one.
    std::memcpy(&s, reply.value.data(), std::min(reply.value.size(), sizeof s));
    return s;
}

TEST_F(MixerTest, VolumeBasicSupportAnswersAsMuchAsTheBufferHolds)
{
    // MasterMin is given as a 4-byte value and MasterMax as a 2-byte one, to show that the size
    // decides whether an override of the range is taken.
    Boot({Dword("Mixer", "MasterMin", static_cast<uint32_t>(Db(-48))), Word("Mixer", "MasterMax", 0x0001)},
         std::nullopt, 0x100005);

    auto flags = client->BasicSupport(WSS_MASTER_VOLUME, kPropVolumeLevel, 4);
    ASSERT_EQ(flags.status, STATUS_SUCCESS);
    EXPECT_EQ(flags.value.size(), 4u);
    // The access flags: GET 0x1, SET 0x2 and basic support 0x200.
    EXPECT_EQ(flags.Long(), 0x203);

    // One byte short of the full 72, so the answer falls back to the 40-byte description; a partly
    // filled range must not be returned.
    auto description = client->BasicSupport(WSS_MASTER_VOLUME, kPropVolumeLevel, 71);
    ASSERT_EQ(description.status, STATUS_SUCCESS);
    ASSERT_EQ(description.value.size(), 40u);
    Stepped d = AsStepped(description);
    // Even the short answer names the full size, which tells the caller how large a buffer to
    // bring next time.
    EXPECT_EQ(d.description.DescriptionSize, 72u) << "the size of the full answer";
    EXPECT_TRUE(IsEqualGUIDAligned(d.description.PropTypeSet.Set, KSPROPTYPESETID_General));
    EXPECT_EQ(d.description.PropTypeSet.Id, (ULONG)VT_I4);
    EXPECT_EQ(d.description.MembersListCount, 1u);

    size_t lines = system->Trace().size();
    // Sent without a channel: the range belongs to the node, so basic support must not insist on
    // an instance.
    auto full = client->BasicSupport(WSS_MASTER_VOLUME, kPropVolumeLevel, 72, std::nullopt);
    ASSERT_EQ(full.status, STATUS_SUCCESS);
    ASSERT_EQ(full.value.size(), 72u);
    EXPECT_FALSE(full.overrun);
    Stepped s = AsStepped(full);
    EXPECT_EQ(s.header.MembersFlags, (ULONG)KSPROPERTY_MEMBER_STEPPEDRANGES);
    // The size of one stepping entry, not of the whole answer.
    EXPECT_EQ(s.header.MembersSize, 16u);
    EXPECT_EQ(s.header.MembersCount, 1u);
    EXPECT_EQ(s.stepping.Bounds.SignedMinimum, Db(-48)) << "a 4-byte registry value overrides";
    EXPECT_EQ(s.stepping.Bounds.SignedMaximum, 0) << "a 2-byte one does not";
    // Volumes count in 1/65536 dB, so a step of 1.5 dB is 1.5 * 65536 = 98304, the 0x18000 in the
    // trace below.
    EXPECT_EQ(s.stepping.SteppingDelta, 98304u);
    EXPECT_GE(system->FindTrace("AC97 Mixer: Node: 22", lines), 0);
    // -48 dB is -48 * 65536, which is 0xffd00000 as an unsigned hexadecimal number.
    EXPECT_GE(system->FindTrace("AC97 Mixer:   Max 0x0, Min 0xffd00000, Step 0x18000", lines), 0);

    // The registry is read on every full request.
    system->SetRegistryValue(Dword("Mixer", "MasterStep", 196608));
    EXPECT_EQ(AsStepped(client->BasicSupport(WSS_MASTER_VOLUME, kPropVolumeLevel, 80)).stepping.SteppingDelta,
              196608u);

    // The depth node reports plain steps from 0 to 15 instead of decibels, in the same structure.
    auto three = AsStepped(client->BasicSupport(WSS_3D_VOLUME, kPropVolumeLevel, 72));
    EXPECT_EQ(three.stepping.Bounds.SignedMinimum, 0);
    EXPECT_EQ(three.stepping.Bounds.SignedMaximum, 15);
    EXPECT_EQ(three.stepping.SteppingDelta, 1u);
    auto beep = AsStepped(client->BasicSupport(WSS_BEEP_VOLUME, kPropVolumeLevel, 72));
    EXPECT_EQ(beep.stepping.Bounds.SignedMinimum, Db(-45)) << "all 15 steps of the field";

    // Three bytes cannot even hold the flags. The refusal leaves two traces, one from the size
    // check and one from the handler that called it.
    auto tooSmall = client->BasicSupport(WSS_MASTER_VOLUME, kPropVolumeLevel, 3);
    EXPECT_EQ(tooSmall.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(system->TraceContains("AC97 Mixer: Support property handler called with an invalid value size!"));
    EXPECT_TRUE(system->TraceContains("AC97 Mixer: Support handler failed!"));
}

// ---------------------------------------------------------------------------
// GET then SET of the answer keeps the codec exactly, and every answer lies
// in the node's advertised range: for codec settings of several shapes, the
// channels different, every field from its lowest to its highest step.

struct RoundTripShape {
    const char* name;
    // The cut happens when the registry values are built, so one pair serves fields of 3 to 6
    // bits.
    uint8_t left, right;  // steps, cut to each field's width
    bool muted;
    uint16_t generalPurpose;
};

void PrintTo(const RoundTripShape& c, std::ostream* os) { *os << c.name; }

// Builds the start-up registers from one shape. For left 31, right 22 and muted, a 5-bit stereo
// register becomes 0x8000 | 0x1F00 | 0x16 = 0x9F16, while the 4-bit record gain takes the low bits
// of both and becomes 0x8F06.
std::vector<sim::RegValue> ShapeRegistry(const RoundTripShape& c)
{
    auto stereo = [&](unsigned width) {
        const unsigned mask = (1u << width) - 1;
        return uint16_t((c.muted ? 0x8000 : 0) | (c.left & mask) << 8 | (c.right & mask));
    };
    // One field, filled from the left value. The shift is there for the beep, whose 4 bits start
    // at bit 1: 15 steps become 0x1E.
    auto mono = [&](unsigned width, unsigned shift = 0) {
        return uint16_t((c.muted ? 0x8000 : 0) | (c.left & ((1u << width) - 1)) << shift);
    };
    // The record select gets the same source in both halves, because the mux node can name just
    // one input for the two channels. The boost bit of the microphone follows the lowest bit of
    // the right value, so the shapes cover it both on and off.
    return {Word("Pelk", "MasterVolume", stereo(6)),  Word("Pelk", "HPhoneVolume", stereo(6)),
            Word("Pelk", "MonoOutVolume", mono(6)),   Word("Pelk", "BeepVolume", mono(4, 1)),
            Word("Pelk", "PhoneVolume", mono(5)),     Word("Pelk", "MicVolume", uint16_t(mono(5) | (c.right & 1) << 6)),
            Word("Pelk", "LineInVolume", stereo(5)),  Word("Pelk", "CdVolume", stereo(5)),
            Word("Pelk", "VideoVolume", stereo(5)),   Word("Pelk", "AuxVolume", stereo(5)),
            Word("Pelk", "PcmOutVolume", stereo(5)),  Word("Pelk", "RecordGain", stereo(4)),
            Word("Pelk", "RecordSelect", uint16_t((c.left & 7) << 8 | (c.left & 7))),
            Word("Pelk", "GeneralPurpose", c.generalPurpose), Word("Pelk", "3DControl", mono(4))};
}

class RoundTrip : public MixerTest, public ::testing::WithParamInterface<RoundTripShape> {};

TEST_P(RoundTrip, GetThenSetKeepsEveryFieldAndStaysInRange)
{
    Boot(ShapeRegistry(GetParam()));
    // Reads each register from the master volume to the 3D control; AC'97 registers lie at even
    // offsets, hence the step of 2.
    auto registers = [&] {
        std::vector<uint16_t> values;
        for (uint16_t offset = kMasterReg; offset <= k3dReg; offset += 2) values.push_back(Reg(offset));
        return values;
    };
    const auto before = registers();
    for (uint32_t node = 0; node < WSS_NODE_COUNT; ++node) {
        // Carried into each message, since the loop runs over all nodes within one test.
        const std::string what = MixerNodeName[node];
        switch (MixerNode[node].Kind) {
            case NODE_VOLUME: {
                // The range is asked from the driver and not taken from a table, because what
                // matters here is that the driver's two answers agree with each other.
                auto range = AsStepped(client->BasicSupport(node, kPropVolumeLevel, 72)).stepping.Bounds;
                for (int32_t channel = 0; channel < client->Channels(node); ++channel) {
                    auto value = Get(node, kPropVolumeLevel, channel);
                    ASSERT_TRUE(value) << what;
                    EXPECT_GE(*value, range.SignedMinimum) << what << " channel " << channel;
                    EXPECT_LE(*value, range.SignedMaximum) << what << " channel " << channel;
                    EXPECT_EQ(Set(node, kPropVolumeLevel, channel, *value), STATUS_SUCCESS) << what;
                    // Compared after each single SET, so that the first change is tied to the node
                    // and channel that caused it. Nodes behind an unselected mux are included:
                    // their SET must leave the registers alone too.
                    EXPECT_EQ(registers(), before) << what << " channel " << channel;
                }
                break;
            }
            case NODE_MUTE:
            case NODE_AGC: {
                const uint32_t property = MixerNode[node].Kind == NODE_MUTE ? kPropMute : kPropAgc;
                for (int32_t channel = 0; channel < client->Channels(node); ++channel) {
                    auto value = Get(node, property, channel);
                    ASSERT_TRUE(value) << what;
                    EXPECT_EQ(Set(node, property, channel, *value), STATUS_SUCCESS) << what;
                    EXPECT_EQ(registers(), before) << what << " channel " << channel;
                }
                break;
            }
            // Selecting the input that is already selected may write gains from the driver's
            // stored values again, so this also checks that those still match what the codec
            // holds.
            case NODE_MUX: {
                auto value = Get(node, kPropMuxSource, std::nullopt);
                ASSERT_TRUE(value) << what;
                auto range = AsStepped(client->BasicSupport(node, kPropMuxSource, 72)).stepping.Bounds;
                EXPECT_GE(*value, range.SignedMinimum) << what;
                EXPECT_LE(*value, range.SignedMaximum) << what;
                EXPECT_EQ(Set(node, kPropMuxSource, std::nullopt, *value), STATUS_SUCCESS) << what;
                EXPECT_EQ(registers(), before) << what;
                break;
            }
            case NODE_SUM: break;
        }
    }
}

// The left and right values differ in most shapes, in both directions, so that swapped channels
// cannot pass. Values above a field's width are cut: 63 and 62 become 31 and 30 in a 5-bit field
// and 15 and 14 in the record gain.
INSTANTIATE_TEST_SUITE_P(
    Shapes, RoundTrip,
    ::testing::Values(RoundTripShape{"Lowest", 0, 0, false, 0x0000}, RoundTripShape{"LeftAboveRight", 1, 0, true, 0x2300},
                      RoundTripShape{"RightAboveLeft", 4, 9, false, 0x0200},
                      RoundTripShape{"Middle", 8, 13, true, 0x2000}, RoundTripShape{"Upper", 15, 11, false, 0x0100},
                      RoundTripShape{"FiveBitTop", 31, 22, true, 0x2200},
                      RoundTripShape{"Highest", 63, 62, false, 0x2300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MixerTest, MuxBasicSupportAnswersItsInputsAndChangesNothing)
{
    Boot();
    size_t writes = CodecWriteCount();
    auto flags = client->BasicSupport(WSS_ADC_SELECT, kPropMuxSource, 4, std::nullopt);
    ASSERT_EQ(flags.status, STATUS_SUCCESS);
    EXPECT_EQ(flags.Long(), 0x203);
    EXPECT_EQ(flags.value.size(), 4u);
    EXPECT_EQ(client->BasicSupport(WSS_ADC_SELECT, kPropMuxSource, 40, std::nullopt).value.size(), 40u);

    // Inputs are numbered from 1, so the highest value equals the number of inputs. The type is
    // unsigned here, unlike the signed one of the volumes, and the bounds are read through the
    // unsigned members.
    for (auto [node, inputs] : {std::pair{WSS_ADC_SELECT, 8}, std::pair{WSS_MONO_SELECT, 2}}) {
        auto full = client->BasicSupport(node, kPropMuxSource, 72, std::nullopt);
        ASSERT_EQ(full.status, STATUS_SUCCESS);
        ASSERT_EQ(full.value.size(), 72u);
        Stepped s = AsStepped(full);
        EXPECT_EQ(s.description.PropTypeSet.Id, (ULONG)VT_UI4);
        EXPECT_EQ(s.stepping.Bounds.UnsignedMinimum, 1u);
        EXPECT_EQ(s.stepping.Bounds.UnsignedMaximum, static_cast<ULONG>(inputs));
        EXPECT_EQ(s.stepping.SteppingDelta, 1u);
    }
    // Asking about a mux must not count as selecting: no write went out and the microphone is
    // still the source.
    EXPECT_EQ(CodecWriteCount(), writes);
    EXPECT_EQ(Get(WSS_ADC_SELECT, kPropMuxSource, std::nullopt), 1);

    // Mute nodes declare no basic support: the port answers for them.
    auto mute = client->BasicSupport(WSS_MASTER_MUTE, kPropMute, 40);
    ASSERT_EQ(mute.status, STATUS_SUCCESS);
    // The port's own answer has no members list, which means that no range is offered, but the
    // access flags are still filled in.
    EXPECT_EQ(AsStepped(mute).description.MembersListCount, 0u);
    EXPECT_EQ(mute.Long(), 0x203);
}

// ---------------------------------------------------------------------------
// Every node against the codec's register map and the node's range: an
// independent table of where each node's field lies (AC'97 register, lowest
// bit, width) and of the range its basic support gives. A SET at each end of
// the range must fill or empty exactly that field in the codec, leave every
// other bit of every register as it was, and be answered back by a GET.

struct VolumeField {
    uint32_t node;
    int32_t channel;
    uint16_t reg;
    int shift;
    int width;
    int32_t min, max, step;          // the basic-support range
    // Which end is all ones depends on the kind of field: attenuations and input gains are full at
    // the minimum, record gains and the 3D depth at the maximum.
    uint16_t stepsAtMin, stepsAtMax;  // the field's value at each end
    uint32_t muxNode;                 // the mux that routes this node to the codec, or 0
    int32_t muxInput;
};

// Zero can mark the absence of a mux as long as node 0 is not itself a mux.
constexpr uint32_t kNoMux = 0;
constexpr int32_t kDb15 = 98304;  // 1.5 dB

// Input gains: +12 dB at step 0 down to -34.5 dB at step 31.
#define GAIN(node, ch, reg, shift) {node, ch, reg, shift, 5, Db(-34.5), Db(12), kDb15, 31, 0, kNoMux, 0}
// Outputs: 0 dB at step 0 down to -94.5 dB at step 63.
#define ATTEN(node, ch, reg, shift, mux, input) {node, ch, reg, shift, 6, Db(-94.5), 0, kDb15, 63, 0, mux, input}
// Record gains: 0 dB at step 0 up to +22.5 dB at step 15, one Record Gain
// register for all eight, reached by the node of the selected source.
#define RECORD(node, ch, input) \
    {node, ch, kRecordGainReg, (ch) ? 0 : 8, 4, 0, Db(22.5), kDb15, 0, 15, WSS_ADC_SELECT, input}

// One row for each channel of each volume node, 37 channels' worth of fields kept apart from the
// driver's own tables. A new volume node needs its rows here, or the test of nodes with a range
// fails for it.
const VolumeField kVolumeFields[] = {
    GAIN(WSS_PCM_OUT_VOLUME, 0, kPcmReg, 8),
    GAIN(WSS_PCM_OUT_VOLUME, 1, kPcmReg, 0),
    GAIN(WSS_CD_VOLUME, 0, kCdReg, 8),
    GAIN(WSS_CD_VOLUME, 1, kCdReg, 0),
    GAIN(WSS_MIC_VOLUME, 0, kMicReg, 0),
    GAIN(WSS_LINE_VOLUME, 0, 0x10, 8),
    GAIN(WSS_LINE_VOLUME, 1, 0x10, 0),
    GAIN(WSS_AUX_VOLUME, 0, 0x16, 8),
    GAIN(WSS_AUX_VOLUME, 1, 0x16, 0),
    GAIN(WSS_VIDEO_VOLUME, 0, 0x14, 8),
    GAIN(WSS_VIDEO_VOLUME, 1, 0x14, 0),
    GAIN(WSS_PHONE_VOLUME, 0, 0x0C, 0),
    // The depth in its own steps, 0 to 15.
    {WSS_3D_VOLUME, 0, k3dReg, 0, 4, 0, 15, 1, 0, 15, kNoMux, 0},
    // The beep: 0 dB down to -45 dB in 3 dB steps, bits 4:1.
    {WSS_BEEP_VOLUME, 0, kBeepReg, 1, 4, Db(-45), 0, 2 * kDb15, 15, 0, kNoMux, 0},
    ATTEN(WSS_MASTER_VOLUME, 0, kMasterReg, 8, kNoMux, 0),
    ATTEN(WSS_MASTER_VOLUME, 1, kMasterReg, 0, kNoMux, 0),
    ATTEN(WSS_HPHONE_VOLUME, 0, kHPhoneReg, 8, kNoMux, 0),
    ATTEN(WSS_HPHONE_VOLUME, 1, kHPhoneReg, 0, kNoMux, 0),
    ATTEN(WSS_MONO_PCM_VOLUME, 0, kMonoReg, 0, WSS_MONO_SELECT, 1),
    ATTEN(WSS_MONO_MIC_VOLUME, 0, kMonoReg, 0, WSS_MONO_SELECT, 2),
    RECORD(WSS_MIC_IN_VOLUME, 0, 1),    RECORD(WSS_MIC_IN_VOLUME, 1, 1),
    RECORD(WSS_CD_IN_VOLUME, 0, 2),     RECORD(WSS_CD_IN_VOLUME, 1, 2),
    RECORD(WSS_VIDEO_IN_VOLUME, 0, 3),  RECORD(WSS_VIDEO_IN_VOLUME, 1, 3),
    RECORD(WSS_AUX_IN_VOLUME, 0, 4),    RECORD(WSS_AUX_IN_VOLUME, 1, 4),
    RECORD(WSS_LINE_IN_VOLUME, 0, 5),   RECORD(WSS_LINE_IN_VOLUME, 1, 5),
    RECORD(WSS_STEREO_MIX_IN_VOLUME, 0, 6), RECORD(WSS_STEREO_MIX_IN_VOLUME, 1, 6),
    RECORD(WSS_MONO_MIX_IN_VOLUME, 0, 7),   RECORD(WSS_MONO_MIX_IN_VOLUME, 1, 7),
    RECORD(WSS_PHONE_IN_VOLUME, 0, 8),  RECORD(WSS_PHONE_IN_VOLUME, 1, 8),
};

#undef GAIN
#undef ATTEN
#undef RECORD

// One-bit nodes: mutes, the two AGC switches; the 3D mute's bit is the
// enhancement's on, set when unmuted.
struct FlagField {
    uint32_t node;
    uint32_t property;
    uint16_t reg;
    int bit;
    // Set where the bit means the opposite of the property's value, as with the 3D enhancement,
    // whose bit is 1 when the node is unmuted.
    bool inverted;
};

// The bit is given as a number: 15 is the usual mute bit of a volume register, 13 and 8 lie in
// General Purpose, and 6 is the microphone's boost.
const FlagField kFlagFields[] = {
    {WSS_PCM_OUT_MUTE, kPropMute, kPcmReg, 15, false},
    {WSS_CD_MUTE, kPropMute, kCdReg, 15, false},
    {WSS_MIC_MUTE, kPropMute, kMicReg, 15, false},
    {WSS_LINE_MUTE, kPropMute, 0x10, 15, false},
    {WSS_AUX_MUTE, kPropMute, 0x16, 15, false},
    {WSS_VIDEO_MUTE, kPropMute, 0x14, 15, false},
    {WSS_3D_MUTE, kPropMute, kGeneralPurposeReg, 13, true},
    {WSS_PHONE_MUTE, kPropMute, 0x0C, 15, false},
    {WSS_BEEP_MUTE, kPropMute, kBeepReg, 15, false},
    {WSS_MASTER_MUTE, kPropMute, kMasterReg, 15, false},
    {WSS_HPHONE_MUTE, kPropMute, kHPhoneReg, 15, false},
    {WSS_MIC_BOOST, kPropAgc, kMicReg, 6, false},
    {WSS_MIC_ALTERNATE, kPropAgc, kGeneralPurposeReg, 8, false},
};

// Compares the whole codec before and after a request, so a test has to take its snapshot directly
// before the SET it judges.
class FieldLayout : public MixerTest {
protected:
    // Reads the simulated codec itself, not the driver's shadow, so a driver whose shadow and
    // codec had drifted apart would be caught. Element i holds the register at offset 2 * i, from
    // 0 to 0x7E.
    std::array<uint16_t, 64> Codec()
    {
        std::array<uint16_t, 64> registers{};
        for (unsigned i = 0; i < registers.size(); ++i)
            registers[i] = system->Machine().CodecRegister(0, static_cast<uint8_t>(2 * i));
        return registers;
    }
    // The codec as before, but for the one field, which must hold value.
    void ExpectOnlyField(const std::array<uint16_t, 64>& before, uint16_t reg, int shift, int width,
                         unsigned value, const std::string& what)
    {
        const auto after = Codec();
        const uint16_t mask = static_cast<uint16_t>(((1u << width) - 1) << shift);
        EXPECT_EQ((after[reg / 2] & mask) >> shift, value) << what << ": the field in register 0x" << std::hex << reg;
        for (unsigned i = 0; i < after.size(); ++i) {
            // In the field's own register the bits outside the mask must be kept, in the others
            // all 16 bits.
            const uint16_t keep = i == reg / 2u ? static_cast<uint16_t>(~mask) : 0xFFFF;
            EXPECT_EQ(after[i] & keep, before[i] & keep)
                << what << ": register 0x" << std::hex << 2 * i << " changed outside the field";
        }
    }
};

TEST_F(FieldLayout, EveryVolumeChannelDrivesItsOwnFieldOverItsWholeRange)
{
    Boot();
    for (const auto& f : kVolumeFields) {
        const std::string what = std::string(MixerNodeName[f.node]) + (f.channel ? " right" : " left");
        // A node behind a mux writes to the codec only while its path is selected, so the path is
        // switched first. This happens before the snapshot, since switching itself changes
        // registers.
        if (f.muxNode != kNoMux) {
            ASSERT_EQ(Set(f.muxNode, kPropMuxSource, std::nullopt, f.muxInput), STATUS_SUCCESS);
        }

        auto range = AsStepped(client->BasicSupport(f.node, kPropVolumeLevel, 72)).stepping;
        EXPECT_EQ(range.Bounds.SignedMinimum, f.min) << what;
        EXPECT_EQ(range.Bounds.SignedMaximum, f.max) << what;
        EXPECT_EQ(range.SteppingDelta, static_cast<ULONG>(f.step)) << what;

        // The minimum is set twice because the field may already hold it when the loop starts.
        // Coming down from the maximum makes sure that a real change from full to empty, or back,
        // is seen in both directions.
        for (auto [value, steps] : {std::pair{f.min, f.stepsAtMin}, std::pair{f.max, f.stepsAtMax},
                                    std::pair{f.min, f.stepsAtMin}}) {
            const auto before = Codec();
            ASSERT_EQ(Set(f.node, kPropVolumeLevel, f.channel, value), STATUS_SUCCESS) << what;
            ExpectOnlyField(before, f.reg, f.shift, f.width, steps, what + " at " + std::to_string(value));
            EXPECT_EQ(Get(f.node, kPropVolumeLevel, f.channel), value) << what;
        }
        // One step in from the top lands on the next step of the field.
        const auto before = Codec();
        const int32_t inner = f.max - f.step;
        // A field that is 0 at the maximum counts up on the way down, the others count down. For
        // the master, 0 dB less 1.5 dB is step 1; for a record gain, 22.5 dB less 1.5 dB is 21 dB,
        // step 14.
        const unsigned innerSteps = f.stepsAtMax == 0 ? 1u : static_cast<unsigned>(f.stepsAtMax - 1);
        ASSERT_EQ(Set(f.node, kPropVolumeLevel, f.channel, inner), STATUS_SUCCESS) << what;
        ExpectOnlyField(before, f.reg, f.shift, f.width, innerSteps, what + " one step in");
        EXPECT_EQ(Get(f.node, kPropVolumeLevel, f.channel), inner) << what;
    }
}

TEST_F(FieldLayout, EveryMuteAndSwitchDrivesItsOwnBit)
{
    Boot();
    for (const auto& f : kFlagFields) {
        const std::string what = MixerNodeName[f.node];
        const int32_t channels = client->Channels(f.node);
        // Two rounds, so that both changes of the bit are seen whatever it held at first.
        for (int32_t value : {1, 0, 1, 0}) {
            for (int32_t channel = 0; channel < channels; ++channel) {
                const auto before = Codec();
                ASSERT_EQ(Set(f.node, f.property, channel, value), STATUS_SUCCESS) << what;
                // The two conditions are compared for being different, which flips the expected
                // bit for inverted rows: muting the 3D node expects 0, unmuting it 1.
                ExpectOnlyField(before, f.reg, f.bit, 1, (value != 0) != f.inverted ? 1u : 0u,
                                what + " set to " + std::to_string(value));
                // A stereo node has one bit for both channels, so a SET through one must be
                // answered by the other too.
                for (int32_t other = 0; other < channels; ++other)
                    EXPECT_EQ(Get(f.node, f.property, other), value) << what << " channel " << other;
            }
        }
    }
}

TEST_F(FieldLayout, BothMuxesDriveTheirSelectFields)
{
    Boot();
    for (int32_t input : {8, 1, 5, 2}) {
        const auto before = Codec();
        ASSERT_EQ(Set(WSS_ADC_SELECT, kPropMuxSource, std::nullopt, input), STATUS_SUCCESS);
        const auto after = Codec();
        // Input 8 is stored as 7 in both halves, 0x0707; comparing the whole register also shows
        // that no other bit is set.
        EXPECT_EQ(after[kRecordSelectReg / 2], (input - 1) << 8 | (input - 1));
        for (unsigned i = 0; i < after.size(); ++i)
            if (i != kRecordSelectReg / 2 && i != kRecordGainReg / 2) {
                EXPECT_EQ(after[i], before[i]) << i;
            }
        EXPECT_EQ(Get(WSS_ADC_SELECT, kPropMuxSource, std::nullopt), input);
    }
    for (int32_t input : {2, 1, 2}) {
        const auto before = Codec();
        ASSERT_EQ(Set(WSS_MONO_SELECT, kPropMuxSource, std::nullopt, input), STATUS_SUCCESS);
        const auto after = Codec();
        // Bit 9 of General Purpose holds the input less one. The next check covers the other bits
        // of that register, which belong to the 3D switch and the microphone choice among others.
        EXPECT_EQ((after[kGeneralPurposeReg / 2] >> 9) & 1, input - 1);
        EXPECT_EQ(after[kGeneralPurposeReg / 2] & ~0x0200, before[kGeneralPurposeReg / 2] & ~0x0200);
        EXPECT_EQ(Get(WSS_MONO_SELECT, kPropMuxSource, std::nullopt), input);
    }
}

// The nodes without a range refuse basic support of the volume property.
TEST_F(FieldLayout, OnlyVolumeNodesHaveARange)
{
    Boot();
    // A set, because stereo nodes and record gains have two rows each in the table and must count
    // once.
    std::set<uint32_t> volumes;
    for (const auto& f : kVolumeFields) volumes.insert(f.node);
    for (uint32_t node = 0; node < WSS_NODE_COUNT; ++node) {
        auto reply = client->BasicSupport(node, kPropVolumeLevel, 72);
        // Checked in both directions: a volume node without a range fails, and so does another
        // node that offers one.
        EXPECT_EQ(reply.Ok(), volumes.count(node) == 1) << MixerNodeName[node];
    }
    // Guards the table itself, so that a row lost from it is noticed by its count.
    EXPECT_EQ(volumes.size(), 21u);
}

// A failed codec write passes the write's status up, and the node goes on
// answering what the codec holds.
TEST_F(MixerTest, FailedCodecWriteReturnsItsStatus)
{
    Boot();
    // Makes the simulated codec stay busy for long enough that the driver gives up on the write.
    system->Machine().Faults().casHeldReads = 1000;
    EXPECT_EQ(Set(WSS_PCM_OUT_VOLUME, kPropVolumeLevel, 0, Db(-6)), STATUS_IO_TIMEOUT);
    EXPECT_TRUE(system->TraceContains("AC97 Mixer: WriteBitsToMixer failed to write the codec register!"));
    EXPECT_TRUE(system->TraceContains("AC97 Mixer: Volume property handler could not get the value!"));
    // The fault is removed before reading back, so that the checks below see the codec's state and
    // not a second failure.
    system->Machine().Faults().casHeldReads = 0;
    // The -6 dB that did not arrive must not be remembered: the answer is still 0 dB, the 8 steps
    // of the default 0x0808.
    EXPECT_EQ(Get(WSS_PCM_OUT_VOLUME, kPropVolumeLevel, 0), 0);
    EXPECT_EQ(Reg(kPcmReg), 0x0808);
}

// The miniport object outside a port: its interfaces, and an Init whose
// adapter offers no codec interface.
TEST_F(MixerTest, MiniportAnswersItsInterfacesAndRefusesAnAdapterWithoutTheCodec)
{
    Boot({}, std::nullopt, 0x7);
    system->Enter([&] {
        PUNKNOWN unknown = nullptr;
        // A fatal assertion inside the lambda leaves just the lambda; the trace checks after Enter
        // would still run.
        ASSERT_EQ(CreateAc97Mixer(&unknown, CLSID_PortTopology, nullptr, NonPagedPool), STATUS_SUCCESS);
        // The last pointer starts out non-null on purpose, so that the check after the failed
        // query proves it was cleared and was not null from the beginning.
        PVOID topology = nullptr, base = nullptr, wave = &base;
        EXPECT_EQ(unknown->QueryInterface(IID_IMiniportTopology, &topology), STATUS_SUCCESS);
        EXPECT_EQ(unknown->QueryInterface(IID_IUnknown, &base), STATUS_SUCCESS);
        // Both queries must give the same address, since COM identity is decided by comparing
        // IUnknown pointers.
        EXPECT_EQ(topology, base);
        EXPECT_EQ(unknown->QueryInterface(IID_IMiniportWavePci, &wave), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(wave, nullptr);
        auto* miniport = static_cast<PMINIPORTTOPOLOGY>(topology);
        EXPECT_EQ(miniport->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr), STATUS_NOT_IMPLEMENTED);
        // The mixer itself is an adapter without IPelk.
        EXPECT_EQ(miniport->Init(unknown, nullptr, nullptr), STATUS_INVALID_PARAMETER);
        // Creation and the two successful queries each hold one reference. After these two are
        // given back, the last Release must return 0; anything else means that the refused query
        // or the failed Init kept a reference.
        miniport->Release();
        static_cast<PUNKNOWN>(base)->Release();
        EXPECT_EQ(unknown->Release(), 0u);
    });
    EXPECT_TRUE(system->TraceContains("AC97 Mixer: WARNING!  Query for interface failed!"));
    EXPECT_TRUE(system->TraceContains("AC97 Mixer: Couldn't get the hardware interface!"));
}

}  // namespace
}  // namespace systest
