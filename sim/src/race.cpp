// The race scenarios and their exploration over seeds.
#include "sim/race.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include <ksmedia.h>
#include <platform/events.h>
#include <platform/host.h>
#include <platform/processors.h>
#include <platform/system.h>

#include "sim/frames.h"
#include "sim/mixer.h"
#include "sim/status.h"
#include "sim/stream.h"
#include "sim/system.h"

namespace sim::race {


namespace {

constexpr uint64_t kUs = 1'000;
constexpr uint64_t kMs = 1'000'000;

// Frames of the test signal carry their own sequence number (from 1, as
// one 32-bit word: left the low half, right the high half), so the DAC's
// and the client's side can tell a lost, doubled or reordered frame.
class Sequence {
public:
    size_t Fill(std::span<uint8_t> out)
    {
        const size_t frames = out.size() / 4;
        for (size_t i = 0; i < frames; ++i) {
            const uint32_t v = ++m_next;
            std::memcpy(out.data() + 4 * i, &v, 4);
        }
        return frames * 4;
    }
    uint32_t Last() const { return m_next; }

private:
    uint32_t m_next = 0;
};

// Checks frames as they arrive: each one after the one before; with
// `contiguous`, exactly the next. Zero frames (silence) are skipped.
class FrameCheck {
public:
    explicit FrameCheck(std::string what, bool contiguous) : m_what(std::move(what)), m_contiguous(contiguous) {}

    void Add(std::span<const uint8_t> bytes)
    {
        m_joiner.Add(bytes, [this](uint32_t v) {
            if (v == 0)
                return;
            ++m_frames;
            const bool ok = m_contiguous ? v == m_last + 1 : v > m_last;
            if (!ok && m_error.empty())
                m_error = m_what + ": frame " + std::to_string(v) + " after frame " + std::to_string(m_last) +
                          (v <= m_last ? " (doubled or backwards)" : " (frames lost)");
            m_last = v;
        });
    }
    uint32_t Last() const { return m_last; }
    uint64_t Frames() const { return m_frames; }
    const std::string& Error() const { return m_error; }

private:
    std::string m_what;
    bool m_contiguous;
    FrameJoiner m_joiner;
    uint32_t m_last = 0;
    uint64_t m_frames = 0;
    std::string m_error;
};

// Names the property handlers for the coverage: a span of the framework's
// property call begins an entry point named by the property and its verb;
// every span goes on to the sink that was there before.
class PropertyEntries final : public plat::EventSink {
public:
    PropertyEntries(plat::System& system, plat::host::Processors& cpus)
        : m_system(system), m_cpus(cpus), m_next(system.Env().events)
    {
        system.SetEventSink(this);
    }
    ~PropertyEntries() { m_system.SetEventSink(m_next); }

    void Begin(ULONG processor, plat::Activity activity, const plat::ActivityDetail& detail,
               ULONGLONG nowNs) override
    {
        if (activity == plat::Activity::Property)
            m_cpus.BeginEntry(Name(detail));
        if (m_next)
            m_next->Begin(processor, activity, detail, nowNs);
    }
    void End(ULONG processor, plat::Activity activity, ULONGLONG nowNs) override
    {
        if (activity == plat::Activity::Property)
            m_cpus.EndEntry();
        if (m_next)
            m_next->End(processor, activity, nowNs);
    }
    void Queued(ULONG processor, ULONGLONG id, ULONGLONG nowNs) override
    {
        if (m_next)
            m_next->Queued(processor, id, nowNs);
    }

private:
    static std::string Name(const plat::ActivityDetail& detail)
    {
        std::string name;
        if (detail.set && IsEqualGUIDAligned(*detail.set, KSPROPSETID_Audio)) {
            switch (detail.id) {
                case KSPROPERTY_AUDIO_VOLUMELEVEL: name = "VOLUMELEVEL"; break;
                case KSPROPERTY_AUDIO_MUTE: name = "MUTE"; break;
                case KSPROPERTY_AUDIO_MUX_SOURCE: name = "MUX_SOURCE"; break;
                case KSPROPERTY_AUDIO_AGC: name = "AGC"; break;
                default: name = "audio property " + std::to_string(detail.id); break;
            }
        } else {
            name = "property " + std::to_string(detail.id);
        }
        return name + (detail.verb & KSPROPERTY_TYPE_SET ? " SET" : detail.verb & KSPROPERTY_TYPE_GET ? " GET" : " support");
    }

    plat::System& m_system;
    plat::host::Processors& m_cpus;
    plat::EventSink* m_next;
};

// One run's world: the system, the processors, what the checks found.
struct World {
    World(const RunOptions& o, std::optional<uint8_t> leftoverBox)
        : options(o), random(o.seed * 0xD1B54A32D192ED03ull + 7)
    {
        // A modem codec shares the link, so the start does not wait its
        // second for a secondary codec (a run stays in milliseconds), and
        // power requests take the path that keeps the link up.
        Options so;
        so.machine.modem = true;
        so.machine.leftoverInterruptBox = leftoverBox;
        // Room for the buffers and packets of two streams: a run clears
        // only this much memory for the device.
        so.machine.memoryBytes = 1u << 19;
        so.onViolation = [this](std::string_view v) { Fail("verifier: " + std::string(v)); };
        system = std::make_unique<System>(std::move(so));
    }

    uint64_t Random()
    {
        random ^= random >> 12;
        random ^= random << 25;
        random ^= random >> 27;
        return random * 0x2545F4914F6CDD1Dull;
    }
    // A client's timing, drawn from the seed: from + [0, span).
    uint64_t Jitter(uint64_t from, uint64_t span) { return from + (span ? Random() % span : 0); }

    // The first failure, with the schedule's last steps up to it.
    void Fail(std::string what)
    {
        if (!failure.empty())
            return;
        failure = std::move(what);
        if (cpus)
            trace = cpus->FormatEvents(options.traceSteps);
    }

    // Sleeps the calling client thread until the device's next interrupt
    // is about to be served, plus a delay drawn from the seed: mostly within
    // the few microseconds the interrupt routine and Service take, so the
    // client's next call meets them; otherwise up to spanNs.
    //
    // One call in four aims the other way: the client wakes up to 20 us
    // before the device's line is due to change, so its next call is under
    // way when the interrupt comes (and the processors may move the clock
    // on to it inside the call, RunOptions::interruptWindowNs).
    void AfterNextInterrupt(uint64_t spanNs)
    {
        if (options.interruptWindowNs && Random() % 4 == 0) {
            cpus->AwaitBeforeInterrupt(Random() % (20 * 1000 + 1));
            return;
        }
        const uint64_t span = Random() % 4 ? 4 * 1000 : spanNs;
        cpus->AwaitInterrupt(Random() % (span + 1), 10 * 1000 * 1000);
    }

    // Sleeps the calling client thread until virtual time atNs.
    void SleepUntil(uint64_t atNs)
    {
        system->Enter([&] {
            const uint64_t now = system->NowNs();
            if (atNs <= now)
                return;
            LARGE_INTEGER interval;
            interval.QuadPart = -static_cast<LONGLONG>((atNs - now + 99) / 100);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        });
    }

    RunOptions options;
    uint64_t random;
    std::unique_ptr<System> system;
    std::unique_ptr<plat::host::Processors> cpus;
    std::string failure;
    std::string trace;
};

// A started system with a playback stream of the sequence, the DAC checked
// frame by frame. The client submits from a thread of its own (Pump), so
// MappingAvailable races the interrupt and Service on other processors.
struct Playback {
    Playback(World& w, bool contiguous, uint32_t packet = 512, uint32_t queued = 6)
        : world(w), check("DAC", contiguous), packetBytes(packet), depth(queued)
    {
        w.system->Dac().OnSamples([this](std::span<const uint8_t> bytes, bool fill) {
            if (!fill)
                check.Add(bytes);
        });
        auto open = Stream::Open(*w.system, kPinPlayback, {48000});
        if (!open.stream) {
            w.Fail("playback stream open failed: " + std::string(StatusName(open.status)));
            return;
        }
        stream = std::move(open.stream);
        stream->OnPacket([this](const PacketResult& r, std::span<const uint8_t>) { std::erase(pending, r.id); });
        TopUp();
    }

    // Keeps `depth` packets queued.
    void TopUp()
    {
        std::vector<uint8_t> packet(packetBytes);
        while (stream && stream->Open() && stream->Outstanding() < depth) {
            sequence.Fill(packet);
            const uint64_t id = stream->Submit(packet);
            if (id)
                pending.push_back(id);
            if (!id) {
                // Another client thread may be closing the stream.
                if (stream->Open() && !closing)
                    world.Fail("a packet could not be queued");
                return;
            }
        }
    }

    // The client thread: until untilNs, tops the queue up near each
    // interrupt (within spanNs of it).
    void Pump(uint64_t untilNs, uint64_t spanNs)
    {
        while (world.system->NowNs() < untilNs && stream->Open()) {
            TopUp();
            world.AfterNextInterrupt(spanNs);
        }
    }

