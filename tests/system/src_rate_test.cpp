// The converters run at the stream's rate: for every codec model and every
// "SrcType", a stream the wave filter admits makes the DAC (playback) or the
// PCM ADC (capture) run at the stream's own rate, right after the start and
// again after a trip through D3.
#include <cmath>

#include "sim/stream.h"
#include "wave_rig.h"

namespace systest {
namespace {

using machine::CodecModel;

constexpr uint64_t kMs = 1'000'000;
constexpr uint32_t D0 = 1, D3 = 4;

struct SrcRateCase {
    CodecModel model;
    uint8_t srcType;  // 0: not set, the mode is detected
    ULONG mode;       // what the start must end with
};

// What each model can do: the maker's four and the other maker's codec have
// variable-rate audio, the maker's odd variants also the vendor full SRC;
// OtherNoVra runs at 48 kHz only, whatever is forced.
std::vector<SrcRateCase> Cases()
{
    struct ModelModes {
        CodecModel model;
        ULONG detected, forced2, forced3;
    };
    const ModelModes models[] = {
        {CodecModel::Tesmar, NoSrc, RequiredSrc, StandardSrc},
        {CodecModel::Ulkova, FullSrc, RequiredSrc, StandardSrc},
        {CodecModel::Framp, NoSrc, RequiredSrc, StandardSrc},
        {CodecModel::Ulkova3, FullSrc, RequiredSrc, StandardSrc},
        {CodecModel::Other, StandardSrc, RequiredSrc, StandardSrc},
        {CodecModel::OtherNoVra, NoSrc, NoSrc, NoSrc},
    };
    std::vector<SrcRateCase> cases;
    for (const auto& m : models) {
        cases.push_back({m.model, 0, m.detected});
        cases.push_back({m.model, 1, NoSrc});
        cases.push_back({m.model, 2, m.forced2});
        cases.push_back({m.model, 3, m.forced3});
        cases.push_back({m.model, 4, m.forced2});  // 4 forces the required mode
    }
    return cases;
}

// The rates each mode admits.
std::vector<uint32_t> RatesOf(ULONG mode)
{
    switch (mode) {
        case RequiredSrc:
            return {44100, 48000};
        case StandardSrc:
            return {8000, 11025, 16000, 22050, 44100, 48000};
        case FullSrc:
            return {7200, 11025, 32000, 44100, 48000};
        default:
            return {48000};
    }
}

double ConverterHz(sim::System& system, machine::Box box)
{
    system.RunFor(kMs);  // lets the machine catch up with the rate writes
    return system.Machine().ConverterRate(box).Hz();
}

// Every admitted rate, on both directions, runs its converter at that rate.
// The full SRC mode programs a clock divisor, so its rate is as close as
// one divisor step allows.
void ExpectConvertersFollowTheStreams(sim::System& system, ULONG mode, const char* when)
{
    for (uint32_t rate : RatesOf(mode)) {
        const double tolerance = mode == FullSrc ? rate * double(rate) / 24576000.0 : 0.0;
        for (bool capture : {false, true}) {
            auto open = sim::Stream::Open(system, capture ? sim::kPinCapture : sim::kPinPlayback, {rate});
            ASSERT_EQ(open.status, STATUS_SUCCESS) << when << ", rate " << rate << "\n" << TraceText(system);
            const double hz = ConverterHz(system, capture ? machine::Box::PcmIn : machine::Box::PcmOut);
            EXPECT_NEAR(hz, rate, tolerance) << when << (capture ? ", capture" : ", playback") << " at " << rate;
            open.stream->Close();
        }
    }
    // A rate the mode does not offer is refused, never played at another rate.
    if (mode == NoSrc || mode == RequiredSrc) {
        auto open = sim::Stream::Open(system, sim::kPinPlayback, {22050});
        EXPECT_NE(open.status, STATUS_SUCCESS) << when;
    }
}

class SrcRates : public testing::TestWithParam<SrcRateCase> {};

TEST_P(SrcRates, ConvertersRunAtTheStreamsRateAtStartAndAfterD3)
{
    const SrcRateCase& c = GetParam();
    std::vector<sim::RegValue> registry;
    if (c.model == CodecModel::Other || c.model == CodecModel::OtherNoVra)
        registry.push_back(Byte("Pendrix", "NonPendrixOverride", 1));
    if (c.srcType) registry.push_back(Byte("Pelk", "SrcType", c.srcType));
    sim::System system(Machine(c.model, registry));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
    ASSERT_EQ(Configuration(system).ulSrcMode, c.mode) << TraceText(system);

    ExpectConvertersFollowTheStreams(system, c.mode, "at start");
    ASSERT_EQ(system.RequestPower(D3), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    ASSERT_FALSE(system.PowerStatus().accessNotAllowed) << TraceText(system);
    ExpectConvertersFollowTheStreams(system, c.mode, "after D3");

    // A stream left open across the power-down keeps its rate.
    const uint32_t rate = RatesOf(c.mode).front();
    auto open = sim::Stream::Open(system, sim::kPinPlayback, {rate});
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(D3), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    const double tolerance = c.mode == FullSrc ? rate * double(rate) / 24576000.0 : 0.0;
    EXPECT_NEAR(ConverterHz(system, machine::Box::PcmOut), rate, tolerance);
    open.stream->Close();
    ExpectCleanRemoval(system);
}

TEST(SrcRatesForced, ACodecWithoutVariableRateFallsBackWithAWarning)
{
    sim::System system(Machine(CodecModel::OtherNoVra, {Byte("Pendrix", "NonPendrixOverride", 1),
                                                        Byte("Pelk", "SrcType", 2)}));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    long warning = system.FindTrace("rilvex Hw: WARNING!  The codec has no variable rate audio; forced SRC mode not possible!");
    EXPECT_GE(warning, 0) << TraceText(system);
    EXPECT_GT(system.FindTrace("rilvex Hw: Using software SRC.", warning < 0 ? 0 : warning), warning);
    EXPECT_FALSE(system.TraceContains("Using required SRC."));
    ExpectCleanRemoval(system);
}

std::string CaseName(const testing::TestParamInfo<SrcRateCase>& info)
{
    return std::string(machine::ModelName(info.param.model)) + "SrcType" + std::to_string(info.param.srcType);
}

INSTANTIATE_TEST_SUITE_P(ModelsAndSrcTypes, SrcRates, testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace systest
