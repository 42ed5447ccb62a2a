// The wave miniport on the simulated machine: its filter description per
// sample-rate-conversion mode, the pin and format refusals of NewStream,
// the codec's rate programming, the failure paths of its Init and of a
// stream's, the mapping ring's edges, and the interrupt routine's cases.
#include <ksmedia.h>

#include <map>

#include "hw/ichreg.h"
#include "wave/ichstrm.h"
#include "wave_rig.h"

namespace systest {
namespace {

using machine::Space;

constexpr uint32_t kTraceWarnings = 0x7;  // the default mask plus warnings

// Codec register writes (byte offset to values) logged since the log was
// last cleared.
std::multimap<uint16_t, uint32_t> CodecWritesLogged(sim::System& system)
{
    // A multimap keeps repeated writes to one register, and equal keys stay in the order they were
    // logged. Comparing two such maps therefore checks the order of writes within one register but
    // not the order between different registers.
    std::multimap<uint16_t, uint32_t> writes;
    for (const auto& r : system.Machine().Log().Records())
        if (r.write && r.space == Space::Codec) writes.emplace(r.offset, r.value);
    return writes;
}

class WaveFilter : public testing::TestWithParam<SrcRig> {};

TEST_P(WaveFilter, DescribesSixPinsWhoseRatesFollowTheSrcMode)
{
    const SrcRig& rig = GetParam();
    sim::System system(RigOptions(rig));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS) << TraceText(system);
    // The expected rates below come from the rig, so they hold only if the driver really settled
    // on the rig's mode; the test stops here otherwise.
    ASSERT_EQ(Configuration(system).ulSrcMode, rig.mode);

    const PCFILTER_DESCRIPTOR* filter = nullptr;
    system.Enter([&] { filter = plat::PortDescriptor(WavePort(system)); });
    ASSERT_NE(filter, nullptr);
    ASSERT_EQ(filter->PinCount, 6u);
    ASSERT_EQ(filter->NodeCount, 3u);
    ASSERT_EQ(filter->ConnectionCount, 6u);
    EXPECT_EQ(filter->PinSize, sizeof(PCPIN_DESCRIPTOR));

