// Device power: the transitions per codec type and configuration, the codec
// coming back exactly as it was configured, the power-up wait, failed ways
// back to D0, the adapter's answers to the framework, S/PDIF control.
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <tuple>

#include "fixture.h"

namespace systest {
namespace {

using machine::CodecModel;
using machine::Space;

// The WDK enumeration starts with PowerDeviceUnspecified at 0, so D0 is 1 and D3 is 4. A state's
// printed number is therefore its value minus one, and the values 0 and 5 used below lie just
// outside the four real states and print as D-1 and D4.
constexpr uint32_t D0 = PowerDeviceD0, D1 = PowerDeviceD1, D2 = PowerDeviceD2, D3 = PowerDeviceD3;
// Informational messages, warnings, register failures and the power states.
constexpr uint32_t kPowerTraces = 0x01000007;

// The parts of the simulated machine that these tests vary. A default rig is a lone Ulkova without
// registry settings; modemInD3 is set only in rigs that also set modem.
struct Rig {
    CodecModel model = CodecModel::Ulkova;
    bool modem = false;
    bool modemInD3 = false;
    std::vector<sim::RegValue> registry;
};

// The debug mask has to be set here because the tests match trace texts. With a narrower mask the
// expected lines could be missing, and the order checks would fail although the driver behaved.
sim::Options Build(const Rig& rig)
{
    sim::Options options = Machine(rig.model, rig.registry);
    options.machine.modem = rig.modem;
    options.machine.modemInD3 = rig.modemInD3;
    options.debugMask = kPowerTraces;
    return options;
}

// The setting is named for switching the link off, so 0 keeps it on: a lone codec going to D3 then
// causes no GLOB_CNT write, where without the setting 0x0A is written.
const sim::RegValue kAClinkKept = Byte("PowerSettings", "AClinkOff", 0);
const sim::RegValue kAggressive = Byte("PowerSettings", "UseAggressivePowerManagement", 1);
const sim::RegValue kNoColdReset = Byte("PowerSettings", "DisableColdReset", 1);
const sim::RegValue kOtherMaker = Byte("Pendrix", "NonPendrixOverride", 1);

// The trace lines from `from` on contain these texts in this order.
void ExpectInOrder(const sim::System& system, size_t from, const std::vector<std::string>& texts)
{
    // Each search starts one line after the previous hit, so one trace line cannot satisfy two
    // texts. The mark is passed by value, so a caller can search again from the same place.
    // ASSERT_GE leaves only this helper; the calling test goes on after a failure.
    for (const auto& text : texts) {
        long at = system.FindTrace(text, from);
        ASSERT_GE(at, 0) << "missing, or out of order: " << text << "\n" << TraceText(system);
        from = static_cast<size_t>(at) + 1;
    }
}

// Error lines of the hardware layer that a healthy transition never writes.
void ExpectNoErrorsSince(const sim::System& system, size_t from,
                         const std::vector<std::string>& allowed)
{
    for (size_t i = from; i < system.Trace().size(); ++i) {
        const std::string& line = system.Trace()[i];
        // A line counts as an error only with the hardware layer's prefix and one of these four
        // phrases. The warning about a missing secondary codec contains "not ready" too, so
        // healthy cases that log it have to allow it.
        bool error =
            line.starts_with("rilvex Hw: ") && (line.find("failed") != std::string::npos ||
                                                line.find("Timed out") != std::string::npos ||
                                                line.find("not ready") != std::string::npos ||
                                                line.find("not allowed") != std::string::npos);
        bool expected = false;
        for (const auto& a : allowed) expected = expected || line.find(a) != std::string::npos;
        // An allowed text is tolerated here, not demanded; ExpectInOrder does the demanding. An
        // empty string in the list would match every line and switch the check off.
        EXPECT_TRUE(!error || expected) << line;
    }
}

// --- Transitions ---------------------------------------------------------

struct Step {
    uint32_t state;
    // Compared whole with the writes of this one step: an empty list means the register must not
    // be written at all, and an extra or reordered write fails the case.
    std::vector<uint32_t> powerDown;  // values written to 0x26, in order
    std::vector<uint32_t> globCnt;    // values written to GLOB_CNT, in order
    bool ad3;                         // GLOB_STA bit 16 afterwards
    // Required in this order, and also handed on as the allowed error lines, so an expected error
    // text is listed once.
    std::vector<std::string> messages;
    // Stronger than two empty write lists, because reads and accesses to other registers fail it
    // as well.
    bool noAccess = false;  // not a single register access
};

struct TransitionCase {
    const char* name;
    Rig rig;
    // Run one after another on a single booted machine. Each step starts from what the one before
    // it left, so moving or removing a step can change what the later ones must expect.
    std::vector<Step> steps;
};

void PrintTo(const TransitionCase& c, std::ostream* os)
{
    *os << c.name;
}

class Transitions : public testing::TestWithParam<TransitionCase> {};

TEST_P(Transitions, WriteWhatEachStateNeedsAndRecordTheState)
{
    const TransitionCase& c = GetParam();
    sim::System system(Build(c.rig));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);

