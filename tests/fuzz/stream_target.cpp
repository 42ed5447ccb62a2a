// Stream client sequences on one started device per input: streams opened
// on the wave filter's pins with any format and options (page offset of the
// buffers, a mapping limit, packets kept at stop), packets of any size
// submitted and cancelled one at a time, state and format changes, device
// power requests, deferred-call latency, virtual time, closes. Each step
// takes a selector byte and what it needs after it.
//
// The oracle. Every playback frame carries its own sequence number (one
// 32-bit word, from 1, never repeated within an input), so the DAC's side
// can tell where each frame came from:
//   - frames reach the DAC in strictly increasing order (nothing doubled,
//     nothing reordered), each from a packet still held by the device;
//   - within a packet they are a run from its first frame on (a cancel cuts
//     its end, nothing skips its middle);
//   - a packet completed with success has reached the DAC whole (its whole
//     frames; one at an address the engine cannot read, none of it);
//   - packets complete in the order submitted;
//   - a stream's position never goes back between stops;
//   - capture packets hold the input's sequence (numbered in the first
//     channel) in increasing order.
// Any verifier finding, a broken oracle, or pool left at removal aborts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_system.h"
#include "stream_oracle.h"
#include "sim/frames.h"
#include "sim/stream.h"

namespace {

using fuzz::Broken;
using fuzz::Packet;
using fuzz::PlaybackOracle;

constexpr int kMaxSteps = 64;
constexpr uint64_t kUs = 1'000;
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kMaxVirtualNs = 3'000 * kMs;  // per input, so an input stays fast
constexpr size_t kMaxOutstanding = 24;
constexpr uint32_t kCaptureFrames = 48000;  // one second of input, then silence

// What the wave filter takes: 16-bit PCM, one channel on the microphone's
// pin, two elsewhere.
bool Admissible(uint32_t pin, const sim::PcmFormat& f)
{
    return f.bits == 16 && f.formatTag == 1 && f.channels == (pin == sim::kPinMic ? 1 : 2);
}

struct Client {
    std::unique_ptr<sim::Stream> stream;
    bool capture = false;
    uint32_t frameBytes = 4;
    uint32_t pageOffset = 0;
    bool unaligned = false;  // the port hands out any address
    // Packets queued, by id: playback the first frame (0: no whole frame),
    // capture 1.
    std::map<uint64_t, uint32_t> packets;
    uint64_t lastDone = 0;
    uint64_t lastPosition = 0;
    uint32_t lastCaptured = 0;
};

class Run {
public:
    explicit Run(fuzz::Input& in) : m_in(in)
    {
        sim::Options options = fuzz::FastStart();
        options.machine.memoryBytes = 2u << 20;  // room for packets
        m_system = std::make_unique<sim::System>(std::move(options));
        if (m_system->Boot() < 0) {
            std::fprintf(stderr, "the fast-start machine did not start\n");
            std::abort();
        }
        m_startNs = m_system->NowNs();
        m_system->Dac().OnSamples([this](std::span<const uint8_t> bytes, bool fill) {
            if (!fill)
                m_oracle.Dac(bytes);
        });
    }

    void Steps()
    {
        for (int step = 0; step < kMaxSteps && !m_in.Empty(); ++step) {
            switch (m_in.Byte() % 16) {
                case 0: Open(false); break;
                case 1: Open(true); break;
                case 2:
                case 3:
                case 4: Submit(); break;
                case 5: SetState(); break;
                case 6: Cancel(); break;
                case 7: Power(); break;
                case 8: Latency(); break;
                case 9:
                case 10:
                case 11: RunFor(); break;
                case 12: Close(); break;
                case 13: SetFormat(); break;
                case 14: SubmitSeveral(); break;
                default: SetState(sim::StreamState::Run); break;
            }
            CheckPositions();
        }
        // The rest plays out, then everything closes.
        m_system->SetDpcLatency(0, 0, 1);
        for (int i = 0; i < 2; ++i) {
            Client& c = m_clients[i];
            if (c.stream && c.stream->Open() && c.stream->State() == sim::StreamState::Run)
                c.stream->Drain(500 * kMs);
        }
        CheckPositions();
        for (int i = 0; i < 2; ++i) CloseClient(m_clients[i]);
        // FUZZ_VERBOSE set: one line per input on what it played, for a seed's author.
        if (std::getenv("FUZZ_VERBOSE"))
            std::fprintf(stderr, "  %.1f ms, DAC %llu bytes, last frame %u of %u, captured up to %u\n",
                         (m_system->NowNs() - m_startNs) / 1e6, (unsigned long long)m_system->Dac().Bytes(),
                         m_oracle.Last(), m_oracle.Next() - 1, m_clients[1].lastCaptured);
        fuzz::RemoveOrAbort(*m_system);
    }

private:
    Client& Pick() { return m_clients[m_in.Bool() ? 1 : 0]; }

    uint32_t Rate()
    {
        constexpr uint32_t kRates[] = {48000, 44100, 8000, 11025, 16000, 22050, 32000, 7200, 96000};
        const uint8_t pick = m_in.Byte();
        return pick < 0xF0 ? kRates[pick % 9] : m_in.U32();
    }