    struct Expected {
        ULONG instances;
        KSPIN_DATAFLOW flow;
        KSPIN_COMMUNICATION communication;
        const GUID* category;
        bool named;
        ULONG channels;  // 0: the analog bridge range
        ULONG minRate, maxRate;
    };
    // Pins 0 to 2 carry streams, one instance each. Pins 3 to 5 are bridges, with no instances and
    // no communication. The rates of pins 0 and 1 come from the rig, while the mono pin 2 expects
    // 8000 to 48000 in every mode. The zero rates of the bridge rows are never compared, because
    // the loop leaves those pins early.
    const Expected pins[6] = {
        {1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, false, 2, rig.minRate, rig.maxRate},
        {1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &PINNAME_CAPTURE, true, 2, rig.minRate, rig.maxRate},
        {1, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK, &KSCATEGORY_AUDIO, false, 1, 8000, 48000},
        {0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, false, 0, 0, 0},
        {0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, true, 0, 0, 0},
        {0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, false, 0, 0, 0},
    };
    // Both named pins, 1 and 4, must carry this same GUID.
    const GUID recordingName = {0x185FEDFA, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
    for (ULONG i = 0; i < 6; ++i) {
        SCOPED_TRACE("pin " + std::to_string(i));
        const PCPIN_DESCRIPTOR& pin = filter->Pins[i];
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        EXPECT_EQ(pin.MaxGlobalInstanceCount, pins[i].instances);
        EXPECT_EQ(pin.MaxFilterInstanceCount, pins[i].instances);
        EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
        EXPECT_EQ(pin.AutomationTable, nullptr);
        EXPECT_EQ(ks.InterfacesCount + ks.MediumsCount, 0u);
        EXPECT_EQ(ks.DataFlow, pins[i].flow);
        EXPECT_EQ(ks.Communication, pins[i].communication);
        EXPECT_EQ(*ks.Category, *pins[i].category);
        if (pins[i].named) {
            ASSERT_NE(ks.Name, nullptr);
            EXPECT_EQ(*ks.Name, recordingName);
        } else {
            EXPECT_EQ(ks.Name, nullptr);
        }
        // Exactly one range is required before element 0 is read.
        ASSERT_EQ(ks.DataRangesCount, 1u);
        const KSDATARANGE& range = *ks.DataRanges[0];
        EXPECT_EQ(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
        if (pins[i].channels == 0) {
            EXPECT_EQ(range.FormatSize, sizeof(KSDATARANGE));
            EXPECT_EQ(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG);
            EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE);
            continue;
        }
        // KSDATARANGE_AUDIO begins with a KSDATARANGE, so the same address can be read as the
        // longer structure. The bridge pins must have left the loop before this, since their range
        // is only the short one.
        const auto& audio = reinterpret_cast<const KSDATARANGE_AUDIO&>(range);
        EXPECT_EQ(range.FormatSize, sizeof(KSDATARANGE_AUDIO));
        EXPECT_EQ(range.SubFormat, KSDATAFORMAT_SUBTYPE_PCM);
        EXPECT_EQ(range.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        EXPECT_EQ(audio.MaximumChannels, pins[i].channels);
        EXPECT_EQ(audio.MinimumBitsPerSample, 16u);
        EXPECT_EQ(audio.MaximumBitsPerSample, 16u);
        EXPECT_EQ(audio.MinimumSampleFrequency, pins[i].minRate);
        EXPECT_EQ(audio.MaximumSampleFrequency, pins[i].maxRate);
    }

    // The connection table below refers to nodes by these indexes: the DAC is 0, the ADC behind
    // pin 1 is 1 and the microphone's is 2.
    EXPECT_EQ(*filter->Nodes[0].Type, KSNODETYPE_DAC);
    EXPECT_EQ(*filter->Nodes[1].Type, KSNODETYPE_ADC);
    EXPECT_EQ(*filter->Nodes[2].Type, KSNODETYPE_ADC);
    // The microphone path: bridge pin 5 into the mic ADC (node 2), out to pin 2.
    const KSTOPOLOGY_CONNECTION connections[6] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, PCFILTER_NODE, 3},
                                                  {PCFILTER_NODE, 4, 1, 1}, {1, 0, PCFILTER_NODE, 1},
                                                  {PCFILTER_NODE, 5, 2, 1}, {2, 0, PCFILTER_NODE, 2}};
    // A row reads from node, from pin, to node, to pin, with PCFILTER_NODE standing for the filter
    // itself. The first two rows lead filter pin 0 into pin 1 of the DAC node, and that node's pin
    // 0 out to filter pin 3.
    for (ULONG i = 0; i < 6; ++i) {
        const auto& c = filter->Connections[i];
        EXPECT_EQ(std::tie(c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin),
                  std::tie(connections[i].FromNode, connections[i].FromNodePin, connections[i].ToNode,
                           connections[i].ToNodePin))
            << "connection " << i;
    }

