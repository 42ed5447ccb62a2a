// The WavePci port's streams: the port's side of one stream between a
// client and the miniport. It admits the stream (pin and format), holds the
// miniport's stream, DMA channel and service group, hands the client's
// packets out as mappings and takes them back, completes packets in order,
// and drives the state changes. Its checks of the mapping rules report to
// the verifier.
#include <platform/wavepci.h>

#include "../kernel/dispatch.h"
#include "framework.h"

namespace plat::core {

class CPortStream;

struct PortStreamCore {
    PortStreamCore* next;
    PortStreamCore* prev;
    CPortStream* stream;
};

namespace {

constexpr ULONG kPageSize = 4096;
constexpr ULONG kMaxFormatBytes = 512;
constexpr ULONG kRevokedRemembered = 64;
constexpr ULONG kIntersectionBytes = 256;

bool WildOrEqual(const GUID& range, const GUID& format)
{
    return IsEqualGUIDAligned(range, KSDATAFORMAT_TYPE_WILDCARD) ||
           IsEqualGUIDAligned(range, format);
}

// The port's default intersection: the format is admitted by the range when
// the ids match (or the range has wildcards) and, for audio ranges, the
// wave format's channels, bits and rate lie within it.
bool FormatWithinRange(const KSDATAFORMAT* format, const KSDATARANGE* range)
{
    if (!WildOrEqual(range->MajorFormat, format->MajorFormat) ||
        !WildOrEqual(range->SubFormat, format->SubFormat) ||
        !WildOrEqual(range->Specifier, format->Specifier))
        return false;
    bool audioRange = IsEqualGUIDAligned(range->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) &&
                      range->FormatSize >= sizeof(KSDATARANGE_AUDIO);
    if (!audioRange)
        return true;
    // A KSDATAFORMAT and a WAVEFORMATEX without the structure's padding.
    if (format->FormatSize < sizeof(KSDATAFORMAT) + FIELD_OFFSET(WAVEFORMATEX, cbSize) + sizeof(USHORT))
        return false;
    const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    const auto* wave = &reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format)->WaveFormatEx;
    return wave->nChannels >= 1 && wave->nChannels <= audio->MaximumChannels &&
           wave->wBitsPerSample >= audio->MinimumBitsPerSample &&
           wave->wBitsPerSample <= audio->MaximumBitsPerSample &&
           wave->nSamplesPerSec >= audio->MinimumSampleFrequency &&
           wave->nSamplesPerSec <= audio->MaximumSampleFrequency;
}

const PCPIN_DESCRIPTOR* PinOf(const PCFILTER_DESCRIPTOR* filter, ULONG pin)
{
    if (!filter || !filter->Pins || pin >= filter->PinCount)
        return nullptr;
    ULONG stride = filter->PinSize ? filter->PinSize : sizeof(PCPIN_DESCRIPTOR);
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                     (SIZE_T)pin * stride);
}

}  // namespace