    sim::PcmFormat Format()
    {
        sim::PcmFormat f;
        f.rate = Rate();
        const uint8_t shape = m_in.Byte();
        if (shape >= 0xE0) {
            f.channels = static_cast<uint16_t>(1 + (shape & 3));
            f.bits = static_cast<uint16_t>(8 * (1 + ((shape >> 2) & 3)));
        }
        if (shape == 0xFF)
            f.formatTag = m_in.U16();
        return f;
    }

    void Open(bool capture)
    {
        Client& c = m_clients[capture ? 1 : 0];
        const uint8_t flags = m_in.Byte();
        const uint32_t pin = capture ? (flags & 0x80 ? sim::kPinMic : sim::kPinCapture)
                                     : (flags & 0x80 ? m_in.Below(6) : sim::kPinPlayback);
        sim::StreamOptions o;
        o.keepPacketsOnStop = flags & 1;
        o.mappingLimit = flags & 2 ? 1 + m_in.Below(8) : 0;
        o.bufferPageOffset = flags & 4 ? (flags & 8 ? m_in.U16() % 4096 : 4 * m_in.Byte()) : 0;
        o.unalignedBuffers = (flags & 0x30) == 0x30;
        o.bypassPortChecks = (flags & 0x70) == 0x40;
        // Capture checks the sequence only at the rate the input is made for;
        // the microphone's pin records one channel.
        const sim::PcmFormat format = !capture ? Format() : sim::PcmFormat{48000, uint16_t(pin == sim::kPinMic ? 1 : 2)};
        auto open = sim::Stream::Open(*m_system, pin, format, o);
        if (!open.stream)
            return;
        if (!Admissible(pin, format))
            Broken("a stream of " + std::to_string(format.channels) + " channel(s) of " +
                   std::to_string(format.bits) + " bits (tag " + std::to_string(format.formatTag) +
                   ") was admitted");
        if (pin == sim::kPinPlayback ? capture : !capture) {
            // Another pin than this slot is for: keep it closed again.
            open.stream->Close();
            return;
        }
        CloseClient(c);
        c = Client{};
        c.stream = std::move(open.stream);
        c.capture = capture;
        c.frameBytes = 2u * format.channels;
        c.pageOffset = o.bufferPageOffset;
        c.unaligned = o.unalignedBuffers;
        Client* self = &c;
        c.stream->OnPacket([this, self](const sim::PacketResult& r, std::span<const uint8_t> bytes) {
            Done(*self, r, bytes);
        });
        if (capture)
            SetCaptureInput();
    }

    void SetCaptureInput()
    {
        std::vector<int16_t> samples(2 * kCaptureFrames);
        for (uint32_t i = 0; i < kCaptureFrames; ++i) {
            const uint32_t v = i + 1;
            samples[2 * i] = static_cast<int16_t>(v & 0xFFFF);
            samples[2 * i + 1] = static_cast<int16_t>(v >> 16);
        }
        m_system->Adc().SetSamples(sim::RecordInput::Mic, std::move(samples));
    }

    void Done(Client& c, const sim::PacketResult& r, std::span<const uint8_t> bytes)
    {
        if (r.id <= c.lastDone)
            Broken("packet " + std::to_string(r.id) + " completed after packet " + std::to_string(c.lastDone));
        c.lastDone = r.id;
        auto it = c.packets.find(r.id);
        if (it == c.packets.end())
            return;
        const uint32_t first = it->second;
        c.packets.erase(it);
        if (!first)
            return;  // an empty playback packet has no frames to look for
        if (c.capture) {
            // The first channel carries the frame's number.
            for (size_t i = 0; i + c.frameBytes <= bytes.size(); i += c.frameBytes) {
                const uint32_t v = bytes[i] | uint32_t{bytes[i + 1]} << 8;
                if (!v)
                    continue;
                if (v <= c.lastCaptured || v > kCaptureFrames)
                    Broken("captured frame " + std::to_string(v) + " after frame " + std::to_string(c.lastCaptured));
                c.lastCaptured = v;
            }
            return;
        }
        Packet& p = m_oracle.At(first);
        p.done = true;
        if (r.status == 0 && p.seen != p.playable)
            Broken("packet " + std::to_string(r.id) + " completed with " + std::to_string(p.seen) + " of its " +
                   std::to_string(p.frames) + " frames played");
    }

    uint32_t PacketBytes()
    {
        const uint8_t kind = m_in.Byte();
        switch (kind % 4) {
            case 0: return 4 * (1 + m_in.Below(1024));    // up to 4 KiB, whole frames
            case 1: return 4 * (1 + m_in.U16() % 4096);   // up to 16 KiB, whole frames
            case 2: return 1920 * (1 + m_in.Below(4));    // allocator frames
            default: return m_in.U16() % 16384;           // anything, empty included
        }
    }

