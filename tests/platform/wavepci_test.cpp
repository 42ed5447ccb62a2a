// The framework's streaming side against a fake WavePci miniport: how the
// port admits a stream, steps its states, hands out and takes back mappings,
// cancels at stop, and what its verifier catches; and the delivery of
// interrupts and deferred calls on the virtual processor.
#include <platform/ports.h>
#include <platform/wavepci.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_driver.h"

namespace platform_test {
namespace {

// Drives the port from both ends on a single thread. A test queues packets as the client through
// plat::WavePciStream and plays the miniport's part itself, calling GetMapping and ReleaseMapping
// on the port stream that FakeStream leaves in the StreamLog. The fakes record what the port asks
// of them, and fields the test sets steer their answers. Results are read from the Client, the log
// and the harness's verifier; completions that follow a release come from a deferred call, so
// tests advance the clock by zero before looking. DeliveryTest adds an interrupt object and a
// service group to the same fixture.
constexpr ULONG kTag = PoolTag("Test");
// Where offset 0 of the arena lies in the device's address space. The number is page aligned, so a
// block's physical address and its offset in the arena have the same place within a page.
constexpr ULONGLONG kPhysicalBase = 0x10000000;
constexpr ULONG kPage = 4096;

// Physical memory for the framework: a page-aligned arena, handed out from
// the bottom up.
class Arena final : public plat::PhysicalMemory {
public:
    // One page more than is ever handed out, because Base() may skip up to kPage - 1 bytes to
    // reach a page boundary.
    Arena() : m_bytes(64 * kPage + kPage) {}
    void* AllocateContiguous(ULONG bytes, ULONGLONG* physical) override
    {
        // Rounds up to the next page: 0 stays 0, 10 becomes 4096, 4096 stays 4096. Two blocks
        // therefore never share a page.
        ULONG at = (m_next + kPage - 1) / kPage * kPage;
        // A refusal leaves m_next as it was, so a smaller request can still succeed afterwards.
        if (at + bytes > 64 * kPage)
            return nullptr;
        m_next = at + bytes;
        *physical = kPhysicalBase + at;
        // The same offset is applied to both bases, which keeps the pointer and the physical
        // address in step.
        return Base() + at;
    }
    // Nothing is taken back, so one test has 64 pages in all to spend. In return an address that
    // was freed is not handed out again, and a late device access to it cannot land in a newer
    // block.
    void FreeContiguous(void*, ULONG) override {}
    // Notes the limit asked for; `aboveFourGigabytes` makes it a memory that
    // ignores the limit and hands out blocks past 4 GB.
    void* AllocateContiguousBelow(ULONG bytes, ULONGLONG highest, ULONGLONG* physical) override
    {
        // Noted before the allocation is tried, so a request that fails is recorded too.
        asked.push_back(highest);
        void* p = AllocateContiguous(bytes, physical);
        // Moves only the address that is reported, for example 0x10001000 to 0x110001000. The
        // pointer still leads into the arena, so the processor can use the block as usual.
        if (p && aboveFourGigabytes)
            *physical += 0x1'0000'0000ull;
        return p;
    }
    // The limits asked for, in call order, one entry per request.
    std::vector<ULONGLONG> asked;
    bool aboveFourGigabytes = false;
    // A client buffer `offset` bytes into a fresh page.
    uint8_t* Buffer(ULONG bytes, ULONG offset, ULONGLONG* physical)
    {
        // Asks for bytes + offset and then moves both addresses by offset. 10000 bytes at offset
        // 1000 take 11000 bytes, which is three pages, and begin 3096 bytes before the first page
        // end.
        ULONGLONG page = 0;
        auto* p = static_cast<uint8_t*>(AllocateContiguous(bytes + offset, &page));
        *physical = page + offset;
        return p + offset;
    }

private:
    uint8_t* Base()
    {
        // The distance to the next page boundary: with raw % kPage at 100 it is 3996. The outer
        // modulo turns a full kPage into 0 when the vector's memory happens to be aligned already.
        auto raw = reinterpret_cast<uintptr_t>(m_bytes.data());
        return m_bytes.data() + ((kPage - raw % kPage) % kPage);
    }
    std::vector<uint8_t> m_bytes;
    // Offset from Base() of the first byte not handed out yet.
    ULONG m_next = 0;
};

// A level-triggered line the test raises and lowers; it may announce when
// it will rise next. The device behind it may have a read to make, which
// it makes when it is brought up to the time (looked at), as a device that
// moves DMA lazily does.
class Line final : public TestLine {
public:
    ULONGLONG readPhysical = 0;
    // Non-zero means a read is pending; the test sets readPhysical along with it, and Looked()
    // puts it back to zero.
    ULONG readBytes = 0;
    int reads = 0;

private:
    // TestLine::Asserted() calls this on each look, so the pending read is checked against the
    // mappings that are out at that moment and not at the time the test set it up.
    void Looked() override
    {
        if (readBytes) {
            plat::CheckDeviceAccess(readPhysical, readBytes, false);
            // Makes the read happen once. Without it each further look would repeat the read,
            // perhaps after the mapping has gone.
            readBytes = 0;
            ++reads;
        }
    }
};

// What the fake stream saw.
struct StreamLog {
    // States the stream accepted, in order; one it refused is not in here.
    std::vector<KSSTATE> states;
    // First and last tag of each RevokeMappings call, in call order.
    std::vector<std::pair<ULONG_PTR, ULONG_PTR>> revoked;
    int mappingAvailable = 0;
    int service = 0;
    // Takes effect when it is an error status and the state asked for equals failAt; the success
    // it starts with switches the failure off whatever failAt holds.
    NTSTATUS failState = STATUS_SUCCESS;  // returned for failAt
    KSSTATE failAt = KSSTATE_STOP;
    ULONG reportRevoked = ~0u;  // ~0: the true count
    // The level the latest RevokeMappings call came in at.
    KIRQL revokeIrql = PASSIVE_LEVEL;
    // Handed to the port by GetAllocatorFraming, so tests fill it before they open the stream.
    // Left at zero, pieces are cut at page ends alone.
    KSALLOCATOR_FRAMING framing{};
    // Set by FakeStream's constructor and cleared by its destructor, which also holds the
    // reference behind it. It is valid exactly as long as the miniport's stream lives, and
    // TearDown takes a null here as proof that the stream was destroyed.
    PPORTWAVEPCISTREAM port = nullptr;
    bool destroyed = false;
};

// The miniport's side of one stream. It keeps nothing but a reference to the log, which belongs to
// the fixture, and neither gets nor releases mappings by itself: MappingAvailable is merely
// counted and the test decides what to map.
class FakeStream final : public IMiniportWavePciStream, public CUnknown {
public:
    FakeStream(StreamLog& log, PPORTWAVEPCISTREAM port) : CUnknown(nullptr), m_log(log)
    {
        m_log.port = port;
        // The test calls through m_log.port, so the port stream has to stay alive as long as this
        // object does.
        port->AddRef();
    }
    ~FakeStream() override
    {
        // Goes through the log's pointer and must come before that pointer is cleared. A log that
        // was reset while the stream still lived would leave nothing to release here.
        m_log.port->Release();
        m_log.port = nullptr;
        m_log.destroyed = true;
    }
    DECLARE_STD_UNKNOWN();
    NTSTATUS SetFormat(PKSDATAFORMAT) override { return STATUS_SUCCESS; }
    NTSTATUS SetState(KSSTATE state) override
    {
        // Returns before the state is recorded, so log.states shows the steps that really took
        // place.
        if (state == m_log.failAt && !NT_SUCCESS(m_log.failState))
            return m_log.failState;
        m_log.states.push_back(state);
        return STATUS_SUCCESS;
    }
    NTSTATUS GetPosition(PULONGLONG position) override
    {
        *position = 0;
        return STATUS_SUCCESS;
    }
    NTSTATUS NormalizePhysicalPosition(PLONGLONG) override { return STATUS_SUCCESS; }
    NTSTATUS GetAllocatorFraming(PKSALLOCATOR_FRAMING framing) override
    {
        *framing = m_log.framing;
        return STATUS_SUCCESS;
    }
    // Answers with the number of mappings from first to last, counted round a ring of 32: tags 31
    // to 0 give ((0 - 31) & 31) + 1 = 2, and tags 1 to 1 give 1. This holds for consecutive tags
    // and at most 32 of them; a test with other tags must not leave mappings to be revoked.
    // Setting reportRevoked replaces the count by any number.
    NTSTATUS RevokeMappings(PVOID first, PVOID last, PULONG count) override
    {
        m_log.revokeIrql = KeGetCurrentIrql();
        m_log.revoked.push_back({(ULONG_PTR)first, (ULONG_PTR)last});
        // Tags are ring indices, as a descriptor-ring miniport gives them.
        *count = m_log.reportRevoked != ~0u
                     ? m_log.reportRevoked
                     : (ULONG)((((ULONG_PTR)last - (ULONG_PTR)first) & 31) + 1);
        return STATUS_SUCCESS;
    }
    void MappingAvailable() override { ++m_log.mappingAvailable; }
    void Service() override { ++m_log.service; }

private:
    StreamLog& m_log;
};

// The cast picks the interface's own address within an object that has several bases, and the
// caller receives a reference of its own. An unknown interface gives a null pointer and no
// reference.
NTSTATUS FakeStream::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWavePciStream)) {
        *out = static_cast<IMiniportWavePciStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The filter: pin 0 takes 16-bit stereo at 8000 to 48000 Hz, pin 1 is a
// bridge pin.
KSDATARANGE_AUDIO MakeRange()
{
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof r;
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    r.MaximumChannels = 2;
    // Minimum and maximum are equal, so 16 bits is the single sample size inside the range and an
    // 8-bit format falls outside it.
    r.MinimumBitsPerSample = r.MaximumBitsPerSample = 16;
    r.MinimumSampleFrequency = 8000;
    r.MaximumSampleFrequency = 48000;
    return r;
}
const KSDATARANGE_AUDIO kRange = MakeRange();
// The descriptor's pointer type is not const, hence the cast. It points at the leading DataRange
// part; FormatSize tells a reader that a whole KSDATARANGE_AUDIO follows.
const PKSDATARANGE kRanges[] = {const_cast<PKSDATARANGE>(&kRange.DataRange)};
// The first two numbers of an entry are the instances allowed in all and per filter. Pin 0 allows
// one, so a second open is refused while the first stream exists; pin 1 allows none and has no
// communication, so it cannot be opened.
const PCPIN_DESCRIPTOR kPins[] = {
    {1, 1, 0, nullptr, {0, nullptr, 0, nullptr, 1, kRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK, nullptr, nullptr, {}}},
    {0, 0, 0, nullptr, {0, nullptr, 0, nullptr, 1, kRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, nullptr, nullptr, {}}},
};

// The miniport the port is initialised with. It makes a FakeStream for each NewStream and gives
// all of them the one service group created in Init. The intersection status and the stream
// counter are references to the fixture's variables, so a test can change the answer between two
// opens and see whether the port got as far as asking for a stream.
class FakeWave final : public IMiniportWavePci, public CUnknown {
public:
    FakeWave(StreamLog& log, NTSTATUS& intersection, int& newStreams)
        : CUnknown(nullptr), m_log(log), m_intersection(intersection), m_newStreams(newStreams)
    {
        m_filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        m_filter.PinCount = 2;
        m_filter.Pins = kPins;
    }
    ~FakeWave() override
    {
        // Gives back the reference from Init; the group is still null if Init was never called.
        if (m_group)
            m_group->Release();
    }
    DECLARE_STD_UNKNOWN();
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        *description = &m_filter;
        return STATUS_SUCCESS;
    }
    // STATUS_NOT_IMPLEMENTED leaves the decision to the port, which then compares the format with
    // the pin's range. Success admits a format even outside that range, and STATUS_NO_MATCH
    // refuses one inside it.
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return m_intersection;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTWAVEPCI, PSERVICEGROUP*) override
    {
        return PcNewServiceGroup(&m_group, nullptr);
    }
    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM* stream, PUNKNOWN, POOL_TYPE, PPORTWAVEPCISTREAM port,
                       ULONG, BOOLEAN, PKSDATAFORMAT, PDMACHANNEL* dma, PSERVICEGROUP* group) override
    {
        // Lets a test tell a format the port refused itself, where the count stays put, from one
        // that reached the miniport.
        ++m_newStreams;
        auto* s = new (NonPagedPool, kTag) FakeStream(m_log, port);
        // A CUnknown object starts with a count of zero, so this is the reference the caller takes
        // over.
        s->AddRef();
        *stream = s;
        *dma = nullptr;
        // The caller gets its own reference; the one m_group stands for remains with the miniport
        // until it is destroyed.
        m_group->AddRef();
        *group = m_group;
        return STATUS_SUCCESS;
    }
    void Service() override {}
    PSERVICEGROUP Group() { return m_group; }