class CPortStream final : public IPortWavePciStream,
                          public IServiceSink,
                          public WavePciStream,
                          public CFrameworkUnknown {
public:
    // Never aggregated (the framework makes it without an outer unknown):
    // IUnknown on each of its interfaces is the object's own.
    CPortStream() : CFrameworkUnknown(nullptr) {}
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override;
    NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) override
    {
        return NonDelegatingQueryInterface(InterfaceId, Interface);
    }
    ULONG AddRef() override { return CountUp(); }
    ULONG Release() override { return CountDown(); }

    ~CPortStream() override
    {
        if (m_system)
            System::Dispatcher::Cancel(*m_system, &m_flush);
        Unlink();
    }

    // --- Opening ---------------------------------------------------------

    NTSTATUS Open(System& system, PortCore& port, ULONG pin, const KSDATAFORMAT* format,
                  ULONG formatSize, const WavePciStreamOptions& options, WavePciClient* client)
    {
        m_system = &system;
        m_options = options;
        m_mappingCap = options.mappingLimit && options.mappingLimit < kMaxMappingsOut
                           ? options.mappingLimit
                           : kMaxMappingsOut;
        m_client = client;
        m_pin = pin;
        m_state = KSSTATE_STOP;
        m_link.stream = this;
        m_run = system.Fw() ? &system.Fw()->dmaRun : &m_noRun;
        m_oldest = m_newest = kNoMapping;
        m_flush.routine = &CPortStream::FlushCall;
        m_flush.context = this;

        if (!format || formatSize < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) ||
            format->FormatSize > formatSize || format->FormatSize > kMaxFormatBytes)
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(m_format, format, format->FormatSize);

        auto* miniport = static_cast<PMINIPORTWAVEPCI>(port.miniport);
        const PCPIN_DESCRIPTOR* descriptor = PinOf(port.descriptor, pin);
        if (descriptor)
            m_capture = descriptor->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        if (!options.bypassPinChecks) {
            if (!descriptor)
                return STATUS_INVALID_PARAMETER;
            KSPIN_COMMUNICATION c = descriptor->KsPinDescriptor.Communication;
            if (c != KSPIN_COMMUNICATION_SINK && c != KSPIN_COMMUNICATION_BOTH)
                return STATUS_INVALID_PARAMETER;
            ULONG open = OpenOnPin(system, port.self, pin);
            if (open >= descriptor->MaxFilterInstanceCount || open >= descriptor->MaxGlobalInstanceCount)
                return STATUS_INSUFFICIENT_RESOURCES;
            if (!Admits(system, miniport, descriptor, pin))
                return STATUS_NO_MATCH;
        }

        PMINIPORTWAVEPCISTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        NTSTATUS status;
        {
            DriverCall call(system, "IMiniportWavePci::NewStream");
            status = miniport->NewStream(&stream, nullptr, NonPagedPool,
                                         static_cast<IPortWavePciStream*>(this), pin, m_capture,
                                         reinterpret_cast<PKSDATAFORMAT>(m_format), &dma, &group);
        }
        if (!NT_SUCCESS(status)) {
            // What a failing miniport handed out anyway goes back.
            DriverCall call(system, "Release");
            if (stream)
                stream->Release();
            if (dma)
                dma->Release();
            if (group)
                group->Release();
            return status;
        }
        if (!stream) {
            system.Violation("IMiniportWavePci::NewStream", "succeeded without a stream");
            DriverCall call(system, "Release");
            if (dma)
                dma->Release();
            if (group)
                group->Release();
            return STATUS_UNSUCCESSFUL;
        }
        m_miniport = stream;
        m_dma = dma;
        m_group = group;
        ReadFraming();
        m_port = port.self;
        m_port->AddRef();
        if (m_group) {
            DriverCall call(system, "IServiceGroup::AddMember");
            if (!NT_SUCCESS(m_group->AddMember(static_cast<IServiceSink*>(this))))
                system.Violation("IServiceGroup::AddMember", "the stream's service group refused the port");
            else
                m_member = true;
        }
        Link();
        return STATUS_SUCCESS;
    }

    // --- WavePciStream (the client) ---------------------------------------

    NTSTATUS SetState(KSSTATE state) override
    {
        if (m_closed || m_closing)
            return STATUS_INVALID_DEVICE_STATE;
        if (state < KSSTATE_STOP || state > KSSTATE_RUN)
            return STATUS_INVALID_PARAMETER;
        Scope scope(*this);
        return Step(state);
    }

    KSSTATE State() override { return m_state; }

    NTSTATUS SetFormat(const KSDATAFORMAT* format, ULONG formatSize) override
    {
        if (m_closed || m_closing)
            return STATUS_INVALID_DEVICE_STATE;
        if (!format || formatSize < sizeof(KSDATAFORMAT) || format->FormatSize < sizeof(KSDATAFORMAT) ||
            format->FormatSize > formatSize || format->FormatSize > kMaxFormatBytes)
            return STATUS_INVALID_PARAMETER;
        UCHAR saved[kMaxFormatBytes];
        RtlCopyMemory(saved, m_format, sizeof saved);
        RtlCopyMemory(m_format, format, format->FormatSize);
        if (!m_options.bypassPinChecks) {
            PortCore* port = FindPort(m_port);
            const PCPIN_DESCRIPTOR* descriptor = port ? PinOf(port->descriptor, m_pin) : nullptr;
            if (!descriptor || !Admits(*m_system, static_cast<PMINIPORTWAVEPCI>(port->miniport),
                                       descriptor, m_pin)) {
                RtlCopyMemory(m_format, saved, sizeof saved);
                return STATUS_NO_MATCH;
            }
        }
        Scope scope(*this);
        NTSTATUS status;
        {
            DriverCall call(*m_system, "IMiniportWavePciStream::SetFormat");
            status = m_miniport->SetFormat(reinterpret_cast<PKSDATAFORMAT>(m_format));
        }
        if (!NT_SUCCESS(status))
            RtlCopyMemory(m_format, saved, sizeof saved);
        else
            ReadFraming();
        return status;
    }

    NTSTATUS Submit(const WavePciPacket& packet) override
    {
        if (m_closed || m_closing)
            return STATUS_INVALID_DEVICE_STATE;
        if (packet.bytes && (!packet.system || !packet.physical))
            return STATUS_INVALID_PARAMETER;
        // The port's allocator hands the miniport buffers aligned as its
        // framing asks; a buffer that is not is refused.
        if (packet.bytes && (packet.physical & m_alignment) && !m_options.unalignedBuffers)
            return STATUS_DATATYPE_MISALIGNMENT;
        if (m_packetCount == kMaxPacketsQueued)
            return STATUS_INSUFFICIENT_RESOURCES;
        Scope scope(*this);
        Packet& p = PlaceAt(m_packetHead + m_packetCount);
        p = {};
        p.packet = packet;
        p.sequence = m_nextPacketSequence++;
        ++m_packetCount;
        if (packet.bytes == 0)
            CompleteFinished();
        else if (m_state >= KSSTATE_PAUSE && m_refused)
            MappingAvailable();
        return STATUS_SUCCESS;
    }

    NTSTATUS Cancel(ULONG_PTR cookie) override
    {
        if (m_closed || m_closing)
            return STATUS_INVALID_DEVICE_STATE;
        Scope scope(*this);
        for (ULONG i = 0; i < m_packetCount; ++i) {
            Packet& p = m_packets[(m_packetHead + i) % kMaxPacketsQueued];
            if (p.packet.cookie != cookie || p.cancelled)
                continue;
            System::Dispatcher::SyncDevice(*m_system);
            RevokePacket(p);
            p.cancelled = true;
            CompleteFinished();
            return STATUS_SUCCESS;
        }
        return STATUS_NOT_FOUND;
    }

    NTSTATUS GetPosition(ULONGLONG* position) override
    {
        if (m_closed || m_closing || !position)
            return STATUS_INVALID_DEVICE_STATE;
        Busy busy(*this);
        DriverCall call(*m_system, "IMiniportWavePciStream::GetPosition");
        return m_miniport->GetPosition(position);
    }

    ULONG MappingsOut() override { return m_mappingsOut; }
    ULONG PacketsQueued() override { return m_packetCount; }
    PMINIPORTWAVEPCISTREAM Miniport() override { return m_closed ? nullptr : m_miniport; }

    void Close() override
    {
        if (m_closed || m_closing)
            return;
        WaitForOtherCalls();
        plat::core::EntryScope entry(*m_system, "close");
        AddRef();
        {
            Scope scope(*this);
            // The state is taken down whatever the miniport answers.
            while (m_state != KSSTATE_STOP) {
                KSSTATE next = (KSSTATE)(m_state - 1);
                {
                    DriverCall call(*m_system, "IMiniportWavePciStream::SetState");
                    m_miniport->SetState(next);
                }
                m_state = next;
            }
            CancelAll();
            CheckNothingOut();
            if (m_member) {
                DriverCall call(*m_system, "IServiceGroup::RemoveMember");
                m_group->RemoveMember(static_cast<IServiceSink*>(this));
                m_member = false;
            }
            m_closed = true;
        }
        System::Dispatcher::Cancel(*m_system, &m_flush);
        Unlink();
        {
            DriverCall call(*m_system, "Release");
            m_miniport->Release();
            if (m_dma)
                m_dma->Release();
            if (m_group)
                m_group->Release();
            m_port->Release();
        }
        m_miniport = nullptr;
        m_dma = nullptr;
        m_group = nullptr;
        m_port = nullptr;
        Release();  // the extra one above
        Release();  // the client's
    }

    // --- IServiceSink ------------------------------------------------------

    void RequestService() override
    {
        if (m_closed || m_closing)
            return;
        Scope scope(*this);
        plat::core::EventSpan span(*m_system, plat::Activity::Service);
        DriverCall call(*m_system, "IMiniportWavePciStream::Service");
        m_miniport->Service();
    }

    // --- IPortWavePciStream (the miniport) -------------------------------

    // Most calls break no rule and run on one processor: no finding to
    // report and no scheduling point, so they take a path without either,
    // and the others the one with every check.
    NTSTATUS GetMapping(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress,
                        PULONG ByteCount, PULONG Flags) override
    {
        if (!PhysicalAddress || !VirtualAddress || !ByteCount || !Flags || !Plain() || m_closed ||
            FindMapping(Tag))
            return GetMappingChecked(Tag, PhysicalAddress, VirtualAddress, ByteCount, Flags);
        // Nothing left to map (as after each fill) is refused here, without
        // a call.
        if (m_mapFrom >= m_packetCount)
            return Refuse(PhysicalAddress, VirtualAddress, ByteCount, Flags);
        return MapNext(Tag, PhysicalAddress, VirtualAddress, ByteCount, Flags);
    }

    NTSTATUS ReleaseMapping(PVOID Tag) override
    {
        // Mappings come back in the order they were handed out.
        if (!Plain() || !m_mappingsOut)
            return ReleaseMappingChecked(Tag);
        Mapping& oldest = SlotAt(m_oldest);
        if (oldest.tag != Tag)
            return ReleaseMappingChecked(Tag);
        return GiveBack(oldest);
    }

    NTSTATUS TerminatePacket() override
    {
        NTSTATUS status;
        if (m_system->ShouldFail(plat::Call::TerminatePacket, &status))
            return status;
        Packet* p = NextToMap();
        if (p && p->mapped > 0)
            p->terminated = true;
        CompleteFinished();
        return STATUS_SUCCESS;
    }

    // --- Framework -------------------------------------------------------

    // The miniport's framing: mappings are at most one frame, packets are
    // aligned as it asks (its FileAlignment is a mask of the low bits).
    void ReadFraming()
    {
        KSALLOCATOR_FRAMING framing{};
        NTSTATUS status;
        {
            DriverCall call(*m_system, "IMiniportWavePciStream::GetAllocatorFraming");
            status = m_miniport->GetAllocatorFraming(&framing);
        }
        if (!NT_SUCCESS(status)) {
            m_frameBytes = 0;
            m_alignment = 0;
            return;
        }
        m_frameBytes = framing.FrameSize;
        m_alignment = framing.FileAlignment & (kPageSize - 1);
    }

    // Whether a mapping out covers [physical, +bytes); the one that does
    // starts the run, with the mappings after it that follow it in memory.
    bool Covers(ULONGLONG physical, ULONG bytes, DmaSpan& run) const
    {
        for (UCHAR i = m_oldest; i != kNoMapping; i = m_mappings[i].newer) {
            const Mapping& m = m_mappings[i];
            if (physical >= m.physical && physical - m.physical + bytes <= m.bytes) {
                StartRun(i, run);
                return true;
            }
        }
        return false;
    }

    PUNKNOWN Port() const { return m_port; }
    ULONG PinId() const { return m_pin; }
    bool Closed() const { return m_closed; }

    // The device is going away: the client's handle is closed for it.
    void CloseForRemoval()
    {
        WavePciClient* client = m_client;
        Close();
        if (client)
            client->StreamClosed();
    }

