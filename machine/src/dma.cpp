#include "machine/dma.h"

#include <algorithm>
#include <cstring>

#include "machine/analog.h"
#include "machine/ich.h"

namespace machine {

namespace {

constexpr uint16_t kControlIoc = 0x8000;
constexpr uint16_t kControlBup = 0x4000;
constexpr size_t kChunkFrames = 2048;

using u128 = unsigned __int128;

}  // namespace

void FrameClock::Start(const Rate& rate, uint64_t epochNs)
{
    m_rate = rate;
    m_epochNs = epochNs;
    frames = 0;
    m_divisor = 1;
    m_quickSpanNs = 0;
    m_quickFrames = 0;
    uint64_t divisor;
    if (rate.num == 0 || rate.den == 0 || __builtin_mul_overflow(rate.den, kNsPerSecond, &divisor))
        return;
    m_divisor = divisor;
    // (ns - epochNs) * num fits; with the epoch at most 2^63, a time before
    // it wraps to 2^63 or more, past the span, and takes the checked path
    // (which answers 0).
    constexpr uint64_t kHalf = uint64_t{1} << 63;
    if (epochNs <= kHalf)
        m_quickSpanNs = std::min(UINT64_MAX / rate.num, kHalf);
    // Below this frame, frame * divisor + num - 1 fits in what is left above
    // the epoch, so neither the sum nor the quotient plus the epoch
    // overflows.
    const uint64_t room = UINT64_MAX - epochNs;
    if (room >= rate.num - 1)
        m_quickFrames = (room - (rate.num - 1)) / divisor;
}

uint64_t FrameClock::FramesAtWide(uint64_t ns) const
{
    return static_cast<uint64_t>(u128{ns - m_epochNs} * m_rate.num / (u128{m_rate.den} * kNsPerSecond));
}

uint64_t FrameClock::TimeOfWide(uint64_t frame) const
{
    const u128 scaled = u128{frame} * m_rate.den * kNsPerSecond;
    const u128 ns = (scaled + m_rate.num - 1) / m_rate.num;
    const u128 at = ns + m_epochNs;
    return at > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(at);
}

DmaEngine::DmaEngine(Box box, bool output, unsigned channels)
    : m_box(box), m_output(output), m_channels(channels)
{
}

void DmaEngine::Reset()
{
    m_loaded = false;
    m_freshStart = false;
    m_halting = false;
    m_halted = false;
    m_fillZeros = false;
    m_haltedFrames = 0;
    m_address = 0;
    m_length = 0;
    m_control = 0;
}

// Takes the descriptor at CIV into the engine: PICB its length, PIV the one
// after it.
void DmaEngine::Load(BoxRegisters& r, DmaContext& ctx)
{
    const uint64_t at = uint64_t{r.bdbar} + 8u * r.civ;
    uint8_t entry[8] = {};
    if (const uint8_t* p = ctx.memory->Translate(at, 8))
        std::memcpy(entry, p, 8);
    else
        ++ctx.badDescriptors;
    uint32_t address;
    std::memcpy(&address, entry, 4);
    // The ICH reads buffers from any word-aligned address (bit 0 is
    // reserved); QEMU's engine masks bits 1:0 as well.
    m_address = address & (ctx.resume == DmaResume::RefetchAtPiv ? ~3u : ~1u);
    m_length = static_cast<uint16_t>(entry[4] | (entry[5] << 8));
    m_control = static_cast<uint16_t>(entry[6] | (entry[7] << 8));
    r.picb = m_length;
    r.piv = static_cast<uint8_t>((r.civ + 1) & 31);
    m_loaded = true;
    // The fetch goes to the observer once the descriptor is in (it looks
    // only at the access), so nothing is kept across the call.
    if (ctx.observer)
        ctx.observer->Touched(m_box, at, 8, false);
}

// A descriptor with no samples is passed over without a completion; when it
// is the last valid one the engine halts with DCH only.
void DmaEngine::SkipEmpty(BoxRegisters& r, DmaContext& ctx)
{
    for (unsigned guard = 0; r.picb == 0 && guard < 32; ++guard) {
        if (r.civ == r.lvi) {
            r.sr |= bits::kSrDch;
            m_halted = true;
            m_fillZeros = (m_control & kControlBup) != 0;
            return;
        }
        r.civ = static_cast<uint8_t>((r.civ + 1) & 31);
        Load(r, ctx);
    }
}

void DmaEngine::Complete(BoxRegisters& r, DmaContext& ctx)
{
    if (m_control & kControlIoc)
        r.sr |= bits::kSrBcis;
    if (r.civ == r.lvi) {
        r.sr |= bits::kSrLvbci | bits::kSrCelv | bits::kSrDch;
        m_halted = true;
        m_fillZeros = (m_control & kControlBup) != 0;
        return;
    }
    r.civ = static_cast<uint8_t>((r.civ + 1) & 31);
    Load(r, ctx);
    SkipEmpty(r, ctx);
}

// Halted at the last valid descriptor, the engine goes on with the next one
// once LVI names another descriptor and RPBM is set.
void DmaEngine::Resume(BoxRegisters& r, DmaContext& ctx)
{
    if (!m_halted || !(r.cr & bits::kCrRpbm) || r.lvi == r.civ)
        return;
    m_halted = false;
    ctx.droppedFrames += m_haltedFrames;
    m_haltedFrames = 0;
    r.sr &= static_cast<uint16_t>(~(bits::kSrCelv | bits::kSrDch));
    r.civ = static_cast<uint8_t>((r.civ + 1) & 31);
    Load(r, ctx);
    SkipEmpty(r, ctx);
}

// RPBM set again on a QEMU-like engine that has run: CIV moves to PIV and
// that descriptor is fetched, whatever was left of the current one and
// wherever LVI stands.
void DmaEngine::RefetchAtPiv(BoxRegisters& r, DmaContext& ctx)
{
    if (m_halted) {
        m_halted = false;
        ctx.droppedFrames += m_haltedFrames;
        m_haltedFrames = 0;
        r.sr &= static_cast<uint16_t>(~(bits::kSrCelv | bits::kSrDch));
    }
    r.civ = r.piv;
    Load(r, ctx);
    SkipEmpty(r, ctx);
}

void DmaEngine::ControlWritten(BoxRegisters& r, uint8_t before, DmaContext& ctx)
{
    const bool wasRunning = (before & bits::kCrRpbm) != 0;
    const bool running = (r.cr & bits::kCrRpbm) != 0;
    if (wasRunning && !running) {
        // A moving engine finishes the frame in progress before it halts;
        // one halted at LVI, never loaded or without a clock has nothing in
        // progress.
        if (m_loaded && !m_halted && m_clock.FrameRate().num != 0) {
            m_halting = true;
            m_haltFrame = m_clock.frames + 1 + ctx.haltLateFrames;
        } else {
            r.sr |= bits::kSrDch;
        }
        return;
    }
    if (!wasRunning && running) {
        m_halting = false;
        // The controller's idle clocks catch up after this write: frames
        // before a first start were asked of nobody.
        m_freshStart = !m_loaded;
        if (!m_loaded) {
            Load(r, ctx);
            SkipEmpty(r, ctx);
        } else if (ctx.resume == DmaResume::RefetchAtPiv) {
            RefetchAtPiv(r, ctx);
        }
        if (m_halted)
            Resume(r, ctx);
        if (!m_halted)
            r.sr &= static_cast<uint16_t>(~bits::kSrDch);
    }
}

// A new LVI while the engine is halted at the old one means the last valid
// buffer is no longer the last: CELV clears, paused or not, and a running
// engine goes on.
void DmaEngine::LviWritten(BoxRegisters& r, DmaContext& ctx)
{
    if (m_halted && r.lvi != r.civ)
        r.sr &= static_cast<uint16_t>(~bits::kSrCelv);
    Resume(r, ctx);
}

void DmaEngine::NewFrameGrid(BoxRegisters& r)
{
    if (!m_halting)
        return;
    m_haltFrame = 1;
    if (m_clock.FrameRate().num == 0)
        Settle(r, m_haltFrame);
}

void DmaEngine::Settle(BoxRegisters& r, uint64_t frames)
{
    if (!m_halting || frames < m_haltFrame)
        return;
    m_halting = false;
    r.sr |= bits::kSrDch;
}

void DmaEngine::Transfer(BoxRegisters& r, uint32_t samples, DmaContext& ctx)
{
    const uint64_t at = uint64_t{m_address} + 2u * (m_length - r.picb);
    const uint32_t bytes = 2 * samples;
    uint8_t* p = ctx.memory->Translate(at, bytes);
    if (ctx.observer)
        ctx.observer->Touched(m_box, at, bytes, !m_output);
    if (m_output && ctx.dac) {
        if (p) {
            ctx.dac->Data({p, bytes});
        } else {
            // A read outside memory returns nothing the DAC could use.
            std::array<uint8_t, 256> zeros{};
            for (uint32_t left = bytes; left;) {
                const uint32_t n = std::min<uint32_t>(left, zeros.size());
                ctx.dac->Data({zeros.data(), n});
                left -= n;
            }
        }
    }
    r.picb = static_cast<uint16_t>(r.picb - samples);
}

// The input's next frames pass without reaching memory: the ADC sampled
// them with nowhere to put them.
void DmaEngine::SkipInput(uint64_t frames, DmaContext& ctx)
{
    if (!ctx.analog)
        return;
    if (m_box == Box::MicIn)
        ctx.analog->SkipMic(frames);
    else
        ctx.analog->SkipStereo(ctx.SelectLeft(), ctx.SelectRight(), frames);
}

void DmaEngine::Idle(uint64_t samples, bool repeatLast, DmaContext& ctx)
{
    if (m_output) {
        if (ctx.dac)
            ctx.dac->Fill(samples, repeatLast);
        return;
    }
    const uint64_t frames = samples / m_channels;
    if (m_halted)
        m_haltedFrames += frames;
    else
        ctx.droppedFrames += frames;
    SkipInput(frames, ctx);
}

// The ADC's next frames, as the engine's channels: PCM in from the record
// select and gain, Mic in from the microphone.
void DmaEngine::Capture(std::span<int16_t> out, DmaContext& ctx)
{
    if (!ctx.analog) {
        std::fill(out.begin(), out.end(), int16_t{0});
        return;
    }
    if (m_box == Box::MicIn)
        ctx.analog->RecordMic(out);
    else
        ctx.analog->RecordStereo(ctx.SelectLeft(), ctx.SelectRight(), out);
}

// A line input does not stop while its engine is paused: what the ADC
// samples meanwhile has nowhere to go and is lost (an overrun). Before the
// engine first ran since a reset nothing was asked of it.
void DmaEngine::PassedWhilePaused(uint64_t frames, DmaContext& ctx)
{
    if (m_freshStart) {
        m_freshStart = false;
        return;
    }
    if (m_output || !m_loaded || frames == 0)
        return;
    ctx.droppedFrames += frames;
    SkipInput(frames, ctx);
}

void DmaEngine::Run(BoxRegisters& r, uint64_t frames, bool stalled, DmaContext& ctx)
{
    if (!(r.cr & bits::kCrRpbm)) {
        PassedWhilePaused(frames, ctx);
        Settle(r, m_clock.frames);
        return;
    }
    m_freshStart = false;
    if (!(r.cr & bits::kCrRpbm) || !m_loaded || frames == 0)
        return;
    if (m_output) {
        uint64_t samples = frames * m_channels;
        while (samples) {
            if (m_halted) {
                Idle(samples, !m_fillZeros, ctx);
                return;
            }
            if (stalled) {
                // The FIFO runs dry with buffers still to play: the last
                // sample goes out again.
                r.sr |= bits::kSrFifoe;
                Idle(samples, true, ctx);
                return;
            }
            const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(samples, r.picb));
            Transfer(r, take, ctx);
            samples -= take;
            if (r.picb == 0)
                Complete(r, ctx);
        }
        return;
    }
    while (frames) {
        if (m_halted || stalled) {
            if (stalled)
                r.sr |= bits::kSrFifoe;
            Idle(frames * m_channels, false, ctx);
            return;
        }
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(frames, kChunkFrames));
        const size_t count = chunk * m_channels;
        std::span<int16_t> samples{m_scratch.data(), count};
        Capture(samples, ctx);
        size_t at = 0;
        while (at < count) {
            if (m_halted) {
                m_haltedFrames += (count - at) / m_channels;
                break;
            }
            const uint32_t take = static_cast<uint32_t>(std::min<size_t>(count - at, r.picb));
            const uint64_t address = uint64_t{m_address} + 2u * (m_length - r.picb);
            if (uint8_t* p = ctx.memory->Translate(address, 2u * take))
                std::memcpy(p, samples.data() + at, 2u * take);
            if (ctx.observer)
                ctx.observer->Touched(m_box, address, 2u * take, true);
            r.picb = static_cast<uint16_t>(r.picb - take);
            at += take;
            if (r.picb == 0)
                Complete(r, ctx);
        }
        frames -= chunk;
    }
}

