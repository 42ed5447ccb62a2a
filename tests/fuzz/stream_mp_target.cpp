// Streams on several virtual processors, across power changes, with the
// machine's faults switched on mid-run. The input's first bytes choose the
// processors (1 to 3), the schedule's seed and strategy, and the machine
// (the maker's codec models, how its engines resume, analog sections slow to report
// ready, an interrupt left by the firmware) and how it starts (a cold
// link, no modem codec, the modem side in D3, a codec slow to be ready,
// faults in the start's codec accesses); the rest is a plan
// on one virtual time line, parsed before anything runs:
//   - a client (processor 0) opens a playback stream, a line capture stream
//     and a microphone stream with any rate and options (mapping limits down
//     to 1, page offsets, packets kept at stop), submits packets of any size
//     (1 to 3 bytes included), cancels, changes states and formats, sets the
//     deferred-call latency and the machine's fault knobs, and waits;
//   - a power manager (the next processor) asks for D1, D2, D3 and D0 at the
//     instants the plan puts them;
//   - a position client (the last processor) reads every stream's position.
// Interrupts and deferred calls land on whichever processor the schedule
// picks.
//
// The oracle. Playback frames are numbered (stream_oracle.h). The line and
// microphone inputs play a numbered sequence (frame v: v in the first
// channel, a value made from v in the second), so every captured sample is
// checked against the input: frames in strictly increasing order, the line's
// second channel matching its first, and, unless something since the last
// frame could lose input (the stream left RUN, D3, an engine's stall, frames
// the ADCs dropped, a fault knob), no frame missing and no silence in
// between. Positions never go back between stops. At the end every stream
// still running with packets queued plays them out. Any verifier finding,
// deadlock, broken rule or pool left at removal aborts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <platform/host.h>
#include <platform/processors.h>
#include <platform/system.h>

#include "fuzz_input.h"
#include "fuzz_system.h"
#include "mixer/mixtables.h"
#include "sim/mixer.h"
#include "sim/stream.h"
#include "stream_oracle.h"

