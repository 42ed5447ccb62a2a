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
constexpr ULONG kPacketBytes = DmaArena::kPageSize;
constexpr ULONG kPackets = 16;
constexpr ULONGLONG kStepNs = 500000;
constexpr ULONG kFrontDacRate = 0x2C;
constexpr ULONG kAdcRate = 0x32;

// The codec register as the device holds it, read through the driver.
USHORT ReadCodec(plat::System& system, ULONG offset)
{
    PUNKNOWN power = system.PowerManagement();
    IPelk* pelk = nullptr;
    USHORT value = 0;
    if (power && NT_SUCCESS(power->QueryInterface(IID_IPelk, (PVOID*)&pelk)) && pelk) {
        pelk->PeekPelk(offset / 2, FALSE, &value);
        pelk->Release();
    }
    return value;
}

PUNKNOWN WavePort(plat::System& system)
{
    for (ULONG i = 0; i < system.SubdeviceCount(); ++i) {
        const WCHAR* n = system.Subdevice(i).name;
        if (n[0] == u'W' && n[1] == u'a' && n[2] == u'v' && n[3] == u'e' && n[4] == 0)
            return system.Subdevice(i).port;
    }
    return nullptr;
}

KSDATAFORMAT_WAVEFORMATEX PcmFormat(uint32_t rate)
{
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = WAVE_FORMAT_PCM;
    f.WaveFormatEx.nChannels = 2;
    f.WaveFormatEx.nSamplesPerSec = rate;
    f.WaveFormatEx.wBitsPerSample = 16;
    f.WaveFormatEx.nBlockAlign = 4;
    f.WaveFormatEx.nAvgBytesPerSec = rate * 4;
    f.DataFormat.SampleSize = 4;
    return f;
}

// Page-sized packet buffers, each one page of DMA memory, queued while
// there is signal left and a buffer free.
class Client final : public plat::WavePciClient {
public:
    Client(DmaArena& dma, uint32_t rate, uint32_t index, uint64_t bytes, bool capture)
        : m_dma(dma), m_signal(rate, index), m_total(bytes), m_capture(capture)
    {
        for (auto& b : m_buffers) b.system = m_dma.AllocateContiguous(kPacketBytes, &b.physical);
    }
    ~Client()
    {
        for (auto& b : m_buffers)
            if (b.system)
                m_dma.FreeContiguous(b.system, kPacketBytes);
    }

    bool Ready() const
    {
        for (const auto& b : m_buffers)
            if (!b.system)
                return false;
        return true;
    }
    bool Done() const { return m_queued == m_total && m_outstanding == 0; }
    void Attach(plat::WavePciStream* stream) { m_stream = stream; }

    void Refill()
    {
        for (ULONG i = 0; i < kPackets && m_stream && m_queued < m_total; ++i) {
            Buffer& b = m_buffers[i];
            if (b.busy)
                continue;
            uint64_t left = m_total - m_queued;
            b.bytes = left < kPacketBytes ? (ULONG)left : kPacketBytes;
            auto* samples = static_cast<int16_t*>(b.system);
            for (ULONG s = 0; s < b.bytes / 2; ++s) samples[s] = m_capture ? 0 : m_signal.Next();
            b.busy = true;
            ++m_outstanding;
            m_queued += b.bytes;
            if (!NT_SUCCESS(m_stream->Submit({b.system, b.physical, b.bytes, i}))) {
                b.busy = false;
                --m_outstanding;
                m_queued -= b.bytes;
                m_submitFailed = true;
                return;
            }
        }
    }

    void PacketDone(ULONG_PTR cookie, ULONG bytesDone, NTSTATUS status) override
    {
        if (cookie >= kPackets || !m_buffers[cookie].busy)
            return;
        Buffer& b = m_buffers[cookie];
        b.busy = false;
        --m_outstanding;
        if (NT_SUCCESS(status)) {
            ++report.packets;
            report.doneBytes += bytesDone;
            if (bytesDone != b.bytes)
                ++report.shortPackets;
        } else {
            ++report.cancelled;
        }
        Refill();
    }

    void StreamClosed() override { m_stream = nullptr; }

    StreamReport report;

private:
    struct Buffer {
        void* system = nullptr;
        ULONGLONG physical = 0;
        ULONG bytes = 0;
        bool busy = false;
    };

    DmaArena& m_dma;
    TestSignal m_signal;
    uint64_t m_total;
    bool m_capture;
    Buffer m_buffers[kPackets];
    plat::WavePciStream* m_stream = nullptr;
    uint64_t m_queued = 0;
    ULONG m_outstanding = 0;
    bool m_submitFailed = false;
};

StreamReport RunStream(plat::System& system, DmaArena& dma, ULONG pin, uint32_t rate,
                       uint32_t index, uint32_t frames)
{
    const uint64_t bytes = (uint64_t)frames * 4;
    Client client(dma, rate, index, bytes, pin != kPinPlayback);
    client.report.bytes = bytes;
    PUNKNOWN port = WavePort(system);
    if (!port || !client.Ready()) {
        client.report.open = STATUS_INSUFFICIENT_RESOURCES;
        return client.report;
    }
    KSDATAFORMAT_WAVEFORMATEX format = PcmFormat(rate);
    plat::WavePciStreamOptions options{};
    plat::WavePciStream* stream = nullptr;
    client.report.open = plat::OpenWavePciStream(port, pin, &format.DataFormat, sizeof format,
                                                 options, &client, &stream);
    if (!NT_SUCCESS(client.report.open))
        return client.report;
    client.Attach(stream);
    client.Refill();

    // Twice the stream's length and a second more, on the guest's clock.
    const ULONGLONG limitNs = 2 * (ULONGLONG)frames * 1000000000ull / rate + 1000000000ull;
    const ULONGLONG interruptsBefore = system.InterruptCount();
    const ULONGLONG started = system.NowNs();
    client.report.run = stream->SetState(KSSTATE_RUN);
    if (NT_SUCCESS(client.report.run)) {
        while (!client.Done() && system.NowNs() - started < limitNs) system.AdvanceTime(kStepNs);
    }
    client.report.rateRegister =
        ReadCodec(system, pin == kPinPlayback ? kFrontDacRate : kAdcRate);
    client.report.finished = client.Done();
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

StreamReport Play(plat::System& system, DmaArena& dma, uint32_t rate, uint32_t index,
                  uint32_t frames)
{
    return RunStream(system, dma, kPinPlayback, rate, index, frames);
}

StreamReport Record(plat::System& system, DmaArena& dma, uint32_t rate, uint32_t frames)
{
    return RunStream(system, dma, kPinCapture, rate, 0, frames);
}

}  // namespace guest
