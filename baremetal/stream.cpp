// Streams through the framework's WavePci port, as the host harness opens
// them: a format, packets queued ahead of the device, refilled as the port
// completes them, the states up to RUN and back, and the port's position.
#include "stream.h"

#include <platform/wavepci.h>

#include "common/interfaces.h"
#include "memory.h"
#include "timer.h"

namespace guest {

namespace {

constexpr ULONG kPinPlayback = 0;
constexpr ULONG kPinCapture = 1;
constexpr ULONG kPinMicrophone = 2;
constexpr ULONG kPackets = 16;
constexpr ULONGLONG kStepNs = 500000;
constexpr ULONG kFrontDacRate = 0x2C;
constexpr ULONG kAdcRate = 0x32;
constexpr ULONG kMicAdcRate = 0x34;

// The codec register as the device holds it, read through the driver.
USHORT ReadCodec(plat::System& system, ULONG offset)
{
    PUNKNOWN power = system.PowerManagement();
    IPelk* pelk = nullptr;
    USHORT value = 0;
    if (power && NT_SUCCESS(power->QueryInterface(IID_IPelk, (PVOID*)&pelk)) && pelk) {
        // The byte offset is halved to a word index, so 0x2C is passed as 0x16. Without the
        // interface the result stays 0.
        pelk->PeekPelk(offset / 2, FALSE, &value);
        pelk->Release();
    }
    return value;
}

PUNKNOWN WavePort(plat::System& system)
{
    for (ULONG i = 0; i < system.SubdeviceCount(); ++i) {
        const WCHAR* n = system.Subdevice(i).name;
        // The terminator is part of the match, so a longer name that starts the same is not taken.
        // The test stops at the first difference and does not read past a shorter name.
        if (n[0] == u'W' && n[1] == u'a' && n[2] == u'v' && n[3] == u'e' && n[4] == 0)
            return system.Subdevice(i).port;
    }
    return nullptr;
}

KSDATAFORMAT_WAVEFORMATEX PcmFormat(uint32_t rate, uint32_t channels)
{
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = (WORD)channels;
    f.WaveFormatEx.nSamplesPerSec = rate;
    f.WaveFormatEx.wBitsPerSample = 16;
    f.WaveFormatEx.nBlockAlign = (WORD)(2 * channels);
    f.WaveFormatEx.nAvgBytesPerSec = rate * 2 * channels;
    f.DataFormat.SampleSize = 2 * channels;
    return f;
}

// One buffer per packet queued ahead (the plan's depth, at most 16), each in
// its own pages of DMA memory, starting the plan's offset into its first
// page; queued while there is signal left and a buffer free.
class Client final : public plat::WavePciClient {
public:
    Client(DmaArena& dma, const StreamPlan& plan, bool capture, RecordBuffer* into)
        : m_dma(dma), m_plan(plan), m_signal(plan.rate, plan.index), m_total(plan.Bytes()),
          m_capture(capture), m_into(into),
          m_allocation((plan.offset + plan.packetBytes + kPageBytes - 1) / kPageBytes * kPageBytes),
          m_count(plan.depth == 0 ? 1 : plan.depth < kPackets ? plan.depth : kPackets)
    {
        for (ULONG i = 0; i < m_count; ++i)
            m_buffers[i].base = m_dma.AllocateContiguous(m_allocation, &m_buffers[i].physical);
    }
    ~Client()
    {
        for (auto& b : m_buffers)
            if (b.base)
                m_dma.FreeContiguous(b.base, m_allocation);
    }

    bool Ready() const
    {
        if (!m_plan.packetBytes || m_plan.offset >= kPageBytes)
            return false;
        for (ULONG i = 0; i < m_count; ++i)
            if (!m_buffers[i].base)
                return false;
        return true;
    }
    bool Done() const { return m_queued == m_total && m_outstanding == 0; }
    ULONG Outstanding() const { return m_outstanding; }
    void Attach(plat::WavePciStream* stream) { m_stream = stream; }
    // While held, completions queue nothing new.
    void Hold(bool hold) { m_hold = hold; }
    // Once the completed packets carry `bytes`, nothing new is queued
    // until the hold is moved on (the next step is due).
    void HoldFrom(uint64_t bytes) { m_holdFrom = bytes; }