private:
    struct Packet {
        WavePciPacket packet;
        ULONGLONG sequence;
        ULONG mapped;    // bytes handed out as mappings
        ULONG released;  // bytes of mappings released
        ULONG outstanding;
        bool terminated;
        bool cancelled;
    };
    struct MappingFields {
        PVOID tag;
        ULONGLONG physical;
        ULONGLONG packetSequence;
        ULONGLONG sequence;  // hand-out order
        ULONG bytes;
        bool used;
        bool releasing;  // not revoked: on its way back through ReleaseMapping
        UCHAR older;     // neighbours in hand-out order among those out
        UCHAR newer;
        UCHAR packetSlot;  // the packet's place in the queue
        UCHAR tagSlot;     // the mapping's entry in the tag table
    };
    // Padded to 64 bytes: a slot's place in the table is its index shifted.
    struct Mapping : MappingFields {
        UCHAR unused[64 - sizeof(MappingFields)];
    };
    static_assert(sizeof(Mapping) == 64, "a mapping's slot is 64 bytes");
    struct Completion {
        ULONG_PTR cookie;
        ULONG bytesDone;
        NTSTATUS status;
    };

    // Port entry points nest; completions reach the client when the
    // outermost one is over, outside any miniport call.
    ULONG Here() const
    {
        const ULONG p = System::Dispatcher::ThisProcessor(*m_system);
        return p < kProcessors ? p : kProcessors - 1;
    }
    ULONG Depth() const { return m_depthTotal; }

    // A call of the client's or the service group's into the stream, which
    // a close on another processor waits for (as a close request waits for
    // the requests in progress on the stream), so the miniport's stream is
    // not let go under it.
    class Busy {
    public:
        explicit Busy(CPortStream& s) : m_s(s), m_here(s.Here()) { ++s.m_busy[m_here]; }
        ~Busy() { --m_s.m_busy[m_here]; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        CPortStream& m_s;
        ULONG m_here;
    };

    // Several processors: new calls are refused from now on, and the close
    // waits, sleeping on the clock, until no other processor is in one.
    void WaitForOtherCalls()
    {
        if (!m_system->Sched())
            return;
        m_closing = true;
        const ULONG here = Here();
        for (;;) {
            bool busy = false;
            for (ULONG p = 0; p < kProcessors; ++p)
                busy = busy || (p != here && (m_busy[p] || m_depth[p]));
            if (!busy)
                return;
            LARGE_INTEGER interval;
            interval.QuadPart = -10;  // 1 us
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }

    class Scope {
    public:
        // The processor a call runs on stays the same until it returns.
        explicit Scope(CPortStream& s) : m_s(s), m_here(s.Here())
        {
            s.AddRef();
            ++s.m_depthTotal;
            if (s.m_depth[m_here]++ == 0)
                s.m_entryLocks[m_here] = ThreadLocksHeld();
        }
        ~Scope()
        {
            --m_s.m_depthTotal;
            if (--m_s.m_depth[m_here] == 0) {
                m_s.m_entryLocks[m_here] = 0;
                if (m_s.Depth() == 0)
                    m_s.Flush();
            }
            m_s.Release();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CPortStream& m_s;
        ULONG m_here;
    };

    NTSTATUS Step(KSSTATE target)
    {
        while (m_state != target) {
            KSSTATE previous = m_state;
            KSSTATE next = (KSSTATE)(m_state < target ? m_state + 1 : m_state - 1);
            NTSTATUS status;
            {
                DriverCall call(*m_system, "IMiniportWavePciStream::SetState");
                status = m_miniport->SetState(next);
            }
            if (!NT_SUCCESS(status))
                return status;
            m_state = next;
            if (next == KSSTATE_STOP && !m_options.keepPacketsOnStop)
                CancelAll();
            if (next == KSSTATE_PAUSE && previous == KSSTATE_ACQUIRE && HasUnmapped())
                MappingAvailable();
        }
        return STATUS_SUCCESS;
    }

    // The port takes its own locks in these calls; a miniport that holds
    // one of its spin locks across them can deadlock against the port, so
    // the real platform's verifier stops the machine. Locks the caller of
    // the port's entry point held are not the miniport's.
    void CheckNoLockHeld(const char* call)
    {
        const ULONG here = Here();
        if (ThreadLocksHeld() > m_entryLocks[here])
            m_system->Violation(call, "called with a spin lock of the miniport held");
    }

    void MappingAvailable()
    {
        m_refused = false;
        plat::core::EventSpan span(*m_system, plat::Activity::MappingAvailable);
        DriverCall call(*m_system, "IMiniportWavePciStream::MappingAvailable");
        m_miniport->MappingAvailable();
    }

    bool HasUnmapped() { return NextToMap() != nullptr; }

    // One processor, a level the mapping calls may be made at and no lock
    // of the miniport held: nothing to stop at or report on the way in.
    bool Plain() const
    {
        return !m_system->Sched() && ThreadIrql() <= DISPATCH_LEVEL &&
               ThreadLocksHeld() <= m_entryLocks[0];
    }

    [[gnu::noinline]] NTSTATUS GetMappingChecked(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress,
                                                 PVOID* VirtualAddress, PULONG ByteCount,
                                                 PULONG Flags)
    {
        SchedulePoint(m_system, Scheduler::Point::FrameworkCall, this, "GetMapping");
        if (!PhysicalAddress || !VirtualAddress || !ByteCount || !Flags) {
            m_system->Violation("GetMapping", "null out argument");
            return STATUS_INVALID_PARAMETER;
        }
        ClearOut(PhysicalAddress, VirtualAddress, ByteCount, Flags);
        if (ThreadIrql() > DISPATCH_LEVEL)
            m_system->Violation("GetMapping", "called above DISPATCH_LEVEL");
        CheckNoLockHeld("GetMapping");
        if (m_closed)
            return STATUS_NOT_FOUND;
        if (FindMapping(Tag)) {
            m_system->Violation("GetMapping", "tag already names a mapping that is out");
            return STATUS_INVALID_PARAMETER;
        }
        return MapNext(Tag, PhysicalAddress, VirtualAddress, ByteCount, Flags);
    }

    // GetMapping's out arguments as a refusal leaves them.
    static void ClearOut(PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress,
                         PULONG ByteCount, PULONG Flags)
    {
        PhysicalAddress->QuadPart = 0;
        *VirtualAddress = nullptr;
        *ByteCount = 0;
        *Flags = 0;
    }

    NTSTATUS Refuse(PPHYSICAL_ADDRESS PhysicalAddress, PVOID* VirtualAddress, PULONG ByteCount,
                    PULONG Flags)
    {
        ClearOut(PhysicalAddress, VirtualAddress, ByteCount, Flags);
        m_refused = true;
        return STATUS_NOT_FOUND;
    }

    // GetMapping past its checks: the next piece, or a refusal when the
    // mappings out are at their limit or nothing is left to map.
    [[gnu::noinline]] NTSTATUS MapNext(PVOID Tag, PPHYSICAL_ADDRESS PhysicalAddress,
                                       PVOID* VirtualAddress, PULONG ByteCount, PULONG Flags)
    {
        Packet* packet = m_mappingsOut < m_mappingCap ? NextToMap() : nullptr;
        if (!packet)
            return Refuse(PhysicalAddress, VirtualAddress, ByteCount, Flags);
        return HandOut(Tag, *packet, PhysicalAddress, VirtualAddress, ByteCount, Flags);
    }

    [[gnu::noinline]] NTSTATUS ReleaseMappingChecked(PVOID Tag)
    {
        SchedulePoint(m_system, Scheduler::Point::FrameworkCall, this, "ReleaseMapping");
        if (ThreadIrql() > DISPATCH_LEVEL)
            m_system->Violation("ReleaseMapping", "called above DISPATCH_LEVEL");
        CheckNoLockHeld("ReleaseMapping");
        Mapping* m = FindMapping(Tag);
        if (!m) {
            m_system->Violation("ReleaseMapping", WasRevoked(Tag)
                                                     ? "releases a mapping that was revoked"
                                                     : "tag names no mapping that is out");
            return STATUS_INVALID_PARAMETER;
        }
        // Mappings out are listed in the order they were handed out.
        if (m != &m_mappings[m_oldest])
            m_system->Violation("ReleaseMapping", "releases a mapping before one obtained earlier");
        return GiveBack(*m);
    }

    // ReleaseMapping past its checks.
    NTSTATUS GiveBack(Mapping& m)
    {
        // The device is brought up to now first, so what it moved before
        // this moment is checked against the mapping while it was still out.
        System::Dispatcher::SyncDevice(*m_system);
        if (Packet* p = PacketOf(m)) {
            p->released += m.bytes;
            --p->outstanding;
        }
        PutMapping(m);
        CompleteFinished();
        return STATUS_SUCCESS;
    }

    // GetMapping's piece of the packet, at most one allocator frame, never
    // across a page, out under the tag.
    NTSTATUS HandOut(PVOID Tag, Packet& packet, PPHYSICAL_ADDRESS PhysicalAddress,
                                       PVOID* VirtualAddress, PULONG ByteCount, PULONG Flags)
    {
        const ULONGLONG physical = packet.packet.physical + packet.mapped;
        const ULONG toPage = kPageSize - (ULONG)(physical % kPageSize);
        const ULONG left = packet.packet.bytes - packet.mapped;
        ULONG bytes = left < toPage ? left : toPage;
        if (m_frameBytes && bytes > m_frameBytes)
            bytes = m_frameBytes;

        Mapping* m = TakeMapping(Tag);
        m->releasing = false;
        m->physical = physical;
        m->bytes = bytes;
        m->packetSequence = packet.sequence;
        m->packetSlot = (UCHAR)(m_packetHead + m_mapFrom);  // where NextToMap found it
        m->sequence = m_nextMappingSequence++;
        ForgetRevoked(Tag);
        ExtendRun(*m);

        PhysicalAddress->QuadPart = (LONGLONG)physical;
        *VirtualAddress = static_cast<UCHAR*>(packet.packet.system) + packet.mapped;
        *ByteCount = bytes;
        packet.mapped += bytes;
        ++packet.outstanding;
        const bool last = packet.mapped == packet.packet.bytes;
        *Flags = last ? 1 : 0;
        // The packet is the one NextToMap found, at m_mapFrom; with nothing
        // left to map the next call need not look at it.
        m_mapFrom += last;
        return STATUS_SUCCESS;
    }

    // The oldest packet with bytes left to map. A packet that has none
    // (all mapped, terminated or cancelled) never gets any again, so the
    // packets at the head already passed over are not looked at twice.
    Packet* NextToMap()
    {
        for (; m_mapFrom < m_packetCount; ++m_mapFrom) {
            Packet& p = PlaceAt(m_packetHead + m_mapFrom);
            if (!p.terminated && !p.cancelled && p.mapped < p.packet.bytes)
                return &p;
        }
        return nullptr;
    }

    // Revokes every mapping out, packet by packet and in runs of mappings
    // handed out one after the other, then cancels every packet held.
    void CancelAll()
    {
        System::Dispatcher::SyncDevice(*m_system);
        for (ULONG i = 0; i < m_packetCount; ++i) {
            Packet& p = m_packets[(m_packetHead + i) % kMaxPacketsQueued];
            RevokePacket(p);
            p.cancelled = true;
        }
        CompleteFinished();
    }

    // Revokes the packet's oldest run of mappings; false when none is left
    // to revoke.
    bool RevokeRun(Packet& p)
    {
        Mapping* first = nullptr;
        for (Mapping& m : m_mappings)
            if (m.used && !m.releasing && m.packetSequence == p.sequence &&
                (!first || m.sequence < first->sequence))
                first = &m;
        if (!first)
            return false;
        Mapping* run[kMaxMappingsOut];
        ULONG count = 0;
        run[count++] = first;
        for (bool grew = true; grew;) {
            grew = false;
            for (Mapping& m : m_mappings) {
                if (m.used && !m.releasing && m.packetSequence == p.sequence &&
                    m.sequence == run[count - 1]->sequence + 1) {
                    run[count++] = &m;
                    grew = true;
                    break;
                }
            }
        }
        ULONG revoked = 0;
        // The port revokes at DISPATCH_LEVEL, under its own lock, and takes
        // the revoked mappings back before it drops the lock: a deferred
        // call the miniport queued meanwhile (its Service, releasing later
        // mappings) runs only once they are no longer out.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        {
            DriverCall call(*m_system, "IMiniportWavePciStream::RevokeMappings");
            NTSTATUS status = m_miniport->RevokeMappings(run[0]->tag, run[count - 1]->tag, &revoked);
            if (!NT_SUCCESS(status))
                m_system->Violation("RevokeMappings", "failed");
        }
        if (revoked > count) {
            char message[96];
            FormatToBuffer(message, sizeof message,
                           "reported %u mappings revoked, %u were out between the tags", revoked,
                           count);
            m_system->Violation("RevokeMappings", message);
            revoked = count;
        }
        // Mappings are given back in the order they were obtained, so those
        // the miniport did not revoke are the oldest of the run: it has
        // handed them to ReleaseMapping already (on another processor, its
        // lock dropped) and they are the port's again once that call
        // arrives. They stay out until then; one that never arrives is
        // found at the close.
        const ULONG inFlight = count - revoked;
        for (ULONG i = 0; i < count; ++i) {
            if (i < inFlight) {
                run[i]->releasing = true;
                continue;
            }
            RememberRevoked(run[i]->tag);
            PutMapping(*run[i]);
            --p.outstanding;
        }
        KeLowerIrql(old);
        return true;
    }

    // Revokes every mapping of the packet the miniport still holds; what
    // is left out is on its way back through ReleaseMapping.
    void RevokePacket(Packet& p)
    {
        while (p.outstanding && RevokeRun(p)) {
        }
    }

    // At the close nothing may be left out: a mapping the miniport neither
    // released nor reported revoked is its fault, and goes back here.
    void CheckNothingOut()
    {
        for (Mapping& m : m_mappings) {
            if (!m.used)
                continue;
            m_system->Violation("RevokeMappings", m.releasing
                                                      ? "a mapping reported not revoked was never released"
                                                      : "a mapping was neither released nor revoked");
            if (Packet* p = PacketOf(m))
                --p->outstanding;
            PutMapping(m);
        }
        CompleteFinished();
    }

    // Completes, in order, the packets at the head whose mappings are all
    // back.
    void CompleteFinished()
    {
        while (m_packetCount) {
            Packet& p = PlaceAt(m_packetHead);
            bool done = p.outstanding == 0 &&
                        (p.cancelled || p.terminated || p.mapped == p.packet.bytes);
            if (!done)
                break;
            if (m_completionCount < kMaxPacketsQueued) {
                m_completions[(m_completionHead + m_completionCount) % kMaxPacketsQueued] = {
                    p.packet.cookie, p.released, p.cancelled ? STATUS_CANCELLED : STATUS_SUCCESS};
                ++m_completionCount;
            }
            m_packetHead = (m_packetHead + 1) % kMaxPacketsQueued;
            --m_packetCount;
            if (m_mapFrom)
                --m_mapFrom;
        }
        if (m_completionCount && Depth() == 0)
            System::Dispatcher::Queue(*m_system, &m_flush, 0);
    }

    void Flush()
    {
        while (m_completionCount && m_client) {
            Completion c = m_completions[m_completionHead];
            m_completionHead = (m_completionHead + 1) % kMaxPacketsQueued;
            --m_completionCount;
            m_client->PacketDone(c.cookie, c.bytesDone, c.status);
        }
        m_completionCount = 0;
    }

    static void FlushCall(void* context)
    {
        auto* self = static_cast<CPortStream*>(context);
        self->AddRef();
        if (self->Depth() == 0)
            self->Flush();
        self->Release();
    }

    // Mappings out are found by tag through an open-addressed table of
    // their slots (linear probing, at most half full), and listed oldest
    // first in the order they were handed out.
    static ULONG TagHash(PVOID tag)
    {
        return (ULONG)(((ULONGLONG)(ULONG_PTR)tag * 0x9E3779B97F4A7C15ull) >> (64 - kTagBits));
    }

    Mapping* FindMapping(PVOID tag)
    {
        if (!m_mappingsOut)
            return nullptr;
        for (ULONG i = TagHash(tag);; i = (i + 1) & (kTagSlots - 1)) {
            const UCHAR entry = m_tagSlots[i];
            if (!entry)
                return nullptr;
            if (m_mappings[entry - 1].tag == tag)
                return &m_mappings[entry - 1];
        }
    }

    // The mapping in the slot, reached through its address alone: the
    // compiler is not told that the address is the table's plus the slot
    // times the slot's size, which it would otherwise work out again (a
    // shift and an add) at every use of a field.
    Mapping& SlotAt(UCHAR index)
    {
        Mapping* m = &m_mappings[index];
        asm("" : "+r"(m));
        return *m;
    }

    // The same for a packet's place in the queue.
    Packet& PlaceAt(ULONG place)
    {
        Packet* p = &m_packets[place % kMaxPacketsQueued];
        asm("" : "+r"(p));
        return *p;
    }

    // The free slot lowest in the table, now out under the tag and newest
    // in hand-out order; there is one (fewer than kMaxMappingsOut are out).
    Mapping* TakeMapping(PVOID tag)
    {
        const UCHAR index = (UCHAR)__builtin_ctzll(~m_usedSlots);
        Mapping& m = SlotAt(index);
        m.used = true;
        m.tag = tag;
        m_usedSlots |= 1ull << index;
        ULONG i = TagHash(tag);
        while (m_tagSlots[i])
            i = (i + 1) & (kTagSlots - 1);
        m_tagSlots[i] = (UCHAR)(index + 1);
        m.tagSlot = (UCHAR)i;
        // Read once: the byte stores around it could be to anything.
        const UCHAR newest = m_newest;
        m.older = newest;
        m.newer = kNoMapping;
        if (newest != kNoMapping)
            m_mappings[newest].newer = index;
        else
            m_oldest = index;
        m_newest = index;
        ++m_mappingsOut;
        return &m;
    }

    // The run from the mapping in the slot on, through the mappings handed
    // out after it as far as each starts where the one before it ends.
    void StartRun(UCHAR first, DmaSpan& run) const
    {
        const Mapping& m = m_mappings[first];
        ULONGLONG end = m.physical + m.bytes;
        for (UCHAR n = m.newer; n != kNoMapping && m_mappings[n].physical == end;
             n = m_mappings[n].newer)
            end += m_mappings[n].bytes;
        run = {m.physical, end - m.physical};
    }

    // A mapping just handed out right at the end of the run lengthens it.
    void ExtendRun(const Mapping& m)
    {
        DmaSpan& run = *m_run;
        if (run.physical + run.bytes == m.physical)
            run.bytes += m.bytes;
    }

    // A mapping that goes takes out of the run what of the run it covered.
    // Mostly it is the run's first (given back oldest first) or lies
    // outside it; any other overlap is worked out out of line. What is left
    // lay in other mappings, still out.
    void ShortenRun(const Mapping& m)
    {
        DmaSpan& run = *m_run;
        if (m.physical == run.physical && m.bytes <= run.bytes) {
            run.physical += m.bytes;
            run.bytes -= m.bytes;
        } else if (m.physical < run.physical + run.bytes && m.physical + m.bytes > run.physical) {
            CutRun(m);
        }
    }

    // The run ends where the mapping begins or, for a mapping that begins
    // at or before the run, begins where the mapping ends.
    [[gnu::noinline]] void CutRun(const Mapping& m)
    {
        DmaSpan& run = *m_run;
        if (m.physical > run.physical) {
            run.bytes = m.physical - run.physical;
            return;
        }
        const ULONGLONG cut = m.physical + m.bytes - run.physical;
        run = cut < run.bytes ? DmaSpan{run.physical + cut, run.bytes - cut}
                              : DmaSpan{m.physical + m.bytes, 0};
    }

    // The mapping is no longer out.
    void PutMapping(Mapping& m)
    {
        ShortenRun(m);
        const UCHAR index = (UCHAR)(&m - m_mappings);
        ULONG i = m.tagSlot;
        // Entries after the hole that probed past it move back into it.
        for (ULONG j = i;;) {
            j = (j + 1) & (kTagSlots - 1);
            const UCHAR entry = m_tagSlots[j];
            if (!entry)
                break;
            Mapping& moved = m_mappings[entry - 1];
            const ULONG home = TagHash(moved.tag);
            if (((j - home) & (kTagSlots - 1)) >= ((j - i) & (kTagSlots - 1))) {
                m_tagSlots[i] = entry;
                moved.tagSlot = (UCHAR)i;
                i = j;
            }
        }
        m_tagSlots[i] = 0;
        // Read once: the byte stores around them could be to anything.
        const UCHAR older = m.older;
        const UCHAR newer = m.newer;
        if (older != kNoMapping)
            m_mappings[older].newer = newer;
        else
            m_oldest = newer;
        if (newer != kNoMapping)
            m_mappings[newer].older = older;
        else
            m_newest = older;
        m_usedSlots &= ~(1ull << index);
        m.used = false;
        --m_mappingsOut;
    }

    // The packet of a mapping out, where it was queued when the mapping was
    // handed out: a packet counts its mappings out and completes only when
    // none is, so it is still queued there (the sequence number confirms
    // it).
    Packet* PacketOf(const Mapping& m)
    {
        static_assert(kMaxPacketsQueued == 256, "a queue place is a byte");
        Packet& p = PlaceAt(m.packetSlot);
        return p.sequence == m.packetSequence ? &p : nullptr;
    }

    // Tags of revoked mappings, the last kRevokedRemembered; each bucket
    // counts the remembered tags that hash to it, so a tag none of them
    // shares a bucket with is passed over at once.
    static ULONG RevokedBucket(PVOID tag) { return TagHash(tag) % kRevokedRemembered; }

    void RememberRevoked(PVOID tag)
    {
        if (m_revokedValid[m_revokedNext])
            --m_revokedInBucket[RevokedBucket(m_revoked[m_revokedNext])];
        m_revoked[m_revokedNext] = tag;
        m_revokedValid[m_revokedNext] = true;
        ++m_revokedInBucket[RevokedBucket(tag)];
        m_revokedNext = (m_revokedNext + 1) % kRevokedRemembered;
    }

    void ForgetRevoked(PVOID tag)
    {
        UCHAR& inBucket = m_revokedInBucket[RevokedBucket(tag)];
        for (ULONG i = 0; inBucket && i < kRevokedRemembered; ++i)
            if (m_revokedValid[i] && m_revoked[i] == tag) {
                m_revokedValid[i] = false;
                --inBucket;
            }
    }

    bool WasRevoked(PVOID tag) const
    {
        for (ULONG i = 0; i < kRevokedRemembered; ++i)
            if (m_revokedValid[i] && m_revoked[i] == tag)
                return true;
        return false;
    }

    bool Admits(System& system, PMINIPORTWAVEPCI miniport, const PCPIN_DESCRIPTOR* pin, ULONG pinId)
    {
        auto* format = reinterpret_cast<KSDATAFORMAT*>(m_format);
        const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        for (ULONG i = 0; i < ks.DataRangesCount; ++i) {
            PKSDATARANGE range = ks.DataRanges ? ks.DataRanges[i] : nullptr;
            if (!range)
                continue;
            UCHAR result[kIntersectionBytes];
            ULONG resultLength = 0;
            NTSTATUS status;
            {
                DriverCall call(system, "IMiniport::DataRangeIntersection");
                status = miniport->DataRangeIntersection(pinId, format, range, sizeof result, result,
                                                         &resultLength);
            }
            if (NT_SUCCESS(status))
                return true;
            if (status == STATUS_NOT_IMPLEMENTED && FormatWithinRange(format, range))
                return true;
        }
        return false;
    }

    static ULONG OpenOnPin(System& system, PUNKNOWN port, ULONG pin)
    {
        ULONG n = 0;
        for (PortStreamCore* c = system.Fw() ? system.Fw()->streams : nullptr; c; c = c->next)
            if (!c->stream->Closed() && c->stream->Port() == port && c->stream->PinId() == pin)
                ++n;
        return n;
    }

    void Link()
    {
        System::Framework* fw = m_system->Fw();
        if (!fw)
            return;
        m_link.prev = nullptr;
        m_link.next = fw->streams;
        if (fw->streams)
            fw->streams->prev = &m_link;
        fw->streams = &m_link;
        m_linked = true;
    }

    void Unlink()
    {
        if (!m_linked || !m_system || !m_system->Fw())
            return;
        System::Framework* fw = m_system->Fw();
        if (m_link.prev)
            m_link.prev->next = m_link.next;
        else
            fw->streams = m_link.next;
        if (m_link.next)
            m_link.next->prev = m_link.prev;
        m_link.next = m_link.prev = nullptr;
        m_linked = false;
    }

    System* m_system;
    PortStreamCore m_link;
    // The framework's run of mapped memory (dma.cpp), or without a
    // framework a span nobody reads.
    DmaSpan* m_run;
    DmaSpan m_noRun;
    bool m_linked;
    WavePciStreamOptions m_options;
    WavePciClient* m_client;
    PUNKNOWN m_port;
    PMINIPORTWAVEPCISTREAM m_miniport;
    PDMACHANNEL m_dma;
    PSERVICEGROUP m_group;
    bool m_member;
    bool m_closed;
    ULONG m_pin;
    bool m_capture;
    KSSTATE m_state;
    UCHAR m_format[kMaxFormatBytes];
    ULONG m_frameBytes;  // 0: no framing, pieces of a page
    ULONG m_alignment;   // low bits a packet's address must have clear
    bool m_refused;      // a GetMapping was refused since MappingAvailable

    Packet m_packets[kMaxPacketsQueued];
    ULONG m_packetHead;
    ULONG m_packetCount;
    ULONG m_mapFrom;  // packets at the head known to have nothing left to map
    ULONGLONG m_nextPacketSequence;

    static constexpr UCHAR kNoMapping = 0xFF;
    static constexpr ULONG kTagBits = 7;
    static constexpr ULONG kTagSlots = 1u << kTagBits;
    static_assert(kMaxMappingsOut <= 64 && 2 * kMaxMappingsOut <= kTagSlots,
                  "a 64-bit mask of slots, a tag table at most half full");
    Mapping m_mappings[kMaxMappingsOut];
    ULONG m_mappingsOut;
    ULONG m_mappingCap;         // kMaxMappingsOut or the client's lower limit
    ULONGLONG m_usedSlots;      // bit i: m_mappings[i] is out
    UCHAR m_tagSlots[kTagSlots];  // slot of a mapping out plus one, 0 for none
    UCHAR m_oldest;             // ends of the hand-out order
    UCHAR m_newest;
    ULONGLONG m_nextMappingSequence;

    PVOID m_revoked[kRevokedRemembered];
    bool m_revokedValid[kRevokedRemembered];
    UCHAR m_revokedInBucket[kRevokedRemembered];
    ULONG m_revokedNext;

    Completion m_completions[kMaxPacketsQueued];
    ULONG m_completionHead;
    ULONG m_completionCount;
    // By processor (one without a scheduler): entry points the processor is
    // in, the spin locks it held when the outermost began, and calls of
    // the client's or the service group's in progress on it outside an
    // entry point (a close waits for both).
    static constexpr ULONG kProcessors = 16;
    ULONG m_depth[kProcessors];
    ULONG m_depthTotal;  // the sum of m_depth
    ULONG m_entryLocks[kProcessors];  // 0 on a processor outside the stream's calls
    ULONG m_busy[kProcessors];
    bool m_closing;  // several processors: a close waits for the others' calls
    DeferredCall m_flush;
};

NTSTATUS CPortStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<INonDelegatingUnknown*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IPortWavePciStream)) {
        *Interface = static_cast<IPortWavePciStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IServiceSink)) {
        *Interface = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

bool MappingsCover(System& system, ULONGLONG physical, ULONG bytes)
{
    System::Framework* fw = system.Fw();
    for (PortStreamCore* c = fw ? fw->streams : nullptr; c; c = c->next)
        if (c->stream->Covers(physical, bytes, fw->dmaRun))
            return true;
    return false;
}

void CloseAllStreams(System& system)
{
    while (system.Fw() && system.Fw()->streams)
        system.Fw()->streams->stream->CloseForRemoval();
}

}  // namespace plat::core