[[gnu::flatten]] DmaEngine::Served DmaEngine::CatchUp(BoxRegisters& r, uint64_t fromNs, uint64_t nowNs,
                                                      const StallWindow& stall, DmaContext& ctx)
{
    const uint64_t stallFromNs = stall.fromNs;
    const uint64_t stallUntilNs = stall.untilNs;
    const uint8_t civBefore = r.civ;
    const uint16_t srBefore = r.sr;
    const uint16_t picbBefore = r.picb;
    const uint64_t framesBefore = m_clock.frames;
    if (stallUntilNs <= stallFromNs) {
        // No stall window: one span.
        const uint64_t total = m_clock.FramesAt(nowNs);
        if (total > m_clock.frames) {
            const uint64_t frames = total - m_clock.frames;
            m_clock.frames = total;
            Run(r, frames, false, ctx);
        }
    } else {
        // The span cut where the stall begins and ends.
        uint64_t cuts[3] = {nowNs, nowNs, nowNs};
        unsigned n = 0;
        for (uint64_t t : {stallFromNs, stallUntilNs})
            if (t > fromNs && t <= nowNs)
                cuts[n++] = t - 1;
        cuts[n++] = nowNs;
        for (unsigned c = 0; c < n; ++c) {
            const uint64_t end = cuts[c];
            const uint64_t total = m_clock.FramesAt(end);
            if (total <= m_clock.frames)
                continue;
            const uint64_t frames = total - m_clock.frames;
            m_clock.frames = total;
            Run(r, frames, end >= stallFromNs && end < stallUntilNs, ctx);
        }
    }
    // Every frame taken from the buffer in progress, and nothing else.
    const bool kept = r.civ == civBefore && r.sr == srBefore &&
                      uint64_t{picbBefore} - r.picb == (m_clock.frames - framesBefore) * m_channels;
    if (!kept)
        course = Ahead(r);
    return {m_clock.NextFrameNs(), kept};
}

}  // namespace machine