    World& world;
    Sequence sequence;
    FrameCheck check;
    std::unique_ptr<Stream> stream;
    uint32_t packetBytes;
    uint32_t depth;
    bool closing = false;
    std::vector<uint64_t> pending;  // ids submitted and not finished, oldest first
};

// A capture stream with the microphone playing the sequence.
struct Capture {
    explicit Capture(World& w) : check("capture", false)
    {
        std::vector<int16_t> samples(2 * 48000 / 5);
        for (size_t i = 0; i < samples.size() / 2; ++i) {
            const uint32_t v = static_cast<uint32_t>(i + 1);
            samples[2 * i] = static_cast<int16_t>(v & 0xFFFF);
            samples[2 * i + 1] = static_cast<int16_t>(v >> 16);
        }
        w.system->Adc().SetSamples(RecordInput::Mic, samples);
        auto open = Stream::Open(*w.system, kPinCapture, {48000});
        if (!open.stream) {
            w.Fail("capture stream open failed: " + std::string(StatusName(open.status)));
            return;
        }
        stream = std::move(open.stream);
        stream->OnPacket([this](const PacketResult&, std::span<const uint8_t> bytes) { check.Add(bytes); });
        stream->FeedCapture(48000 * 4, {.packetBytes = 1024, .queueDepth = 6});
    }