namespace {

using fuzz::Broken;
using fuzz::PlaybackOracle;

constexpr int kMaxSteps = 48;
constexpr uint64_t kUs = 1'000;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kPlanNs = 300 * kMs;  // the plan's waits add up to no more
constexpr uint64_t kDrainNs = 3'000 * kMs;
// Longer than the longest packet (8 KiB) lasts at the lowest rate (mono at 7.2 kHz).
constexpr uint64_t kStuckNs = 700 * kMs;
constexpr size_t kMaxOutstanding = 16;
constexpr uint32_t kInputFrames = 60000;  // of the numbered input, then silence

constexpr const char* kGivenBack = "The device failed to power up; giving the stream's mappings back!";

uint16_t SecondChannel(uint32_t v) { return static_cast<uint16_t>(v * 0x9E37u + 0x55u); }

enum class Kind { Playback, Line, Mic };
constexpr int kClients = 3;

struct Client {
    Kind kind = Kind::Playback;
    std::unique_ptr<sim::Stream> stream;
    uint32_t frameBytes = 4;
    uint32_t pageOffset = 0;
    std::map<uint64_t, uint32_t> packets;  // queued, by id: playback's first frame (0: none), capture 1
    bool submitting = false;               // a Submit has not returned yet
    uint32_t submittingFirst = 0;
    uint64_t lastDone = 0;
    uint64_t lastDoneNs = 0;
    uint64_t lastPosition = 0;
    uint64_t stopEpoch = 0;  // stops so far: a position read across one is not compared
    bool stopping = false;
    uint32_t lastCaptured = 0;
    uint64_t gapFrames = 0;  // input missing between frames, where nothing else excused it
    bool lossy = true;  // input may be lost before the next frame
};

struct Step {
    uint8_t op = 0;
    std::vector<uint8_t> args;
};

class Run {
public:
    explicit Run(fuzz::Input& in) : m_in(in)
    {
        m_schedule.processors = 1 + m_in.Below(3);
        m_schedule.seed = m_in.U32();
        m_schedule.strategy = m_in.Bool() ? plat::host::Strategy::Priority : plat::host::Strategy::RandomWalk;
        m_schedule.keptEvents = 40;
        sim::Options options = fuzz::FastStart();
        options.machine.memoryBytes = 2u << 20;
        // The machine: the maker's codec models, how the engines resume, analog
        // sections slow to report ready, an interrupt the firmware left.
        const uint8_t machine = m_in.Byte();
        // (The other maker's codecs are not started by this driver:
        // "Unknown codec detected.")
        constexpr machine::CodecModel kModels[] = {machine::CodecModel::Ulkova, machine::CodecModel::Tesmar,
                                                   machine::CodecModel::Framp, machine::CodecModel::Ulkova3};
        options.machine.primary.model = kModels[machine & 3];
        if (machine & 8)
            options.machine.dmaResume = machine::DmaResume::RefetchAtPiv;
        if (machine & 0x10)
            options.machine.analogReadyDelayNs = 200 * kUs;
        if (machine & 0x20)
            options.machine.leftoverInterruptBox = static_cast<uint8_t>((machine >> 6) % 3);
        // How it starts: the link down at power-on (a cold reset), no modem
        // codec beside the maker's, the modem side already in D3, a codec
        // slow to report ready, and faults the start meets.
        const uint8_t start = m_in.Byte();
        if (start & 1)
            options.machine.linkUpAtPowerOn = false;
        if (start & 2)
            options.machine.modem = false;
        if (start & 4)
            options.machine.modemInD3 = true;
        if (start & 8)
            options.machine.codecReadyDelayNs = 20 * kMs;
        m_started = !(start & 0x30);
        if (std::getenv("FUZZ_VERBOSE"))
            options.onTrace = [](std::string_view line) {
                std::fprintf(stderr, "    trace: %.*s\n", static_cast<int>(line.size()), line.data());
            };
        m_system = std::make_unique<sim::System>(std::move(options));
        switch ((start >> 4) & 3) {
            case 1: m_system->Machine().Faults().casHeldReads = 1 + (start >> 6); break;
            case 2: m_system->Machine().Faults().rcsReads = 1 + (start >> 6); break;
            case 3: m_system->Machine().PrimaryFaults().failReads[2 * (start >> 6)].nth = 1; break;
            default: break;
        }
        const int32_t booted = m_system->Boot();
        if (booted < 0 && m_started) {
            std::fprintf(stderr, "the machine without start faults did not start\n");
            std::abort();
        }
        m_started = booted >= 0;
        m_startNs = m_system->NowNs();
        m_system->Dac().OnSamples([this](std::span<const uint8_t> bytes, bool fill) {
            if (!fill)
                m_oracle.Dac(bytes);
        });
        std::vector<int16_t> samples(2 * kInputFrames);
        for (uint32_t i = 0; i < kInputFrames; ++i) {
            samples[2 * i] = static_cast<int16_t>(i + 1);
            samples[2 * i + 1] = static_cast<int16_t>(SecondChannel(i + 1));
        }
        m_system->Adc().SetSamples(sim::RecordInput::Mic, samples);
        m_system->Adc().SetSamples(sim::RecordInput::Line, std::move(samples));
        // The line pin records the line input (mux input 5: record select 4).
        if (m_started &&
            !sim::FilterClient(*m_system).Set(WSS_ADC_SELECT, sim::kPropMuxSource, std::nullopt, 5).Ok()) {
            std::fprintf(stderr, "the record select refused the line input\n");
            std::abort();
        }
        for (int i = 0; i < kClients; ++i) m_clients[i].kind = static_cast<Kind>(i);
    }