    void SubmitOne(Client& c, uint32_t bytes)
    {
        if (!c.stream || !c.stream->Open() || c.stream->Outstanding() >= kMaxOutstanding)
            return;
        if (c.capture) {
            const uint64_t id = c.stream->SubmitCapture(bytes);
            if (id)
                c.packets[id] = 1;
            return;
        }
        const uint32_t first = m_oracle.Next();
        const uint32_t frames = bytes / 4;
        std::vector<uint8_t> data(bytes, 0xA5);
        for (uint32_t i = 0; i < frames; ++i) {
            const uint32_t v = first + i;
            std::memcpy(data.data() + 4 * i, &v, 4);
        }
        // Entered before it is queued: a running engine may take its first
        // frames while the submission is still in the driver. The engine
        // reads buffers at even addresses (the port aligns them to 4 bytes
        // unless told not to); a packet at an address 2 mod 4 splits a
        // frame at its first page end, and plays only up to there. A packet
        // without a whole frame has nothing the DAC could show.
        if (frames)
            m_oracle.Add(first, frames, fuzz::Playable(c.pageOffset, frames));
        const uint64_t id = c.stream->Submit(data);
        if (!id) {
            if (frames)
                m_oracle.Remove(first);
            return;
        }
        c.packets[id] = frames ? first : 0;
    }

    void Submit()
    {
        Client& c = Pick();
        SubmitOne(c, PacketBytes());
    }

    void SubmitSeveral()
    {
        Client& c = Pick();
        const uint32_t bytes = PacketBytes();
        for (uint32_t n = 1 + m_in.Below(8); n; --n) SubmitOne(c, bytes);
    }

    void SetState(std::optional<sim::StreamState> to = std::nullopt)
    {
        Client& c = Pick();
        const auto state = to ? *to : static_cast<sim::StreamState>(m_in.Below(4));
        if (!c.stream || !c.stream->Open())
            return;
        c.stream->SetState(state);
        if (c.stream->State() == sim::StreamState::Stop)
            c.lastPosition = 0;  // a stop starts the position afresh
    }

    void Cancel()
    {
        Client& c = Pick();
        const uint32_t which = m_in.Byte();
        if (!c.stream || !c.stream->Open() || c.packets.empty())
            return;
        auto it = c.packets.begin();
        std::advance(it, which % c.packets.size());
        c.stream->Cancel(it->first);
    }

    void Power()
    {
        const uint8_t pick = m_in.Byte();
        const uint32_t state = pick < 0xF8 ? 1 + pick % 4 : pick % 8;
        m_system->RequestPower(state);
        // A client leaves no stream below D0 for long: the device comes back.
        if (m_in.Bool())
            m_system->RequestPower(1);
    }

    void Latency()
    {
        // Up to three 4 KiB buffer periods at 48 kHz (64 ms), mostly less.
        const uint8_t fixed = m_in.Byte();
        const uint8_t random = m_in.Byte();
        m_system->SetDpcLatency(uint64_t{fixed} * 250 * kUs / 4, uint64_t{random} * 250 * kUs / 4, m_in.Byte());
    }

    void RunFor()
    {
        const uint8_t n = m_in.Byte();
        uint64_t ns = n < 0xC0 ? uint64_t{n} * 100 * kUs : uint64_t(n - 0xC0) * 10 * kMs;
        const uint64_t used = m_system->NowNs() - m_startNs;
        if (used >= kMaxVirtualNs)
            return;
        ns = std::min(ns, kMaxVirtualNs - used);
        // In pieces, so positions are read while it runs.
        while (ns) {
            const uint64_t piece = std::min<uint64_t>(ns, 5 * kMs);
            m_system->RunFor(piece);
            ns -= piece;
            CheckPositions();
        }
    }

    void SetFormat()
    {
        Client& c = m_clients[0];
        const sim::PcmFormat f = Format();
        if (c.stream && c.stream->Open() && c.stream->SetFormat(f) >= 0 && !Admissible(c.stream->Pin(), f))
            Broken("a format of " + std::to_string(f.channels) + " channel(s) of " + std::to_string(f.bits) +
                   " bits was taken");
    }

    void Close()
    {
        CloseClient(Pick());
    }

    void CloseClient(Client& c)
    {
        if (!c.stream)
            return;
        c.stream->Close();
        // What the port did not hand back went with the stream.
        for (const auto& [id, first] : c.packets)
            if (!c.capture && first)
                m_oracle.At(first).done = true;
        c.packets.clear();
        c.stream.reset();
    }

    void CheckPositions()
    {
        for (Client& c : m_clients) {
            if (!c.stream || !c.stream->Open())
                continue;
            uint64_t position = 0;
            if (c.stream->GetPosition(&position) < 0)
                continue;
            if (position < c.lastPosition)
                Broken("the position went back from " + std::to_string(c.lastPosition) + " to " +
                       std::to_string(position));
            c.lastPosition = position;
        }
    }

    fuzz::Input& m_in;
    std::unique_ptr<sim::System> m_system;
    uint64_t m_startNs = 0;
    PlaybackOracle m_oracle;
    Client m_clients[2];  // playback, capture
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    Run run(in);
    run.Steps();
    return 0;
}