namespace plat {

NTSTATUS OpenWavePciStream(PUNKNOWN port, ULONG pin, const KSDATAFORMAT* format, ULONG formatSize,
                           const WavePciStreamOptions& options, WavePciClient* client,
                           WavePciStream** out)
{
    if (out)
        *out = nullptr;
    System* system = Current();
    if (!system || !out)
        return STATUS_INVALID_PARAMETER;
    core::PortCore* core = core::FindPort(port);
    if (!core || !core->initialized || !core->miniport)
        return STATUS_INVALID_DEVICE_STATE;
    PVOID wave = nullptr;
    if (!NT_SUCCESS(port->QueryInterface(IID_IPortWavePci, &wave)) || !wave)
        return STATUS_INVALID_PARAMETER;
    static_cast<PUNKNOWN>(wave)->Release();

    auto* stream = new (NonPagedPool, core::kTagPortStream) core::CPortStream();
    if (!stream)
        return STATUS_INSUFFICIENT_RESOURCES;
    stream->NonDelegatingAddRef();
    NTSTATUS status = stream->Open(*system, *core, pin, format, formatSize, options, client);
    if (!NT_SUCCESS(status)) {
        stream->Release();
        return status;
    }
    *out = stream;
    return STATUS_SUCCESS;
}

}  // namespace plat