    uint32_t previous = D0;
    bool backFromPowerDown = false;
    for (const Step& step : c.steps) {
        SCOPED_TRACE("request " + sim::PowerStateName(step.state));
        system.Machine().Log().Clear();
        const size_t mark = system.Trace().size();

        ASSERT_EQ(system.RequestPower(step.state), STATUS_SUCCESS);

        EXPECT_EQ(CodecWrites(system, 0x26), step.powerDown);
        EXPECT_EQ(Writes(system, Space::BusMaster, 0x2C), step.globCnt);
        if (step.noAccess) {
            EXPECT_TRUE(system.Machine().Log().Records().empty());
        }
        ExpectInOrder(system, mark, step.messages);
        ExpectNoErrorsSince(system, mark, step.messages);

        const sim::PowerView view = system.PowerStatus();
        EXPECT_EQ(view.ad3, step.ad3);
        EXPECT_EQ(view.driverState, step.state);
        EXPECT_EQ(view.frameworkState, step.state);
        EXPECT_FALSE(view.accessNotAllowed);
        // D1 and D2 keep the codec's registers: the way back from them
        // leaves the codec as it is and tells the streams the controller
        // lost nothing; every other way back resets and restores the codec.
        if (step.state == D0 && previous != D0) {
            const bool kept = previous == D1 || previous == D2;
            backFromPowerDown = !kept;
            EXPECT_EQ(CodecWrites(system, 0x00).empty(), kept) << "the codec's register reset";
        }
        EXPECT_EQ(view.ichPoweredDown, backFromPowerDown);
        previous = step.state;
    }
    ExpectCleanRemoval(system);
}

// GLOB_CNT as the driver leaves it: reset released (0x2), link shut off (0x8).
const std::vector<uint32_t> kLinkShutOff = {0x0A};
// Clearing bit 1 asserts the cold reset and setting it releases the link again, so one cold reset
// is the pair 0x0, 0x2.
const std::vector<uint32_t> kColdReset = {0x0, 0x2};
// Starting from 0x0A, the first 0x2 drops the shut-off bit 0x8 and keeps the reset released. The
// pair after it is the cold reset.
const std::vector<uint32_t> kWakeAndColdReset = {0x2, 0x0, 0x2};
// A lone codec whose link was shut off goes through a second cold reset. TesmarModemInD3Aggressive
// has one cold reset and a write of 0 to 0x26 instead.
const std::vector<uint32_t> kWakeAndTwoColdResets = {0x2, 0x0, 0x2, 0x0, 0x2};

// The way back of a lone codec by cold reset. The list for 0x26 is empty because the reset takes
// the place of a write that clears the power-down bits.
Step SingleWayBack(std::vector<uint32_t> globCnt)
{
    std::vector<std::string> messages = {"Going to D0."};
    // Lists longer than the two writes of a plain cold reset begin by waking a shut-off link. The
    // message is therefore expected for the lists of three and five writes, but not for
    // kColdReset.
    if (globCnt.size() > kColdReset.size())
        messages.push_back("AClink is down, turning power on...");
    messages.push_back("Entering D0");
    return {D0, {}, std::move(globCnt), false, messages};
}

// The way back of a lone codec that stopped the link, by a warm reset.
Step WarmWayBack()
{
    // 0x6 is the released cold reset 0x2 plus the warm reset bit 0x4. Bit 1 stays set throughout,
    // so no cold reset happens.
    return {D0, {}, {0x6}, false, {"Going to D0.", "Primary codec not ready, attempting warm reset...", "Entering D0"}};
}

// The way back from a state that kept the link running.
Step GentleWayBack(bool single)
{
    std::vector<std::string> messages = {"Going to D0."};
    // Without a modem no secondary codec answers, so this warning belongs to a healthy way back of
    // a lone codec.
    if (single)
        messages.push_back("WARNING: Secondary codec not ready!");
    messages.push_back("Audio codec powered up");
    messages.push_back("Entering D0");
    // One write of 0 clears all power-down bits, and since the link kept running, GLOB_CNT is not
    // written.
    return {D0, {0x0000}, {}, false, messages};
}

// The expected way down to a state. Down(D3, 0x7F00) expects the semaphore set and "Going to D3.",
// since 4 - 1 is 3; Down(D1, 0x0300) expects it clear.
Step Down(uint32_t state, uint32_t powerDown, std::vector<uint32_t> globCnt = {})
{
    const std::string n = std::to_string(state - 1);
    return {state,
            {powerDown},
            std::move(globCnt),
            state == D3,
            {"Going to D" + n + ".", "Entering D" + n}};
}

const Rig kTesmar{CodecModel::Tesmar, false, false, {}};
const Rig kUlkova{CodecModel::Ulkova, false, false, {}};

// The D3 value decides the way back. PR4, bit 12 of 0x26, stops the link: 0x7F00 and 0xFF00
// contain it, 0x4F00 and 0xCF00 do not and lead to the gentle way back. Lone codecs get the full
// value without the aggressive setting. Beside a modem it takes that setting and a modem in D3;
// with the modem awake, Ulkova3 still gets 0xCF00. A change to one step of a row usually needs a
// matching change to the next.
const TransitionCase kTransitionCases[] = {
    {"TesmarAlone",
     kTesmar,
     {Down(D3, 0x7F00, kLinkShutOff), SingleWayBack(kWakeAndTwoColdResets)}},
    {"UlkovaAlone",
     kUlkova,
     {Down(D3, 0xFF00, kLinkShutOff), SingleWayBack(kWakeAndTwoColdResets)}},
    {"FrampAloneLinkKeptOn",
     {CodecModel::Framp, false, false, {kAClinkKept}},
     {Down(D3, 0x7F00), SingleWayBack(kColdReset)}},
    {"UlkovaAloneLinkKeptOn",
     {CodecModel::Ulkova, false, false, {kAClinkKept}},
     {Down(D3, 0xFF00), SingleWayBack(kColdReset)}},
    // The codec stopped the link with PR4 and cold resets are forbidden: a
    // warm reset wakes it, twice over.
    {"UlkovaAloneLinkKeptOnWarmReset",
     {CodecModel::Ulkova, false, false, {kAClinkKept, kNoColdReset}},
     {Down(D3, 0xFF00), WarmWayBack(), Down(D3, 0xFF00), WarmWayBack()}},
    {"TesmarAloneLinkKeptOnWarmReset",
     {CodecModel::Tesmar, false, false, {kAClinkKept, kNoColdReset}},
     {Down(D3, 0x7F00), WarmWayBack()}},
    {"TesmarModemInD3Aggressive",
     {CodecModel::Tesmar, true, true, {kAggressive}},
     {Down(D3, 0x7F00, kLinkShutOff),
      {D0,
       {0x0000},
       kWakeAndColdReset,
       false,
       {"AClink is down, turning power on...", "Audio codec powered up"}}}},
    {"Ulkova3ModemAwakeAggressive",
     {CodecModel::Ulkova3, true, false, {kAggressive}},
     {Down(D3, 0xCF00), GentleWayBack(false)}},
    {"TesmarModemInD3Gentle",
     {CodecModel::Tesmar, true, true, {}},
     {Down(D3, 0x4F00), GentleWayBack(false)}},
    // The codec's own power-down bit stopped the link, so the way back
    // finds the codec silent and cold-resets the link.
    {"UlkovaModemInD3AggressiveLinkKeptOn",
     {CodecModel::Ulkova, true, true, {kAggressive, kAClinkKept}},
     {Down(D3, 0xFF00),
      {D0,
       {0x0000},
       kColdReset,
       false,
       {"Primary codec not ready, attempting ICH reset...", "Primary codec ready!",
        "Audio codec powered up"}}}},
    {"TesmarLighterStates",
     kTesmar,
     {Down(D1, 0x0300), GentleWayBack(true), Down(D2, 0x4700), GentleWayBack(true),
      Down(D2, 0x4700), Down(D1, 0x0300), Down(D3, 0x7F00, kLinkShutOff),
      SingleWayBack(kWakeAndTwoColdResets)}},
    {"UlkovaLighterStates",
     kUlkova,
     {Down(D2, 0xC700), GentleWayBack(true), Down(D1, 0x0300), GentleWayBack(true)}},
    {"OtherMakerLighterStates",
     {CodecModel::Other, false, false, {kOtherMaker}},
     {Down(D2, 0x4700), Down(D3, 0x7F00, kLinkShutOff), SingleWayBack(kWakeAndTwoColdResets)}},
    {"CurrentAndUnknownStates",
     kUlkova,
     {{D0, {}, {}, false, {"Going to D0.", "Warning!  Already in D0."}, true},
      {0, {}, {}, false, {"Going to D-1.", "Unknown device power state!", "Entering D-1"}, true},
      {5, {}, {}, false, {"Unknown device power state!", "Entering D4"}, true},
      {5, {}, {}, false, {"Warning!  Already in D4."}, true},
      GentleWayBack(true),
      Down(D3, 0xFF00, kLinkShutOff),
      {D3, {}, {}, true, {"Warning!  Already in D3."}, true},
      SingleWayBack(kWakeAndTwoColdResets)}},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so the name of a new row has to keep to that.
INSTANTIATE_TEST_SUITE_P(Power, Transitions, testing::ValuesIn(kTransitionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Nothing configured is lost ------------------------------------------

struct Way {
    const char* name;
    bool modem;
    bool modemInD3;
    std::vector<sim::RegValue> registry;
    // Requested in turn. Each list ends with D0, because the registers are compared after the last
    // request and must then be powered up.
    std::vector<uint32_t> states;
    bool streamed;  // rates programmed as a stream would, or left as the codec had them
};

// Together these rows reach the cold reset, the warm reset and the way back that leaves the link
// running.
const Way kWays[] = {
    {"Alone", false, false, {}, {D3, D0}, true},
    {"AloneNeverStreamed", false, false, {}, {D3, D0}, false},
    {"AloneLinkKeptOn", false, false, {kAClinkKept}, {D3, D0}, true},
    {"AloneWarmReset", false, false, {kAClinkKept, kNoColdReset}, {D3, D0}, true},
    {"WithModem", true, false, {}, {D3, D0}, false},
    {"WithModemInD3", true, true, {kAggressive}, {D3, D0}, true},
    {"LighterStates", false, false, {}, {D1, D0, D2, D0}, false},
};

const CodecModel kModels[] = {CodecModel::Tesmar,  CodecModel::Ulkova, CodecModel::Framp,
                              CodecModel::Ulkova3, CodecModel::Other,  CodecModel::OtherNoVra};

void PrintTo(const Way& w, std::ostream* os)
{
    *os << w.name;
}

class Restore : public testing::TestWithParam<std::tuple<CodecModel, Way>> {};

// What the mixer and the wave miniport write: volumes, mutes, record source,
// the rates for the codec's SRC mode (if streams ran), the S/PDIF output
// switched off.
void Configure(sim::System& system, bool streamed)
{
    IPelk* pelk = system.Pelk();
    const CODECCONFIGURATION config = Configuration(system);
    std::vector<std::pair<int, USHORT>> writes = {
        {0x02, 0x0A0B}, {0x04, 0x8303}, {0x06, 0x0015}, {0x0A, 0x000C}, {0x0C, 0x0004},
        {0x0E, 0x0045}, {0x10, 0x0A0A}, {0x12, 0x0102}, {0x14, 0x8808}, {0x16, 0x1F1F},
        {0x18, 0x0000}, {0x1A, 0x0404}, {0x1C, 0x0F0A}, {0x20, 0x2080}, {0x22, 0x0005}};
    if (streamed && config.ulSrcMode == FullSrc) {
        // 44100 Hz playback and 22050 Hz capture as clock divisors and phase increments.
        writes.insert(writes.end(), {{0x2C, 557}, {0x64, 30121}, {0x32, 1115}, {0x66, 15047}});
    } else if (streamed && (config.ulSrcMode == StandardSrc || config.ulSrcMode == RequiredSrc)) {
        writes.insert(writes.end(), {{0x2C, 44100}, {0x32, 22050}});
    }
    system.Enter([&] {
        for (auto [offset, value] : writes)
            ASSERT_EQ(pelk->PokePelk(offset / 2, value), STATUS_SUCCESS);
    });
    // Only the codec with the S/PDIF register has the output to switch.
    ASSERT_EQ(system.SetSpdif(false), config.ulCodecType == CodecUlkova ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
}

// Reads the 64 words from the simulated codec itself and not through PeekPelk, so the driver's
// shadow cannot hide a register that lost its value. Element i is offset 2 * i, which puts 0x68 at
// element 52.
std::array<uint16_t, 64> Registers(sim::System& system)
{
    std::array<uint16_t, 64> registers{};
    for (unsigned i = 0; i < registers.size(); ++i)
        registers[i] = system.Machine().CodecRegister(0, static_cast<uint8_t>(2 * i));
    return registers;
}

TEST_P(Restore, TheCodecReadsBackWhatItHeldBefore)
{
    const auto& [model, way] = GetParam();
    Rig rig{model, way.modem, way.modemInD3, way.registry};
    if (model == CodecModel::Other || model == CodecModel::OtherNoVra)
        rig.registry.push_back(kOtherMaker);
    sim::System system(Build(rig));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
    Configure(system, way.streamed);
    const auto before = Registers(system);
    if (model == CodecModel::Ulkova || model == CodecModel::Ulkova3) {
        EXPECT_EQ(before[0x68 / 2], 0xC920);
    }

    const size_t mark = system.Trace().size();
    for (uint32_t state : way.states) {
        ASSERT_EQ(system.RequestPower(state), STATUS_SUCCESS);
        // Keeps the test from passing for nothing: if a power-down left all registers alone, the
        // comparison at the end would hold without any restore.
        if (state != D0) {
            EXPECT_NE(Registers(system), before) << "no power-down written";
        }
    }

    const auto after = Registers(system);
    // Compared one by one so that a failure names the register: element 19 is reported as 0x26.
    for (unsigned i = 0; i < after.size(); ++i)
        EXPECT_EQ(after[i], before[i]) << std::hex << "register 0x" << 2 * i;
    // Both texts can appear on a healthy way back, the first for a lone codec and the second where
    // cold resets are forbidden. The message about attempting an ICH reset is not listed, so a run
    // that logs it fails.
    ExpectNoErrorsSince(system, mark,
                        {"WARNING: Secondary codec not ready!", "Primary codec not ready, attempting warm reset..."});
    EXPECT_FALSE(system.PowerStatus().accessNotAllowed);
    EXPECT_FALSE(system.PowerStatus().ad3);
    ExpectCleanRemoval(system);
}

using machine::ModelName;

// Six models times seven ways give 42 cases. The name joins both parts because neither is unique
// alone.
INSTANTIATE_TEST_SUITE_P(Power, Restore,
                         testing::Combine(testing::ValuesIn(kModels), testing::ValuesIn(kWays)),
                         [](const auto& info) {
                             return std::string(ModelName(std::get<0>(info.param))) +
                                    std::get<1>(info.param).name;
                         });

// --- The power-up wait ---------------------------------------------------

struct WaitCase {
    const char* name;
    uint64_t analogReadyDelayNs;
    std::optional<uint16_t> stuck;  // what 0x26 reads while the codec powers up
    bool timesOut;
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class PowerUpWait : public testing::TestWithParam<WaitCase> {};

// The wait ends as soon as the power-down bits read clear and ADC, DAC,
// mixer and reference report ready; a codec that never gets there costs the
// full second, and the way back goes on regardless.
TEST_P(PowerUpWait, EndsWhenTheCodecReportsItselfPoweredUp)
{
    const WaitCase& c = GetParam();
    sim::Options options = Build({CodecModel::Ulkova, true, false, {}});
    options.machine.analogReadyDelayNs = c.analogReadyDelayNs;
    sim::System system(std::move(options));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(D2), STATUS_SUCCESS);
    system.Machine().PrimaryFaults().stuck[0x26] = c.stuck;
    system.Machine().Log().Clear();
    const size_t mark = system.Trace().size();

    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);

    // From the write that powers the codec up to the first codec access
    // after the wait's reads of 0x26.
    uint64_t poweredUpAt = 0, resetAt = 0;
    for (const auto& r : system.Machine().Log().Records()) {
        if (r.write && r.space == Space::Codec && r.offset == 0x26 && r.value == 0)
            poweredUpAt = r.timeNs;
        else if (poweredUpAt && r.space == Space::Codec && r.offset != 0x26 && !resetAt)
            resetAt = r.timeNs;
    }
    ASSERT_GT(resetAt, poweredUpAt);
    const uint64_t waited = resetAt - poweredUpAt;
    EXPECT_EQ(system.FindTrace("Timed out waiting for powerup!", mark) >= 0, c.timesOut);
    if (c.timesOut) {
        EXPECT_GE(waited, 1'000'000'000u);
    } else {
        EXPECT_GE(waited, c.analogReadyDelayNs);
        EXPECT_LT(waited, c.analogReadyDelayNs + 200'000)
            << "the wait must end once the codec is ready";
    }
    ExpectInOrder(system, mark, {"Audio codec powered up", "Entering D0"});
    EXPECT_FALSE(system.PowerStatus().accessNotAllowed);
    EXPECT_FALSE(system.PowerStatus().ad3);
    ExpectCleanRemoval(system);
}

// The low four bits of 0x26 report ADC, DAC, mixer and reference. 0x0007 lacks bit 3, the
// reference; 0x010F has all four but keeps power-down bit 8, so neither value ever ends the wait.
INSTANTIATE_TEST_SUITE_P(Power, PowerUpWait,
                         testing::Values(WaitCase{"ReadyAtOnce", 0, {}, false},
                                         WaitCase{"AnalogSectionsSettling", 3'000'000, {}, false},
                                         WaitCase{"ReferenceNeverReady", 0, 0x0007, true},
                                         WaitCase{"PowerDownBitStaysSet", 0, 0x010F, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Failed ways back to D0 ----------------------------------------------

struct FailureCase {
    const char* name;
    Rig rig;
    uint32_t down;
    std::function<void(machine::Ich&)> fault;  // applied once the codec is down
    std::vector<std::string> messages;
    std::string reason;                        // the first failure, kept while the device is down
    std::function<void(machine::Ich&)> clear;  // takes the fault away again
};

void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Register access as the device is down: refused, only the shadow answers.
void ExpectRefused(sim::System& system)
{
    IPelk* pelk = system.Pelk();
    IIch* ich = system.Ich();
    USHORT word = 0x5555;
    ULONG dword = 0;
    system.Enter([&] {
        EXPECT_EQ(pelk->PeekPelk(0x02 / 2, FALSE, &word), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(word, 0x5555);
        EXPECT_EQ(pelk->PokePelk(0x02 / 2, 0x0101), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(pelk->PeekPelk(0x7C / 2, TRUE, &word), STATUS_SUCCESS);
        EXPECT_EQ(word, 0x5156);
        EXPECT_EQ(ich->PeekIch(0x30, &dword), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(ich->PokeIch(0x2C, dword), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(ich->DeviceStatus(), STATUS_INVALID_DEVICE_STATE);
    });
}

class FailedWayBack : public testing::TestWithParam<FailureCase> {};

// A failed way back takes the device down: every register access is
// refused, and requests for other states do not touch the hardware. The
// next request for D0 brings it up again from scratch; while the fault
// lasts the device stays down with its first failure as the reason, and
// once it has cleared the device works again with the codec as the shadow
// says.
TEST_P(FailedWayBack, RefusesAccessUntilARequestForD0BringsItUpAgain)
{
    const FailureCase& c = GetParam();
    sim::System system(Build(c.rig));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    ASSERT_EQ(system.RequestPower(c.down), STATUS_SUCCESS);
    if (c.fault)
        c.fault(system.Machine());
    const size_t mark = system.Trace().size();

    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    ExpectInOrder(system, mark, c.messages);
    ExpectInOrder(system, mark, {"Device unusable until the next power request to D0: " + c.reason, "Entering D0"});
    sim::PowerView view = system.PowerStatus();
    EXPECT_TRUE(view.accessNotAllowed);
    EXPECT_EQ(view.driverState, D0);
    EXPECT_EQ(view.ad3, c.down == D3) << "the semaphore stays as the way down left it";

    system.Machine().Log().Clear();
    ExpectRefused(system);
    const size_t refusals = system.Trace().size();
    const USHORT spdif = Shadow(system, 0x68 / 2);
    if (c.rig.model == CodecModel::Ulkova) {
        EXPECT_EQ(system.SetSpdif(true), STATUS_UNSUCCESSFUL);
        EXPECT_GE(system.FindTrace("Failed to set AC97REG_PENDRIX_SPDIF!", refusals), 0);
    } else {
        EXPECT_EQ(system.SetSpdif(true), STATUS_NOT_SUPPORTED) << "no S/PDIF on this codec";
    }
    EXPECT_EQ(Shadow(system, 0x68 / 2), spdif) << "a refused write leaves the shadow as it was";
    for (uint32_t state : {D3, D1}) ASSERT_EQ(system.RequestPower(state), STATUS_SUCCESS);
    ExpectInOrder(system, refusals,
                  {"PokePelk not allowed!", "PeekIch failed for AD3 bit!", "PowerChangeState D1 AC PokePelk failed!"});
    EXPECT_TRUE(system.Machine().Log().Records().empty()) << "the hardware was touched";

    // The fault is still there: the device is tried again and stays down,
    // with the first failure kept as its reason.
    if (c.fault)
        c.fault(system.Machine());
    size_t again = system.Trace().size();
    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    ExpectInOrder(system, again,
                  {"Bringing the device up again after a failed power-up...",
                   "Device unusable until the next power request to D0: " + c.reason, "Entering D0"});
    EXPECT_LT(system.FindTrace("Device is up again.", again), 0);
    EXPECT_TRUE(system.PowerStatus().accessNotAllowed);
    ExpectRefused(system);

    // Once the fault has gone, a request for D0, even in D0, brings it up.
    if (c.clear)
        c.clear(system.Machine());
    again = system.Trace().size();
    ASSERT_EQ(system.RequestPower(D0), STATUS_SUCCESS);
    ExpectInOrder(system, again, {"Bringing the device up again after a failed power-up...", "Device is up again.",
                                  "Entering D0"});
    EXPECT_LT(system.FindTrace("Device unusable", again), 0);
    view = system.PowerStatus();
    EXPECT_FALSE(view.accessNotAllowed);
    EXPECT_FALSE(view.ad3);
    EXPECT_EQ(view.driverState, D0);
    EXPECT_TRUE(view.ichPoweredDown) << "the streams must lay their rings out again";
    IPelk* pelk = system.Pelk();
    IIch* ich = system.Ich();
    system.Enter([&] {
        EXPECT_EQ(ich->DeviceStatus(), STATUS_SUCCESS);
        for (int reg : {0x02, 0x18, 0x2A}) {
            USHORT value = 0, shadow = 0;
            EXPECT_EQ(pelk->PeekPelk(reg / 2, FALSE, &value), STATUS_SUCCESS);
            pelk->PeekPelk(reg / 2, &shadow);
            EXPECT_EQ(value & 0x0FFF, shadow & 0x0FFF) << std::hex << "register 0x" << reg;
        }
        EXPECT_EQ(pelk->PokePelk(0x02 / 2, 0x0101), STATUS_SUCCESS);
    });
    ExpectCleanRemoval(system);
}

void Silent(machine::Ich& ich)
{
    ich.PrimaryFaults().neverReady = true;
}
void Answers(machine::Ich& ich)
{
    ich.PrimaryFaults().neverReady = false;
}

INSTANTIATE_TEST_SUITE_P(
    Power, FailedWayBack,
    testing::Values(
        // The codec's own power-down bit stopped the link, cold resets are
        // forbidden, and the warm reset finds no codec.
        FailureCase{"LinkStoppedAndTheWarmResetFindsNoCodec",
                    {CodecModel::Ulkova, false, false, {kAClinkKept, kNoColdReset}},
                    D3,
                    Silent,
                    {"Primary codec not ready, attempting warm reset...", "Primary codec not ready!"},
                    "Primary codec not ready!",
                    Answers},
        // A shut-off link needs its cold reset whatever the setting says.
        FailureCase{"LinkWakesToASilentCodec",
                    {CodecModel::Ulkova, false, false, {kNoColdReset}},
                    D3,
                    Silent,
                    {"AClink is down, turning power on...", "Primary codec not ready!",
                     "Reset of the ICH failed!"},
                    "Reset of the ICH failed!",
                    Answers},
        FailureCase{"ColdResetOfALoneCodecFails",
                    {CodecModel::Tesmar, false, false, {kAClinkKept}},
                    D3,
                    Silent,
                    {"Primary codec not ready!", "Reset of the Pelk failed!"},
                    "Reset of the Pelk failed!",
                    Answers},
        FailureCase{"CodecStaysSilentWithColdResetsDisabled",
                    {CodecModel::Ulkova, true, false, {kNoColdReset}},
                    D1,
                    Silent,
                    {"Primary codec not ready!"},
                    "Primary codec not ready!",
                    Answers},
        FailureCase{"PowerUpReadUnanswered",
                    {CodecModel::Ulkova, true, false, {}},
                    D1,
                    [](machine::Ich& ich) { ich.Faults().rcsReads = 1; },
                    {"Read timed out!", "Some codec read failed!"},
                    "Some codec read failed!",
                    {}},
        FailureCase{"CodecRegistersDoNotReset",
                    {CodecModel::Ulkova, true, false, {}},
                    D2,
                    [](machine::Ich& ich) { ich.PrimaryFaults().stuck[0x02] = 0x1F1F; },
                    {"Audio codec powered up", "First codec check timed out!",
                     "Reset of the Pelk failed!"},
                    "Reset of the Pelk failed!",
                    [](machine::Ich& ich) { ich.PrimaryFaults().stuck[0x02] = {}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The adapter's answers to the framework ------------------------------

TEST(PowerQueries, NeverRefuseAndChangeNothing)
{
    sim::System system(Build(kUlkova));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    // The framework asked once at start and the record is as the bus driver filled it.
    const DEVICE_CAPABILITIES& atStart = system.Platform().DeviceCapabilities();
    EXPECT_EQ(atStart.Size, sizeof(DEVICE_CAPABILITIES));
    EXPECT_EQ(atStart.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    system.Machine().Log().Clear();
    const size_t mark = system.Trace().size();
    IAdapterPowerManagement* power = system.Power();
    DEVICE_CAPABILITIES caps;
    // The filler makes a change visible: the query must succeed and still leave the caller's
    // record as it was.
    std::memset(&caps, 0xA5, sizeof caps);
    const DEVICE_CAPABILITIES pattern = caps;
    system.Enter([&] {
        // 0 and 5 are the enumeration's unspecified and maximum values; even these are not
        // refused.
        for (uint32_t state = 0; state <= 5; ++state) {
            POWER_STATE query;
            query.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
            EXPECT_EQ(power->QueryPowerChangeState(query), STATUS_SUCCESS);
        }
        EXPECT_EQ(power->QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    });
    EXPECT_EQ(std::memcmp(&caps, &pattern, sizeof caps), 0);
    EXPECT_TRUE(system.Machine().Log().Records().empty());
    EXPECT_EQ(system.Trace().size(), mark);
    EXPECT_EQ(system.PowerStatus().driverState, D0);
    ExpectCleanRemoval(system);
}

// --- S/PDIF --------------------------------------------------------------

TEST(Spdif, OnAndOffLandInTheRegisterAndTheShadow)
{
    sim::System system(Build({CodecModel::Ulkova, false, false, {}}));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    for (bool on : {false, true, false}) {
        const uint16_t value = on ? 0x8920 : 0xC920;
        EXPECT_EQ(system.SetSpdif(on), STATUS_SUCCESS);
        EXPECT_EQ(Shadow(system, 0x68 / 2), value);
        EXPECT_EQ(system.Machine().CodecRegister(0, 0x68), value);
    }
    ExpectCleanRemoval(system);
}

// A codec without the S/PDIF register refuses both requests, says why, and
// its 0x68 is never written: on the maker's codec without the output it does
// not exist, on another maker's codec it is that maker's own register.
TEST(Spdif, RefusedOnACodecWithoutTheOutput)
{
    for (CodecModel model : {CodecModel::Tesmar, CodecModel::Framp, CodecModel::Other}) {
        SCOPED_TRACE(ModelName(model));
        Rig rig{model, false, false, {}};
        if (model == CodecModel::Other) rig.registry.push_back(kOtherMaker);
        sim::System system(Build(rig));
        ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
        const uint16_t shadow = Shadow(system, 0x68 / 2);
        system.Machine().Log().Clear();
        for (bool on : {true, false}) {
            const size_t mark = system.Trace().size();
            EXPECT_EQ(system.SetSpdif(on), STATUS_NOT_SUPPORTED);
            EXPECT_GE(system.FindTrace(on ? "rilvex Hw: TurnOnSPDIF: this codec has no S/PDIF output!"
                                          : "rilvex Hw: TurnOffSPDIF: this codec has no S/PDIF output!",
                                       mark),
                      0);
        }
        EXPECT_TRUE(CodecWrites(system, 0x68).empty()) << "0x68 was written";
        EXPECT_EQ(Shadow(system, 0x68 / 2), shadow);
        ExpectCleanRemoval(system);
    }
}

}  // namespace
}  // namespace systest
