// One playback or capture stream of the wave miniport on one bus-master
// box: its buffer descriptor list, used as a ring of the port's mappings,
// its run state, format and position.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "wave/ichwave.h"

// One entry of a box's buffer descriptor list, as the ICH reads it.
typedef struct {
    ULONG ulAddress;  // physical address of the data, bit 0 zero
    USHORT wLength;   // samples (16-bit units)
    USHORT wPolicy;   // BDL_IOC, BDL_BUP
} BDL_ENTRY, *PBDL_ENTRY;

constexpr ULONG BDL_ENTRIES = 32;
constexpr UCHAR BDL_MASK = BDL_ENTRIES - 1;
// Entries the ring fills at most: with all 32 in use, the newest would land
// on the entry an engine halted after an underrun stands on, LVI would
// equal CIV and the engine would see nothing left to play.
constexpr UCHAR RING_LIMIT = BDL_ENTRIES - 1;
// Mappings given back to the port wait here, in the order obtained, until
// the lock is dropped. Every mapping out has a tag of its own, and tags are
// 8 bits, so a queue of 256 never overflows, however many mappings wait
// behind the ring's entries when the engine finishes them.
constexpr ULONG RELEASE_QUEUE = 256;
// Mappings the engine cannot take (shorter than a frame, or at an address
// it cannot read from) wait here, each behind the held mapping obtained
// before it, so they go back in order without reaching the ring; sized, as
// the release queue is, by the tags, so a long packet never overflows it.
constexpr ULONG ATTACHED_MAX = 256;
constexpr USHORT BDL_IOC = 0x8000;  // interrupt when the buffer completes
constexpr USHORT BDL_BUP = 0x4000;  // send zeros after the last valid buffer
constexpr ULONG BDL_BUFFER_SIZE = 4096;
constexpr ULONG SILENCE_BUFFER_SIZE = 32;

class CIchStream : public IMiniportWavePciStream, public CUnknown {
private:
    CIchWave* m_pWave;
    PPORTWAVEPCISTREAM m_pPortStream;
    PSERVICEGROUP m_pServiceGroup;
    ULONG m_ulBoxBase;  // PI_BASE, PO_BASE or MC_BASE
    ULONG m_ulPin;
    BOOLEAN m_bCapture;
    ULONG m_ulSampleRate;
    ULONG m_ulChannels;
    ULONG m_ulBitsPerSample;
    KSSTATE m_State;
    PVOID m_pBdlBuffer;
    PHYSICAL_ADDRESS m_BdlBufferAddress;
    PBDL_ENTRY m_pBdl;
    ULONG m_ulBdlAddress;
    UCHAR m_HeadIndex;     // oldest entry still holding a mapping
    UCHAR m_TailIndex;     // next entry to fill
    UCHAR m_PendingCount;  // entries holding mappings
    UCHAR m_SavedCount;
    KSPIN_LOCK m_Lock;
    ULONG m_SilenceCount;  // silence entries queued at a stop and not yet passed
    ULONGLONG m_Position;  // bytes given back to the port since the last stop
    BDL_ENTRY m_SavedBdl[BDL_ENTRIES];

    // Mappings are tagged in the order the port hands them out (8-bit tags,
    // so the held ones never share one), and keep their tags when saved
    // descriptors are laid out again from entry 0; m_EntryTag and
    // m_SavedTag keep each one's tag.
    UCHAR m_NextTag;
    UCHAR m_EntryTag[BDL_ENTRIES];
    UCHAR m_SavedTag[BDL_ENTRIES];
    // Entries whose mappings the port revoked; they are dropped, not given
    // back, when the ring is laid out again (m_bRelayout).
    BOOLEAN m_bRevoked[BDL_ENTRIES];
    BOOLEAN m_bRelayout;
    // The engine ran since the box was last reset, so CIV and PICB tell
    // how far it got.
    BOOLEAN m_bEngineStarted;
    // Running with nothing to play: start the engine when mappings arrive.
    BOOLEAN m_bResumeOnFill;
    // The device is not in D0: nothing starts the engine (m_bStartAtD0
    // remembers a start asked for meanwhile).
    BOOLEAN m_bLowPower;
    BOOLEAN m_bStartAtD0;
    // Where the engine stood when the device went to D3, for the restore.
    BOOLEAN m_bPowerSnapshot;
    UCHAR m_SnapshotCiv;
    USHORT m_SnapshotPicb;
    USHORT m_SnapshotSr;