    // The stream's bytes from `at` on are to be queued again: the signal is
    // generated afresh up to there (for capture nothing is recorded beyond
    // what the completed packets carry).
    void Rewind(uint64_t at)
    {
        m_signal = TestSignal(m_plan.rate, m_plan.index);
        // The generator is stepped forward one 16-bit sample at a time, so at = 400 takes 200
        // calls. No packet should be outstanding, as the queue position is simply overwritten.
        for (uint64_t s = 0; s < at / 2; ++s) m_signal.Next();
        m_queued = at;
    }

    void Refill()
    {
        // A Submit may complete packets before it returns (the port maps
        // the new packet, and a device that is not paced moves it at once),
        // so the hold is looked at before every packet.
        for (ULONG i = 0; i < m_count && m_stream && !m_hold && m_queued < m_total &&
                           report.doneBytes < m_holdFrom;
             ++i) {
            Buffer& b = m_buffers[i];
            if (b.busy)
                continue;
            uint64_t left = m_total - m_queued;
            b.bytes = left < m_plan.packetBytes ? (ULONG)left : m_plan.packetBytes;
            auto* samples = reinterpret_cast<int16_t*>(static_cast<uint8_t*>(b.base) + m_plan.offset);
            for (ULONG s = 0; s < b.bytes / 2; ++s) samples[s] = m_capture ? 0 : m_signal.Next();
            b.busy = true;
            ++m_outstanding;
            m_queued += b.bytes;
            NTSTATUS status = m_stream->Submit({samples, b.physical + m_plan.offset, b.bytes, i});
            if (!NT_SUCCESS(status)) {
                b.busy = false;
                --m_outstanding;
                // The packet is queued again later: the signal goes back
                // to its first byte.
                Rewind(m_queued - b.bytes);
                if (NT_SUCCESS(report.submit)) {
                    report.submit = status;
                    report.submitAt = m_queued;
                }
                return;
            }
        }
    }

    void PacketDone(ULONG_PTR cookie, ULONG bytesDone, NTSTATUS status) override
    {
        if (cookie >= m_count || !m_buffers[cookie].busy)
            return;
        Buffer& b = m_buffers[cookie];
        b.busy = false;
        --m_outstanding;
        if (NT_SUCCESS(status)) {
            ++report.packets;
            report.doneBytes += bytesDone;
            if (m_capture && m_into)
                Keep(static_cast<const uint8_t*>(b.base) + m_plan.offset, bytesDone);
            if (bytesDone != b.bytes) {
                ++report.shortPackets;
                // A capture packet the port ended early (a PAUSE does):
                // what it did not carry is queued again.
                if (m_capture && bytesDone < b.bytes)
                    m_queued -= b.bytes - bytesDone;
            }
        } else {
            ++report.cancelled;
        }
        Refill();
    }

    // With the pointer gone, a later Refill submits nothing to the closed stream.
    void StreamClosed() override { m_stream = nullptr; }

    StreamReport report;

private:
    static constexpr ULONG kPageBytes = DmaArena::kPageSize;

    void Keep(const uint8_t* bytes, ULONG count)
    {
        for (ULONG i = 0; i < count && m_into->used < m_into->capacity; ++i)
            m_into->bytes[m_into->used++] = bytes[i];
    }

    struct Buffer {
        void* base = nullptr;
        ULONGLONG physical = 0;
        ULONG bytes = 0;
        bool busy = false;
    };