    FrameCheck check;
    std::unique_ptr<Stream> stream;
};

// Positions a client reads never go backwards while the stream runs.
void PollPosition(World& w, Stream& stream, uint64_t untilNs, uint64_t spanNs, const char* what)
{
    uint64_t last = 0;
    while (w.system->NowNs() < untilNs && stream.Open()) {
        uint64_t position = 0;
        const int32_t status = stream.GetPosition(&position);
        if (status < 0) {
            w.Fail(std::string(what) + ": GetPosition failed: " + std::string(StatusName(status)));
            return;
        }
        if (position < last)
            w.Fail(std::string(what) + ": position went back from " + std::to_string(last) + " to " +
                   std::to_string(position));
        last = position;
        w.AfterNextInterrupt(spanNs);
    }
}

// SETs and GETs on every node of the Topology filter that answers one.
void TouchEveryNode(World& w)
{
    FilterClient client(*w.system);
    auto topology = client.Describe("Topology");
    if (!topology) {
        w.Fail("no Topology filter");
        return;
    }
    for (const FilterNode& node : topology->nodes) {
        uint32_t property = 0;
        switch (node.kind) {
            case NodeKind::Volume: property = kPropVolumeLevel; break;
            case NodeKind::Mute: property = kPropMute; break;
            case NodeKind::Agc: property = kPropAgc; break;
            case NodeKind::Mux: property = kPropMuxSource; break;
            default: continue;
        }
        const std::optional<int32_t> channel =
            node.kind == NodeKind::Mux ? std::nullopt : std::optional<int32_t>(0);
        const PropertyReply got = client.Get(node.id, property, channel);
        if (!got.Ok() || !got.Long())
            continue;
        const PropertyReply set = client.Set(node.id, property, channel, *got.Long());
        if (!set.Ok())
            w.Fail("SET of node " + std::to_string(node.id) + " failed: " + std::string(StatusName(set.status)));
        const PropertyReply again = client.Get(node.id, property, channel);
        if (!again.Ok() || again.Long() != got.Long())
            w.Fail("node " + std::to_string(node.id) + " reads back another value after a SET");
    }
}

int32_t SetState(Stream& stream, StreamState state) { return stream.SetState(state); }

void Expect(World& w, int32_t status, const std::string& what)
{
    if (status < 0)
        w.Fail(what + " failed: " + std::string(StatusName(status)));
}

// --- The scenarios --------------------------------------------------------
//
// Each sets its world up on one processor, posts its client threads, and
// says what to check once the processors are done. The run's own checks
// (verifier, deadlock, clean removal) come on top.

struct Setup {
    std::function<void()> after;  // back on one processor, before removal
};

using Build = Setup (*)(World&);

// A playback stream set running, or none when it could not be opened.
std::shared_ptr<Playback> RunningPlayback(World& w, bool poll)
{
    auto play = std::make_shared<Playback>(w, poll);
    if (!play->stream)
        return nullptr;
    Expect(w, SetState(*play->stream, StreamState::Run), "RUN");
    return play;
}

// The end of a playback scenario, back on one processor: the stream plays
// on for a while with every frame checked, `also` looks at what else the
// scenario wants, and the stream closes.
Setup PlaysOnAndCloses(World& w, std::shared_ptr<Playback> play, uint64_t forNs,
                       std::function<void()> also = {})
{
    return {[&w, play, forNs, also] {
        w.system->RunFor(forNs);
        if (!play->check.Error().empty()) w.Fail(play->check.Error());
        if (also) also();
        play->stream->Close();
    }};
}

using StateSteps = std::vector<std::pair<uint64_t, StreamState>>;

// Seeded times for the state changes in `order`, each 0.5 to 3.5 ms after
// the one before.
StateSteps SeededStateSteps(World& w, std::initializer_list<StreamState> order)
{
    StateSteps steps;
    uint64_t t = w.system->NowNs();
    for (StreamState s : order) {
        t = w.Jitter(t + 500 * kUs, 3 * kMs);
        steps.emplace_back(t, s);
    }
    return steps;
}

// The client that makes them, each just after an interrupt, and waits 3 ms
// after the last.
void PostStateClient(World& w, const std::shared_ptr<Playback>& play, const StateSteps& steps)
{
    w.cpus->Post(0, "state client", [&w, play, steps] {
        for (const auto& [at, state] : steps) {
            w.SleepUntil(at);
            w.AfterNextInterrupt(30 * kUs);
            Expect(w, SetState(*play->stream, state), "state change");
        }
        w.SleepUntil(w.system->NowNs() + 3 * kMs);
    });
}

// Playback and capture at once, a client touching every mixer node.
Setup StreamsAndProperties(World& w)
{
    auto play = std::make_shared<Playback>(w, true);
    auto rec = std::make_shared<Capture>(w);
    if (!play->stream || !rec->stream)
        return {};
    const uint64_t end = w.system->NowNs() + 12 * kMs;
    w.cpus->Post(0, "playback client", [&w, play, end] {
        Expect(w, SetState(*play->stream, StreamState::Run), "playback RUN");
        play->Pump(end, 30 * kUs);
    });
    w.cpus->Post(1 % w.options.cpus, "position client", [&w, play, end] {
        PollPosition(w, *play->stream, end, 30 * kUs, "playback");
    });
    w.cpus->Post(1 % w.options.cpus, "capture client", [&w, rec, end] {
        Expect(w, SetState(*rec->stream, StreamState::Run), "capture RUN");
        PollPosition(w, *rec->stream, end, 30 * kUs, "capture");
    });
    const uint64_t at = w.Jitter(w.system->NowNs(), 3 * kMs);
    w.cpus->Post(2 % w.options.cpus, "mixer client", [&w, at] {
        w.SleepUntil(at);
        TouchEveryNode(w);
    });
    return {[&w, play, rec] {
        w.system->RunFor(10 * kMs);
        if (!play->check.Error().empty()) w.Fail(play->check.Error());
        if (!rec->check.Error().empty()) w.Fail(rec->check.Error());
        if (play->check.Frames() == 0) w.Fail("the DAC received nothing");
        if (rec->check.Frames() == 0) w.Fail("nothing was captured");
        play->stream->Close();
        rec->stream->Close();
    }};
}

// A client polling the position as fast as it can while the interrupt and
// the deferred call run elsewhere.
Setup PositionPolling(World& w)
{
    auto play = RunningPlayback(w, true);
    if (!play)
        return {};
    const uint64_t end = w.system->NowNs() + 15 * kMs;
    const uint64_t every = w.Jitter(5 * kUs, 60 * kUs);
    w.cpus->Post(0, "position client", [&w, play, end, every] { PollPosition(w, *play->stream, end, every, "playback"); });
    w.cpus->Post(1, "feeding client", [play, end] { play->Pump(end, 30 * kUs); });
    return PlaysOnAndCloses(w, play, 5 * kMs, [&w, play] {
        if (play->check.Frames() == 0) w.Fail("the DAC received nothing");
    });
}

// A stop in the middle of the stream: the port cancels the packets and
// revokes the mappings in the ring while the interrupt and Service may be
// on another processor; then the stream runs on.
Setup CancelInRing(World& w)
{
    auto play = RunningPlayback(w, false);
    if (!play)
        return {};
    const uint64_t at = w.Jitter(w.system->NowNs() + 2 * kMs, 8 * kMs);
    w.cpus->Post(0, "client", [&w, play, at] {
        w.SleepUntil(at);
        w.AfterNextInterrupt(30 * kUs);
        Expect(w, SetState(*play->stream, StreamState::Stop), "STOP");
        play->TopUp();
        Expect(w, SetState(*play->stream, StreamState::Run), "RUN again");
        w.SleepUntil(w.system->NowNs() + 6 * kMs);
    });
    const uint64_t end = at + 6 * kMs;
    w.cpus->Post(1, "feeding client", [play, end] { play->Pump(end, 30 * kUs); });
    return PlaysOnAndCloses(w, play, 5 * kMs);
}

// The client cancels single packets just after interrupts (the one the
// engine plays or a later one) while another client keeps the queue full:
// the port revokes mappings in the ring while the interrupt routine and
// Service may run on another processor.
Setup CancelOne(World& w)
{
    auto play = RunningPlayback(w, false);
    if (!play)
        return {};
    const uint64_t end = w.system->NowNs() + 14 * kMs;
    w.cpus->Post(0, "cancelling client", [&w, play, end] {
        uint64_t last = 0;
        while (w.system->NowNs() < end) {
            w.AfterNextInterrupt(30 * kUs);
            if (!play->pending.empty()) {
                const uint64_t id = play->pending[w.Random() % std::min<size_t>(play->pending.size(), 3)];
                const int32_t status = play->stream->Cancel(id);
                if (status < 0 && status != STATUS_NOT_FOUND)
                    w.Fail("Cancel failed: " + std::string(StatusName(status)));
            }
            uint64_t position = 0;
            Expect(w, play->stream->GetPosition(&position), "GetPosition");
            if (position < last)
                w.Fail("position went back from " + std::to_string(last) + " to " + std::to_string(position));
            last = position;
        }
    });
    w.cpus->Post(1, "feeding client", [play, end] { play->Pump(end, 30 * kUs); });
    return PlaysOnAndCloses(w, play, 5 * kMs, [&w, play] {
        if (play->stream->CancelledPackets() == 0) w.Fail("no packet was cancelled");
    });
}

// The client moves the stream through PAUSE, RUN and STOP at seeded times.
Setup StateChanges(World& w)
{
    auto play = RunningPlayback(w, false);
    if (!play)
        return {};
    const StateSteps steps = SeededStateSteps(w, {StreamState::Pause, StreamState::Run, StreamState::Stop,
                                                  StreamState::Run, StreamState::Pause, StreamState::Run});
    PostStateClient(w, play, steps);
    const uint64_t end = steps.back().first + 3 * kMs;
    w.cpus->Post(1, "feeding client", [play, end] { play->Pump(end, 30 * kUs); });
    return PlaysOnAndCloses(w, play, 5 * kMs);
}

// The client moves the stream through PAUSE, RUN and STOP while another
// cancels single packets and a third keeps the queue full: a revocation may
// meet a state change halfway, and the stream must still play on once it
// runs again.
Setup StatesAndCancels(World& w)
{
    auto play = RunningPlayback(w, false);
    if (!play)
        return {};
    const StateSteps steps =
        SeededStateSteps(w, {StreamState::Pause, StreamState::Run, StreamState::Stop, StreamState::Run});
    PostStateClient(w, play, steps);
    const uint64_t end = steps.back().first + 3 * kMs;
    w.cpus->Post(1, "cancelling client", [&w, play, end] {
        while (w.system->NowNs() < end) {
            w.AfterNextInterrupt(200 * kUs);
            if (!play->pending.empty() && w.Random() % 3 == 0) {
                const int32_t status = play->stream->Cancel(play->pending[w.Random() % play->pending.size()]);
                if (status < 0 && status != STATUS_NOT_FOUND)
                    w.Fail("Cancel failed: " + std::string(StatusName(status)));
            }
        }
    });
    w.cpus->Post(2 % w.options.cpus, "feeding client", [play, end] { play->Pump(end, 30 * kUs); });
    return {[&w, play] {
        const uint64_t before = w.system->Dac().Bytes();
        play->TopUp();
        PlaysOnAndCloses(w, play, 5 * kMs, [&w, before] {
            if (w.system->Dac().Bytes() == before) w.Fail("the stream does not play on after the state changes");
        }).after();
    }};
}

// D3 and back to D0 while a stream plays and a client reads its position.
Setup PowerMidStream(World& w)
{
    auto play = RunningPlayback(w, false);
    if (!play)
        return {};
    const uint64_t at = w.Jitter(w.system->NowNs() + 1 * kMs, 6 * kMs);
    w.cpus->Post(0, "power manager", [&w, at] {
        w.SleepUntil(at);
        w.AfterNextInterrupt(30 * kUs);
        Expect(w, w.system->RequestPower(4), "D3");
        Expect(w, w.system->RequestPower(1), "D0");
    });
    const uint64_t end = at + 4 * kMs;
    w.cpus->Post(1 % w.options.cpus, "position client", [&w, play, end] {
        uint64_t position = 0;
        while (w.system->NowNs() < end) {
            play->TopUp();
            play->stream->GetPosition(&position);
            w.AfterNextInterrupt(40 * kUs);
        }
    });
    return PlaysOnAndCloses(w, play, 10 * kMs);
}

// The stream is closed right around an interrupt, so the interrupt routine
// and the deferred call may be pending or running on another processor.
Setup CloseWhilePending(World& w)
{
    auto play = std::make_shared<Playback>(w, false, 1024, 3);
    if (!play->stream)
        return {};
    Expect(w, SetState(*play->stream, StreamState::Run), "RUN");
    // One 1 KiB buffer lasts 5.33 ms at 48 kHz: the close lands anywhere
    // near the end of the second one.
    const uint64_t at = w.Jitter(w.system->NowNs() + 10 * kMs, 1500 * kUs);
    w.cpus->Post(0, "closing client", [&w, play, at] {
        w.SleepUntil(at);
        w.AfterNextInterrupt(20 * kUs);
        play->closing = true;
        play->stream->Close();
    });
    w.cpus->Post(1, "feeding client", [play, at] { play->Pump(at + kMs, 30 * kUs); });
    return {[&w, play] {
        w.system->RunFor(2 * kMs);
        if (!play->check.Error().empty()) w.Fail(play->check.Error());
    }};
}

// A mixer client touching every node a few times, each pass just around an
// interrupt, until untilNs.
void PostMixerClient(World& w, ULONG processor, uint64_t untilNs)
{
    w.cpus->Post(processor, "mixer client", [&w, untilNs] {
        for (int pass = 0; pass < 3 && w.system->NowNs() < untilNs; ++pass) {
            w.AfterNextInterrupt(30 * kUs);
            TouchEveryNode(w);
        }
    });
}

// The playback stream paused, given another rate and run again, twice,
// while a client polls its position, the capture stream runs and a mixer
// client touches every node: SetFormat meets GetPosition, the interrupt,
// Service and the other stream's calls.
Setup FormatPositionPause(World& w)
{
    auto play = RunningPlayback(w, false);
    auto rec = std::make_shared<Capture>(w);
    if (!play || !rec->stream)
        return {};
    Expect(w, SetState(*rec->stream, StreamState::Run), "capture RUN");
    const uint64_t start = w.system->NowNs();
    const uint64_t end = start + 14 * kMs;
    const uint64_t first = w.Jitter(start + 1 * kMs, 3 * kMs);
    w.cpus->Post(0, "format client", [&w, play, first] {
        w.SleepUntil(first);
        for (uint32_t rate : {44100u, 48000u}) {
            w.AfterNextInterrupt(30 * kUs);
            Expect(w, SetState(*play->stream, StreamState::Pause), "PAUSE");
            w.AfterNextInterrupt(30 * kUs);
            Expect(w, play->stream->SetFormat({rate}), "SetFormat to " + std::to_string(rate) + " Hz");
            Expect(w, SetState(*play->stream, StreamState::Run), "RUN");
            w.SleepUntil(w.system->NowNs() + w.Jitter(1 * kMs, 3 * kMs));
        }
    });
    w.cpus->Post(1, "position client", [&w, play, end] { PollPosition(w, *play->stream, end, 30 * kUs, "playback"); });
    w.cpus->Post(2 % w.options.cpus, "feeding client", [&w, play, end] {
        // Now and then a queued packet cancelled as well.
        while (w.system->NowNs() < end && play->stream->Open()) {
            play->TopUp();
            w.AfterNextInterrupt(30 * kUs);
            if (play->pending.size() > 2 && w.Random() % 4 == 0) {
                const int32_t status = play->stream->Cancel(play->pending.back());
                if (status < 0 && status != STATUS_NOT_FOUND)
                    w.Fail("Cancel failed: " + std::string(StatusName(status)));
            }
        }
    });
    // The other pin paused and run again meanwhile.
    w.cpus->Post(3 % w.options.cpus, "capture client", [&w, rec, first] {
        w.SleepUntil(first);
        for (int i = 0; i < 2; ++i) {
            w.AfterNextInterrupt(30 * kUs);
            Expect(w, SetState(*rec->stream, StreamState::Pause), "capture PAUSE");
            w.AfterNextInterrupt(30 * kUs);
            Expect(w, SetState(*rec->stream, StreamState::Run), "capture RUN");
            w.SleepUntil(w.system->NowNs() + w.Jitter(500 * kUs, 2 * kMs));
        }
    });
    PostMixerClient(w, 3 % w.options.cpus, end);
    return {[&w, play, rec] {
        w.system->RunFor(8 * kMs);
        if (!play->check.Error().empty()) w.Fail(play->check.Error());
        if (!rec->check.Error().empty()) w.Fail(rec->check.Error());
        if (rec->check.Frames() == 0) w.Fail("nothing was captured");
        play->stream->Close();
        rec->stream->Close();
    }};
}

// S/PDIF turned on and off around interrupts while playback and capture
// run and a mixer client touches every node: the digital output's codec
// writes meet the streams' and the mixer's.
Setup SpdifAgainstStreams(World& w)
{
    auto play = RunningPlayback(w, true);
    auto rec = std::make_shared<Capture>(w);
    if (!play || !rec->stream)
        return {};
    Expect(w, SetState(*rec->stream, StreamState::Run), "capture RUN");
    const uint64_t end = w.system->NowNs() + 10 * kMs;
    w.cpus->Post(0, "S/PDIF client", [&w, end] {
        for (bool on = true; w.system->NowNs() < end; on = !on) {
            w.AfterNextInterrupt(30 * kUs);
            w.cpus->BeginEntry("SetSpdif");
            w.system->SetSpdif(on);
            w.cpus->EndEntry();
            w.SleepUntil(w.system->NowNs() + w.Jitter(500 * kUs, 2 * kMs));
        }
    });
    w.cpus->Post(1, "feeding client", [play, end] { play->Pump(end, 30 * kUs); });
    PostMixerClient(w, 2 % w.options.cpus, end);
    return {[&w, play, rec] {
        w.system->RunFor(5 * kMs);
        if (!play->check.Error().empty()) w.Fail(play->check.Error());
        if (!rec->check.Error().empty()) w.Fail(rec->check.Error());
        if (play->check.Frames() == 0) w.Fail("the DAC received nothing");
        play->stream->Close();
        rec->stream->Close();
    }};
}

// Two mixer clients touching every node at once while playback runs: the
// property handlers meet each other and the stream's calls.
Setup TwoMixers(World& w)
{
    auto play = RunningPlayback(w, true);
    if (!play)
        return {};
    const uint64_t end = w.system->NowNs() + 10 * kMs;
    w.cpus->Post(0, "feeding client", [play, end] { play->Pump(end, 30 * kUs); });
    PostMixerClient(w, 1, end);
    PostMixerClient(w, 2 % w.options.cpus, end);
    return PlaysOnAndCloses(w, play, 5 * kMs);
}

// Both pins' streams closed at once from two clients, around an interrupt,
// then both opened again at once, run and closed again: two closes, two
// opens of different pins, and each against the other stream's interrupt
// and Service.
Setup BothPinsClosing(World& w)
{
    auto play = RunningPlayback(w, false);
    auto rec = std::make_shared<Capture>(w);
    if (!play || !rec->stream)
        return {};
    Expect(w, SetState(*rec->stream, StreamState::Run), "capture RUN");
    const uint64_t at = w.Jitter(w.system->NowNs() + 3 * kMs, 3 * kMs);
    w.cpus->Post(0, "playback client", [&w, play, at] {
        w.SleepUntil(at);
        w.AfterNextInterrupt(20 * kUs);
        play->closing = true;
        play->stream->Close();
        w.AfterNextInterrupt(20 * kUs);
        auto again = std::make_shared<Playback>(w, false);
        if (!again->stream)
            return;
        Expect(w, again->stream->SetFormat({44100}), "playback SetFormat");
        Expect(w, SetState(*again->stream, StreamState::Run), "playback RUN again");
        again->Pump(w.system->NowNs() + 3 * kMs, 30 * kUs);
        w.AfterNextInterrupt(20 * kUs);
        again->closing = true;
        again->stream->Close();
    });
    w.cpus->Post(1, "capture client", [&w, rec, at] {
        w.SleepUntil(at);
        // Paused and given its format again as the other pin closes.
        w.AfterNextInterrupt(20 * kUs);
        Expect(w, SetState(*rec->stream, StreamState::Pause), "capture PAUSE");
        Expect(w, rec->stream->SetFormat({48000}), "capture SetFormat");
        rec->stream->Close();
        w.AfterNextInterrupt(20 * kUs);
        auto again = std::make_shared<Capture>(w);
        if (!again->stream)
            return;
        Expect(w, again->stream->SetFormat({48000}), "capture SetFormat");
        Expect(w, SetState(*again->stream, StreamState::Run), "capture RUN again");
        // Its position read meanwhile, as the other pin's stream opens,
        // runs and closes.
        PollPosition(w, *again->stream, w.system->NowNs() + w.Jitter(1 * kMs, 3 * kMs), 20 * kUs, "capture");
        w.AfterNextInterrupt(20 * kUs);
        again->stream->Close();
        if (!again->check.Error().empty()) w.Fail(again->check.Error());
    });
    // The capture position read until its stream closes, while the other
    // pin's stream closes (a close waits for the calls on its own stream).
    w.cpus->Post(2 % w.options.cpus, "position client", [&w, rec, at] {
        while (rec->stream->Open() && w.system->NowNs() < at + 2 * kMs) {
            uint64_t position = 0;
            rec->stream->GetPosition(&position);
            w.AfterNextInterrupt(20 * kUs);
        }
    });
    return {[&w, play, rec] {
        if (!play->check.Error().empty()) w.Fail(play->check.Error());
        if (!rec->check.Error().empty()) w.Fail(rec->check.Error());
    }};
}

// The capture stream through every state, each change just around an
// interrupt, while a client polls its position, playback runs and a mixer
// client touches every node (the recording source among them).
Setup CaptureThroughEveryState(World& w)
{
    auto rec = std::make_shared<Capture>(w);
    auto play = RunningPlayback(w, false);
    if (!rec->stream || !play)
        return {};
    Expect(w, SetState(*rec->stream, StreamState::Run), "capture RUN");
    const uint64_t start = w.system->NowNs();
    const uint64_t end = start + 16 * kMs;
    // Counts up before and after each STOP: a STOP sets the position back
    // to 0, so a read that may have met one starts the check afresh.
    auto stops = std::make_shared<uint32_t>(0);
    w.cpus->Post(0, "capture state client", [&w, rec, start, stops] {
        uint64_t t = start;
        for (StreamState s : {StreamState::Pause, StreamState::Acquire, StreamState::Stop, StreamState::Acquire,
                              StreamState::Pause, StreamState::Run, StreamState::Stop, StreamState::Run}) {
            t = w.Jitter(t + 500 * kUs, 1500 * kUs);
            w.SleepUntil(t);
            w.AfterNextInterrupt(30 * kUs);
            *stops += s == StreamState::Stop;
            Expect(w, SetState(*rec->stream, s), "capture state change");
            *stops += s == StreamState::Stop;
        }
    });
    w.cpus->Post(1, "position client", [&w, rec, end, stops] {
        uint64_t last = 0;
        uint32_t seen = 0;
        while (w.system->NowNs() < end) {
            const uint32_t before = *stops;
            uint64_t position = 0;
            Expect(w, rec->stream->GetPosition(&position), "capture GetPosition");
            const uint32_t after = *stops;
            // Odd while a STOP is under way.
            const bool clear = before == after && before % 2 == 0;
            if (clear && before == seen && position < last)
                w.Fail("capture: position went back from " + std::to_string(last) + " to " +
                       std::to_string(position) + " with no STOP between");
            // A read that met a STOP may tell the position before it.
            last = clear ? position : 0;
            seen = after;
            w.AfterNextInterrupt(30 * kUs);
        }
    });
    w.cpus->Post(2 % w.options.cpus, "feeding client", [&w, play, end] {
        // The playback position read too, beside the capture's.
        while (w.system->NowNs() < end && play->stream->Open()) {
            play->TopUp();
            uint64_t position = 0;
            Expect(w, play->stream->GetPosition(&position), "playback GetPosition");
            w.AfterNextInterrupt(30 * kUs);
        }
    });
    PostMixerClient(w, 3 % w.options.cpus, end);
    return {[&w, play, rec] {
        // A packet (1 KiB) takes 5.3 ms to fill.
        w.system->RunFor(12 * kMs);
        if (!play->check.Error().empty()) w.Fail(play->check.Error());
        if (!rec->check.Error().empty()) w.Fail(rec->check.Error());
        if (rec->check.Frames() == 0) w.Fail("nothing was captured after the last RUN");
        play->stream->Close();
        rec->stream->Close();
    }};
}

// Two clients at once, each setting one channel of the same stereo volume
// to seeded values: the two channels share one codec register, so each SET
// is a read-modify-write of it, and neither channel's last value may be
// lost. The register must end with both, and a GET must answer it.
Setup ChannelSets(World& w)
{
    struct Target {
        uint32_t node;
        uint8_t reg;        // byte offset of the register
        uint32_t steps;     // highest step of each channel's field
        int32_t stepValue;  // 1/65536 dB per step, downwards from step 0
        int32_t top;        // value of step 0
    };
    // The master volume, the wave volume and the line-in volume.
    static const Target kTargets[] = {{22, 0x02, 63, -98304, 0},
                                      {0, 0x18, 31, -98304, 786432},
                                      {8, 0x10, 31, -98304, 786432}};
    const Target target = kTargets[w.Random() % 3];
    auto last = std::make_shared<std::array<uint32_t, 2>>();
    const uint64_t at = w.Jitter(w.system->NowNs() + 100 * kUs, 20 * kUs);
    for (int32_t channel = 0; channel < 2; ++channel) {
        std::vector<uint32_t> steps(6);
        for (auto& s : steps) s = static_cast<uint32_t>(1 + w.Random() % target.steps);
        const uint64_t start = w.Jitter(at, 5 * kUs);
        w.cpus->Post(static_cast<uint32_t>(channel) % w.options.cpus, channel ? "right client" : "left client",
                     [&w, target, channel, steps, start, last] {
                         FilterClient client(*w.system);
                         w.SleepUntil(start);
                         for (uint32_t s : steps) {
                             const int32_t value = target.top + static_cast<int32_t>(s) * target.stepValue;
                             const PropertyReply set = client.Set(target.node, kPropVolumeLevel, channel, value);
                             Expect(w, set.status, "channel SET");
                             (*last)[static_cast<size_t>(channel)] = s;
                         }
                     });
    }
    return {[&w, target, last] {
        const uint16_t reg = w.system->Machine().CodecRegister(0, target.reg);
        const uint32_t left = (reg >> 8) & target.steps, right = reg & target.steps;
        if (left != (*last)[0] || right != (*last)[1])
            w.Fail("register 0x" + std::to_string(target.reg) + " holds left " + std::to_string(left) +
                   ", right " + std::to_string(right) + " after the last SETs of left " +
                   std::to_string((*last)[0]) + " and right " + std::to_string((*last)[1]));
        FilterClient client(*w.system);
        for (int32_t channel = 0; channel < 2; ++channel) {
            const int32_t held = target.top +
                                 static_cast<int32_t>(channel ? right : left) * target.stepValue;
            const PropertyReply got = client.Get(target.node, kPropVolumeLevel, channel);
            if (!got.Ok() || got.Long() != held)
                w.Fail("a GET of channel " + std::to_string(channel) + " does not answer what the codec holds");
        }
    }};
}

// The device to D3 or D1 and back to D0 twice while, on the other
// processors, the playback stream is paused, given another rate and run
// again and single packets are cancelled: the power path against state,
// format and revocation requests.
Setup PowerAgainstRequests(World& w)
{
    auto play = RunningPlayback(w, false);
    if (!play)
        return {};
    const uint64_t start = w.system->NowNs();
    const uint64_t end = start + 14 * kMs;
    w.cpus->Post(0, "power manager", [&w, start] {
        uint64_t t = start;
        for (uint32_t low : {4u, 2u}) {
            t = w.Jitter(t + 1 * kMs, 4 * kMs);
            w.SleepUntil(t);
            w.AfterNextInterrupt(30 * kUs);
            Expect(w, w.system->RequestPower(low), "D" + std::to_string(low - 1));
            Expect(w, w.system->RequestPower(1), "D0");
        }
    });
    w.cpus->Post(1, "format client", [&w, play, start] {
        uint64_t t = start;
        for (uint32_t rate : {44100u, 48000u}) {
            t = w.Jitter(t + 1 * kMs, 4 * kMs);
            w.SleepUntil(t);
            w.AfterNextInterrupt(30 * kUs);
            Expect(w, SetState(*play->stream, StreamState::Pause), "PAUSE");
            const int32_t status = play->stream->SetFormat({rate});
            // A format change is refused while the device is down.
            if (status < 0 && status != STATUS_INVALID_DEVICE_STATE)
                w.Fail("SetFormat failed: " + std::string(StatusName(status)));
            Expect(w, SetState(*play->stream, StreamState::Run), "RUN");
        }
    });
    w.cpus->Post(2 % w.options.cpus, "feeding client", [&w, play, end] {
        while (w.system->NowNs() < end && play->stream->Open()) {
            play->TopUp();
            w.AfterNextInterrupt(30 * kUs);
            if (play->pending.size() > 2 && w.Random() % 4 == 0) {
                const int32_t status = play->stream->Cancel(play->pending.back());
                if (status < 0 && status != STATUS_NOT_FOUND)
                    w.Fail("Cancel failed: " + std::string(StatusName(status)));
            }
        }
    });
    return PlaysOnAndCloses(w, play, 8 * kMs);
}

// The device to D3 or D1 and back to D0 twice while a mixer client touches
// every node and playback plays: property requests against the power path
// (the codec's registers restored on the way back).
Setup PowerAgainstMixer(World& w)
{
    auto play = RunningPlayback(w, false);
    if (!play)
        return {};
    const uint64_t start = w.system->NowNs();
    const uint64_t end = start + 12 * kMs;
    w.cpus->Post(0, "power manager", [&w, start] {
        uint64_t t = start;
        for (uint32_t low : {4u, 2u}) {
            t = w.Jitter(t + 1 * kMs, 4 * kMs);
            w.SleepUntil(t);
            w.AfterNextInterrupt(30 * kUs);
            Expect(w, w.system->RequestPower(low), "D" + std::to_string(low - 1));
            Expect(w, w.system->RequestPower(1), "D0");
        }
    });
    w.cpus->Post(1, "feeding client", [play, end] { play->Pump(end, 30 * kUs); });
    w.cpus->Post(2 % w.options.cpus, "mixer client", [&w, start, end] {
        w.SleepUntil(w.Jitter(start + 1 * kMs, 3 * kMs));
        while (w.system->NowNs() < end) {
            w.AfterNextInterrupt(30 * kUs);
            TouchEveryNode(w);
        }
    });
    return PlaysOnAndCloses(w, play, 8 * kMs);
}

// A client that let the streams run dry submits a packet to each and, on
// another processor, the packet is cancelled at about the same instant,
// while the deferred calls run late: the fill that brings the packet's
// first mappings, and would start the engine on them, may meet the
// revocation. Neither engine may start on a revoked mapping (the verifier
// reports a device access to memory not mapped for it, a write for
// capture), the playback position is what the DAC got, and both streams
// take the next packet whole.
Setup SubmitAndCancel(World& w)
{
    w.system->SetDpcLatency(w.Jitter(500 * kUs, 3 * kMs), w.Jitter(0, 2 * kMs), w.options.seed);
    auto play = std::shared_ptr<Stream>(Stream::Open(*w.system, kPinPlayback, {48000}).stream);
    auto rec = std::shared_ptr<Stream>(Stream::Open(*w.system, kPinCapture, {48000}).stream);
    if (!play || !rec) {
        w.Fail("stream open failed");
        return {};
    }
    constexpr uint32_t kRounds = 4;
    constexpr uint32_t kBytes = 4 * 1920;
    // The last packet each stream finished, as the client learns it.
    auto last = std::make_shared<std::array<PacketResult, 2>>();
    play->OnPacket([last](const PacketResult& r, std::span<const uint8_t>) { (*last)[0] = r; });
    rec->OnPacket([last](const PacketResult& r, std::span<const uint8_t>) { (*last)[1] = r; });
    Expect(w, play->SetState(StreamState::Run), "playback RUN");
    Expect(w, rec->SetState(StreamState::Run), "capture RUN");
    std::vector<uint64_t> at;
    for (uint32_t k = 0; k < kRounds; ++k) at.push_back(w.Jitter(w.system->NowNs() + (1 + 10 * k) * kMs, 2 * kMs));
    std::vector<uint64_t> late;
    for (uint32_t k = 0; k < 2 * kRounds; ++k) late.push_back(w.Jitter(0, 6 * kUs));
    // Then one packet more on each, which must go through whole.
    w.cpus->Post(0, "submitting client", [&w, play, rec, at] {
        std::vector<uint8_t> packet(kBytes, 0x5A);
        for (uint64_t t : at) {
            w.SleepUntil(t);
            if (!play->Submit(packet)) w.Fail("a playback packet could not be queued");
            if (!rec->SubmitCapture(kBytes)) w.Fail("a capture packet could not be queued");
        }
        w.SleepUntil(at.back() + 15 * kMs);
        std::fill(packet.begin(), packet.end(), uint8_t{0x33});
        play->Submit(packet);
        rec->SubmitCapture(kBytes);
        for (int i = 0; i < 200 && (play->Outstanding() || rec->Outstanding()); ++i)
            w.SleepUntil(w.system->NowNs() + kMs);
    });
    // Packet ids run from 1 on each stream: the k-th submitted is k.
    w.cpus->Post(1, "cancelling client", [&w, play, rec, at, late] {
        for (uint32_t k = 0; k < at.size(); ++k) {
            for (uint32_t s = 0; s < 2; ++s) {
                w.SleepUntil(at[k] + late[2 * k + s]);
                const int32_t status = (s ? rec : play)->Cancel(k + 1);
                if (status < 0 && status != STATUS_NOT_FOUND)
                    w.Fail("Cancel failed: " + std::string(StatusName(status)));
            }
        }
    });
    return {[&w, play, rec, last] {
        for (uint32_t s = 0; s < 2; ++s) {
            const Stream& stream = s ? *rec : *play;
            const PacketResult& r = (*last)[s];
            const std::string what = s ? "capture" : "playback";
            if (stream.Outstanding())
                w.Fail(what + " hung after the cancels, " + std::to_string(stream.Outstanding()) + " packets out");
            else if (r.id != kRounds + 1 || r.status != STATUS_SUCCESS || r.bytesDone != kBytes)
                w.Fail(what + ": the packet after the cancels did not go through whole");
        }
        if (play->Position() != w.system->Dac().Bytes())
            w.Fail("playback position " + std::to_string(play->Position()) + " is not what the DAC got");
        play->Close();
        rec->Close();
    }};
}

// STOP with the packets kept over it (as across a power-down) while another
// client cancels the kept packets and the deferred Service of the last
// interrupt may run late, with more packets waiting in the port (a mapping
// limit): the stop's silence must go in with the stop itself, or a fill in
// between puts a new packet before it and the stopped stream plays it. The
// stopped stream's position stays 0 until it runs again, and it then plays
// on.
Setup StopKeptAgainstCancels(World& w)
{
    w.system->SetDpcLatency(w.Jitter(0, 2 * kMs), w.Jitter(0, 1 * kMs), w.options.seed);
    auto play = std::shared_ptr<Stream>(
        Stream::Open(*w.system, kPinPlayback, {48000}, {.keepPacketsOnStop = true, .mappingLimit = 4}).stream);
    if (!play) {
        w.Fail("stream open failed");
        return {};
    }
    constexpr uint32_t kPackets = 8;
    for (uint32_t i = 0; i < kPackets; ++i)
        if (!play->Submit(std::vector<uint8_t>(2 * 1920, uint8_t(0x11 + i)))) w.Fail("a packet could not be queued");
    Expect(w, play->SetState(StreamState::Run), "RUN");
    const uint64_t at = w.Jitter(w.system->NowNs() + 3 * kMs, 25 * kMs);
    w.cpus->Post(0, "state client", [&w, play, at] {
        w.SleepUntil(at);
        w.AfterNextInterrupt(30 * kUs);
        Expect(w, play->SetState(StreamState::Stop), "STOP");
        for (int i = 0; i < 20; ++i) {
            uint64_t position = 0;
            Expect(w, play->GetPosition(&position), "GetPosition");
            if (position != 0) {
                w.Fail("the stopped stream moved " + std::to_string(position) + " bytes");
                break;
            }
            w.SleepUntil(w.system->NowNs() + 200 * kUs);
        }
        Expect(w, play->SetState(StreamState::Run), "RUN again");
        for (int i = 0; i < 300 && play->Outstanding(); ++i)
            w.SleepUntil(w.system->NowNs() + kMs);
    });
    const uint64_t first = w.Jitter(1, 3);
    const uint64_t late = w.Jitter(0, 40 * kUs);
    w.cpus->Post(1, "cancelling client", [&w, play, at, first, late] {
        w.SleepUntil(at + late);
        w.AfterNextInterrupt(20 * kUs);
        for (uint64_t id = first; id < first + 2; ++id) {
            const int32_t status = play->Cancel(id);
            if (status < 0 && status != STATUS_NOT_FOUND)
                w.Fail("Cancel failed: " + std::string(StatusName(status)));
        }
    });
    return {[&w, play] {
        if (play->Outstanding())
            w.Fail("the stream does not play on after the stop: " + std::to_string(play->Outstanding()) +
                   " packets out");
        play->Close();
    }};
}

struct Entry {
    Scenario scenario;
    Build build;
    bool boots;  // the scenario starts the device itself, on the processors
    bool hidden = false;  // a check of the explorer itself, not of the driver
    // The machine's power-on state from the seed: a box the firmware left
    // with its interrupt up (machine::Config::leftoverInterruptBox), or none.
    std::optional<uint8_t> (*leftover)(uint64_t seed) = nullptr;
};

// Three seeds in four (over pairs, so both strategies meet each) power on
// with one box's interrupt left up by the firmware: the line rises as soon
// as the wave miniport connects its interrupt, while its Init still runs.
std::optional<uint8_t> LeftoverAtStart(uint64_t seed)
{
    const uint8_t pick = static_cast<uint8_t>((seed >> 1) % 4);
    return pick < 3 ? std::optional<uint8_t>(pick) : std::nullopt;
}

// The device's start on the processors, while a client asks the Topology
// filter for a volume as soon as it is there; the firmware may have left an
// interrupt pending (LeftoverAtStart). Once started, the line is down.
Setup StartUp(World& w)
{
    w.cpus->Post(0, "start", [&w] { Expect(w, w.system->Boot(), "start"); });
    const uint64_t every = w.Jitter(1 * kMs, 3 * kMs);
    w.cpus->Post(1 % w.options.cpus, "mixer client", [&w, every] {
        FilterClient client(*w.system);
        for (int i = 0; i < 40000 && !w.system->Started(); ++i) {
            if (client.Describe("Topology")) {
                client.Get(0, kPropVolumeLevel, 0);
                break;
            }
            w.SleepUntil(w.system->NowNs() + every);
        }
    });
    return {[&w] {
        if (!w.system->Started()) w.Fail("the device did not start");
        if (w.system->Machine().Configuration().leftoverInterruptBox && w.system->Platform().InterruptCount() == 0)
            w.Fail("the interrupt the firmware left pending was never served");
        w.system->RunFor(1 * kMs);
        if (w.system->Machine().InterruptAsserted(w.system->NowNs()))
            w.Fail("the interrupt line is still up after the start");
    }};
}

// A fault put in on purpose, so the explorer's report of a failing seed can
// be checked now that the driver's scenarios pass: two client threads each
// read a shared count, wait a microsecond and write it back one higher; the
// schedules where both read before either writes lose an update.
Setup InjectedLostUpdate(World& w)
{
    auto count = std::make_shared<uint32_t>(0);
    const uint64_t now = w.system->NowNs();
    for (uint32_t t = 0; t < 2; ++t) {
        const uint64_t at = w.Jitter(now, 2 * kUs);
        w.cpus->Post(t % w.options.cpus, "counting client", [&w, count, at] {
            w.SleepUntil(at);
            const uint32_t seen = *count;
            w.SleepUntil(w.system->NowNs() + kUs);
            *count = seen + 1;
        });
    }
    return {[&w, count] {
        if (*count != 2) w.Fail("injected fault: an update of the shared count was lost");
    }};
}

const std::vector<Entry>& Entries()
{
    static const std::vector<Entry> entries = {
        {{"streams-properties", "playback and capture at once, SETs and GETs on every mixer node", 3},
         StreamsAndProperties, false},
        {{"position", "GetPosition polled while the interrupt and Service run", 2}, PositionPolling, false},
        {{"cancel", "a stop cancels packets and revokes mappings in the ring mid-stream", 2}, CancelInRing, false},
        {{"cancel-one", "single packets cancelled just after interrupts while the queue is kept full", 2},
         CancelOne, false},
        {{"states", "PAUSE, RUN and STOP from the client at seeded times", 2}, StateChanges, false},
        {{"states-cancels", "PAUSE, RUN and STOP while single packets are cancelled and the queue kept full", 3},
         StatesAndCancels, false},
        {{"power", "D3 and back to D0 mid-stream, position polled meanwhile", 2}, PowerMidStream, false},
        {{"close", "the stream closed around an interrupt, ISR and DPC pending", 2}, CloseWhilePending, false},
        {{"submit-cancel", "a packet submitted to a dry stream and cancelled at once, deferred calls late", 2},
         SubmitAndCancel, false},
        {{"stop-kept-cancels", "STOP with packets kept while the kept ones are cancelled, Service late", 2},
         StopKeptAgainstCancels, false},
        {{"channel-sets", "two clients set the two channels of one volume at once", 3}, ChannelSets, false},
        {{"startup", "the device starts while a client asks the Topology filter, an interrupt left pending",
          2},
         StartUp, true, false, LeftoverAtStart},
        {{"format-pause", "SetFormat between PAUSE and RUN while the position is polled and capture pauses", 4},
         FormatPositionPause, false},
        {{"spdif", "S/PDIF turned on and off while playback and capture run and the mixer is touched", 3},
         SpdifAgainstStreams, false},
        {{"two-mixers", "two clients touch every mixer node at once while playback runs", 3}, TwoMixers, false},
        {{"close-both", "both pins' streams closed at once, opened again at once and closed again", 3},
         BothPinsClosing, false},
        {{"capture-states", "capture through every state while its position is polled and playback runs", 4},
         CaptureThroughEveryState, false},
        {{"power-requests", "D3 or D1 and back while the stream pauses, changes rate and has packets cancelled", 3},
         PowerAgainstRequests, false},
        {{"power-mixer", "D3 or D1 and back while a client touches every mixer node and playback plays", 3},
         PowerAgainstMixer, false},
        {{"injected-lost-update", "a lost update put in on purpose, for checking the explorer", 2},
         InjectedLostUpdate, false, true},
    };
    return entries;
}

const Entry* FindEntry(std::string_view name)
{
    for (const auto& e : Entries())
        if (e.scenario.name == name)
            return &e;
    return nullptr;
}

}  // namespace

const std::vector<Scenario>& Scenarios()
{
    static const std::vector<Scenario> list = [] {
        std::vector<Scenario> out;
        for (const auto& e : Entries())
            if (!e.hidden) out.push_back(e.scenario);
        return out;
    }();
    return list;
}

const Scenario* FindScenario(std::string_view name)
{
    const Entry* e = FindEntry(name);
    return e ? &e->scenario : nullptr;
}

RunResult Run(std::string_view name, const RunOptions& given)
{
    RunResult result;
    const Entry* entry = FindEntry(name);
    if (!entry) {
        result.ok = false;
        result.failure = "no scenario named " + std::string(name);
        return result;
    }
    RunOptions options = given;
    if (!options.cpus)
        options.cpus = entry->scenario.cpus;
    auto world =
        std::make_unique<World>(options, entry->leftover ? entry->leftover(options.seed) : std::nullopt);
    World& w = *world;
    const std::function<void()> detach = options.attach ? options.attach(*w.system) : nullptr;
    auto detached = [&] {
        if (detach)
            detach();
    };
    if (!entry->boots) {
        const int32_t status = w.system->Boot();
        if (status < 0) {
            detached();
            result.ok = false;
            result.failure = "start failed: " + std::string(StatusName(status));
            return result;
        }
    }
    plat::host::ScheduleOptions so;
    so.processors = options.cpus;
    so.seed = options.seed;
    result.priority = options.strategy == Strategy::Priority ||
                      (options.strategy == Strategy::Both && options.seed % 2 == 1);
    so.strategy = result.priority ? plat::host::Strategy::Priority : plat::host::Strategy::RandomWalk;
    if (options.strategy == Strategy::Scripted) {
        so.strategy = plat::host::Strategy::Scripted;
        so.script.assign(options.script.begin(), options.script.end());
    }
    so.changePoints = options.changePoints;
    if (result.priority) {
        so.expectedSteps = options.expectedSteps ? options.expectedSteps : MeasuredSteps(name, options.cpus);
        result.expectedSteps = so.expectedSteps;
    }
    so.keptEvents = std::max<size_t>(options.traceSteps, 1);
    so.coverage = options.coverage;
    so.interruptWindowNs = options.interruptWindowNs;
    w.cpus = std::make_unique<plat::host::Processors>(w.system->Platform(), so, options.order);
    std::optional<PropertyEntries> properties;
    if (options.coverage)
        properties.emplace(w.system->Platform(), *w.cpus);
    Setup setup = w.failure.empty() ? entry->build(w) : Setup{};
    const auto outcome = w.cpus->Run(w.system->NowNs() + 60'000 * kMs);
    properties.reset();
    result.overlaps = w.cpus->Overlaps();
    result.interrupts = w.cpus->Interrupts();
    result.interruptsInside = w.cpus->InterruptsInside();
    for (const plat::host::Choice& c : w.cpus->Choices())
        result.choices.push_back({std::vector<uint32_t>(c.candidates.begin(), c.candidates.end()), c.chosen,
                                  c.running});
    result.steps = outcome.steps;
    result.switches = outcome.switches;
    result.changePointsInside = outcome.changePointsInside;
    if (!outcome.finished) {
        w.Fail(outcome.report);
        result.ok = false;
        result.failure = w.failure;
        result.trace = w.trace;
        detached();
        // The processors stopped where they were, locks taken: the system
        // cannot be taken down any more and is let go as it is.
        (void)w.cpus.release();
        (void)world.release();
        return result;
    }
    // What fails from here on fails after the schedule: its whole tail is
    // what led there.
    const std::unique_ptr<plat::host::Processors> done = std::move(w.cpus);
    if (setup.after && w.failure.empty())
        setup.after();
    detached();
    const uint32_t leaks = w.system->Remove();
    if (leaks)
        w.Fail(std::to_string(leaks) + " pool allocations left behind at removal");
    result.ok = w.failure.empty();
    result.failure = w.failure;
    if (!w.trace.empty())
        result.trace = w.trace;
    else if (!result.ok || options.keepTrace)
        result.trace = done->FormatEvents(options.traceSteps);
    return result;
}

std::vector<std::string> EntryPoints()
{
    return {"ISR",         "Service",        "MappingAvailable", "NewStream", "close", "SetState",
            "SetFormat",   "GetPosition",    "RevokeMappings",   "power"};
}

uint64_t MeasuredSteps(std::string_view scenario, uint32_t cpus)
{
    static std::map<std::pair<std::string, uint32_t>, uint64_t> measured;
    const Entry* entry = FindEntry(scenario);
    if (!entry)
        return 1;
    if (!cpus)
        cpus = entry->scenario.cpus;
    const auto key = std::make_pair(std::string(scenario), cpus);
    if (auto it = measured.find(key); it != measured.end())
        return it->second;
    std::vector<uint64_t> lengths;
    for (uint64_t seed = 1; seed <= 9; seed += 2) {
        RunOptions o;
        o.cpus = cpus;
        o.seed = seed;
        o.strategy = Strategy::Priority;
        o.changePoints = 0;
        o.expectedSteps = 1;
        o.traceSteps = 1;
        o.keepTrace = false;
        lengths.push_back(Run(scenario, o).steps);
    }
    std::sort(lengths.begin(), lengths.end());
    const uint64_t steps = std::max<uint64_t>(lengths[lengths.size() / 2], 1);
    measured.emplace(key, steps);
    return steps;
}

namespace {

// The seeds in this process, the lock orders into order.
Exploration ExploreHere(std::string_view scenario, uint64_t first, uint64_t count, RunOptions options,
                        const std::function<void(const Exploration&)>& progress, plat::host::LockOrder& order)
{
    Exploration e;
    options.order = &order;
    const auto start = std::chrono::steady_clock::now();
    const bool keepTrace = options.keepTrace;
    for (uint64_t i = 0; i < count; ++i) {
        options.seed = first + i;
        options.keepTrace = keepTrace && i + 1 == count;
        RunResult r = Run(scenario, options);
        ++e.runs;
        e.steps += r.steps;
        for (const auto& pair : r.overlaps) ++e.coverage[pair];
        e.interrupts += r.interrupts;
        e.interruptsInside += r.interruptsInside;
        if (r.priority) {
            ++e.priorityRuns;
            e.changePointsInside.resize(options.changePoints);
            for (uint32_t c = 0; c < r.changePointsInside && c < options.changePoints; ++c)
                ++e.changePointsInside[c];
        }
        e.lockOrders = order.Edges();
        e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (order.Cycles().size() != e.cycles.size() && !e.failingSeed) {
            e.cycles = order.Cycles();
            if (r.ok) {
                r.ok = false;
                r.failure = "lock order: " + e.cycles.back();
            }
        }
        if (!r.ok) {
            e.failingSeed = options.seed;
            e.failure = r;
        }
        e.last = std::move(r);
        if (progress)
            progress(e);
        if (e.failingSeed)
            break;
    }
    e.cycles = order.Cycles();
    e.lockOrders = order.Edges();
    return e;
}


// What a process exploring a range tells the one that forked it, through a
// pipe: records of a kind byte and a length, numbers as 8 bytes, texts
// with their length first.
class Writer {
public:
    void Number(uint64_t v) { m_out.append(reinterpret_cast<const char*>(&v), 8); }
    void Text(const std::string& t)
    {
        Number(t.size());
        m_out += t;
    }
    // Sends what was put as one record and starts the next.
    bool Send(int fd, char kind)
    {
        std::string record(1, kind);
        const uint64_t size = m_out.size();
        record.append(reinterpret_cast<const char*>(&size), 8);
        record += m_out;
        m_out.clear();
        for (size_t at = 0; at < record.size();) {
            const ssize_t n = ::write(fd, record.data() + at, record.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            at += (size_t)n;
        }
        return true;
    }

private:
    std::string m_out;
};

class Reader {
public:
    explicit Reader(std::string_view in) : m_in(in) {}
    uint64_t Number()
    {
        uint64_t v = 0;
        if (m_in.size() >= 8) {
            std::memcpy(&v, m_in.data(), 8);
            m_in.remove_prefix(8);
        }
        return v;
    }
    std::string Text()
    {
        const uint64_t n = std::min<uint64_t>(Number(), m_in.size());
        std::string t(m_in.substr(0, n));
        m_in.remove_prefix(n);
        return t;
    }

private:
    std::string_view m_in;
};

void PutResult(Writer& w, const RunResult& r)
{
    w.Number(r.ok);
    w.Text(r.failure);
    w.Text(r.trace);
    w.Number(r.steps);
    w.Number(r.switches);
    w.Number(r.priority);
}

RunResult GetResult(Reader& r)
{
    RunResult out;
    out.ok = r.Number() != 0;
    out.failure = r.Text();
    out.trace = r.Text();
    out.steps = r.Number();
    out.switches = r.Number();
    out.priority = r.Number() != 0;
    return out;
}

// A process's range, explored and sent; never returns.
[[noreturn]] void ExploreRange(int fd, std::string_view scenario, uint64_t first, uint64_t count,
                               const RunOptions& options)
{
    plat::host::LockOrder order;
    uint64_t sentRuns = 0;
    auto shown = std::chrono::steady_clock::now();
    auto progress = [&](const Exploration& e) {
        const auto now = std::chrono::steady_clock::now();
        if (now - shown < std::chrono::milliseconds(250))
            return;
        shown = now;
        Writer w;
        w.Number(e.runs - sentRuns);
        sentRuns = e.runs;
        w.Send(fd, 'P');
    };
    const Exploration e = ExploreHere(scenario, first, count, options, progress, order);
    Writer w;
    w.Number(e.runs - sentRuns);
    w.Number(e.runs);
    w.Number(e.steps);
    w.Number(e.priorityRuns);
    w.Number(e.interrupts);
    w.Number(e.interruptsInside);
    w.Number(e.changePointsInside.size());
    for (uint64_t n : e.changePointsInside) w.Number(n);
    w.Number(e.coverage.size());
    for (const auto& [pair, n] : e.coverage) {
        w.Text(pair.first);
        w.Text(pair.second);
        w.Number(n);
    }
    const auto edges = order.EdgeList();
    w.Number(edges.size());
    for (const auto& edge : edges) {
        w.Text(edge.from);
        w.Text(edge.to);
        w.Text(edge.where);
    }
    w.Number(e.failingSeed.has_value());
    w.Number(e.failingSeed.value_or(0));
    PutResult(w, e.failure);
    w.Send(fd, 'E');
    ::close(fd);
    std::fflush(nullptr);
    ::_exit(0);
}

struct Job {
    pid_t pid = -1;
    int fd = -1;
    uint64_t first = 0;  // its range's first seed
    std::string in;
    bool done = false;
    bool stopped = false;  // ended from here: its seeds lie past a failing one
};

Exploration ExploreInProcesses(std::string_view scenario, uint64_t first, uint64_t count, RunOptions options,
                               const std::function<void(const Exploration&)>& progress, uint32_t jobs)
{
    Exploration e;
    plat::host::LockOrder order;
    const auto start = std::chrono::steady_clock::now();
    // Each process measures the scenario itself; measured here first, it is
    // inherited instead.
    MeasuredSteps(scenario, options.cpus);
    options.keepTrace = false;
    std::fflush(nullptr);
    std::vector<Job> running(jobs);
    uint64_t from = first;
    for (uint32_t j = 0; j < jobs; ++j) {
        const uint64_t n = count / jobs + (j < count % jobs ? 1 : 0);
        int fds[2];
        if (::pipe(fds) != 0)
            break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            for (uint32_t k = 0; k < j; ++k) ::close(running[k].fd);
            ExploreRange(fds[1], scenario, from, n, options);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            break;
        }
        running[j].pid = pid;
        running[j].fd = fds[0];
        running[j].first = from;
        from += n;
    }
    std::erase_if(running, [](const Job& job) { return job.pid < 0; });
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    size_t left = running.size();
    while (left) {
        std::vector<pollfd> polls;
        for (const Job& job : running)
            if (!job.done) polls.push_back({job.fd, POLLIN, 0});
        if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR)
            break;
        for (Job& job : running) {
            if (job.done)
                continue;
            const auto it = std::find_if(polls.begin(), polls.end(), [&](const pollfd& p) { return p.fd == job.fd; });
            if (it == polls.end() || !it->revents)
                continue;
            char buffer[1 << 16];
            const ssize_t n = ::read(job.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                job.done = true;
                --left;
                continue;
            }
            job.in.append(buffer, (size_t)n);
            // Every whole record that arrived.
            while (job.in.size() >= 9) {
                uint64_t size = 0;
                std::memcpy(&size, job.in.data() + 1, 8);
                if (job.in.size() < 9 + size)
                    break;
                const char kind = job.in[0];
                Reader r(std::string_view(job.in).substr(9, size));
                e.runs += r.Number();
                if (kind == 'E') {
                    r.Number();  // its runs in all
                    e.steps += r.Number();
                    e.priorityRuns += r.Number();
                    e.interrupts += r.Number();
                    e.interruptsInside += r.Number();
                    const uint64_t points = r.Number();
                    e.changePointsInside.resize(std::max<uint64_t>(e.changePointsInside.size(), points));
                    for (uint64_t c = 0; c < points; ++c) e.changePointsInside[c] += r.Number();
                    for (uint64_t pairs = r.Number(); pairs; --pairs) {
                        std::string a = r.Text();
                        std::string b = r.Text();
                        e.coverage[{std::move(a), std::move(b)}] += r.Number();
                    }
                    for (uint64_t edges = r.Number(); edges; --edges) {
                        std::string a = r.Text();
                        std::string b = r.Text();
                        order.Add(a, b, r.Text());
                    }
                    const bool failed = r.Number() != 0;
                    const uint64_t seed = r.Number();
                    RunResult failure = GetResult(r);
                    if (failed && (!e.failingSeed || seed < *e.failingSeed)) {
                        e.failingSeed = seed;
                        e.failure = std::move(failure);
                        // As one process would, the exploration reports
                        // the lowest failing seed: the ranges past it end,
                        // the ones before it go on.
                        for (Job& other : running)
                            if (!other.done && !other.stopped && other.first > seed) {
                                ::kill(other.pid, SIGTERM);
                                other.stopped = true;
                            }
                    }
                }
                job.in.erase(0, 9 + size);
            }
            e.seconds = seconds();
            if (progress)
                progress(e);
        }
    }
    for (Job& job : running) {
        ::close(job.fd);
        int status = 0;
        while (::waitpid(job.pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!job.stopped && (!WIFEXITED(status) || WEXITSTATUS(status) != 0) &&
            (!e.failingSeed || job.first < *e.failingSeed)) {
            // It crashed: the seed is somewhere in its range, which one
            // process from the range's first seed finds.
            e.failingSeed = job.first;
            e.failure = {};
            e.failure.ok = false;
            e.failure.failure = "the process exploring the seeds from " + std::to_string(job.first) +
                                " ended without its findings (" +
                                (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                     : "status " + std::to_string(WEXITSTATUS(status))) +
                                "); explore from that seed in one process to find it";
        }
    }
    e.cycles = order.Cycles();
    e.lockOrders = order.Edges();
    if (!e.cycles.empty() && !e.failingSeed) {
        // Each range alone was clean: the cycle is across ranges.
        e.failure.ok = false;
        e.failure.failure = "lock order: " + e.cycles.front();
    }
    e.seconds = seconds();
    return e;
}

}  // namespace

Search SearchExhaustively(std::string_view scenario, RunOptions options, uint32_t preemptions, uint64_t limit)
{
    Search search;
    plat::host::LockOrder order;
    options.order = &order;
    options.strategy = Strategy::Scripted;
    options.keepTrace = false;
    const auto start = std::chrono::steady_clock::now();
    // Prefixes of choices still to run; each run extends its prefix with
    // the choices that preempt nobody, and every other choice past the
    // prefix the bound allows is a prefix of its own to run.
    std::vector<std::vector<uint32_t>> pending(1);
    while (!pending.empty() && search.schedules < limit) {
        options.script = std::move(pending.back());
        pending.pop_back();
        RunResult r = Run(scenario, options);
        ++search.schedules;
        search.longest = std::max<uint64_t>(search.longest, r.choices.size());
        if (r.ok && order.Cycles().size() != search.cycles.size()) {
            search.cycles = order.Cycles();
            r.ok = false;
            r.failure = "lock order: " + search.cycles.back();
        }
        if (!r.ok) {
            search.failingScript = options.script;
            search.failure = std::move(r);
            break;
        }
        const size_t prefix = std::min(options.script.size(), r.choices.size());
        uint32_t used = 0;
        for (size_t i = 0; i < prefix; ++i)
            used += r.choices[i].running >= 0 && (int)r.choices[i].chosen != r.choices[i].running;
        for (size_t j = r.choices.size(); j-- > prefix;) {
            const ChoicePoint& c = r.choices[j];
            for (uint32_t other : c.candidates) {
                if (other == c.chosen)
                    continue;
                const uint32_t cost = c.running >= 0 && (int)other != c.running ? 1 : 0;
                if (used + cost > preemptions)
                    continue;
                std::vector<uint32_t> next;
                next.reserve(j + 1);
                for (size_t i = 0; i < j; ++i) next.push_back(r.choices[i].chosen);
                next.push_back(other);
                pending.push_back(std::move(next));
            }
        }
    }
    search.complete = !search.failingScript && pending.empty();
    search.cycles = order.Cycles();
    search.lockOrders = order.Edges();
    search.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return search;
}

Exploration Explore(std::string_view scenario, uint64_t first, uint64_t count, RunOptions options,
                    const std::function<void(const Exploration&)>& progress, uint32_t jobs)
{
    jobs = (uint32_t)std::min<uint64_t>(std::max<uint32_t>(jobs, 1), std::max<uint64_t>(count, 1));
    if (jobs > 1)
        return ExploreInProcesses(scenario, first, count, options, progress, jobs);
    plat::host::LockOrder order;
    return ExploreHere(scenario, first, count, options, progress, order);
}

}  // namespace sim::race