    // The port's own intersection decides for every pin.
    PMINIPORTWAVEPCI miniport = WaveMiniport(system);
    // The loop runs past the six pins on purpose: 6 and 7 do not exist and must get the same
    // answer.
    for (ULONG pin = 0; pin < 8; ++pin) {
        // Starting from success makes the check fail if the call never stores its result.
        NTSTATUS status = STATUS_SUCCESS;
        system.Enter([&] { status = miniport->DataRangeIntersection(pin, nullptr, nullptr, 0, nullptr, nullptr); });
        EXPECT_EQ(status, STATUS_NOT_IMPLEMENTED) << "pin " << pin;
    }
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Modes, WaveFilter, testing::ValuesIn(SrcRigs()),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    ULONG pin;
    std::vector<uint8_t> format;
};

// The format is taken by value, so the caller's copy stays as it was. The offset must lie inside
// the format, since the index is not checked.
std::vector<uint8_t> Edited(std::vector<uint8_t> format, size_t offset, uint8_t value)
{
    format[offset] = value;
    return format;
}

// Each refusal is judged by four things: the status, the codec writes, the number of live pool
// objects and the references left on the port. The streams opened afterwards on pins 0 and 1 show
// that no refusal used up a pin.
TEST(WaveNewStream, RefusesPinsAndFormatsBeforeTouchingTheCodecAndLeavesNothing)
{
    sim::System system(RigOptions(Rig(FullSrc)));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    const auto good = DataFormat(48000);
    auto shortFormat = good;
    // FormatSize is the first field and little-endian, so changing byte 0 makes the format claim
    // 81 bytes, one fewer than a KSDATAFORMAT and a WAVEFORMATEX need. The vector itself keeps its
    // length.
    shortFormat[0] = 81;
    const size_t subFormat = offsetof(KSDATAFORMAT, SubFormat);
    // Each case has one thing wrong. Pins 3 to 5 get the good format, so only the pin can be the
    // reason. The subformat case alters just the first byte of the GUID, from PCM's 1 to 2. The
    // last case uses a format that pin 0 accepts but the mono pin 2 must not.
    const Refusal refusals[] = {
        {"pin 3", 3, good},
        {"pin 4", 4, good},
        {"pin 5", 5, good},
        {"mono", 0, DataFormat(48000, 1)},
        {"8-bit", 0, DataFormat(48000, 2, 8)},
        {"24-bit", 0, DataFormat(48000, 2, 24)},
        {"not PCM", 0, DataFormat(48000, 2, 16, 3)},
        {"too short", 0, shortFormat},
        {"other subformat", 0, Edited(good, subFormat, 2)},
        {"microphone in stereo", 2, DataFormat(48000, 2)},
    };
    // Stream objects are allocated under this tag. The count is taken once before the loop, so an
    // object leaked by one case would also fail the cases after it.
    const ULONG objects = LiveOfTag(system, PoolTag("PcCr"));
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        TestPortStream port;
        DirectStream direct;
        // Clearing the log here keeps codec writes from boot and from earlier cases out of this
        // case's check.
        system.Machine().Log().Clear();
        NewStreamDirect(system, port, refusal.pin, refusal.pin != 0, refusal.format, direct);
        EXPECT_EQ(direct.status, STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(CodecWritesLogged(system).empty());
        EXPECT_EQ(LiveOfTag(system, PoolTag("PcCr")), objects);
        EXPECT_EQ(port.references, 0);
    }

    // The pins stayed free: one stream each on 0 and 1, sharing the DMA
    // channel; a second on pin 0 is refused.
    TestPortStream playbackPort, capturePort, secondPort;
    DirectStream playback, capture, second;
    NewStreamDirect(system, playbackPort, 0, FALSE, good, playback);
    NewStreamDirect(system, capturePort, 1, TRUE, good, capture);
    // This must come while the first playback stream is still open, since it is that stream which
    // makes pin 0 taken.
    NewStreamDirect(system, secondPort, 0, FALSE, good, second);
    ASSERT_EQ(playback.status, STATUS_SUCCESS);
    ASSERT_EQ(capture.status, STATUS_SUCCESS);
    EXPECT_EQ(second.status, STATUS_INVALID_PARAMETER);
    // One DMA channel serves both directions, but each stream has its own service group.
    EXPECT_EQ(playback.channel, capture.channel);
    EXPECT_NE(playback.group, capture.group);
    EXPECT_TRUE(system.TraceContains("Portclass tried to create a stream on an allocated pin!"));

    // Each stream sits on its own box, reset, interrupts on, not running.
    for (auto box : {machine::Box::PcmOut, machine::Box::PcmIn}) {
        const auto& regs = system.Machine().BoxState(box);
        EXPECT_NE(regs.bdbar, 0u);
        // The descriptor list has to start on an 8-byte boundary, so the low three bits of its
        // base must be 0.
        EXPECT_EQ(regs.bdbar & 7, 0u);
        // Comparing the whole register, not just the two interrupt enables, also proves that the
        // run bit and the reset bit are clear.
        EXPECT_EQ(regs.cr, CR_IOCE | CR_LVBIE);
    }
    playback.Release();
    capture.Release();
    EXPECT_EQ(playbackPort.references, 0);
    EXPECT_EQ(capturePort.references, 0);
    ExpectCleanRemoval(system);
}

// The format is a KSDATAFORMAT and a WAVEFORMATEX, 82 bytes; the padding
// of the structure holding both (to 88) is not required.
TEST(WaveNewStream, TakesFormatsFromEightyTwoBytes)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    // The sizes sit on both sides of the two limits: 81 is one short of the 82 needed, and 87 is
    // one short of the padded 88. Opened this way, the short format gives STATUS_NO_MATCH, whereas
    // the direct NewStream call in the test above gives STATUS_INVALID_PARAMETER.
    for (auto [size, status] : {std::pair{81u, STATUS_NO_MATCH}, {82u, STATUS_SUCCESS}, {87u, STATUS_SUCCESS},
                                {88u, STATUS_SUCCESS}}) {
        SCOPED_TRACE(size);
        auto format = DataFormat(48000);
        format.resize(size);
        // The claimed size is made to match the resized buffer. One byte is enough because every
        // size here is below 256.
        format[0] = uint8_t(size);
        auto open = sim::Stream::Open(system, sim::kPinPlayback, format);
        EXPECT_EQ(open.status, status);
        if (open.stream) {
            // 4096 bytes are 1024 whole frames of 4 bytes, so no partial frame is left over and
            // the captured data can equal the input exactly.
            const auto data = Noise(4096, 3);
            // The capture is armed before the stream runs, so that the first samples are not
            // missed.
            system.Dac().Capture(data.size());
            open.stream->Submit(data);
            ASSERT_EQ(open.stream->SetState(sim::StreamState::Run), STATUS_SUCCESS);
            ASSERT_TRUE(open.stream->Drain(1'000'000'000));
            EXPECT_EQ(system.Dac().Captured(), data);
            // The playback pin takes one stream at a time, so this one must be closed before the
            // next size is tried.
            open.stream->Close();
        }
    }
    ExpectCleanRemoval(system);
}

// The writes are empty where the rate is refused, and also for 48000 without conversion, where the
// codec needs no programming. The refusal is the text the trace must contain, or null where none
// is looked for.
struct RateCase {
    ULONG mode;
    BOOLEAN capture;
    ULONG rate;
    NTSTATUS status;
    std::vector<std::pair<uint16_t, uint32_t>> writes;  // codec byte offset, value
    const char* refusal;
};

class WaveSampleRate : public testing::TestWithParam<RateCase> {};

TEST_P(WaveSampleRate, ProgramsTheCodecForTheMode)
{
    const RateCase& c = GetParam();
    // The wider trace mask lets the refusal texts reach the trace that is searched below.
    sim::System system(RigOptions(Rig(c.mode), kTraceWarnings));
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    system.Machine().Log().Clear();
    TestPortStream port;
    DirectStream direct;
    NewStreamDirect(system, port, c.capture ? 1 : 0, c.capture, DataFormat(c.rate), direct);
    EXPECT_EQ(direct.status, c.status);

    std::multimap<uint16_t, uint32_t> writes;
    for (auto [offset, value] : CodecWritesLogged(system))
        if (offset != 0x26) writes.emplace(offset, value);  // the power-down polling is not ours
    // The map loses the order between registers, so a case does not fix whether 0x2C or 0x64 is
    // written first.
    std::multimap<uint16_t, uint32_t> expected(c.writes.begin(), c.writes.end());
    EXPECT_EQ(writes, expected);
    if (c.refusal) {
        EXPECT_TRUE(system.TraceContains(c.refusal)) << TraceText(system);
    }
    direct.Release();
    ExpectCleanRemoval(system);
}

// Playback programs 0x2C and capture 0x32. The required and standard modes write the rate itself:
// 0xAC44 is 44100. The full mode writes 24576000 divided by the rate, rounded to nearest, and puts
// 0x1000000 / divisor + 1 in 0x64 or 0x66. For 22050 the quotient 1114.56 becomes 1115 (0x45B),
// and 16777216 / 1115 + 1 is 15047 (0x3AC7). A rate of 375 gives exactly 65536, which is 0 in 16
// bits, and 100000000 rounds to 0. Refusal texts are matched letter for letter.
INSTANTIATE_TEST_SUITE_P(
    Rates, WaveSampleRate,
    testing::Values(
        RateCase{NoSrc, FALSE, 48000, STATUS_SUCCESS, {}, nullptr},
        RateCase{NoSrc, FALSE, 44100, STATUS_INVALID_PARAMETER, {}, "Invalid sample rate!"},
        RateCase{RequiredSrc, TRUE, 44100, STATUS_SUCCESS, {{0x32, 0xAC44}}, nullptr},
        RateCase{RequiredSrc, FALSE, 22050, STATUS_INVALID_PARAMETER, {}, "Invalid sample rate!"},
        RateCase{StandardSrc, FALSE, 11025, STATUS_SUCCESS, {{0x2C, 11025}}, nullptr},
        RateCase{StandardSrc, FALSE, 32000, STATUS_INVALID_PARAMETER, {}, "Invlaid sample rate!"},
        RateCase{FullSrc, FALSE, 48000, STATUS_SUCCESS, {{0x2C, 512}, {0x64, 0x8001}}, nullptr},
        RateCase{FullSrc, FALSE, 44100, STATUS_SUCCESS, {{0x2C, 557}, {0x64, 0x1000000 / 557 + 1}}, nullptr},
        RateCase{FullSrc, FALSE, 22050, STATUS_SUCCESS, {{0x2C, 0x45B}, {0x64, 0x3AC7}}, nullptr},
        RateCase{FullSrc, TRUE, 8000, STATUS_SUCCESS, {{0x32, 0xC00}, {0x66, 0x1556}}, nullptr},
        RateCase{FullSrc, TRUE, 7200, STATUS_SUCCESS, {{0x32, 0xD55}, {0x66, 0x1334}}, nullptr},
        // Divisors that are 0 modulo 65536 cannot be programmed.
        RateCase{FullSrc, FALSE, 375, STATUS_INVALID_PARAMETER, {}, "Invalid sample rate!"},
        RateCase{FullSrc, FALSE, 0, STATUS_INVALID_PARAMETER, {}, "Invalid sample rate!"},
        RateCase{FullSrc, TRUE, 100000000, STATUS_INVALID_PARAMETER, {}, "Invalid sample rate!"}),
    [](const auto& info) {
        // Test names must be unique within the suite, so two cases may not share mode, direction
        // and rate.
        const RateCase& c = info.param;
        return std::string(Rig(c.mode).name) + (c.capture ? "Capture" : "Playback") + std::to_string(c.rate);
    });

struct InitFault {
    const char* name;
    plat::Call call;
    NTSTATUS status;
    const char* message;
};

class WaveInitFault : public testing::TestWithParam<InitFault> {};

TEST_P(WaveInitFault, FailsTheStartAndLeavesNothingBehind)
{
    const InitFault& c = GetParam();
    sim::System system;
    // The driver is brought up step by step instead of with Boot, so that the failure can be armed
    // after the device is added and before it starts.
    ASSERT_EQ(system.LoadDriver(), STATUS_SUCCESS);
    ASSERT_EQ(system.AddDevice(), STATUS_SUCCESS);
    system.Enter([&] { system.Platform().FailCall(c.call, 1, c.status); });
    // StartDevice must hand back the injected status unchanged, not a general failure code.
    EXPECT_EQ(system.StartDevice(), c.status);
    EXPECT_TRUE(system.TraceContains(std::string("rilvex ichwave: ") + c.message)) << TraceText(system);
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WaveInitFault,
    testing::Values(InitFault{"InterruptSync", plat::Call::NewInterruptSync, STATUS_INSUFFICIENT_RESOURCES,
                              "Portclass failed to create an InterruptSync object!"},
                    InitFault{"DmaChannel", plat::Call::NewMasterDmaChannel, STATUS_UNSUCCESSFUL,
                              "Portclass failed to create the dma channel!"}),
    [](const auto& info) { return std::string(info.param.name); });

// The faults are armed in different ways, two by failing a platform call with a chosen status and
// one by failing a pool allocation by its tag, so each case brings its own function. For the
// allocation no status is injected; the driver has to supply it.
struct StreamFault {
    const char* name;
    std::function<void(plat::System&)> arm;
    NTSTATUS status;
    const char* message;
};

// All the faults run on one booted system and on pin 0. Anything a failed attempt left behind
// would disturb the next one, and the plain stream opened at the end proves the pin is still free.
TEST(WaveStreamInit, FailuresLeaveThePinFreeAndNothingBehind)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    const StreamFault faults[] = {
        {"service group", [](plat::System& p) { p.FailCall(plat::Call::NewServiceGroup, 1, STATUS_UNSUCCESSFUL); },
         STATUS_UNSUCCESSFUL, "Portclass failed to create the service group!"},
        {"descriptor list",
         [](plat::System& p) { p.FailCall(plat::Call::AllocateCommonBuffer, 1, STATUS_INSUFFICIENT_RESOURCES); },
         STATUS_INSUFFICIENT_RESOURCES, "Failed to allocate the buffer descriptor list!"},
        {"stream object", [](plat::System& p) { p.FailAllocation(1, PoolTag("PcCr")); },
         STATUS_INSUFFICIENT_RESOURCES, "Couldn't allocate a new stream!"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        const ULONG objects = LiveOfTag(system, PoolTag("PcCr"));
        TestPortStream port;
        DirectStream direct;
        // The fault is armed right before the stream is made, so that it hits that stream's own
        // call and nothing earlier.
        system.Enter([&] { fault.arm(system.Platform()); });
        NewStreamDirect(system, port, 0, FALSE, DataFormat(48000), direct);
        EXPECT_EQ(direct.status, fault.status);
        EXPECT_EQ(direct.stream, nullptr);
        EXPECT_TRUE(system.TraceContains(fault.message));
        EXPECT_EQ(LiveOfTag(system, PoolTag("PcCr")), objects);
        EXPECT_EQ(port.references, 0);
    }
    TestPortStream port;
    DirectStream direct;
    NewStreamDirect(system, port, 0, FALSE, DataFormat(48000), direct);
    EXPECT_EQ(direct.status, STATUS_SUCCESS);
    direct.Release();
    ExpectCleanRemoval(system);
}

// The ring's edges, with the port played by the test and the engine never
// started.
TEST(WaveMappings, FillUpToThirtyOneAndTagInOrder)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    TestPortStream port;
    DirectStream direct;
    NewStreamDirect(system, port, 0, FALSE, DataFormat(48000), direct);
    ASSERT_EQ(direct.status, STATUS_SUCCESS);
    PMINIPORTWAVEPCISTREAM stream = direct.stream;

    port.mappings.push_back({0x100000, 6, 0});
    port.mappings.push_back({0x101000, 2, 1});
    // With these, 42 mappings are on offer, more than the ring can hold. Filling therefore has to
    // stop at the ring's limit and not for want of mappings.
    for (int i = 0; i < 40; ++i) port.mappings.push_back({0x200000 + 0x1000ull * i, 4096, ULONG(i % 2)});
    system.Machine().Log().Clear();
    system.Enter([&] { stream->MappingAvailable(); });
    // One call fills the ring, but never all 32 entries: the newest must
    // not land where an engine halted after an underrun stands. The 2-byte
    // mapping holds no whole frame and waits behind the 6-byte one (cut to
    // its one frame) instead of taking an entry.
    ASSERT_EQ(port.obtained.size(), 32u);
    std::vector<uint32_t> lvi;
    // The last valid index is written once per entry filled, from 0 to 30. That is 31 writes for
    // 32 mappings obtained, because the 2-byte mapping gets no entry.
    for (uint32_t i = 0; i < 31; ++i) lvi.push_back(i);
    EXPECT_EQ(Writes(system, Space::BusMaster, PO_LVI), lvi);
    EXPECT_TRUE(system.TraceContains("rilvex ichstrm: Buffer length is not aligned!"));
    EXPECT_TRUE(system.TraceContains("rilvex ichstrm: Buffer length is less than the minimum!"));
    // On a full ring a further call must not ask the port for another mapping.
    system.Enter([&] { stream->MappingAvailable(); });
    ASSERT_EQ(port.obtained.size(), 32u);
    // Tags follow the order in which mappings were obtained, so position and tag are equal.
    for (ULONG_PTR i = 0; i < 32; ++i) EXPECT_EQ(port.obtained[i], i);
    EXPECT_EQ(system.Machine().BoxState(machine::Box::PcmOut).lvi, 30);
    EXPECT_TRUE(port.released.empty());

    // Only mappings still held are counted: a range revoked twice counts
    // nothing the second time, and tags never handed out count nothing.
    ULONG revoked = 0;
    // The range includes both ends. Tags 29, 30 and 31 are held, while 32 and 33 were never handed
    // out, which makes 3.
    system.Enter([&] { stream->RevokeMappings(PVOID(29), PVOID(33), &revoked); });
    EXPECT_EQ(revoked, 3u);
    system.Enter([&] { stream->RevokeMappings(PVOID(5), PVOID(5), &revoked); });
    EXPECT_EQ(revoked, 1u);
    system.Enter([&] { stream->RevokeMappings(PVOID(5), PVOID(5), &revoked); });
    EXPECT_EQ(revoked, 0u);

    // Position, normalisation and framing of a stream that never ran.
    ULONGLONG position = 1;
    // 48 kHz in 16-bit stereo is 192000 bytes a second. This byte count is thus one second, which
    // the call turns in place into 10,000,000 units of 100 ns.
    LONGLONG time = 4 * 48000;
    KSALLOCATOR_FRAMING framing{};
    // A marker value shows that GetAllocatorFraming leaves the reserved field alone.
    framing.Reserved = 77;
    system.Enter([&] {
        EXPECT_EQ(stream->GetPosition(&position), STATUS_SUCCESS);
        EXPECT_EQ(stream->NormalizePhysicalPosition(&time), STATUS_SUCCESS);
        EXPECT_EQ(stream->GetAllocatorFraming(&framing), STATUS_SUCCESS);
    });
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(time, 10'000'000);
    EXPECT_EQ(framing.RequirementsFlags, 0x80000002u);
    EXPECT_EQ(framing.PoolType, ULONG(NonPagedPool));
    EXPECT_EQ(framing.Frames, 2u);
    // 1920 bytes are 480 frames of 4 bytes, or 10 ms at 48 kHz. The alignment of 3 below is a mask
    // for 4-byte boundaries.
    EXPECT_EQ(framing.FrameSize, 1920u);
    EXPECT_EQ(framing.FileAlignment, 3u);
    EXPECT_EQ(framing.Reserved, 77u);
    direct.Release();
    ExpectCleanRemoval(system);
}

// A box that raised an interrupt without a stream served on it: the routine
// clears its status (the line is level-triggered) and reports it handled.
class WaveUnservedBox : public testing::TestWithParam<machine::Box> {};

TEST_P(WaveUnservedBox, IsAcknowledgedSoTheLineDrops)
{
    const machine::Box box = GetParam();
    const ULONG base = box == machine::Box::PcmIn ? PI_BASE : box == machine::Box::PcmOut ? PO_BASE : MC_BASE;
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);