    // The port is called without m_Lock held. One caller at a time takes
    // mappings (m_bFilling; a call meanwhile asks for another round with
    // m_bRefill); the mapping being fetched is m_InFlightTag, marked when
    // the port revokes it before it reaches the ring.
    BOOLEAN m_bFilling;
    BOOLEAN m_bRefill;
    BOOLEAN m_bInFlight;
    BOOLEAN m_bInFlightRevoked;
    UCHAR m_InFlightTag;
    // Finished mappings waiting to go back, oldest first; one caller at a
    // time gives them back (m_bReleasing).
    BOOLEAN m_bReleasing;
    // A fill was refused while mappings waited to go back: fill again once
    // they have.
    BOOLEAN m_bFetchAgain;
    ULONG m_ReleaseHead;
    ULONG m_ReleaseCount;
    UCHAR m_ReleaseTag[RELEASE_QUEUE];
    // A packet's piece began at an address the engine cannot take or ended
    // inside a frame: the rest of it is off the frame grid too and is
    // skipped up to its last mapping. m_PacketFirstTag is the tag of the
    // first piece of the packet being handed out.
    BOOLEAN m_bSkipToPacketEnd;
    UCHAR m_PacketFirstTag;
    ULONG m_AttachedCount;
    UCHAR m_AttachedTag[ATTACHED_MAX];
    UCHAR m_AttachedOwner[ATTACHED_MAX];

    friend class CIchWave;
    friend NTSTATUS NTAPI InterruptServiceRoutine(PINTERRUPTSYNC InterruptSync,
                                                  PVOID DynamicContext);

    void ReleaseInitReferences();
    void FreeBdlBuffer();

    // Engine operations; the caller holds m_Lock, which serialises every
    // read-modify-write of CR.
    NTSTATUS PauseDma();
    NTSTATUS PauseFromState();
    NTSTATUS ResumeDma();
    NTSTATUS ResetDma();
    NTSTATUS FlushDma();

    // Ring work, with m_Lock held.
    NTSTATUS ReadEngine(PUCHAR Civ, PUSHORT Picb, PUSHORT Sr);
    UCHAR FinishedEntries(UCHAR Civ, USHORT Sr);
    void GiveBack(UCHAR Index);
    void QueueRelease(UCHAR Tag);
    void Unlock(KIRQL OldIrql);
    void DrainReleases();
    BOOLEAN FillRing();
    void PlaceMapping(UCHAR Tag, ULONG Address, ULONG Bytes, ULONG Flags);
    void Attach(UCHAR Tag);
    void ReleaseAttached(UCHAR Owner);
    void ReownAttached(UCHAR Owner, const UCHAR* NewOwner);
    BOOLEAN RevokeAttached(UCHAR Tag);
    void CollectRing(UCHAR Civ, USHORT Picb, USHORT Sr);
    NTSTATUS LayOutSaved();
    void GiveBackAll();
    NTSTATUS Relayout(UCHAR Civ, USHORT Picb, USHORT Sr);
    NTSTATUS RelayoutLive();
    NTSTATUS StartIfFilled();
    BOOLEAN EngineNeedsRelayout();
    BOOLEAN RevokeTag(UCHAR Tag, PBOOLEAN InRing);
    BOOLEAN DropRevokedAhead();

    // State changes, without m_Lock held.
    NTSTATUS EnterRun();
    void KeepState(KSSTATE Was);

public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CIchStream);
    ~CIchStream() override;

    NTSTATUS Init(CIchWave* Miniport, PPORTWAVEPCISTREAM PortStream, ULONG Pin, BOOLEAN Capture,
                  PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup);
    NTSTATUS PowerChangeNotify(POWER_STATE NewState);

    // IMiniportWavePciStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT DataFormat) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE State) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PULONGLONG Position) override;
    STDMETHODIMP_(NTSTATUS) NormalizePhysicalPosition(PLONGLONG PhysicalPosition) override;
    STDMETHODIMP_(NTSTATUS) GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming) override;
    STDMETHODIMP_(NTSTATUS)
    RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked) override;
    STDMETHODIMP_(void) MappingAvailable() override;
    STDMETHODIMP_(void) Service() override;
};

NTSTATUS NTAPI CreateIchStream(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                               POOL_TYPE PoolType);