    void Go()
    {
        if (!m_started) {  // a start fault stopped it: nothing to stream on
            fuzz::RemoveOrAbort(*m_system);
            return;
        }
        const plat::host::ScheduleOptions& so = m_schedule;
        Plan();
        // The client, the power manager and the position client each on a
        // processor of its own where there are enough; on fewer, those that
        // share one take their steps in time order in one thread.
        const ULONG n = so.processors;
        auto cpus = std::make_unique<plat::host::Processors>(m_system->Platform(), so);
        for (ULONG p = 0; p < n; ++p) {
            std::vector<const Event*> mine;
            for (const Event& e : m_events)
                if (e.who % n == p)
                    mine.push_back(&e);
            cpus->Post(p, "client " + std::to_string(p), [this, mine] {
                for (const Event* e : mine) Take(*e);
            });
        }
        // Generous: a way back may wait a second for a codec at every power request.
        const auto outcome = cpus->Run(m_system->NowNs() + 600'000 * kMs);
        if (!outcome.finished) {
            std::fprintf(stderr, "%s\n%s\n", outcome.report.c_str(), cpus->FormatEvents(40).c_str());
            Broken("the processors did not finish");
        }
        cpus.reset();
        PlayOut();
        for (Client& c : m_clients) CloseClient(c);
        if (std::getenv("FUZZ_VERBOSE"))
            std::fprintf(stderr, "  %u cpu(s), %.1f ms, DAC %llu bytes, last frame %u of %u, line %u, mic %u\n", n,
                         (m_system->NowNs() - m_startNs) / 1e6, (unsigned long long)m_system->Dac().Bytes(),
                         m_oracle.Last(), m_oracle.Next() - 1, m_clients[1].lastCaptured,
                         m_clients[2].lastCaptured);
        fuzz::RemoveOrAbort(*m_system);
    }

private:
    enum Who { kClient, kPower, kPositions };
    struct Event {
        uint64_t atNs;
        Who who;
        Step step;
    };

    // The plan: client steps, power requests and position reads on one
    // time line.
    void Plan()
    {
        uint64_t t = 0;
        for (int i = 0; i < kMaxSteps && !m_in.Empty(); ++i) {
            Step s;
            s.op = m_in.Byte() % 16;
            if (s.op >= 9 && s.op <= 11) {  // a wait
                const uint8_t b = m_in.Byte();
                t = std::min(kPlanNs, t + (b < 0xC0 ? uint64_t{b} * 50 * kUs : uint64_t(b - 0xC0) * 5 * kMs));
                continue;
            }
            if (s.op == 7) {  // power: at an instant of its own near now, and maybe back to D0
                const uint64_t at = t + uint64_t{m_in.Byte()} * 20 * kUs;
                const uint8_t pick = m_in.Byte();
                const uint8_t back = m_in.Byte();
                s.args = {uint8_t(1 + pick % 4)};  // D0 ... D3
                m_events.push_back({at, kPower, s});
                if (back & 1)
                    m_events.push_back({at + uint64_t(back >> 1) * 100 * kUs, kPower, Step{7, {1}}});
                continue;
            }
            s.args = m_in.Bytes(8);
            m_events.push_back({t, kClient, std::move(s)});
        }
        for (uint64_t at = 0; at < kPlanNs; at += 300 * kUs) m_events.push_back({at, kPositions, Step{}});
        std::stable_sort(m_events.begin(), m_events.end(),
                         [](const Event& a, const Event& b) { return a.atNs < b.atNs; });
    }

    void Take(const Event& e)
    {
        SleepUntil(m_startNs + e.atNs);
        switch (e.who) {
            case kClient: ClientStep(e.step); break;
            case kPower:
                Show("power", e.step);
                Powered(e.step.args[0]);
                break;
            case kPositions:
                for (Client& c : m_clients) CheckPosition(c);
                break;
        }
    }

    // The rest plays out on one processor: the faults off, no latency, D0,
    // and every stream that runs keeps going until its packets are back.
    void PlayOut()
    {
        m_system->Machine().Faults() = machine::IchFaults{};
        m_system->Machine().PrimaryFaults() = machine::CodecFaults{};
        m_system->SetDpcLatency(0, 0, 1);
        if (m_system->PowerStatus().frameworkState != 1)
            Powered(1);
        const uint64_t start = m_system->NowNs();
        for (Client& c : m_clients) c.lastDoneNs = start;
        while (m_system->NowNs() < start + kDrainNs && Waiting() && !Stuck()) {
            m_system->RunFor(2 * kMs);
            for (Client& c : m_clients) CheckPosition(c);
        }
        if (const Client* c = Stuck(); c && m_system->PowerStatus().driverState == 1 && !m_faulted)
            Broken(std::string(Name(*c)) + ": a running stream at D0 gave back none of its " +
                   std::to_string(c->stream->Outstanding()) + " packet(s) for " + std::to_string(kStuckNs / kMs) +
                   " ms");
    }

    void SleepUntil(uint64_t atNs)
    {
        m_system->Enter([&] {
            const uint64_t now = m_system->NowNs();
            if (atNs <= now)
                return;
            LARGE_INTEGER interval;
            interval.QuadPart = -static_cast<LONGLONG>((atNs - now + 99) / 100);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        });
    }

    void ClientStep(const Step& s)
    {
        {
            Show("client", s);
            fuzz::Input a(s.args.data(), s.args.size());
            switch (s.op) {
                case 0: Open(Kind::Playback, a); break;
                case 1: Open(a.Bool() ? Kind::Mic : Kind::Line, a); break;
                case 2:
                case 3:
                case 4: SubmitOne(Pick(a), PacketBytes(a)); break;
                case 5: SetState(Pick(a), static_cast<sim::StreamState>(a.Below(4))); break;
                case 6: Cancel(Pick(a), a.Byte()); break;
                case 8: Latency(a); break;
                case 12: Knob(a); break;
                case 13: SetFormat(Pick(a), a); break;
                case 14: {
                    Client& c = Pick(a);
                    const uint32_t bytes = PacketBytes(a);
                    for (uint32_t n = 1 + a.Below(6); n; --n) SubmitOne(c, bytes);
                    break;
                }
                default: SetState(Pick(a), sim::StreamState::Run); break;
            }
        }
    }

    // A stream that runs with packets queued and has completed none for
    // longer than the longest packet lasts.
    const Client* Stuck() const
    {
        for (const Client& c : m_clients)
            if (c.stream && c.stream->Open() && c.stream->State() == sim::StreamState::Run &&
                c.stream->Outstanding() && m_system->NowNs() - c.lastDoneNs > kStuckNs)
                return &c;
        return nullptr;
    }

    // FUZZ_VERBOSE set: each step as it is made.
    void Show(const char* who, const Step& s) const
    {
        if (!std::getenv("FUZZ_VERBOSE"))
            return;
        std::fprintf(stderr, "  %9.3f ms %-6s op %2u", (m_system->NowNs() - m_startNs) / 1e6, who, s.op);
        for (uint8_t b : s.args) std::fprintf(stderr, " %02x", b);
        std::fprintf(stderr, "\n");
    }

    bool Waiting() const
    {
        for (const Client& c : m_clients)
            if (c.stream && c.stream->Open() && c.stream->State() == sim::StreamState::Run && c.stream->Outstanding())
                return true;
        return false;
    }

    // D3 turns the codec off: input is lost there and on the way back.
    void Powered(uint32_t state)
    {
        const bool off = state == 4 || m_system->PowerStatus().frameworkState == 4;
        if (off)
            for (Client& c : m_clients) c.lossy = true;
        const int32_t status = m_system->RequestPower(state);
        if (off)
            for (Client& c : m_clients) c.lossy = true;
        if (status < 0)
            m_faulted = true;  // a refused way back: streams may stay stopped
    }

    void CheckPosition(Client& c)
    {
        // A failed way back gave the streams' packets back: their positions
        // start afresh, as after a stop.
        if (m_system->FindTrace(kGivenBack, m_traceAtPositions) >= 0)
            for (Client& other : m_clients) other.lastPosition = 0;
        m_traceAtPositions = m_system->Trace().size();
        if (!c.stream || !c.stream->Open())
            return;
        const uint64_t epoch = c.stopEpoch;
        uint64_t position = 0;
        if (c.stream->GetPosition(&position) < 0 || epoch != c.stopEpoch || c.stopping)
            return;
        if (position < c.lastPosition)
            Broken("the position went back from " + std::to_string(c.lastPosition) + " to " +
                   std::to_string(position));
        c.lastPosition = position;
    }

    static const char* Name(const Client& c)
    {
        return c.kind == Kind::Playback ? "playback" : c.kind == Kind::Line ? "line" : "mic";
    }

    Client& Pick(fuzz::Input& a) { return m_clients[a.Below(kClients)]; }

    uint32_t Rate(fuzz::Input& a)
    {
        constexpr uint32_t kRates[] = {48000, 44100, 8000, 11025, 16000, 22050, 32000, 7200, 96000};
        return kRates[a.Below(9)];
    }

    void Open(Kind kind, fuzz::Input& a)
    {
        Client& c = m_clients[static_cast<int>(kind)];
        if (c.stream)
            return;  // one stream a pin; the position client may be reading it
        const uint8_t flags = a.Byte();
        sim::StreamOptions o;
        o.keepPacketsOnStop = flags & 1;
        o.mappingLimit = flags & 2 ? 1 + a.Below(4) : 0;
        o.bufferPageOffset = flags & 4 ? 4 * a.Byte() + (flags & 8 ? 2 : 0) : 0;
        const uint32_t pin = kind == Kind::Playback ? sim::kPinPlayback
                             : kind == Kind::Line   ? sim::kPinCapture
                                                    : sim::kPinMic;
        const sim::PcmFormat format{Rate(a), uint16_t(kind == Kind::Mic ? 1 : 2)};
        auto open = sim::Stream::Open(*m_system, pin, format, o);
        if (!open.stream)
            return;
        c.frameBytes = 2u * format.channels;
        c.pageOffset = o.bufferPageOffset;
        Client* self = &c;
        open.stream->OnPacket([this, self](const sim::PacketResult& r, std::span<const uint8_t> bytes) {
            Done(*self, r, bytes);
        });
        c.stream = std::move(open.stream);
    }

    void Done(Client& c, const sim::PacketResult& r, std::span<const uint8_t> bytes)
    {
        if (r.id <= c.lastDone)
            Broken("packet " + std::to_string(r.id) + " completed after packet " + std::to_string(c.lastDone));
        c.lastDone = r.id;
        c.lastDoneNs = m_system->NowNs();
        uint32_t first = 0;
        if (auto it = c.packets.find(r.id); it != c.packets.end()) {
            first = it->second;
            c.packets.erase(it);
        } else if (c.submitting) {
            first = c.submittingFirst;  // done before its Submit returned
            c.submitting = false;
        } else {
            return;
        }
        if (c.kind != Kind::Playback) {
            Captured(c, bytes);
            return;
        }
        if (!first)
            return;
        fuzz::Packet& p = m_oracle.At(first);
        p.done = true;
        // After a failed way back to D0 the stream gives what it holds back
        // to the port, which reports it done though the DAC never got it:
        // the device is down and packets complete rather than hang. The
        // driver says so in its trace; such packets are not held to the rule.
        if (r.status == 0 && p.seen != p.playable &&
            m_system->FindTrace(kGivenBack, m_traceAtSubmit[first]) < 0)
            Broken("packet " + std::to_string(r.id) + " completed with " + std::to_string(p.seen) + " of its " +
                   std::to_string(p.frames) + " frames played");
    }

    // Every captured sample against the input.
    void Captured(Client& c, std::span<const uint8_t> bytes)
    {
        const char* what = Name(c);
        for (size_t i = 0; i + c.frameBytes <= bytes.size(); i += c.frameBytes) {
            const uint32_t v = bytes[i] | uint32_t{bytes[i + 1]} << 8;
            if (m_system->NowNs() < m_lossyUntilNs)
                c.lossy = true;
            if (!v) {
                if (!c.lossy && c.lastCaptured && c.lastCaptured < kInputFrames)
                    Broken(std::string(what) + " capture: silence after frame " + std::to_string(c.lastCaptured));
                continue;
            }
            if (c.kind == Kind::Line) {
                const uint16_t second = static_cast<uint16_t>(bytes[i + 2] | bytes[i + 3] << 8);
                if (second != SecondChannel(v))
                    Broken("line capture: frame " + std::to_string(v) + " has " + std::to_string(second) +
                           " in its second channel");
            }
            if (v <= c.lastCaptured)
                Broken(std::string(what) + " capture: frame " + std::to_string(v) + " after frame " +
                       std::to_string(c.lastCaptured));
            // A gap nothing excuses must be input the ADCs dropped (an
            // engine halted or paused with nowhere to put it).
            if (!c.lossy && c.lastCaptured && v != c.lastCaptured + 1) {
                c.gapFrames += v - c.lastCaptured - 1;
                if (c.gapFrames > m_system->Adc().DroppedFrames())
                    Broken(std::string(what) + " capture: frame " + std::to_string(v) + " after frame " +
                           std::to_string(c.lastCaptured) + " (input lost; the ADCs dropped " +
                           std::to_string(m_system->Adc().DroppedFrames()) + " frames in all)");
            }
            c.lastCaptured = v;
            c.lossy = false;
        }
    }

    uint32_t PacketBytes(fuzz::Input& a)
    {
        const uint8_t kind = a.Byte();
        switch (kind % 6) {
            case 0: return 1 + a.Below(3);                       // no whole frame
            case 1: return 4 * (1 + a.Below(256)) + a.Below(4);  // up to 1 KiB, any tail
            case 2: return 4 * (1 + a.U16() % 1024);             // up to 4 KiB, whole frames
            case 3: return 1920 * (1 + a.Below(2));              // allocator frames
            case 4: return 4 * (1 + a.Below(16));                // a few frames
            default: return a.U16() % 8192;                      // anything, empty included
        }
    }

    void SubmitOne(Client& c, uint32_t bytes)
    {
        if (!c.stream || !c.stream->Open() || c.stream->Outstanding() >= kMaxOutstanding)
            return;
        if (c.kind != Kind::Playback) {
            c.submitting = true;
            c.submittingFirst = 1;
            const uint64_t id = c.stream->SubmitCapture(bytes);
            if (id && c.submitting)
                c.packets[id] = 1;
            c.submitting = false;
            return;
        }
        const uint32_t first = m_oracle.Next();
        const uint32_t frames = bytes / 4;
        std::vector<uint8_t> data(bytes, 0xA5);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t v = first + i;
            std::memcpy(data.data() + 4 * i, &v, 4);
        }
        if (frames) {
            m_oracle.Add(first, frames, fuzz::Playable(c.pageOffset, frames));
            m_traceAtSubmit[first] = m_system->Trace().size();
        }
        c.submitting = true;
        c.submittingFirst = frames ? first : 0;
        const uint64_t id = c.stream->Submit(data);
        const bool early = !c.submitting;  // completed before Submit returned
        c.submitting = false;
        if (!id) {
            if (frames)
                m_oracle.Remove(first);
            return;
        }
        if (!early)
            c.packets[id] = frames ? first : 0;
    }