    // A descriptor list of one 16-sample buffer with IOC, in memory the
    // device may reach, run by hand on the box. A stream made and dropped
    // first sets the codec's rate (the full SRC mode's reset divisor runs
    // the converters very slowly) and lends its DMA adapter.
    TestPortStream port;
    DirectStream direct;
    const bool playback = box == machine::Box::PcmOut;
    // The microphone case borrows a stream on pin 1, so the box under test there is not the one
    // the borrowed stream used.
    NewStreamDirect(system, port, playback ? 0 : 1, !playback, DataFormat(48000), direct);
    ASSERT_EQ(direct.status, STATUS_SUCCESS);
    PDMA_ADAPTER adapter = nullptr;
    PHYSICAL_ADDRESS physical{};
    PVOID list = nullptr;
    system.Enter([&] {
        adapter = reinterpret_cast<PDMA_ADAPTER>(direct.channel->GetAdapterObject());
        list = adapter->DmaOperations->AllocateCommonBuffer(adapter, 4096, &physical, FALSE);
    });
    ASSERT_NE(list, nullptr);
    // One 4096-byte buffer holds both parts: the list at its start and the samples from offset
    // 2048. The length counts 16-bit samples, so 16 of them take 32 bytes.
    auto* entry = static_cast<BDL_ENTRY*>(list);
    *entry = {ULONG(physical.QuadPart + 2048), 16, BDL_IOC | BDL_BUP};
    // Only the channel is kept: no stream is left on any pin.
    system.Enter([&] { direct.stream->Release(); });
    // With the pointer cleared, the Release at the end does not let go of the stream a second
    // time; it still has the channel to drop.
    direct.stream = nullptr;

