// The bus-master engines: what each box does in the situations the ICH's
// documents describe, at the converter's rate and to the nanosecond, and
// which bytes reach the DAC or come from the ADC inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/ich.h"

namespace machine {
namespace {

constexpr uint32_t kNambar = 0xE000;
constexpr uint32_t kNabmbar = 0xE400;
constexpr uint16_t kIoc = 0x8000;
constexpr uint16_t kBup = 0x4000;

// 48 kHz frames from t = 0: frame k is asked for at ceil(k * 62500 / 3) ns.
constexpr uint64_t Frame(uint64_t k)
{
    return (k * 62'500 + 2) / 3;
}

class Sink final : public DacSink {
public:
    void Data(std::span<const uint8_t> bytes) override { data.insert(data.end(), bytes.begin(), bytes.end()); }
    void Fill(uint64_t samples, bool repeatLast) override
    {
        fill += samples;
        repeated = repeated || repeatLast;
    }
    void RateChanged(const Rate& r) override { rate = r; }
    std::vector<uint8_t> data;
    uint64_t fill = 0;
    bool repeated = false;
    Rate rate;
};

// Counts up from `next`, the same on both channels.
class Ramp final : public SignalSource {
public:
    explicit Ramp(int16_t start) : next(start) {}
    void Generate(std::span<int16_t> stereo) override
    {
        for (size_t i = 0; i + 1 < stereo.size(); i += 2) stereo[i] = stereo[i + 1] = next++;
    }
    void Skip(uint64_t frames) override { next = static_cast<int16_t>(next + frames); }
    int16_t next;
};

// A machine with a descriptor list and a data block, and the accesses the
// tests make.
struct Rig {
    explicit Rig(Config config = {}) : ich(config)
    {
        ich.SetBases(kNambar, kNabmbar);
        ich.SetDacSink(&sink);
        list = *ich.Memory().Allocate(32 * 8, 8);
        data = *ich.Memory().Allocate(64 * 1024, 4096);
    }

    // Descriptor i of the list at `at`: `samples` samples at data + offset.
    void Describe(unsigned i, uint32_t offset, uint16_t samples, uint16_t control, uint64_t at = 0)
    {
        uint8_t* p = ich.Memory().Translate((at ? at : list) + 8 * i, 8);
        const uint32_t address = static_cast<uint32_t>(data + offset);
        std::memcpy(p, &address, 4);
        std::memcpy(p + 4, &samples, 2);
        std::memcpy(p + 6, &control, 2);
    }
    void Out(uint64_t at, uint16_t offset, uint32_t value, unsigned width)
    {
        ich.Write(at, kNabmbar + offset, width, value);
    }
    uint32_t In(uint64_t at, uint16_t offset, unsigned width)
    {
        return ich.Read(at, kNabmbar + offset, width).value;
    }
    void Codec(uint64_t at, uint8_t offset, uint16_t value) { ich.Write(at, kNambar + offset, 2, value); }
    // PCM in records `line` at 0 dB on both sides.
    void RecordLine(SignalSource& line)
    {
        ich.SetInput(4, &line);
        Codec(10, 0x1A, 0x0404);
        Codec(10, 0x1C, 0x0000);  // record gain 0 dB, unmuted (it resets muted)
    }
    // Points the box at the list and starts it at `at`.
    void Start(uint16_t box, uint8_t lvi, uint64_t at, uint8_t enables = bits::kCrIoce | bits::kCrLvbie,
               uint64_t withList = 0)
    {
        Out(at - 2, box + reg::kBdbar, static_cast<uint32_t>(withList ? withList : list), 4);
        Out(at - 1, box + reg::kLvi, lvi, 1);
        Out(at, box + reg::kCr, enables | bits::kCrRpbm, 1);
    }
    const BoxRegisters& Box(uint16_t box) { return ich.BoxState(static_cast<machine::Box>(box >> 4)); }

    Ich ich;
    Sink sink;
    uint64_t list = 0;
    uint64_t data = 0;
};

class DmaTest : public testing::Test, protected Rig {};

struct Regs {
    uint8_t civ, piv;
    uint16_t picb, sr;
    bool line;
};

// One situation: descriptors of the PCM-out box, the last valid index, the
// start time, then register writes and checks in time order.
struct Situation {
    const char* name;
    std::vector<std::pair<uint16_t, uint16_t>> descriptors;  // samples, control
    uint8_t lvi;
    uint8_t enables;
    struct Step {
        uint64_t atNs;
        int cr = -1;   // write CR (RPBM and the enables)
        int lvi = -1;  // write LVI
        bool expect = false;
        Regs regs{};
    };
    std::vector<Step> steps;
};

Situation::Step Expect(uint64_t at, Regs r) { return {at, -1, -1, true, r}; }
Situation::Step WriteCr(uint64_t at, int cr) { return {at, cr, -1, false, {}}; }
Situation::Step WriteLvi(uint64_t at, int lvi) { return {at, -1, lvi, false, {}}; }

constexpr uint8_t kEnables = bits::kCrIoce | bits::kCrLvbie;
constexpr uint16_t kHalt = bits::kSrDch | bits::kSrCelv | bits::kSrLvbci;

// The engine starts at 1000 ns; 8 samples are 4 stereo frames, so the first
// buffer completes with frame 4.
const Situation kSituations[] = {
    {"StartFetchesTheFirstDescriptor", {{8, kIoc}, {8, kIoc}}, 1, kEnables,
     {Expect(1000, {0, 1, 8, 0, false}), Expect(Frame(1), {0, 1, 6, 0, false})}},
    {"CompletionWithIocSetsBcisAndMovesOn", {{8, kIoc}, {8, kIoc}}, 1, kEnables,
     {Expect(Frame(4) - 1, {0, 1, 2, 0, false}), Expect(Frame(4), {1, 2, 8, bits::kSrBcis, true})}},
    {"CompletionWithoutIocRaisesNothing", {{8, 0}, {8, 0}}, 1, kEnables,
     {Expect(Frame(4), {1, 2, 8, 0, false})}},
    {"TheLastValidBufferHalts", {{8, kIoc | kBup}}, 0, kEnables,
     {Expect(Frame(4), {0, 1, 0, kHalt | bits::kSrBcis, true}), Expect(Frame(40), {0, 1, 0, kHalt | bits::kSrBcis, true})}},
    {"WithoutEnablesTheStatusIsSetButTheLineStaysLow", {{8, kIoc}}, 0, 0,
     {Expect(Frame(4), {0, 1, 0, kHalt | bits::kSrBcis, false})}},
    {"AnLviWriteResumesAHaltedEngine", {{8, kIoc}, {8, kIoc}}, 0, kEnables,
     {WriteLvi(Frame(6), 1), Expect(Frame(6), {1, 2, 8, bits::kSrLvbci | bits::kSrBcis, true}),
      Expect(Frame(10), {1, 2, 0, kHalt | bits::kSrBcis, true})}},
    {"RewritingTheSameLviDoesNotResume", {{8, kIoc}, {8, kIoc}}, 0, kEnables,
     {WriteLvi(Frame(6), 0), Expect(Frame(6), {0, 1, 0, kHalt | bits::kSrBcis, true})}},
    {"PausingStopsAtOnceKeepsThePlaceAndHaltsAtTheNextFrame", {{8, kIoc}, {8, kIoc}}, 1, kEnables,
     {WriteCr(Frame(2), kEnables), Expect(Frame(2), {0, 1, 4, 0, false}), Expect(Frame(3) - 1, {0, 1, 4, 0, false}),
      Expect(Frame(3), {0, 1, 4, bits::kSrDch, false}), Expect(Frame(50), {0, 1, 4, bits::kSrDch, false}), WriteCr(Frame(50), kEnables | bits::kCrRpbm),
      Expect(Frame(51), {0, 1, 2, 0, false}), Expect(Frame(52), {1, 2, 8, bits::kSrBcis, true})}},
    {"ANewLviClearsCelvAlsoWhilePaused", {{8, kIoc}, {8, kIoc}}, 0, kEnables,
     {WriteCr(Frame(6), kEnables), Expect(Frame(6), {0, 1, 0, kHalt | bits::kSrBcis, true}), WriteLvi(Frame(7), 1),
      Expect(Frame(7), {0, 1, 0, bits::kSrDch | bits::kSrLvbci | bits::kSrBcis, true}),
      WriteCr(Frame(8), kEnables | bits::kCrRpbm), Expect(Frame(8), {1, 2, 8, bits::kSrLvbci | bits::kSrBcis, true})}},
    {"AnEmptyDescriptorIsPassedOver", {{0, kIoc}, {8, kIoc}}, 1, kEnables,
     {Expect(1000, {1, 2, 8, 0, false})}},
    {"AnEmptyLastValidDescriptorHaltsWithDchOnly", {{0, kIoc}}, 0, kEnables,
     {Expect(1000, {0, 1, 0, bits::kSrDch, false})}},
    {"OddLengthsShareFrames", {{3, kIoc}, {5, kIoc}}, 1, kEnables,
     {Expect(Frame(1), {0, 1, 1, 0, false}), Expect(Frame(2), {1, 2, 4, bits::kSrBcis, true}),
      Expect(Frame(4), {1, 2, 0, kHalt | bits::kSrBcis, true})}},
};

class EngineSituation : public DmaTest, public testing::WithParamInterface<Situation> {};

TEST_P(EngineSituation, Registers)
{
    const Situation& s = GetParam();
    for (unsigned i = 0; i < s.descriptors.size(); ++i)
        Describe(i, 64 * i, s.descriptors[i].first, s.descriptors[i].second);
    Start(reg::kBoxPo, s.lvi, 1000, s.enables);
    for (const auto& step : s.steps) {
        SCOPED_TRACE(step.atNs);
        if (step.cr >= 0)
            Out(step.atNs, reg::kBoxPo + reg::kCr, static_cast<uint32_t>(step.cr), 1);
        if (step.lvi >= 0)
            Out(step.atNs, reg::kBoxPo + reg::kLvi, static_cast<uint32_t>(step.lvi), 1);
        if (!step.expect)
            continue;
        ich.AdvanceTo(step.atNs);
        EXPECT_EQ(ich.InterruptAsserted(step.atNs), step.regs.line);
        const BoxRegisters& r = Box(reg::kBoxPo);
        EXPECT_EQ(r.civ, step.regs.civ);
        EXPECT_EQ(r.piv, step.regs.piv);
        EXPECT_EQ(r.picb, step.regs.picb);
        EXPECT_EQ(r.sr, step.regs.sr);
        EXPECT_EQ(ich.GlobalStatus(step.atNs) & bits::kStaPoInt ? 1 : 0,
                  r.sr & (bits::kSrBcis | bits::kSrLvbci | bits::kSrFifoe) ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(PcmOut, EngineSituation, testing::ValuesIn(kSituations),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaTest, TheDacGetsTheBytesInOrderThenTheUnderrunPolicy)
{
    std::vector<uint8_t> bytes(32);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
    std::memcpy(ich.Memory().Translate(data, bytes.size()), bytes.data(), bytes.size());
    // 3 + 5 + 8 samples over three descriptors; the last repeats its sample.
    Describe(0, 0, 3, kIoc);
    Describe(1, 6, 5, 0);
    Describe(2, 16, 8, kIoc);
    Start(reg::kBoxPo, 2, 1000);
    ich.AdvanceTo(Frame(100));
    EXPECT_EQ(sink.data, bytes);
    EXPECT_EQ(sink.fill, 2u * (100 - 8));
    EXPECT_TRUE(sink.repeated) << "BUP clear: the last sample again";
    // The next access tells whether the next event is due: none while halted.
    EXPECT_EQ(ich.NextDmaEventNs(Frame(100)), UINT64_MAX);
}

// A buffer may start at any even address on the ICH (bit 0 of the pointer
// is reserved); QEMU's engine reads from the address with bits 1:0 cleared.
TEST(DmaAlignment, TheIchReadsFromAWordAddressAQemuLikeEngineFromTheDwordBelow)
{
    for (DmaResume resume : {DmaResume::Ich, DmaResume::RefetchAtPiv}) {
        for (uint32_t offset : {2u, 3u}) {
            SCOPED_TRACE(resume == DmaResume::Ich ? "ICH" : "QEMU-like");
            SCOPED_TRACE(offset);
            Config config;
            config.dmaResume = resume;
            Rig rig(config);
            std::vector<uint8_t> bytes(32);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
            std::memcpy(rig.ich.Memory().Translate(rig.data, bytes.size()), bytes.data(), bytes.size());
            rig.Describe(0, offset, 8, kIoc);
            rig.Start(reg::kBoxPo, 0, 1000);
            rig.ich.AdvanceTo(Frame(20));
            const uint32_t from = resume == DmaResume::Ich ? offset & ~1u : offset & ~3u;
            EXPECT_EQ(rig.sink.data, std::vector<uint8_t>(bytes.begin() + from, bytes.begin() + from + 16));
        }
    }
}

TEST_F(DmaTest, AStallRaisesFifoErrorAndRepeatsTheLastSample)
{
    Describe(0, 0, 8, kIoc);
    Describe(1, 64, 8, kIoc);
    ich.Faults().dmaStall[static_cast<unsigned>(Box::PcmOut)] = {Frame(2), Frame(12)};
    Start(reg::kBoxPo, 1, 1000, kEnables | bits::kCrFeie);
    EXPECT_EQ(ich.NextDmaEventNs(1000), Frame(2));
    EXPECT_TRUE(ich.InterruptAsserted(Frame(2)));
    EXPECT_EQ(Box(reg::kBoxPo).sr, bits::kSrFifoe);
    ich.AdvanceTo(Frame(11));
    EXPECT_EQ(Box(reg::kBoxPo).picb, 6u) << "nothing taken from memory while stalled";
    EXPECT_EQ(sink.fill, 2u * 10);
    EXPECT_TRUE(sink.repeated);
    ich.AdvanceTo(Frame(14));
    EXPECT_EQ(Box(reg::kBoxPo).civ, 1u);
}

TEST_F(DmaTest, CaptureWritesTheSelectedInputsAndDropsNothingUntilAnOverrun)
{
    Ramp line(100), mic(-50);
    ich.SetInput(4, &line);  // line in
    ich.SetInput(0, &mic);
    Codec(10, 0x1A, 0x0404);  // record select: line in on both sides
    Codec(10, 0x1C, 0x0000);  // record gain 0 dB, unmuted (it resets muted)
    Describe(0, 0, 6, kIoc);
    Describe(1, 12, 6, kIoc);
    Start(reg::kBoxPi, 1, 1000);
    ich.AdvanceTo(Frame(6));
    const int16_t* pcm = reinterpret_cast<const int16_t*>(ich.Memory().Translate(data, 24));
    EXPECT_EQ(std::vector<int16_t>(pcm, pcm + 12),
              (std::vector<int16_t>{100, 100, 101, 101, 102, 102, 103, 103, 104, 104, 105, 105}));
    EXPECT_EQ(Box(reg::kBoxPi).sr, kHalt | bits::kSrBcis);

    // Halted at the last valid buffer, frames pass over; once the engine
    // goes on, they count as lost.
    ich.AdvanceTo(Frame(10));
    EXPECT_EQ(ich.DroppedFrames(), 0u);
    Describe(2, 24, 2, kIoc);
    Out(Frame(10), reg::kBoxPi + reg::kLvi, 2, 1);
    ich.AdvanceTo(Frame(11));
    EXPECT_EQ(ich.DroppedFrames(), 4u);
    EXPECT_EQ(pcm[12], 110) << "the frames asked for while halted were not kept";

    // Mic in is mono, from the microphone input.
    const uint64_t micList = *ich.Memory().Allocate(32 * 8, 8);
    Describe(0, 256, 4, kIoc, micList);
    Start(reg::kBoxMc, 0, Frame(20), kEnables, micList);
    ich.AdvanceTo(Frame(30));
    const int16_t* m = reinterpret_cast<const int16_t*>(ich.Memory().Translate(data + 256, 8));
    EXPECT_EQ(std::vector<int16_t>(m, m + 4), (std::vector<int16_t>{-50, -49, -48, -47}));
}

// A line input does not stop while the engine is paused: what it carries
// meanwhile is lost and counted, not held back for the resume.
TEST_F(DmaTest, ACaptureInputRunsOnWhileTheEngineIsPaused)
{
    Ramp line(100);
    RecordLine(line);
    Describe(0, 0, 200, kIoc);
    Start(reg::kBoxPi, 0, 1000);
    Out(Frame(5), reg::kBoxPi + reg::kCr, kEnables, 1);
    ich.AdvanceTo(Frame(15));
    Out(Frame(15), reg::kBoxPi + reg::kCr, kEnables | bits::kCrRpbm, 1);
    ich.AdvanceTo(Frame(17));
    const int16_t* pcm = reinterpret_cast<const int16_t*>(ich.Memory().Translate(data, 28));
    EXPECT_EQ(std::vector<int16_t>(pcm, pcm + 14),
              (std::vector<int16_t>{100, 100, 101, 101, 102, 102, 103, 103, 104, 104, 115, 115, 116, 116}));
    EXPECT_EQ(ich.DroppedFrames(), 10u);
}

// The documents require the engine halted (DCH) before RR.
TEST_F(DmaTest, AResetOfARunningEngineIsReported)
{
    Describe(0, 0, 200, kIoc);
    Out(10, reg::kBoxPo + reg::kCr, bits::kCrRr, 1);
    EXPECT_EQ(ich.ResetsWhileRunning(), 0u) << "a box never started is halted";
    Start(reg::kBoxPo, 0, 1000);
    Out(Frame(2), reg::kBoxPo + reg::kCr, kEnables | bits::kCrRr | bits::kCrRpbm, 1);
    EXPECT_EQ(ich.ResetsWhileRunning(), 1u);
    // Paused, the engine halts only once the frame in progress is over.
    Start(reg::kBoxPo, 0, Frame(10));
    Out(Frame(12), reg::kBoxPo + reg::kCr, kEnables, 1);
    EXPECT_EQ(In(Frame(12) + 1, reg::kBoxPo + reg::kSr, 2) & bits::kSrDch, 0u);
    Out(Frame(12) + 1, reg::kBoxPo + reg::kCr, kEnables | bits::kCrRr, 1);
    EXPECT_EQ(ich.ResetsWhileRunning(), 2u) << "paused, not yet halted";
    Start(reg::kBoxPo, 0, Frame(20));
    Out(Frame(22), reg::kBoxPo + reg::kCr, kEnables, 1);
    EXPECT_EQ(In(Frame(23), reg::kBoxPo + reg::kSr, 2) & bits::kSrDch, bits::kSrDch);
    Out(Frame(23), reg::kBoxPo + reg::kCr, kEnables | bits::kCrRr, 1);
    EXPECT_EQ(ich.ResetsWhileRunning(), 2u) << "paused and halted first";
    // Halted at LVI, a paused engine has no frame in progress.
    Describe(0, 0, 8, kIoc);
    Start(reg::kBoxPo, 0, Frame(30));
    Out(Frame(40), reg::kBoxPo + reg::kCr, kEnables, 1);
    Out(Frame(40) + 1, reg::kBoxPo + reg::kCr, kEnables | bits::kCrRr, 1);
    EXPECT_EQ(ich.ResetsWhileRunning(), 2u) << "halted at the last valid buffer";
}

TEST_F(DmaTest, TheConverterRateFollowsTheCodec)
{
    struct Case {
        const char* name;
        uint16_t ext, rate, vendor;
        Rate expected;
    } cases[] = {
        {"fixed 48 kHz without VRA", 0x0000, 44100, 0x0000, {48'000, 1}},
        {"the rate register with VRA", 0x0001, 44100, 0x0000, {44'100, 1}},
        {"a divisor in the maker's full SRC mode", 0x0001, 557, 0x0300, {24'576'000, 557}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ich fresh{Config{}};
        fresh.SetBases(kNambar, kNabmbar);
        fresh.Write(1000, kNambar + 0x2A, 2, c.ext);
        fresh.Write(2000, kNambar + 0x60, 2, c.vendor);
        fresh.Write(3000, kNambar + 0x2C, 2, c.rate);
        fresh.AdvanceTo(4000);
        EXPECT_EQ(fresh.ConverterRate(Box::PcmOut), c.expected);
    }
    // At 24576000 / 557 Hz, 4 frames take 90657.5 ns, from the write that
    // set the rate.
    Codec(1000, 0x2A, 1);
    Codec(2000, 0x60, 0x0300);
    Codec(3000, 0x2C, 557);
    Describe(0, 0, 8, kIoc);
    Describe(1, 64, 8, kIoc);
    Start(reg::kBoxPo, 1, 5000);
    EXPECT_EQ(ich.NextDmaEventNs(5000), 3000u + 90'658);
    // A powered-down DAC asks for nothing.
    Codec(10'000, 0x26, 0x0200);
    ich.AdvanceTo(1'000'000);
    EXPECT_EQ(Box(reg::kBoxPo).civ, 0u);
    EXPECT_EQ(ich.ConverterRate(Box::PcmOut), Rate{});
}

// Whatever changes the converter's rate between two accesses (a codec
// write, a fault knob poked directly, a reset) takes effect at the next
// catch-up, with the new frame grid starting at the access before it; a
// stall or a reset shows in the next event at once.
TEST_F(DmaTest, AChangeBetweenAccessesTakesEffectAtTheNextAccess)
{
    constexpr uint64_t kFirst = Frame(10) + 5;  // an access; the change follows it
    constexpr uint64_t kSecond = Frame(11);     // the access after the change
    // 38 frames left of the first buffer at 24 kHz from the first access.
    constexpr uint64_t kAt24k = kFirst + (38 * 125'000 + 2) / 3;
    struct Case {
        const char* name;
        void (*change)(Rig&);
        uint16_t picb;  // at the second access
        uint64_t next;  // the next event, asked at the second access
    } cases[] = {
        {"nothing", [](Rig&) {}, 74, Frame(48)},
        {"a rate write", [](Rig& t) { t.Codec(kFirst, 0x2C, 24'000); }, 76, kAt24k},
        {"a stuck rate register", [](Rig& t) { t.ich.PrimaryFaults().stuck[0x2C] = 24'000; }, 76, kAt24k},
        {"a stuck extended status without VRA",
         [](Rig& t) {
             t.Codec(kFirst, 0x2C, 24'000);
             t.ich.PrimaryFaults().stuck[0x2A] = 0x0000;
         },
         74, Frame(48)},
        {"the DAC powered down", [](Rig& t) { t.Codec(kFirst, 0x26, 0x0200); }, 76, UINT64_MAX},
        {"a stuck power-down register", [](Rig& t) { t.ich.PrimaryFaults().stuck[0x26] = 0x2000; }, 76, UINT64_MAX},
        {"a codec that is never ready", [](Rig& t) { t.ich.PrimaryFaults().neverReady = true; }, 76, UINT64_MAX},
        {"a longer ready delay", [](Rig& t) { t.ich.PrimaryFaults().readyDelayNs = 1'000'000'000; }, 76, UINT64_MAX},
        {"an absent codec", [](Rig& t) { t.ich.PrimaryFaults().absent = true; }, 76, UINT64_MAX},
        {"a cold reset", [](Rig& t) { t.Out(kFirst, reg::kGlobCnt, 0, 4); }, 76, UINT64_MAX},
        {"a stall ahead",
         [](Rig& t) { t.ich.Faults().dmaStall[static_cast<unsigned>(Box::PcmOut)] = {Frame(20), Frame(30)}; }, 74,
         Frame(20)},
        {"a reset of the box", [](Rig& t) { t.Out(kFirst, reg::kBoxPo + reg::kCr, bits::kCrRr, 1); }, 0, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.Codec(10, 0x2A, 0x0001);  // VRA: the rate register counts
        t.Describe(0, 0, 96, kIoc);
        t.Describe(1, 256, 96, kIoc);
        t.Start(reg::kBoxPo, 1, 1000);
        EXPECT_EQ(t.ich.NextDmaEventNs(1000), Frame(48));
        EXPECT_EQ(t.In(kFirst, reg::kBoxPo + reg::kPicb, 2), 76u);
        EXPECT_EQ(t.ich.NextDmaEventNs(kFirst), Frame(48));
        EXPECT_FALSE(t.ich.InterruptAsserted(kFirst));
        c.change(t);
        EXPECT_EQ(t.In(kSecond, reg::kBoxPo + reg::kPicb, 2), c.picb);
        EXPECT_EQ(t.ich.NextDmaEventNs(kSecond), c.next);
        EXPECT_FALSE(t.ich.InterruptAsserted(Frame(47)));
        EXPECT_EQ(t.ich.InterruptAsserted(Frame(48)), c.next == Frame(48));
    }
}

// A codec that gets ready while the box runs starts the converter's clock
// at the first access after its ready time, on a grid from the access
// before.
TEST(DmaLinkTest, TheConverterStartsWithTheCodecGettingReady)
{
    Config config;
    config.linkUpAtPowerOn = false;
    Rig t(config);
    t.Out(100, reg::kGlobCnt, bits::kCntColdResetN, 4);
    const uint64_t readyAt = 100 + config.codecReadyDelayNs;
    t.Describe(0, 0, 96, kIoc);
    t.Start(reg::kBoxPo, 0, 1000);
    EXPECT_EQ(t.ich.NextDmaEventNs(1000), UINT64_MAX);
    EXPECT_EQ(t.In(readyAt - 1, reg::kBoxPo + reg::kPicb, 2), 96u);
    EXPECT_EQ(t.In(readyAt + 7, reg::kBoxPo + reg::kPicb, 2), 96u) << "the span began before the ready time";
    EXPECT_EQ(t.ich.NextDmaEventNs(readyAt + 7), UINT64_MAX);
    EXPECT_EQ(t.In(readyAt + 20, reg::kBoxPo + reg::kPicb, 2), 96u);
    EXPECT_EQ(t.ich.NextDmaEventNs(readyAt + 20), readyAt + 7 + 1'000'000);
    EXPECT_EQ(t.ich.ConverterRate(Box::PcmOut), (Rate{48'000, 1}));
}

// A capture box left alone while playback runs takes its first frames from
// its start on, however long it waited.
TEST_F(DmaTest, ACaptureStartedWhilePlaybackRunsBeginsAtItsStart)
{
    Ramp line(100);
    RecordLine(line);
    Describe(0, 0, 1000, kIoc);
    Start(reg::kBoxPo, 0, 1000);
    ich.AdvanceTo(Frame(50) + 7);
    const uint64_t captureList = *ich.Memory().Allocate(32 * 8, 8);
    Describe(0, 4096, 200, kIoc, captureList);
    Start(reg::kBoxPi, 0, Frame(100) + 3, kEnables, captureList);
    ich.AdvanceTo(Frame(104));
    EXPECT_EQ(Box(reg::kBoxPi).picb, 200u - 8);
    const int16_t* pcm = reinterpret_cast<const int16_t*>(ich.Memory().Translate(data + 4096, 16));
    EXPECT_EQ(std::vector<int16_t>(pcm, pcm + 8), (std::vector<int16_t>{100, 100, 101, 101, 102, 102, 103, 103}));
    EXPECT_EQ(ich.DroppedFrames(), 0u);
    EXPECT_EQ(Box(reg::kBoxPo).picb, 1000u - 2 * 104);
}

}  // namespace
}  // namespace machine

namespace machine {
namespace {

// The frame clock's quick answers (no overflow checks within the spans its
// start worked out) are the exact quotients, at the edges of those spans
// too: checked against 128-bit arithmetic.
TEST(FrameClockTest, QuickAnswersAreTheExactQuotients)
{
    using u128 = unsigned __int128;
    struct Case {
        Rate rate;
        uint64_t epochNs;
    };
    const Case cases[] = {
        {{48'000, 1}, 0},
        {{44'100, 1}, 123'456'789},
        {{24'576'000, 0x1F4}, 7},
        {{1, 1}, 0},
        {{48'000, 1}, uint64_t{1} << 63},
        {{8'000, 1}, UINT64_MAX - 5'000'000'000},
        {{3, 7}, 999},
    };
    for (const Case& c : cases) {
        FrameClock clock;
        clock.Start(c.rate, c.epochNs);
        const u128 divisor = u128{c.rate.den} * 1'000'000'000;
        const uint64_t frameEdge = static_cast<uint64_t>((u128{UINT64_MAX} - c.epochNs) / divisor);
        for (uint64_t frame : {uint64_t{0}, uint64_t{1}, uint64_t{480}, frameEdge - 1, frameEdge,
                               frameEdge + 1, UINT64_MAX}) {
            const u128 at = (u128{frame} * divisor + c.rate.num - 1) / c.rate.num + c.epochNs;
            EXPECT_EQ(clock.TimeOf(frame), at > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(at))
                << c.rate.num << "/" << c.rate.den << " from " << c.epochNs << ", frame " << frame;
        }
        const uint64_t spanEdge = UINT64_MAX / c.rate.num;
        for (uint64_t elapsed : {uint64_t{0}, uint64_t{1}, uint64_t{20'833}, spanEdge - 1, spanEdge,
                                 uint64_t{1} << 63}) {
            const uint64_t ns = elapsed > UINT64_MAX - c.epochNs ? UINT64_MAX : c.epochNs + elapsed;
            const u128 frames = u128{ns - c.epochNs} * c.rate.num / divisor;
            EXPECT_EQ(clock.FramesAt(ns), static_cast<uint64_t>(frames))
                << c.rate.num << "/" << c.rate.den << " from " << c.epochNs << ", at " << ns;
        }
        if (c.epochNs > 0) {
            EXPECT_EQ(clock.FramesAt(c.epochNs - 1), 0u);
        }
    }
}

}  // namespace
}  // namespace machine