private:
    StreamLog& m_log;
    NTSTATUS& m_intersection;
    int& m_newStreams;
    PCFILTER_DESCRIPTOR m_filter{};
    PSERVICEGROUP m_group = nullptr;
};

// IID_IMiniport is answered with the same pointer, since IMiniportWavePci derives from it.
NTSTATUS FakeWave::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
        IsEqualGUIDAligned(iid, IID_IMiniportWavePci)) {
        *out = static_cast<IMiniportWavePci*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

struct Done {
    ULONG_PTR cookie;
    // Bytes of the pieces that came back through ReleaseMapping. A cancelled packet can still have
    // some: one page if the first of three pages was released before the stop.
    ULONG bytes;
    NTSTATUS status;
};

// The stream's client. It appends each completion as it arrives, so the order of done is the order
// packets completed in.
class Client final : public plat::WavePciClient {
public:
    void PacketDone(ULONG_PTR cookie, ULONG bytesDone, NTSTATUS status) override
    {
        done.push_back({cookie, bytesDone, status});
    }
    void StreamClosed() override { closed = true; }
    std::vector<Done> done;
    bool closed = false;
};

KSDATAFORMAT_WAVEFORMATEX Format(ULONG rate, USHORT channels = 2, USHORT bits = 16)
{
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    // Byte rate and block size follow from the arguments: 48000 Hz, 2 channels and 16 bits give
    // 192000 bytes a second and 4 bytes a block.
    f.WaveFormatEx = {WAVE_FORMAT_PCM, channels, rate, rate * channels * bits / 8,
                      (USHORT)(channels * bits / 8), bits, 0};
    return f;
}

// A device with a started WavePci port on the fake miniport.
class WavePciTest : public DeviceTest {
protected:
    void SetUp() override
    {
        // The harness's system has no physical memory or line: a fresh one
        // with both replaces it.
        plat::Environment env = h.Env();
        // Both must be in place before DeviceTest::SetUp(), which loads the driver and adds the
        // device to whatever system is current; replacing the system afterwards would take the
        // device away again.
        env.physical = &arena;
        env.line = &line;
        h.Replace(env);
        DeviceTest::SetUp();

        wave = new (NonPagedPool, kTag) FakeWave(log, intersection, newStreams);
        // The fixture's own reference, so that wave stays valid whatever the port does with its
        // own; TearDown gives it back.
        wave->AddRef();
        ASSERT_EQ(PcNewPort(&port, CLSID_PortWavePci), STATUS_SUCCESS);
        ASSERT_EQ(port->Init(Fdo(), nullptr, static_cast<IMiniportWavePci*>(wave), nullptr, nullptr),
                  STATUS_SUCCESS);
    }
    // Takes things down from the stream to the port to the miniport, and counts live allocations
    // once all three are gone. Anything a test got itself, such as a channel or an extra reference
    // to the port stream, must have been released by then.
    void TearDown() override
    {
        // Skipped when the test closed the stream. A test that does so must set stream to null, or
        // it would be closed a second time here.
        if (stream)
            stream->Close();
        port->Release();
        wave->Release();
        EXPECT_TRUE(log.port == nullptr) << "the miniport's stream outlived its close";
        EXPECT_EQ(Sys().LiveAllocations(), 0u);
        DeviceTest::TearDown();
    }

    // Stores the new stream in the fixture's member, so an earlier one has to be closed first or
    // its pointer is lost.
    NTSTATUS Open(const KSDATAFORMAT_WAVEFORMATEX& format, ULONG pin = 0,
                  plat::WavePciStreamOptions options = {})
    {
        return plat::OpenWavePciStream(port, pin, &format.DataFormat, sizeof format, options, &client,
                                       &stream);
    }
    // Queues a packet of `bytes` that starts `offset` bytes into a page.
    ULONGLONG Submit(ULONG bytes, ULONG offset, ULONG_PTR cookie)
    {
        ULONGLONG physical = 0;
        uint8_t* p = arena.Buffer(bytes, offset, &physical);
        // The cookie identifies the packet from here on: Cancel() takes it and PacketDone()
        // returns it. A refused packet fails the test without ending it.
        EXPECT_EQ(stream->Submit({p, physical, bytes, cookie}), STATUS_SUCCESS);
        return physical;
    }
    struct Piece {
        ULONGLONG physical;
        ULONG bytes;
        // Non-zero on the last piece of a packet and zero on the others.
        ULONG flags;
    };
    // Asks the port for the next mapping as the miniport would and names it by tag. The outputs
    // start at zero, so after a refusal piece says nothing useful and the status must be looked at
    // first.
    NTSTATUS Map(ULONG_PTR tag, Piece* piece = nullptr)
    {
        PHYSICAL_ADDRESS physical{};
        PVOID virt = nullptr;
        ULONG bytes = 0, flags = 0;
        NTSTATUS status = log.port->GetMapping((PVOID)tag, &physical, &virt, &bytes, &flags);
        if (piece)
            *piece = {(ULONGLONG)physical.QuadPart, bytes, flags};
        return status;
    }

    Arena arena;
    Line line;
    StreamLog log;
    // As it starts, the port judges formats by the pin's range.
    NTSTATUS intersection = STATUS_NOT_IMPLEMENTED;
    int newStreams = 0;
    FakeWave* wave = nullptr;
    PPORT port = nullptr;
    Client client;
    plat::WavePciStream* stream = nullptr;
};

TEST_F(WavePciTest, AdmitsOnlyFormatsInsideTheStreamingPinsRange)
{
    // 44100 Hz lies within 8000 to 48000 and 96000 Hz does not, yet 96000 is admitted once the
    // miniport's own answer is success. Pins that cannot stream fail with a different status than
    // formats that do not fit.
    struct Case {
        const char* name;
        KSDATAFORMAT_WAVEFORMATEX format;
        ULONG pin;
        NTSTATUS intersection;
        NTSTATUS expected;
    } cases[] = {
        {"in range", Format(44100), 0, STATUS_NOT_IMPLEMENTED, STATUS_SUCCESS},
        {"rate above", Format(96000), 0, STATUS_NOT_IMPLEMENTED, STATUS_NO_MATCH},
        {"8-bit", Format(48000, 2, 8), 0, STATUS_NOT_IMPLEMENTED, STATUS_NO_MATCH},
        {"three channels", Format(48000, 3), 0, STATUS_NOT_IMPLEMENTED, STATUS_NO_MATCH},
        {"the miniport's intersection decides", Format(96000), 0, STATUS_SUCCESS, STATUS_SUCCESS},
        {"the miniport refuses", Format(44100), 0, STATUS_NO_MATCH, STATUS_NO_MATCH},
        {"bridge pin", Format(44100), 1, STATUS_NOT_IMPLEMENTED, STATUS_INVALID_PARAMETER},
        {"no such pin", Format(44100), 7, STATUS_NOT_IMPLEMENTED, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        intersection = c.intersection;
        // The count is compared as a difference because it runs on over all cases. A refused open
        // must not have called NewStream.
        const int before = newStreams;
        EXPECT_EQ(Open(c.format, c.pin), c.expected);
        EXPECT_EQ(newStreams - before, NT_SUCCESS(c.expected) ? 1 : 0);
        // An accepted stream occupies the pin's one instance, so leaving it open would make the
        // following cases fail for lack of an instance and not for their format.
        if (stream) {
            stream->Close();
            stream = nullptr;
        }
    }
    // One instance at a time on the pin.
    intersection = STATUS_NOT_IMPLEMENTED;
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    // A pointer of its own, so that the refused open cannot disturb the stream TearDown has to
    // close.
    plat::WavePciStream* second = nullptr;
    auto f = Format(48000);
    EXPECT_EQ(plat::OpenWavePciStream(port, 0, &f.DataFormat, sizeof f, {}, &client, &second),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(WavePciTest, StatesPassEveryStateInBetweenAndStopAtAFailure)
{
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    Submit(100, 0, 1);
    EXPECT_EQ(log.mappingAvailable, 0) << "no mappings are offered while stopped";
    // A jump from STOP to RUN is walked one state at a time, and the miniport sees each step. The
    // packet queued before is offered on the way, when PAUSE is entered.
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    EXPECT_EQ(log.states, (std::vector<KSSTATE>{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN}));
    EXPECT_EQ(log.mappingAvailable, 1) << "entering PAUSE with data queued";
    Submit(100, 0, 2);
    EXPECT_EQ(log.mappingAvailable, 1) << "no GetMapping was refused yet";
    ASSERT_EQ(Map(0), STATUS_SUCCESS);
    ASSERT_EQ(Map(1), STATUS_SUCCESS);
    // Both packets are mapped by now. The port remembers this refusal and calls MappingAvailable
    // for the next packet; packet 4 finds the refusal already used up and causes no call.
    EXPECT_EQ(Map(2), STATUS_NOT_FOUND);
    Submit(100, 0, 3);
    EXPECT_EQ(log.mappingAvailable, 2) << "a packet arriving after a refusal";
    Submit(100, 0, 4);
    EXPECT_EQ(log.mappingAvailable, 2) << "offered once per refusal";

    log.states.clear();
    // On the way down from RUN the step to PAUSE succeeds and the one to ACQUIRE fails, so the
    // stream stays in PAUSE, the last state accepted. The second attempt goes on from there, which
    // is why PAUSE appears once in the log.
    log.failAt = KSSTATE_ACQUIRE;
    log.failState = STATUS_IO_DEVICE_ERROR;
    EXPECT_EQ(stream->SetState(KSSTATE_STOP), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(stream->State(), KSSTATE_PAUSE);
    log.failState = STATUS_SUCCESS;
    ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(log.states, (std::vector<KSSTATE>{KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP}));
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(WavePciTest, MappingsArePagePiecesFlaggedAtEachPacketsEnd)
{
    // A piece ends at a page end or at the packet's end. 10000 bytes from offset 1000 give 4096 -
    // 1000 = 3096, then a whole page, then the remaining 2808; 6 bytes from offset 4094 give 2 and
    // 4.
    struct Case {
        ULONG bytes;
        ULONG offset;
        std::vector<ULONG> pieces;
    } cases[] = {
        {4096, 0, {4096}},
        {10000, 1000, {3096, 4096, 2808}},
        {6, 4094, {2, 4}},
        {9000, 0, {4096, 4096, 808}},
    };
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    // Runs on across the cases, as mappings of earlier packets are still out and their tags may
    // not be used again.
    ULONG_PTR tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The size doubles as the cookie, so the completions below can be matched to their cases.
        const ULONGLONG start = Submit(c.bytes, c.offset, c.bytes);
        ULONGLONG expected = start;
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            Piece piece;
            ASSERT_EQ(Map(tag++, &piece), STATUS_SUCCESS);
            EXPECT_EQ(piece.physical, expected);
            EXPECT_EQ(piece.bytes, c.pieces[i]);
            // The first and the last byte lie in the same page.
            EXPECT_EQ(piece.physical / kPage, (piece.physical + piece.bytes - 1) / kPage);
            EXPECT_EQ(piece.flags != 0, i + 1 == c.pieces.size());
            // Pieces must follow one another without a gap or an overlap.
            expected += piece.bytes;
        }
    }
    EXPECT_EQ(Map(tag), STATUS_NOT_FOUND) << "nothing left to map";

    // Packets complete in order once all their mappings are back.
    for (ULONG_PTR t : {0, 1, 2, 3, 4, 5})
        EXPECT_EQ(log.port->ReleaseMapping((PVOID)t), STATUS_SUCCESS);
    EXPECT_TRUE(client.done.empty()) << "completions come from a deferred call, not from inside the release";
    // Runs the deferred call that is waiting without moving the clock.
    Sys().AdvanceTime(0);
    // Tags 0 to 5 cover the first three packets, with 1, 3 and 2 pieces. The fourth packet's
    // pieces are still out, so it is not among the completions.
    ASSERT_EQ(client.done.size(), 3u);
    EXPECT_EQ(client.done[0].cookie, 4096u);
    EXPECT_EQ(client.done[1].cookie, 10000u);
    EXPECT_EQ(client.done[1].bytes, 10000u);
    EXPECT_EQ(client.done[2].cookie, 6u);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(WavePciTest, MappingsFollowTheMiniportsFramingAndComeBackInOrder)
{
    log.framing.FrameSize = 1920;
    // A mask: address bits set in it must be zero, which asks for multiples of 4. The buffer at
    // offset 2 is therefore refused.
    log.framing.FileAlignment = 3;
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    ULONGLONG physical = 0;
    uint8_t* odd = arena.Buffer(100, 2, &physical);
    EXPECT_EQ(stream->Submit({odd, physical, 100, 9}), STATUS_DATATYPE_MISALIGNMENT);
    Submit(2 * kPage, 0, 1);
    std::vector<ULONG> pieces;
    // Maps until the port has nothing left, using consecutive tags from 0.
    for (ULONG_PTR tag = 0;; ++tag) {
        Piece piece;
        if (Map(tag, &piece) != STATUS_SUCCESS)
            break;
        pieces.push_back(piece.bytes);
    }
    // The frame size limits a piece but does not carry over a page end: 1920 + 1920 + 256 = 4096,
    // and the second page begins with a full frame again.
    EXPECT_EQ(pieces, (std::vector<ULONG>{1920, 1920, 256, 1920, 1920, 256}));
    EXPECT_TRUE(h.Violations().empty());
    // Tag 0 is still out. The release out of order succeeds and leaves a finding, so the check for
    // no findings has to come before it.
    ASSERT_EQ(log.port->ReleaseMapping((PVOID)1), STATUS_SUCCESS);
    EXPECT_TRUE(h.Flagged("ReleaseMapping: releases a mapping before one obtained earlier"));
}

TEST_F(WavePciTest, TheClientCancelsOnePacketInAnyStateAtDispatchLevel)
{
    for (KSSTATE state : {KSSTATE_RUN, KSSTATE_PAUSE, KSSTATE_STOP}) {
        SCOPED_TRACE(state);
        // Also drops log.port, so it may be done only while no stream exists; the previous round
        // closed its own.
        log = {};
        client.done.clear();
        // The first option keeps mappings out over a stop. Without it the STOP round would revoke
        // everything before Cancel() had a chance to.
        ASSERT_EQ(Open(Format(48000), 0, {true, false, 0, false}), STATUS_SUCCESS);
        ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        Submit(kPage, 0, 1);
        // Two pages, so packet 2 holds tags 1 and 2 while packet 1 holds tag 0. Packet 3 is never
        // mapped.
        Submit(2 * kPage, 0, 2);
        Submit(kPage, 0, 3);
        for (ULONG_PTR tag : {0, 1, 2})
            ASSERT_EQ(Map(tag), STATUS_SUCCESS);
        ASSERT_EQ(stream->SetState(state), STATUS_SUCCESS);
        ASSERT_EQ(stream->Cancel(2), STATUS_SUCCESS);
        // Just the cancelled packet's mappings are revoked; those of its neighbours stay out.
        EXPECT_EQ(log.revoked, (std::vector<std::pair<ULONG_PTR, ULONG_PTR>>{{1, 2}}));
        EXPECT_EQ(log.revokeIrql, DISPATCH_LEVEL);
        EXPECT_EQ(stream->Cancel(2), STATUS_NOT_FOUND) << "already cancelled";
        EXPECT_TRUE(client.done.empty()) << "completes behind the packet before it";
        // Completes packet 1, and packet 2 directly behind it, which was cancelled earlier but had
        // to keep its place. Packet 3 stays queued until the stream is closed.
        ASSERT_EQ(log.port->ReleaseMapping((PVOID)0), STATUS_SUCCESS);
        Sys().AdvanceTime(0);
        ASSERT_EQ(client.done.size(), 2u);
        EXPECT_EQ(client.done[1].cookie, 2u);
        EXPECT_EQ(client.done[1].status, STATUS_CANCELLED);
        stream->Close();
        stream = nullptr;
    }
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(WavePciTest, StopRevokesWhatIsOutPacketByPacketUnlessKept)
{
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "revoked");
        log = {};
        client.done.clear();
        ASSERT_EQ(Open(Format(48000), 0, {keep, false, 0, false}), STATUS_SUCCESS);
        ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        Submit(3 * kPage, 0, 1);
        Submit(kPage, 0, 2);
        Submit(kPage, 0, 3);
        for (ULONG_PTR tag : {30, 31, 0, 1})
            ASSERT_EQ(Map(tag), STATUS_SUCCESS);
        // Packet 1 spans tags 30, 31 and 0, round the end of the ring, and has one piece back
        // before the stop. Packet 2 has tag 1, packet 3 nothing.
        ASSERT_EQ(log.port->ReleaseMapping((PVOID)30), STATUS_SUCCESS);
        ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        if (keep) {
            EXPECT_TRUE(log.revoked.empty());
            EXPECT_EQ(stream->MappingsOut(), 3u);
            EXPECT_TRUE(client.done.empty());
        } else {
            // One call for each packet with mappings out: {31, 0} stands for two mappings across
            // the ring's end. Packet 3 is cancelled without a call.
            EXPECT_EQ(log.revoked,
                      (std::vector<std::pair<ULONG_PTR, ULONG_PTR>>{{31, 0}, {1, 1}}));
            EXPECT_EQ(stream->MappingsOut(), 0u);
            // The completions have arrived by the time SetState() returns, with no advance of the
            // clock.
            ASSERT_EQ(client.done.size(), 3u);
            EXPECT_EQ(client.done[0].status, STATUS_CANCELLED);
            EXPECT_EQ(client.done[0].bytes, kPage) << "the piece released before the stop";
            EXPECT_EQ(client.done[2].bytes, 0u);
        }
        // Closing cancels whatever is left.
        stream->Close();
        stream = nullptr;
        // Three in both rounds. When mappings were kept the completions come from the close;
        // otherwise the stop delivered them already and the close must not repeat any.
        EXPECT_EQ(client.done.size(), 3u);
        EXPECT_EQ(client.done.back().status, STATUS_CANCELLED);
    }
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(WavePciTest, VerifierCatchesMappingsNotBackExactlyOnceUnderTheirTag)
{
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    const ULONGLONG a = Submit(kPage, 0, 1);
    Submit(kPage, 0, 2);
    Submit(kPage, 0, 3);
    ASSERT_EQ(Map(5), STATUS_SUCCESS);
    // Refused, and the mapping already out under tag 5 is left as it is, as the device access
    // below shows.
    EXPECT_EQ(Map(5), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(h.Flagged("GetMapping: tag already names a mapping that is out"));

    plat::CheckDeviceAccess(a + 100, 200, false);
    // The one finding is the repeated tag from above; the access itself added none.
    EXPECT_EQ(h.Violations().size(), 1u) << "inside a mapping that is out";
    ASSERT_EQ(log.port->ReleaseMapping((PVOID)5), STATUS_SUCCESS);
    // The same access as before the release, now to memory that is no longer mapped.
    plat::CheckDeviceAccess(a + 100, 200, false);
    EXPECT_TRUE(h.Flagged("DMA: device read 200 bytes"));

    EXPECT_EQ(log.port->ReleaseMapping((PVOID)5), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(h.Flagged("ReleaseMapping: tag names no mapping that is out"));

    ASSERT_EQ(Map(6), STATUS_SUCCESS);
    ASSERT_EQ(Map(7), STATUS_SUCCESS);
    // Packets 2 and 3 have one mapping each, and the close revokes packet by packet. Each call
    // therefore finds 1 mapping out where the miniport claims 5.
    log.reportRevoked = 5;
    stream->Close();
    stream = nullptr;
    EXPECT_TRUE(h.Flagged("RevokeMappings: reported 5 mappings revoked, 1 were out"));
    // A wrong count does not stop the close: the miniport's stream was still destroyed, and its
    // destructor cleared the pointer.
    EXPECT_EQ(log.port, nullptr);
}

// A miniport gives mappings back without its lock, so a revocation may meet
// one it has already handed to ReleaseMapping: it reports that one not
// revoked, and the release that follows is the port's again. Cancelled
// alone and by a stop; a release that never comes, or one of a mapping it
// reported revoked, is still caught.
TEST_F(WavePciTest, AMappingOnItsWayToReleaseMappingAtARevocationComesBackOnce)
{
    struct Case {
        const char* name;
        bool byStop;
        int released;  // the tag given back after the revocation, or -1
        const char* finding;
    };
    for (const Case& c : {Case{"cancel, then released", false, 0, nullptr},
                          Case{"stop, then released", true, 0, nullptr},
                          Case{"never released", false, -1, "a mapping reported not revoked was never released"},
                          Case{"the revoked one released", true, 1, "releases a mapping that was revoked"}}) {
        SCOPED_TRACE(c.name);
        log = {};
        client.done.clear();
        // The last two cases leave findings, which must not be counted in a later round.
        h.verifier.Clear();
        ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
        ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        Submit(2 * kPage, 0, 1);
        for (ULONG_PTR tag : {0, 1})
            ASSERT_EQ(Map(tag), STATUS_SUCCESS);
        // One of two revoked means that the older mapping, tag 0, stays out and tag 1 is gone. The
        // port goes by the count alone to tell which.
        log.reportRevoked = 1;  // tag 0 is on its way back
        if (c.byStop)
            ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        else
            ASSERT_EQ(stream->Cancel(1), STATUS_SUCCESS);
        EXPECT_EQ(log.revoked, (std::vector<std::pair<ULONG_PTR, ULONG_PTR>>{{0, 1}}));
        EXPECT_EQ(stream->MappingsOut(), 1u);
        Sys().AdvanceTime(0);
        EXPECT_TRUE(client.done.empty()) << "the packet waits for the release";
        // Tag 0 ends the wait properly, while tag 1 was revoked and may not come back. With -1
        // nothing is released and the close finds the mapping missing.
        if (c.released >= 0)
            log.port->ReleaseMapping((PVOID)(ULONG_PTR)c.released);
        stream->Close();
        stream = nullptr;
        Sys().AdvanceTime(0);
        if (!c.finding) {
            EXPECT_TRUE(h.Violations().empty());
            ASSERT_EQ(client.done.size(), 1u);
            EXPECT_EQ(client.done[0].status, STATUS_CANCELLED);
            // Tag 0's page came back and counts; tag 1's was revoked and does not, so one page of
            // the two is reported.
            EXPECT_EQ(client.done[0].bytes, kPage) << "the released piece counts once";
        } else {
            EXPECT_TRUE(h.Flagged(c.finding));
        }
    }
}

TEST_F(WavePciTest, AMiniportLockHeldAcrossGetOrReleaseMappingIsCaught)
{
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    Submit(kPage, 0, 1);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    // The calls below are made with this lock held and at DISPATCH_LEVEL. The level itself is
    // allowed, so the findings are about the lock.
    KeAcquireSpinLock(&lock, &old);
    // The rule is reported, not enforced: the mapping is handed out and taken back all the same.
    ASSERT_EQ(Map(0), STATUS_SUCCESS);
    EXPECT_TRUE(h.Flagged("GetMapping: called with a spin lock of the miniport held"));
    ASSERT_EQ(log.port->ReleaseMapping((PVOID)0), STATUS_SUCCESS);
    EXPECT_TRUE(h.Flagged("ReleaseMapping: called with a spin lock of the miniport held"));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(h.Violations().size(), 2u);
}

// The device-access check keeps the memory it last found inside mappings
// out as one run, which mappings handed out right after it lengthen. A
// mapping that goes takes its memory out of the run wherever in the run it
// lay and however it went: the device reaching it is still reported, the
// rest of the packet's mappings still pass.
TEST_F(WavePciTest, MemoryOfAMappingThatWentIsReportedAfterTheDeviceReadAroundIt)
{
    // Six pieces of 64 bytes lie in one page, so it is the frame size that separates them and
    // their memory is contiguous.
    constexpr ULONG kPiece = 64;
    constexpr ULONG kPieces = 6;
    struct Case {
        const char* what;
        ULONG gone;  // the piece given back
        bool cancel;  // or the packet cancelled, every piece revoked
    };
    const Case cases[] = {
        {"the oldest given back", 0, false},
        {"one in the middle given back", 2, false},
        {"the newest given back", kPieces - 1, false},
        {"the packet cancelled", 0, true},
    };
    log.framing.FrameSize = kPiece;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
        const ULONGLONG packet = Submit(kPieces * kPiece, 0, 1);
        for (ULONG i = 0; i < kPieces / 2; ++i) ASSERT_EQ(Map(10 + i), STATUS_SUCCESS);
        // Makes the check remember a run while half of the pieces are out. The other half is
        // mapped afterwards and has to lengthen that run.
        plat::CheckDeviceAccess(packet, kPiece, false);
        for (ULONG i = kPieces / 2; i < kPieces; ++i) ASSERT_EQ(Map(10 + i), STATUS_SUCCESS);
        // 320 bytes from the second piece to the last, across the join between the two halves, in
        // a single access.
        plat::CheckDeviceAccess(packet + kPiece, (kPieces - 1) * kPiece, false);
        EXPECT_TRUE(h.Violations().empty()) << "the run of every piece";

        if (c.cancel)
            ASSERT_EQ(stream->Cancel(1), STATUS_SUCCESS);
        else
            ASSERT_EQ(log.port->ReleaseMapping((PVOID)(ULONG_PTR)(10 + c.gone)), STATUS_SUCCESS);
        for (ULONG i = 0; i < kPieces; ++i) {
            SCOPED_TRACE(i);
            // Clears what the release itself may have left, as giving back a piece ahead of an
            // older one is a finding, and what the probe before reported.
            h.verifier.Clear();
            plat::CheckDeviceAccess(packet + i * kPiece, kPiece, false);
            // Each piece is probed alone: only those that went may be reported, so the run must
            // neither keep a lost piece nor lose one that is still out.
            EXPECT_EQ(h.Flagged("DMA: device read 64 bytes"), c.cancel || i == c.gone);
        }
        stream->Close();
        stream = nullptr;
        h.verifier.Clear();
    }
}

TEST_F(WavePciTest, ARevokedMappingReleasedLaterIsCaught)
{
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    Submit(kPage, 0, 1);
    ASSERT_EQ(Map(9), STATUS_SUCCESS);
    // The miniport keeps its port stream past the stop, as it must.
    log.port->AddRef();
    // Kept apart from the log, for a release after the stop has already taken the mapping back.
    PPORTWAVEPCISTREAM held = log.port;
    ASSERT_EQ(stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    EXPECT_EQ(held->ReleaseMapping((PVOID)9), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(h.Flagged("ReleaseMapping: releases a mapping that was revoked"));
    // Matches the extra reference above; without it TearDown would find an allocation still alive.
    held->Release();
}

// Mappings under tags of any value, got and given back in a long mixed
// run: the port answers each call as a model of the mappings out says. A
// tag out names its mapping until it comes back, a table full refuses, a
// release ahead of an older mapping is flagged, and the device may reach
// exactly the mappings out.
TEST_F(WavePciTest, TagsOfAnyValueNameTheirMappingsWhateverOrderTheyComeBackIn)
{
    constexpr ULONG kPiece = 64;
    constexpr ULONG kPieces = kPage / kPiece;
    // 24 packets of 64 pieces make 1536 mappings, more than a test hands out elsewhere, so the
    // table is gone round repeatedly.
    constexpr ULONG kPackets = 24;
    log.framing.FrameSize = kPiece;
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    std::vector<ULONGLONG> packets;
    for (ULONG i = 0; i < kPackets; ++i)
        packets.push_back(Submit(kPage, 0, i));
    // The value i picks the form: 0 stays 0, 1 gives 0x1000, 2 gives the complement of 2, and 3
    // gives 0x30000000005. All 100 tags differ, so a tag found out can mean only one mapping.
    std::vector<ULONG_PTR> pool;  // small, page-sized steps, high bits, all bits
    for (ULONG_PTR i = 0; i < 100; ++i)
        pool.push_back(i % 4 == 0 ? i : i % 4 == 1 ? i << 12 : i % 4 == 2 ? ~i : (i << 40) | 5);

    struct Out {
        ULONG_PTR tag;
        ULONGLONG physical;
    };
    std::vector<Out> out;  // in the order handed out
    // Pieces handed out so far, which also locates the next one: 130 means packet 130 / 64 = 2,
    // piece 130 % 64 = 2, 128 bytes into that packet's page.
    ULONG mapped = 0;
    ULONG reached = 0;  // device accesses to memory no longer mapped, checked
    // A fixed start, so each run makes the same calls and the operation number in a failure can be
    // reached again.
    uint32_t random = 12345;
    auto next = [&random](uint32_t n) {
        random = random * 1103515245u + 12345u;
        // Takes the upper half because the low bits of such a generator repeat after very few
        // steps.
        return (random >> 16) % n;
    };
    for (int op = 0; op < 3000; ++op) {
        SCOPED_TRACE(op);
        // Findings counted below belong to this one operation.
        h.verifier.Clear();
        const ULONG_PTR tag = pool[next((uint32_t)pool.size())];
        size_t at = 0;
        while (at < out.size() && out[at].tag != tag) ++at;
        // The search stops at out.size() when the tag names nothing; otherwise at is the mapping's
        // age, with 0 the oldest.
        const bool isOut = at < out.size();
        // Mostly hand out while few are out, mostly give back when many are.
        if (next(plat::kMaxMappingsOut + 8) >= out.size()) {
            // With N for kMaxMappingsOut + 8, the chance to get here is (N - out.size()) / N. It
            // is certain while nothing is out and still 8 in N when the table is full, so refusals
            // are tried as well.
            Piece piece;
            const NTSTATUS status = Map(tag, &piece);
            if (isOut) {
                // The repeated tag is judged first: it is an invalid parameter even when the table
                // is full or no bytes are left.
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_TRUE(h.Flagged("GetMapping: tag already names a mapping that is out"));
                EXPECT_EQ(h.Violations().size(), 1u);
            } else if (out.size() == plat::kMaxMappingsOut || mapped == kPackets * kPieces) {
                // A full table and an empty queue are ordinary answers, with no finding.
                EXPECT_EQ(status, STATUS_NOT_FOUND);
                EXPECT_TRUE(h.Violations().empty());
            } else {
                ASSERT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(piece.physical, packets[mapped / kPieces] + mapped % kPieces * kPiece);
                EXPECT_EQ(piece.bytes, kPiece);
                EXPECT_EQ(piece.flags != 0, mapped % kPieces == kPieces - 1);
                EXPECT_TRUE(h.Violations().empty());
                out.push_back({tag, piece.physical});
                ++mapped;
            }
        } else {
            const NTSTATUS status = log.port->ReleaseMapping((PVOID)tag);
            if (!isOut) {
                EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
                EXPECT_TRUE(h.Flagged("ReleaseMapping: tag names no mapping that is out"));
                EXPECT_EQ(h.Violations().size(), 1u);
            } else {
                EXPECT_EQ(status, STATUS_SUCCESS);
                // Any mapping in front of this one in the model is older and still out. The
                // release succeeds either way, with a finding added.
                EXPECT_EQ(h.Flagged("releases a mapping before one obtained earlier"), at != 0);
                EXPECT_EQ(h.Violations().size(), at != 0 ? 1u : 0u);
                const ULONGLONG gone = out[at].physical;
                // Keeps the order of the rest, on which the age check relies.
                out.erase(out.begin() + (ptrdiff_t)at);
                // The first eight releases are probed and the count is checked at the end, so the
                // run cannot pass without having made these probes.
                if (reached < 8) {
                    ++reached;
                    h.verifier.Clear();
                    plat::CheckDeviceAccess(gone, kPiece, true);
                    EXPECT_TRUE(h.Flagged("DMA: device wrote 64 bytes")) << "no longer mapped";
                }
            }
        }
        ASSERT_EQ(stream->MappingsOut(), out.size());
        h.verifier.Clear();
        // 63 bytes from the second byte up to the piece's last one, so accesses that do not begin
        // at a mapping's start are covered too.
        for (const Out& o : out) plat::CheckDeviceAccess(o.physical + 1, kPiece - 1, false);
        EXPECT_TRUE(h.Violations().empty()) << "the device reaches every mapping out";
    }
    EXPECT_GT(mapped, 10 * plat::kMaxMappingsOut) << "the run got round the table many times";
    EXPECT_EQ(reached, 8u);
    // Leaves nothing for the close to revoke. FakeStream counts revoked mappings from tags taken
    // as ring indices, and these tags are not.
    for (const Out& o : out) ASSERT_EQ(log.port->ReleaseMapping((PVOID)o.tag), STATUS_SUCCESS);
}

// The port remembers the tags of the last mappings it revoked: a release
// under one of them is told apart from a release under a tag never out,
// until the tag is handed out again or has been forgotten behind newer
// revocations.
TEST_F(WavePciTest, ReleasesUnderRevokedTagsAreToldApartUntilTheTagIsUsedAgainOrForgotten)
{
    // 512 bytes a piece, so a one-page packet gives eight mappings.
    log.framing.FrameSize = kPage / 8;
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    // Two runs of 40 mappings, 8 a packet, revoked by a stop each: 80 tags
    // revoked, more than the port keeps.
    ULONG_PTR tag = 0;
    // The first round uses tags 0 to 39 and the second 40 to 79; no tag is used twice.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        for (ULONG p = 0; p < 5; ++p) {
            Submit(kPage, 0, p);
            for (int i = 0; i < 8; ++i) ASSERT_EQ(Map(tag++), STATUS_SUCCESS);
        }
        ASSERT_EQ(stream->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        ASSERT_EQ(stream->MappingsOut(), 0u);
    }
    // Five packets in each of two rounds, and one call per packet.
    ASSERT_EQ(log.revoked.size(), 10u);
    EXPECT_TRUE(h.Violations().empty());

    // Makes a release that must be refused with exactly one finding, and returns whether that
    // finding names a revoked mapping. Clearing first keeps the counts of successive calls apart.
    auto release = [this](ULONG_PTR t) {
        h.verifier.Clear();
        EXPECT_EQ(log.port->ReleaseMapping((PVOID)t), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(h.Violations().size(), 1u);
        return h.Flagged("releases a mapping that was revoked");
    };
    EXPECT_FALSE(release(3)) << "forgotten behind newer revocations";
    // 15 is forgotten and 16 is still known, so of the 80 tags revoked the last 64, 16 to 79, are
    // remembered.
    EXPECT_FALSE(release(15));
    for (ULONG_PTR t : {16, 20, 21, 50, 79}) EXPECT_TRUE(release(t)) << t;
    EXPECT_FALSE(release(80)) << "never out";

    // Handed out again and given back, the tag is an ordinary one.
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Submit(kPage, 0, 9);
    h.verifier.Clear();
    // Handing the tag out again removes it from the remembered ones, so once it is back a further
    // release counts as one of a tag that is not out.
    ASSERT_EQ(Map(20), STATUS_SUCCESS);
    ASSERT_EQ(log.port->ReleaseMapping((PVOID)20), STATUS_SUCCESS);
    EXPECT_TRUE(h.Violations().empty());
    EXPECT_FALSE(release(20)) << "released once already";
    // Asked about before, and still known: a refused release does not make the port forget the
    // tag, nor does the reuse of its neighbour.
    EXPECT_TRUE(release(21));
}

// The next mapping comes from the oldest packet with bytes left: packets
// mapped whole, terminated after a piece or cancelled are passed over, also
// once packets ahead of them have completed; a packet queued when none was
// left is mapped next. TerminatePacket ends the packet being mapped, and
// none that has no piece out yet.
TEST_F(WavePciTest, MappingsComeFromTheOldestPacketWithBytesLeft)
{
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    const ULONGLONG p1 = Submit(2 * kPage, 0, 1);
    const ULONGLONG p2 = Submit(2 * kPage, 0, 2);
    Submit(kPage, 0, 3);
    Piece piece;
    ASSERT_EQ(Map(0, &piece), STATUS_SUCCESS);
    EXPECT_EQ(piece.physical, p1);
    // Packet 1 has one of its two pages out and gives no more, so the next mapping begins packet
    // 2.
    EXPECT_EQ(log.port->TerminatePacket(), STATUS_SUCCESS);
    ASSERT_EQ(Map(1, &piece), STATUS_SUCCESS);
    EXPECT_EQ(piece.physical, p2) << "the terminated packet is passed over";
    // Packet 3 has nothing mapped. It leaves the order of mapping at once but completes behind
    // packets 1 and 2.
    ASSERT_EQ(stream->Cancel(3), STATUS_SUCCESS);
    ASSERT_EQ(Map(2, &piece), STATUS_SUCCESS);
    EXPECT_EQ(piece.physical, p2 + kPage);
    EXPECT_EQ(piece.flags, 1u);
    EXPECT_EQ(Map(3), STATUS_NOT_FOUND) << "the cancelled packet is passed over";
    // No packet is being mapped here, so the call succeeds without effect; packet 2 still
    // completes with both its pages.
    EXPECT_EQ(log.port->TerminatePacket(), STATUS_SUCCESS);
    for (ULONG_PTR t : {0, 1, 2}) ASSERT_EQ(log.port->ReleaseMapping((PVOID)t), STATUS_SUCCESS);
    Sys().AdvanceTime(0);
    ASSERT_EQ(client.done.size(), 3u);
    EXPECT_EQ(client.done[0].bytes, kPage) << "terminated after its first piece";
    EXPECT_EQ(client.done[0].status, STATUS_SUCCESS);
    EXPECT_EQ(client.done[1].bytes, 2 * kPage);
    EXPECT_EQ(client.done[2].status, STATUS_CANCELLED);

    const int offered = log.mappingAvailable;
    const ULONGLONG p4 = Submit(kPage, 0, 4);
    // The refusal of tag 3 was still waiting to be answered, so this packet is offered at once.
    EXPECT_EQ(log.mappingAvailable, offered + 1);
    const ULONGLONG p5 = Submit(3 * kPage, 0, 5);
    const ULONGLONG p6 = Submit(kPage, 0, 6);
    ASSERT_EQ(Map(4, &piece), STATUS_SUCCESS);
    EXPECT_EQ(piece.physical, p4);
    ASSERT_EQ(Map(5, &piece), STATUS_SUCCESS);
    EXPECT_EQ(piece.physical, p5);
    // Ends packet 5 after one of three pages. The second call meets packet 6, which has not been
    // started, and must leave it whole, as the mapping under tag 6 shows.
    EXPECT_EQ(log.port->TerminatePacket(), STATUS_SUCCESS);
    EXPECT_EQ(log.port->TerminatePacket(), STATUS_SUCCESS) << "the next packet has no piece out";
    ASSERT_EQ(Map(6, &piece), STATUS_SUCCESS);
    EXPECT_EQ(piece.physical, p6);
    for (ULONG_PTR t : {4, 5, 6}) ASSERT_EQ(log.port->ReleaseMapping((PVOID)t), STATUS_SUCCESS);
    Sys().AdvanceTime(0);
    ASSERT_EQ(client.done.size(), 6u);
    // Packet 5 completes with the page that was mapped, as a success and not as cancelled.
    EXPECT_EQ(client.done[4].bytes, kPage);
    EXPECT_EQ(client.done[5].bytes, kPage);
    EXPECT_EQ(client.done[5].status, STATUS_SUCCESS);
    EXPECT_TRUE(h.Violations().empty());
}

// A channel's buffers are for the bus master it was made for: one without
// 64-bit addressing reaches the first 4 GB only, so its buffer and common
// buffers are asked for below 4 GB, and one handed out past that is a
// finding (the device's 32-bit address registers would cut it short).
TEST_F(WavePciTest, AChannelForA32BitMasterTakesMemoryBelowFourGigabytesOnly)
{
    PPORTWAVEPCI wave = nullptr;
    // This is the port's streaming interface, in a local that hides the fixture's miniport of the
    // same name. The query adds a reference, released at the end.
    ASSERT_EQ(port->QueryInterface(IID_IPortWavePci, reinterpret_cast<PVOID*>(&wave)), STATUS_SUCCESS);
    struct Case {
        BOOLEAN dma32;
        BOOLEAN dma64;
        ULONGLONG highest;
    };
    // The 64-bit flag alone decides: with it the limit is ~0 even if the 32-bit flag is set too,
    // and with neither flag the master counts as a 32-bit one.
    for (const Case& c : {Case{TRUE, FALSE, 0xFFFFFFFFull}, Case{FALSE, TRUE, ~0ull}, Case{TRUE, TRUE, ~0ull},
                          Case{FALSE, FALSE, 0xFFFFFFFFull}}) {
        SCOPED_TRACE(std::to_string(c.dma32) + "/" + std::to_string(c.dma64));
        // Each kind of master is tried with memory that keeps to the limit and with memory that
        // ignores it.
        for (bool above : {false, true}) {
            arena.asked.clear();
            arena.aboveFourGigabytes = above;
            h.verifier.Clear();
            PDMACHANNEL channel = nullptr;
            ASSERT_EQ(wave->NewMasterDmaChannel(&channel, nullptr, NonPagedPool, nullptr, TRUE, c.dma32, c.dma64,
                                                FALSE, Width32Bits, MaximumDmaSpeed, 0, 0),
                      STATUS_SUCCESS);
            ASSERT_EQ(channel->AllocateBuffer(kPage, nullptr), STATUS_SUCCESS);
            auto* adapter = reinterpret_cast<PDMA_ADAPTER>(channel->GetAdapterObject());
            PHYSICAL_ADDRESS logical{};
            PVOID common = adapter->DmaOperations->AllocateCommonBuffer(adapter, 256, &logical, FALSE);
            ASSERT_NE(common, nullptr);
            // One request for the channel's buffer and one for the common buffer, both with the
            // same limit.
            EXPECT_EQ(arena.asked, (std::vector<ULONGLONG>{c.highest, c.highest}));
            // A finding needs both: a master that stops at 4 GB and a block handed out above that.
            const bool flagged = above && c.highest == 0xFFFFFFFFull;
            EXPECT_EQ(h.Flagged("IDmaChannel::AllocateBuffer"), flagged);
            EXPECT_EQ(h.Flagged("AllocateCommonBuffer"), flagged);
            EXPECT_EQ(h.Flagged("handed out to a bus master that reaches 0xffffffff only"), flagged);
            // The adapter came from the channel, so what was allocated through it goes back before
            // the channel is released.
            adapter->DmaOperations->FreeCommonBuffer(adapter, 256, logical, common, FALSE);
            channel->FreeBuffer();
            channel->Release();
        }
    }
    arena.aboveFourGigabytes = false;
    // Drops the findings the last round caused on purpose.
    h.verifier.Clear();
    wave->Release();
}

// The device may reach the buffers handed out for it (a channel's buffer,
// common buffers) and the mappings out, in any order, whichever it reached
// before; a buffer freed or a mapping released is no longer its.
TEST_F(WavePciTest, TheDeviceReachesItsBuffersAndTheMappingsOutAndNothingElse)
{
    PPORTWAVEPCI wave = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWavePci, reinterpret_cast<PVOID*>(&wave)), STATUS_SUCCESS);
    PDMACHANNEL channel = nullptr;
    ASSERT_EQ(wave->NewMasterDmaChannel(&channel, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE,
                                        FALSE, Width32Bits, MaximumDmaSpeed, 0, 0),
              STATUS_SUCCESS);
    // The channel is all that is needed from here on.
    wave->Release();
    ASSERT_EQ(channel->AllocateBuffer(2 * kPage, nullptr), STATUS_SUCCESS);
    const ULONGLONG data = (ULONGLONG)channel->PhysicalAddress().QuadPart;
    auto* adapter = reinterpret_cast<PDMA_ADAPTER>(channel->GetAdapterObject());
    PHYSICAL_ADDRESS logical[3]{};
    PVOID common[3]{};
    for (int i = 0; i < 3; ++i) {
        common[i] = adapter->DmaOperations->AllocateCommonBuffer(adapter, 256, &logical[i], FALSE);
        ASSERT_NE(common[i], nullptr);
    }
    const ULONGLONG ring = (ULONGLONG)logical[0].QuadPart;
    const ULONGLONG other = (ULONGLONG)logical[1].QuadPart;
    const ULONGLONG last = (ULONGLONG)logical[2].QuadPart;
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    const ULONGLONG packet = Submit(2 * kPage, 0, 1);
    // Maps the first of the packet's two pages, so the second is queued memory the device may not
    // touch yet.
    Piece piece;
    ASSERT_EQ(Map(1, &piece), STATUS_SUCCESS);

    struct Access {
        const char* what;
        ULONGLONG physical;
        ULONG bytes;
        // Whether the access should pass without a finding.
        bool fine;
    };
    // Runs the accesses in the order given, which matters: the lists move from one buffer to
    // another and back, so a check that trusted the last buffer it found would fail. Clearing in
    // between ties a finding to its own access.
    auto check = [&](const std::vector<Access>& accesses) {
        for (const Access& a : accesses) {
            SCOPED_TRACE(a.what);
            h.verifier.Clear();
            plat::CheckDeviceAccess(a.physical, a.bytes, false);
            EXPECT_EQ(h.Violations().empty(), a.fine);
        }
    };
    // An access has to lie inside a buffer as a whole: 8 bytes at offset 250 of a 256-byte ring
    // end at 258, and 8 bytes that begin 4 before the channel buffer's end run over it, so both
    // are reported.
    check({
        {"descriptor", ring + 8, 8, true},
        {"mapped data", piece.physical, piece.bytes, true},
        {"descriptor again", ring + 16, 8, true},
        {"channel buffer", data + kPage, kPage, true},
        {"mapped data again", piece.physical + 4, 64, true},
        {"past the ring", ring + 250, 8, false},
        {"past the channel buffer", data + 2 * kPage - 4, 8, false},
        {"the packet's part not mapped", packet + kPage, 16, false},
        {"another common buffer", other, 256, true},
        {"descriptor after it", ring, 8, true},
        {"the last common buffer", last + 100, 4, true},
    });
    // The ring goes and the last buffer takes its place in the table.
    adapter->DmaOperations->FreeCommonBuffer(adapter, 256, logical[0], common[0], FALSE);
    // The mapping goes together with the ring, so the list below meets one lost buffer and one
    // lost mapping among those that remain.
    ASSERT_EQ(log.port->ReleaseMapping((PVOID)1), STATUS_SUCCESS);
    check({
        {"the freed ring", ring + 8, 8, false},
        {"the last common buffer, moved", last + 100, 4, true},
        {"the released mapping", piece.physical, 16, false},
        {"another common buffer again", other + 8, 8, true},
        {"channel buffer again", data, 4, true},
        {"the freed ring once more", ring, 8, false},
    });
    // Starts at 1, since the first common buffer has been freed above.
    for (int i = 1; i < 3; ++i)
        adapter->DmaOperations->FreeCommonBuffer(adapter, 256, logical[i], common[i], FALSE);
    channel->FreeBuffer();
    check({{"the channel buffer freed", data, 4, false}, {"the last one freed", last, 4, false}});
    channel->Release();
}

// --- Interrupts and deferred calls -------------------------------------

struct Seen {
    std::vector<std::string> events;
    plat::System* system = nullptr;
    PINTERRUPTSYNC sync = nullptr;
    PSERVICEGROUP group = nullptr;
    Line* line = nullptr;
    // When false, Isr leaves the line up, as a device would whose interrupt is not acknowledged.
    bool clears = true;
    void Note(const char* what)
    {
        // Gives name@level/time in nanoseconds, such as isr@12/1000000 for a service routine at
        // level 12 after one millisecond.
        events.push_back(std::string(what) + "@" + std::to_string(KeGetCurrentIrql()) + "/" +
                         std::to_string(system->NowNs()));
    }
};

NTSTATUS Isr(PINTERRUPTSYNC, PVOID context)
{
    auto* seen = static_cast<Seen*>(context);
    // Noted before the line is looked at, so a call made while the line is down shows up in the
    // events as well.
    seen->Note("isr");
    if (!seen->line->asserted)
        return STATUS_UNSUCCESSFUL;
    // The line is level-triggered: left up, it would bring the routine back as soon as it
    // returned.
    if (seen->clears)
        seen->line->asserted = false;
    // Only queues the group. Its member runs later as a deferred call at DISPATCH_LEVEL, once the
    // level allows it.
    seen->group->RequestService();
    return STATUS_SUCCESS;
}

// The group's one member; its RequestService() is the body of the deferred call.
class Sink final : public IServiceSink, public CUnknown {
public:
    explicit Sink(Seen& seen) : CUnknown(nullptr), m_seen(seen) {}
    DECLARE_STD_UNKNOWN();
    void RequestService() override { m_seen.Note("dpc"); }

private:
    Seen& m_seen;
};

NTSTATUS Sink::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IServiceSink)) {
        *out = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// The streaming fixture with an interrupt object at level 12 on the line and a service group for
// Isr to queue, so that streams and interrupts can be tested together.
class DeliveryTest : public WavePciTest {
protected:
    void SetUp() override
    {
        WavePciTest::SetUp();
        // Has to follow the base's SetUp(), which replaces the system; a pointer taken earlier
        // would lead to the old one.
        seen.system = &Sys();
        seen.line = &line;
        CM_PARTIAL_RESOURCE_DESCRIPTOR irq{};
        irq.Type = CmResourceTypeInterrupt;
        irq.u.Interrupt.Level = 12;
        plat::ResourceEntry entry{irq, irq};
        PRESOURCELIST list = nullptr;
        ASSERT_EQ(plat::NewResourceList(&list, &entry, 1), STATUS_SUCCESS);
        ASSERT_EQ(PcNewInterruptSync(&seen.sync, nullptr, list, 0, InterruptSyncModeNormal), STATUS_SUCCESS);
        list->Release();
        ASSERT_EQ(seen.sync->RegisterServiceRoutine(Isr, &seen, FALSE), STATUS_SUCCESS);
        ASSERT_EQ(PcNewServiceGroup(&seen.group, nullptr), STATUS_SUCCESS);
        sink = new (NonPagedPool, kTag) Sink(seen);
        sink->AddRef();
        ASSERT_EQ(seen.group->AddMember(sink), STATUS_SUCCESS);
        // Connected last, because Isr uses the group and the group its sink: an interrupt must
        // find all of them ready.
        ASSERT_EQ(seen.sync->Connect(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // Comes first so that no interrupt can reach Isr while the group is taken apart. The
        // base's TearDown() comes last, as it counts the allocations left.
        seen.sync->Disconnect();
        seen.sync->Release();
        seen.group->RemoveMember(sink);
        seen.group->Release();
        sink->Release();
        WavePciTest::TearDown();
    }
    Seen seen;
    Sink* sink = nullptr;
};

TEST_F(DeliveryTest, TheLineIsServedWhenItRisesAndTheGroupAfterIt)
{
    line.riseAtNs = 1'000'000;
    // The clock stops at the rise after 1 ms, serves the routine and the deferred call there, and
    // then goes on to the full 5 ms; both events therefore carry the time of the rise.
    Sys().AdvanceTime(5'000'000);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"isr@12/1000000", "dpc@2/1000000"}));
    EXPECT_EQ(Sys().NowNs(), 5'000'000u);
    EXPECT_EQ(Sys().InterruptCount(), 1u);

    // Raised levels hold each back until the level drops below theirs.
    seen.events.clear();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    line.asserted = true;
    Sys().AdvanceTime(1000);
    // At DISPATCH_LEVEL the interrupt at level 12 still gets through, but the deferred call it
    // queued has to wait.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"isr@12/5001000"}));
    // Lowering the level runs the waiting call before this returns.
    KeLowerIrql(old);
    EXPECT_EQ(seen.events.back(), "dpc@2/5001000");

    seen.events.clear();
    auto atDeviceLevel = [](PINTERRUPTSYNC, PVOID context) -> NTSTATUS {
        auto* s = static_cast<Seen*>(context);
        // The routine runs at the interrupt's own level, so the line it raises is not served
        // during the advance but when it has returned. That puts its own event first, all three at
        // 5001000 + 500.
        s->line->asserted = true;
        s->system->AdvanceTime(500);
        s->Note("synchronized");
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(seen.sync->CallSynchronizedRoutine(atDeviceLevel, &seen), STATUS_SUCCESS);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"synchronized@12/5001500", "isr@12/5001500",
                                                     "dpc@2/5001500"}));
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(DeliveryTest, LatencyDelaysTheGroupAndAStuckLineIsReported)
{
    // Puts 300000 ns between queueing and running: the interrupt at 100000 has its deferred call
    // at 400000.
    Sys().SetDpcLatency(300'000, 0, 1);
    line.riseAtNs = 100'000;
    Sys().AdvanceTime(1'000'000);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"isr@12/100000", "dpc@2/400000"}));
    Sys().SetDpcLatency(0, 0, 1);

    seen.events.clear();
    // The routine no longer lowers the line, so each delivery is followed by the next until the
    // system reports the line and masks it.
    seen.clears = false;
    line.asserted = true;
    Sys().AdvanceTime(1000);
    EXPECT_TRUE(h.Flagged("the level-triggered line stays asserted"));
    const size_t deliveries = seen.events.size();
    Sys().AdvanceTime(1000);
    EXPECT_EQ(seen.events.size(), deliveries) << "masked until the line drops";
    line.asserted = false;
    // Needed so that the line is looked at while it is down, which lifts the mask. Raising it
    // again without this advance would look like the same long assertion.
    Sys().AdvanceTime(1000);
    line.asserted = true;
    seen.clears = true;
    Sys().AdvanceTime(1000);
    // Four advances of 1000 ns after the first million give 1004000.
    EXPECT_EQ(seen.events.back(), "dpc@2/1004000") << "served again once it had dropped";
}

// A release brings the device up to the time first, so what it read until
// then is checked against the mapping while that is still out: also when
// the device was touched (port I/O that takes no time) at the time of the
// last look at the line, and when the release comes, wrongly, at the
// interrupt's level.
TEST_F(DeliveryTest, AReleaseFindsWhatTheDeviceReadUntilThenWhereverItComesFrom)
{
    struct Case {
        const char* where;
        KIRQL irql;  // the release's level, the interrupt's through a synchronized routine
    } cases[] = {
        {"passive", PASSIVE_LEVEL},
        {"dispatch", DISPATCH_LEVEL},
        {"synchronized", 12},
    };
    ASSERT_EQ(Open(Format(48000)), STATUS_SUCCESS);
    ASSERT_EQ(stream->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    Submit(4 * kPage, 0, 1);
    // A synchronized routine receives a single context pointer, so all it needs and the status it
    // gets travel in this.
    struct Release {
        Line* line;
        PPORTWAVEPCISTREAM port;
        Piece piece;
        ULONG_PTR tag;
        NTSTATUS status;
    };
    // Gives the device a read of the whole mapping still to be made, touches the device by a port
    // write, then releases. The read must be made before the mapping is dropped, or it would be
    // reported as an access to unmapped memory.
    auto touchAndRelease = [](PINTERRUPTSYNC, PVOID context) -> NTSTATUS {
        auto* r = static_cast<Release*>(context);
        r->line->readPhysical = r->piece.physical;
        r->line->readBytes = r->piece.bytes;
        // The bus charges no time here, so the clock still shows the moment of the last look. Time
        // having passed cannot be the sign that another look is due.
        WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x10), 1);
        r->status = r->port->ReleaseMapping((PVOID)r->tag);
        return STATUS_SUCCESS;
    };
    ULONG_PTR tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        h.verifier.Clear();
        Release r{&line, log.port, {}, tag++, STATUS_UNSUCCESSFUL};
        ASSERT_EQ(Map(r.tag, &r.piece), STATUS_SUCCESS);
        Sys().AdvanceTime(0);  // a look at the line at this time
        const int reads = line.reads;
        // Level 12 is reached through the interrupt object; the two lower levels are set directly.
        // The routine is the same in all cases and ignores its first argument.
        if (c.irql > DISPATCH_LEVEL) {
            ASSERT_EQ(seen.sync->CallSynchronizedRoutine(touchAndRelease, &r), STATUS_SUCCESS);
            EXPECT_TRUE(h.Flagged("ReleaseMapping: called above DISPATCH_LEVEL"));
        } else {
            KIRQL old;
            KeRaiseIrql(c.irql, &old);
            touchAndRelease(seen.sync, &r);
            KeLowerIrql(old);
            EXPECT_TRUE(h.Violations().empty());
        }
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        // The pending read was made, and made once.
        EXPECT_EQ(line.reads, reads + 1);
        // Looks for device findings alone, because the synchronized case has one about the level
        // already.
        EXPECT_FALSE(h.Flagged("DMA:")) << "read while the mapping was out";
    }
}

}  // namespace
}  // namespace platform_test