    // Counted after the borrowed stream is gone, so that only interrupts of the hand-run box are
    // measured.
    const uint64_t before = system.InterruptsTaken();
    IIch* ich = system.Ich();
    // The run bit goes in last, because the engine starts on whatever base and last index it
    // finds. Index 0 makes the single entry also the last valid one, so both its completion and
    // the end of the list can interrupt.
    system.Enter([&] {
        ich->PokeIch(base + X_BDBAR, ULONG(physical.QuadPart));
        ich->PokeIch(base + X_LVI, UCHAR(0));
        ich->PokeIch(base + X_CR, UCHAR(CR_IOCE | CR_LVBIE | CR_RPBM));
    });
    system.RunFor(2'000'000);
    // One interrupt may report both events, or each may bring its own. More than two would mean
    // that the status was not cleared and the line kept firing.
    EXPECT_GE(system.InterruptsTaken(), before + 1);
    EXPECT_LE(system.InterruptsTaken(), before + 2);
    EXPECT_EQ(system.Machine().BoxState(box).sr & (SR_LVBCI | SR_BCIS | SR_FIFOE), 0);
    EXPECT_EQ(system.Machine().GlobalStatus(system.NowNs()) & (GLOB_STA_POINT | GLOB_STA_PIINT | GLOB_STA_MINT),
              0u);
    EXPECT_FALSE(system.TraceContains("ISR called for an unknown reason!"));