    void SetState(Client& c, sim::StreamState state)
    {
        if (!c.stream || !c.stream->Open())
            return;
        c.lossy = true;
        if (state == sim::StreamState::Stop)
            c.stopping = true;
        c.stream->SetState(state);
        if (c.stream->State() == sim::StreamState::Stop) {
            c.lastPosition = 0;  // a stop starts the position afresh
            ++c.stopEpoch;
        }
        c.stopping = false;
    }

    void Cancel(Client& c, uint8_t which)
    {
        if (!c.stream || !c.stream->Open() || c.packets.empty())
            return;
        auto it = c.packets.begin();
        std::advance(it, which % c.packets.size());
        c.lossy = true;
        c.stream->Cancel(it->first);
    }

    void SetFormat(Client& c, fuzz::Input& a)
    {
        if (!c.stream || !c.stream->Open())
            return;
        c.lossy = true;
        c.stream->SetFormat(sim::PcmFormat{Rate(a), uint16_t(c.kind == Kind::Mic ? 1 : 2)});
    }

    void Latency(fuzz::Input& a)
    {
        // Up to a few buffer periods, mostly less.
        const uint8_t fixed = a.Byte();
        const uint8_t random = a.Byte();
        m_system->SetDpcLatency(uint64_t{fixed} * 40 * kUs, uint64_t{random} * 40 * kUs, a.Byte());
    }