    DmaArena& m_dma;
    const StreamPlan& m_plan;
    TestSignal m_signal;
    uint64_t m_total;
    bool m_capture;
    RecordBuffer* m_into;
    ULONG m_allocation;
    ULONG m_count;  // packet buffers, as many as are queued ahead at most
    Buffer m_buffers[kPackets];
    plat::WavePciStream* m_stream = nullptr;
    uint64_t m_queued = 0;
    ULONG m_outstanding = 0;
    bool m_hold = false;
    uint64_t m_holdFrom = ~0ull;
};

void AdvanceNs(plat::System& system, ULONGLONG ns)
{
    const ULONGLONG until = system.NowNs() + ns;
    while (system.NowNs() < until) {
        ULONGLONG left = until - system.NowNs();
        system.AdvanceTime(left < kStepNs ? left : kStepNs);
    }
}

void Advance(plat::System& system, uint32_t ms) { AdvanceNs(system, (ULONGLONG)ms * 1000000ull); }

// Keeps the earliest error. Both arguments are evaluated before the call, so a step passed as b
// runs even after an earlier one failed.
NTSTATUS FirstFailure(NTSTATUS a, NTSTATUS b) { return NT_SUCCESS(a) ? b : a; }

// One of the plan's steps in the middle of a running stream; the stream is
// running again afterwards. `base` is the stream byte the port's position
// counts from: a STOP starts the position again from 0.
void TakeStep(plat::System& system, plat::WavePciStream* stream, Client& client,
              const StreamStep& step, bool capture)
{
    StreamReport& r = client.report;
    StepReport& s = r.step[r.steps++];
    s.what = step.what;
    s.done = r.doneBytes;
    const ULONGLONG began = system.NowNs();
    NTSTATUS status = STATUS_SUCCESS;
    switch (step.what) {
    case Step::Pause:
        status = stream->SetState(KSSTATE_PAUSE);
        status = FirstFailure(status, stream->GetPosition(&s.position));
        Advance(system, step.holdMs);
        break;
    case Step::Stop: {
        // What the engine moved before the pause is what a player keeps,
        // what the completed packets carry what a recorder keeps; the stop
        // gives every packet back, and the rest is queued again.
        status = stream->SetState(KSSTATE_PAUSE);
        status = FirstFailure(status, stream->GetPosition(&s.position));
        client.Hold(true);
        status = FirstFailure(status, stream->SetState(KSSTATE_STOP));
        Advance(system, step.holdMs);
        if (client.Outstanding())
            status = FirstFailure(status, STATUS_UNSUCCESSFUL);
        const uint64_t kept = capture ? r.doneBytes : r.base + s.position;
        client.Hold(false);
        client.Rewind(kept);
        s.requeued = kept;
        r.base = kept;
        client.Refill();
        break;
    }
    case Step::StopKeep:
        status = stream->SetState(KSSTATE_PAUSE);
        status = FirstFailure(status, stream->GetPosition(&s.position));
        status = FirstFailure(status, stream->SetState(KSSTATE_STOP));
        Advance(system, step.holdMs);
        r.base += s.position;
        break;
    case Step::PowerCycle:
        status = system.RequestDevicePower(PowerDeviceD3);
        status = FirstFailure(status, stream->GetPosition(&s.position));
        Advance(system, step.holdMs);
        status = FirstFailure(status, system.RequestDevicePower(PowerDeviceD0));
        break;
    case Step::PauseD3:
        status = stream->SetState(KSSTATE_PAUSE);
        status = FirstFailure(status, stream->GetPosition(&s.position));
        status = FirstFailure(status, system.RequestDevicePower(PowerDeviceD3));
        Advance(system, step.holdMs);
        status = FirstFailure(status, system.RequestDevicePower(PowerDeviceD0));
        break;
    }
    if (step.what != Step::PowerCycle)
        status = FirstFailure(status, stream->SetState(KSSTATE_RUN));
    s.status = status;
    s.base = r.base;
    s.heldNs = system.NowNs() - began;
    r.action = FirstFailure(r.action, status);
    r.heldNs += s.heldNs;
}

StreamReport RunStream(plat::System& system, DmaArena& dma, ULONG pin, const StreamPlan& plan,
                       RecordBuffer* into)
{
    const bool capture = pin != kPinPlayback;
    Client client(dma, plan, capture, into);
    client.report.bytes = plan.Bytes();
    PUNKNOWN port = WavePort(system);
    if (!port || !client.Ready() || plan.stepCount > kMaxSteps) {
        client.report.open = STATUS_INSUFFICIENT_RESOURCES;
        return client.report;
    }
    KSDATAFORMAT_WAVEFORMATEX format = PcmFormat(plan.rate, plan.channels);
    plat::WavePciStreamOptions options{};
    options.keepPacketsOnStop = plan.KeepsPacketsOnStop();
    plat::WavePciStream* stream = nullptr;
    client.report.open = plat::OpenWavePciStream(port, pin, &format.DataFormat, sizeof format,
                                                 options, &client, &stream);
    if (!NT_SUCCESS(client.report.open))
        return client.report;
    client.Attach(stream);
    client.Refill();
    if (plan.stepCount)
        client.HoldFrom(plan.steps[0].at);

    // Twice the stream's length and a second more, on the guest's clock,
    // besides the time the mid-stream steps took.
    const ULONGLONG limitNs = 2 * (ULONGLONG)plan.frames * 1000000000ull / plan.rate + 1000000000ull;
    const ULONGLONG interruptsBefore = system.InterruptCount();
    const ULONGLONG started = system.NowNs();
    uint32_t next = 0;
    bool triggered = false;
    ULONGLONG triggeredAt = 0;
    client.report.run = stream->SetState(KSSTATE_RUN);
    if (NT_SUCCESS(client.report.run)) {
        while (!client.Done() && system.NowNs() - started - client.report.heldNs < limitNs) {
            if (next < plan.stepCount) {
                const StreamStep& step = plan.steps[next];
                if (!triggered && client.report.doneBytes >= step.at) {
                    triggered = true;
                    triggeredAt = system.NowNs();
                }
                const ULONGLONG delayNs = (ULONGLONG)step.delayUs * 1000ull;
                if (triggered && system.NowNs() - triggeredAt >= delayNs) {
                    client.HoldFrom(~0ull);
                    TakeStep(system, stream, client, step, capture);
                    ++next;
                    triggered = false;
                    client.HoldFrom(next < plan.stepCount ? plan.steps[next].at : ~0ull);
                    client.Refill();
                    continue;
                }
                if (triggered) {
                    const ULONGLONG left = delayNs - (system.NowNs() - triggeredAt);
                    system.AdvanceTime(left < kStepNs ? left : kStepNs);
                    continue;
                }
            }
            system.AdvanceTime(kStepNs);
        }
    }
    client.report.rateRegister = ReadCodec(
        system, pin == kPinPlayback ? kFrontDacRate : pin == kPinCapture ? kAdcRate : kMicAdcRate);
    client.report.finished = client.Done() && next == plan.stepCount;
    client.report.guestNs = system.NowNs() - started;
    client.report.interrupts = system.InterruptCount() - interruptsBefore;
    ULONGLONG position = 0;
    if (NT_SUCCESS(stream->GetPosition(&position)))
        client.report.position = position;
    stream->SetState(KSSTATE_STOP);
    stream->Close();
    return client.report;
}

}  // namespace

StreamReport Play(plat::System& system, DmaArena& dma, const StreamPlan& plan)
{
    return RunStream(system, dma, kPinPlayback, plan, nullptr);
}

StreamReport Record(plat::System& system, DmaArena& dma, const StreamPlan& plan, bool microphone,
                    RecordBuffer* into)
{
    return RunStream(system, dma, microphone ? kPinMicrophone : kPinCapture, plan, into);
}

}  // namespace guest