    // The engine is stopped before its list is freed, since it reads that memory by itself. The
    // buffer goes back before the channel is released, because the adapter came from that channel.
    system.Enter([&] {
        ich->PokeIch(base + X_CR, UCHAR(0));
        adapter->DmaOperations->FreeCommonBuffer(adapter, 4096, physical, list, FALSE);
    });
    direct.Release();
    ExpectCleanRemoval(system);
}

INSTANTIATE_TEST_SUITE_P(Boxes, WaveUnservedBox,
                         testing::Values(machine::Box::PcmOut, machine::Box::PcmIn, machine::Box::MicIn),
                         [](const auto& info) {
                             return info.param == machine::Box::PcmOut  ? std::string("PcmOut")
                                    : info.param == machine::Box::PcmIn ? std::string("PcmIn")
                                                                        : std::string("MicIn");
                         });

TEST(WaveInterrupt, AForeignInterruptIsNotClaimedAndTouchesNothing)
{
    sim::System system;
    ASSERT_EQ(system.Boot(), STATUS_SUCCESS);
    PMINIPORTWAVEPCI miniport = WaveMiniport(system);
    system.Machine().Log().Clear();
    NTSTATUS status = STATUS_SUCCESS;
    // The routine is called directly while no box has anything pending, which is how an interrupt
    // of another device on a shared line looks to it.
    system.Enter([&] { status = InterruptServiceRoutine(nullptr, miniport); });
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // Reading the status is allowed, as the routine needs it to decide, but any write at all fails
    // the test.
    for (const auto& r : system.Machine().Log().Records()) EXPECT_FALSE(r.write);
    EXPECT_TRUE(system.TraceContains("rilvex Hw: ISR called for an unknown reason!"));
    ExpectCleanRemoval(system);
}

}  // namespace
}  // namespace systest