    // The machine's fault knobs, switched on now.
    void Knob(fuzz::Input& a)
    {
        machine::IchFaults& ich = m_system->Machine().Faults();
        const uint8_t which = a.Byte();
        m_faulted = true;
        const uint64_t now = m_system->NowNs();
        // What a fault loses reaches the client with packets completed up
        // to a packet's length later.
        m_lossyUntilNs = std::max(m_lossyUntilNs, now + kStuckNs);
        switch (which % 6) {
            case 0: ich.casHeldReads = 1 + a.Below(8); break;
            case 1:
                ich.casRefusedTake = 1 + a.Below(4);
                ich.casRefusedReads = 1 + a.Below(200);
                break;
            case 2: ich.rcsReads = 1 + a.Below(4); break;
            case 3: {
                const uint64_t from = now + uint64_t{a.Byte()} * 50 * kUs;
                const uint64_t until = from + uint64_t{a.Byte()} * 100 * kUs;
                ich.dmaStall[a.Below(3)] = {from, until};
                m_lossyUntilNs = std::max(m_lossyUntilNs, until + kStuckNs);
                break;
            }
            case 4: {
                machine::CodecFaults& codec = m_system->Machine().PrimaryFaults();
                codec.failReads[2 * a.Below(64)].nth = 1 + a.Below(3);
                break;
            }
            default: {
                machine::CodecFaults& codec = m_system->Machine().PrimaryFaults();
                const uint32_t offset = 2 * a.Below(64);
                codec.ignoreWrites.set(offset);
                codec.ignoreWrites.set(offset + 1);
                break;
            }
        }
    }

    void CloseClient(Client& c)
    {
        if (!c.stream)
            return;
        c.stream->Close();
        for (const auto& [id, first] : c.packets)
            if (c.kind == Kind::Playback && first)
                m_oracle.At(first).done = true;
        c.packets.clear();
        c.stream.reset();
    }

    fuzz::Input& m_in;
    plat::host::ScheduleOptions m_schedule;
    bool m_started = true;
    std::unique_ptr<sim::System> m_system;
    uint64_t m_startNs = 0;
    std::vector<Event> m_events;
    PlaybackOracle m_oracle;
    std::map<uint32_t, size_t> m_traceAtSubmit;
    size_t m_traceAtPositions = 0;  // by a packet's first frame: trace lines before it
    Client m_clients[kClients];  // playback, line, mic
    uint64_t m_lossyUntilNs = 0;  // captured input may be lost until then (a fault knob)
    bool m_faulted = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    Run run(in);
    run.Go();
    return 0;
}
