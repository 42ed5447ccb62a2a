// The mapping ring: the box's 32 descriptors hold the port's mappings from
// m_HeadIndex (oldest) to m_TailIndex (next to fill). MappingAvailable
// fills it, Service gives back what the engine has finished, and when the
// box has to start afresh (a revocation, a power-down, a spent engine) the
// mappings still held are laid out again from entry 0.
//
// Invariants, all under m_Lock:
// - A mapping the stream holds is in exactly one place: the ring, or
//   m_SavedBdl (after a stop or while a relayout is under way).
// - While saved descriptors or a silence descriptor are queued, no new
//   mapping is taken, so silence and mappings never share the ring and
//   saved mappings keep their place before newer ones.
// - Tags run on in the order the port hands mappings out (m_NextTag), so
//   an entry laid out again keeps its tag and no two held mappings share
//   one.

#define STR_MODULENAME "rilvex ichstrm: "

#include "common/debug.h"
#include "hw/ichreg.h"
#include "wave/ichstrm.h"

// Writes a mapping the port handed out into the ring's next entry, or,
// while saved descriptors or silence are queued (a stop or a relayout came
// while it was being fetched), behind the saved ones.
void CIchStream::PlaceMapping(UCHAR Tag, ULONG Address, ULONG Bytes, ULONG Flags)
{
    // While the device is down nothing plays or records: the mapping goes
    // straight back, so the packet completes (a fill the port refuses
    // meanwhile is made again once it is back, as for any mapping given
    // back at once).
    if (Flags) {
        // The next piece begins the next packet.
        m_PacketFirstTag = (UCHAR)(Tag + 1);
    }
    if (!NT_SUCCESS(m_pWave->m_pIch->DeviceStatus())) {
        QueueRelease(Tag);
        return;
    }

    // The engine takes whole frames only: a frame split between two
    // descriptors is not allowed, and a zero-length descriptor would be
    // passed without an interrupt, so the stream would hang. A buffer may
    // start at any even address (bit 0 of a descriptor's address is
    // reserved). A mapping without a whole frame, or at an odd address,
    // does not reach the ring. A packet's pieces end at page boundaries:
    // when a piece before its last ends inside a frame (a stereo packet at
    // an address that is 2 mod 4) or starts at an odd address, the rest of
    // the packet is off the frame grid too and is skipped up to its last
    // piece; what came before it plays.
    const ULONG ulFrame = m_ulChannels == 2 ? 4 : 2;
    if (Bytes > 0x1FFFE) {
        Bytes = 0x1FFFE;
    }
    const ULONG ulPartial = Bytes % ulFrame;
    Bytes -= ulPartial;
    const BOOLEAN bLast = Flags != 0;
    if ((Address & 1) || Bytes == 0 || m_bSkipToPacketEnd) {
        if ((Address & 1) && !m_bSkipToPacketEnd) {
            DERR(("Buffer address is not aligned!"));
        }
        m_bSkipToPacketEnd = !bLast && (m_bSkipToPacketEnd || (Address & 1) || ulPartial);
        Attach(Tag);
        return;
    }
    if (ulPartial && !bLast) {
        DERR(("Buffer splits a sample frame, the rest of the packet is skipped!"));
        m_bSkipToPacketEnd = TRUE;
    }

    BDL_ENTRY Entry;
    Entry.ulAddress = Address;
    Entry.wLength = (USHORT)(Bytes / 2);
    // Every entry interrupts on completion, not only a packet's last one:
    // with many mappings per packet the ring would otherwise run dry
    // between two refills.
    Entry.wPolicy = BDL_IOC | BDL_BUP;

    if (m_SilenceCount || m_SavedCount || m_PendingCount >= RING_LIMIT) {
        if (m_SavedCount < BDL_ENTRIES) {
            m_SavedBdl[m_SavedCount] = Entry;
            m_SavedTag[m_SavedCount] = Tag;
            m_SavedCount++;
        } else {
            QueueRelease(Tag);
        }
        return;
    }

    m_pBdl[m_TailIndex] = Entry;
    m_EntryTag[m_TailIndex] = Tag;
    m_bRevoked[m_TailIndex] = FALSE;
    if (!NT_SUCCESS(m_pWave->m_pIch->PokeIch(m_ulBoxBase + X_LVI, m_TailIndex))) {
        DERR(("Failed to update the Last Valid Index!"));
    }
    // Counted whatever the LVI write did: the mapping is held and goes back
    // like any other; the next LVI write covers it.
    m_TailIndex = (m_TailIndex + 1) & BDL_MASK;
    m_PendingCount++;
}

void CIchStream::MappingAvailable()
{
    DOUT(DBG_STREAMENTRY, ("+MappingAvailable"));
    if (FillRing()) {
        DrainReleases();
    }
    DOUT(DBG_STREAMENTRY, ("-MappingAvailable"));
}

// Fills the ring. The port's GetMapping is called without m_Lock held, so
// everything read before it is looked at again afterwards: the ISR path,
// Service, a revocation or a state change may have run in between. TRUE
// when mappings wait to go back (or the ring is to be filled again once
// they have): the caller drains them.
BOOLEAN CIchStream::FillRing()
{
    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);
    if (m_bFilling) {
        m_bRefill = TRUE;
        KeReleaseSpinLock(&m_Lock, OldIrql);
        return FALSE;
    }
    m_bFilling = TRUE;

    for (;;) {
        m_bRefill = FALSE;
        if (m_PendingCount >= RING_LIMIT || m_SilenceCount || m_SavedCount) {
            break;
        }
        const UCHAR ucTag = m_NextTag;
        m_NextTag++;
        m_InFlightTag = ucTag;
        m_bInFlight = TRUE;
        m_bInFlightRevoked = FALSE;
        KeReleaseSpinLock(&m_Lock, OldIrql);

        PHYSICAL_ADDRESS PhysicalAddress;
        PVOID VirtualAddress;
        ULONG ulBytes = 0;
        ULONG ulFlags = 0;
        const NTSTATUS ntStatus = m_pPortStream->GetMapping(
            (PVOID)(ULONG_PTR)ucTag, &PhysicalAddress, &VirtualAddress, &ulBytes, &ulFlags);

        KeAcquireSpinLock(&m_Lock, &OldIrql);
        m_bInFlight = FALSE;
        if (!NT_SUCCESS(ntStatus)) {
            // Only this loop hands tags out, so the unused one is taken
            // back. Data that arrived meanwhile asked for another round.
            m_NextTag = ucTag;
            if (m_bRefill) {
                continue;
            }
            // Mappings this stream has finished with but not given back yet
            // may be what the port counts against its limit. Nothing else
            // asks for a fill once they are back (an engine with nothing to
            // play raises no interrupt): whoever gives them back fills again.
            if (m_ReleaseCount) {
                m_bFetchAgain = TRUE;
            }
            break;
        }
        if (m_bInFlightRevoked) {
            // The port took it back before it reached the ring.
            continue;
        }

        if (ulBytes > 0xFFFF) {
            DERR(("Buffer length exceeds maximum!"));
        }
        if (ulBytes < 4) {
            DERR(("Buffer length is less than the minimum!"));
        }
        if (ulBytes & 3) {
            DERR(("Buffer length is not aligned!"));
        }
        PlaceMapping(ucTag, PhysicalAddress.u.LowPart, ulBytes, ulFlags);
    }

    if (m_bResumeOnFill && m_PendingCount) {
        // A revocation during one of the GetMapping calls above took back
        // mappings already in the ring and asked for a relayout: they are
        // dropped before the engine starts, never played or written.
        if (!m_bRelayout || NT_SUCCESS(RelayoutLive())) {
            StartIfFilled();
        }
    }
    m_bFilling = FALSE;

    const BOOLEAN bDrain = m_ReleaseCount != 0 || m_bFetchAgain;
    KeReleaseSpinLock(&m_Lock, OldIrql);
    return bDrain;
}

// Puts a mapping the engine cannot take behind the newest one the stream
// holds; with none held, it goes back at once (after what is queued).
void CIchStream::Attach(UCHAR Tag)
{
    UCHAR ucOwner;
    if (m_PendingCount) {
        ucOwner = m_EntryTag[(m_TailIndex - 1) & BDL_MASK];
    } else if (m_SavedCount) {
        ucOwner = m_SavedTag[m_SavedCount - 1];
    } else {
        QueueRelease(Tag);
        return;
    }
    if (m_AttachedCount == ATTACHED_MAX) {
        QueueRelease(Tag);
        return;
    }
    m_AttachedTag[m_AttachedCount] = Tag;
    m_AttachedOwner[m_AttachedCount] = ucOwner;
    m_AttachedCount++;
}

// The owner went back: so do the mappings waiting behind it.
void CIchStream::ReleaseAttached(UCHAR Owner)
{
    ReownAttached(Owner, nullptr);
}

// The owner is gone without going back (revoked): what waits behind it
// waits behind NewOwner instead, or goes back now when there is none.
void CIchStream::ReownAttached(UCHAR Owner, const UCHAR* NewOwner)
{
    ULONG j = 0;
    for (ULONG i = 0; i < m_AttachedCount; i++) {
        if (m_AttachedOwner[i] == Owner) {
            if (!NewOwner) {
                QueueRelease(m_AttachedTag[i]);
                continue;
            }
            m_AttachedOwner[i] = *NewOwner;
        }
        m_AttachedTag[j] = m_AttachedTag[i];
        m_AttachedOwner[j] = m_AttachedOwner[i];
        j++;
    }
    m_AttachedCount = j;
}

BOOLEAN CIchStream::RevokeAttached(UCHAR Tag)
{
    for (ULONG i = 0; i < m_AttachedCount; i++) {
        if (m_AttachedTag[i] == Tag) {
            for (ULONG j = i + 1; j < m_AttachedCount; j++) {
                m_AttachedTag[j - 1] = m_AttachedTag[j];
                m_AttachedOwner[j - 1] = m_AttachedOwner[j];
            }
            m_AttachedCount--;
            return TRUE;
        }
    }
    return FALSE;
}

// Queues a finished mapping to go back to the port once m_Lock is dropped.
void CIchStream::QueueRelease(UCHAR Tag)
{
    if (m_ReleaseCount < RELEASE_QUEUE) {
        m_ReleaseTag[(m_ReleaseHead + m_ReleaseCount) % RELEASE_QUEUE] = Tag;
        m_ReleaseCount++;
    }
}

// Drops m_Lock and gives back what was queued meanwhile. With nothing
// queued there is nothing to drain: whoever queues one later drains it
// when it drops the lock.
void CIchStream::Unlock(KIRQL OldIrql)
{
    const BOOLEAN bQueued = m_ReleaseCount != 0;
    KeReleaseSpinLock(&m_Lock, OldIrql);
    if (bQueued) {
        DrainReleases();
    }
}

// Gives the queued mappings back, oldest first, each ReleaseMapping call
// made without m_Lock held. One caller at a time, so the order holds. A
// fill the port refused while mappings waited here is made again once they
// are back; what it queues is given back in the same loop, so the rounds
// follow one another without nesting.
void CIchStream::DrainReleases()
{
    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);
    if (m_bReleasing) {
        KeReleaseSpinLock(&m_Lock, OldIrql);
        return;
    }
    m_bReleasing = TRUE;
    for (;;) {
        while (m_ReleaseCount) {
            const UCHAR ucTag = m_ReleaseTag[m_ReleaseHead];
            m_ReleaseHead = (m_ReleaseHead + 1) % RELEASE_QUEUE;
            m_ReleaseCount--;
            KeReleaseSpinLock(&m_Lock, OldIrql);
            if (!NT_SUCCESS(m_pPortStream->ReleaseMapping((PVOID)(ULONG_PTR)ucTag))) {
                DERR(("Portclass won't release the mapping!"));
            }
            KeAcquireSpinLock(&m_Lock, &OldIrql);
        }
        if (!m_bFetchAgain) {
            break;
        }
        m_bFetchAgain = FALSE;
        KeReleaseSpinLock(&m_Lock, OldIrql);
        FillRing();
        KeAcquireSpinLock(&m_Lock, &OldIrql);
    }
    m_bReleasing = FALSE;
    KeReleaseSpinLock(&m_Lock, OldIrql);
}

// The number of ring entries, from the head, that the engine has finished.
// CIV can lie behind the head (the engine halted on a last valid entry
// that was already given back) or, after a reset, say nothing at all; then
// none is finished, so the walk never passes the engine or goes round the
// ring.
UCHAR CIchStream::FinishedEntries(UCHAR Civ, USHORT Sr)
{
    if (!m_bEngineStarted || !m_PendingCount) {
        return 0;
    }
    UCHAR ucDistance = (Civ - m_HeadIndex) & BDL_MASK;
    if (ucDistance >= m_PendingCount) {
        return 0;
    }
    // At CELV the entry at CIV, the last valid one, is done too.
    if ((Sr & SR_CELV) && ucDistance == m_PendingCount - 1) {
        return ucDistance + 1;
    }
    return ucDistance;
}

// Gives the entry's mapping back to the port (once m_Lock is dropped) and
// counts it into the position.
void CIchStream::GiveBack(UCHAR Index)
{
    QueueRelease(m_EntryTag[Index]);
    ReleaseAttached(m_EntryTag[Index]);
    m_Position += 2 * (ULONGLONG)m_pBdl[Index].wLength;
}

void CIchStream::Service()
{
    DOUT(DBG_STREAMENTRY, ("+Service"));

    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);

    // A revocation paused the engine and left entries to drop.
    if (m_bRelayout) {
        if (NT_SUCCESS(RelayoutLive()) && m_State == KSSTATE_RUN) {
            StartIfFilled();
        }
        Unlock(OldIrql);
        MappingAvailable();
        DOUT(DBG_STREAMENTRY, ("-Service"));
        return;
    }

    UCHAR ucCiv;
    NTSTATUS ntStatus = m_pWave->m_pIch->PeekIch(m_ulBoxBase + X_CIV, &ucCiv);
    if (!NT_SUCCESS(ntStatus)) {
        KeReleaseSpinLock(&m_Lock, OldIrql);
        DERR(("Service failed to read the current index!"));
        DOUT(DBG_STREAMENTRY, ("-Service"));
        return;
    }
    ucCiv &= BDL_MASK;

    USHORT wStatus;
    if (m_SilenceCount) {
        // A stopped playback stream draining its silence.
        while (m_HeadIndex != ucCiv && m_SilenceCount) {
            m_HeadIndex = (m_HeadIndex + 1) & BDL_MASK;
            m_SilenceCount--;
        }
        ntStatus = m_pWave->m_pIch->PeekIch(m_ulBoxBase + X_SR, &wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            KeReleaseSpinLock(&m_Lock, OldIrql);
            DERR(("Failed to read status register!"));
            DOUT(DBG_STREAMENTRY, ("-Service"));
            return;
        }
        if (wStatus & SR_CELV) {
            // Passed: the engine stops, and the box starts afresh so that
            // its entry 0 is the ring's again.
            m_SilenceCount = 0;
            m_HeadIndex = 0;
            m_TailIndex = 0;
            PauseDma();
            ResetDma();
        }
        KeReleaseSpinLock(&m_Lock, OldIrql);
        DOUT(DBG_STREAMENTRY, ("-Service"));
        return;
    }

    if (m_PendingCount) {
        ntStatus = m_pWave->m_pIch->PeekIch(m_ulBoxBase + X_SR, &wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            KeReleaseSpinLock(&m_Lock, OldIrql);
            DERR(("Failed to read status register!"));
            DOUT(DBG_STREAMENTRY, ("-Service"));
            return;
        }
        // Entries before CIV are done; at CELV the one at CIV, the last
        // valid one, is done too.
        const UCHAR ucFinished = FinishedEntries(ucCiv, wStatus);
        for (UCHAR i = 0; i < ucFinished; i++) {
            GiveBack(m_HeadIndex);
            m_HeadIndex = (m_HeadIndex + 1) & BDL_MASK;
            m_PendingCount--;
        }
        // Halted at a last valid entry that is not the ring's newest: an
        // LVI write did not take. Naming the newest entry again lets the
        // engine go on (a halted engine resumes on a new LVI).
        if ((wStatus & SR_CELV) && m_PendingCount &&
            ((ucCiv - m_HeadIndex) & BDL_MASK) != m_PendingCount - 1) {
            if (!NT_SUCCESS(m_pWave->m_pIch->PokeIch(m_ulBoxBase + X_LVI,
                                                     (UCHAR)((m_TailIndex - 1) & BDL_MASK)))) {
                DERR(("Failed to update the Last Valid Index!"));
            }
        }
    }

    Unlock(OldIrql);
    MappingAvailable();
    DOUT(DBG_STREAMENTRY, ("-Service"));
}

// Marks the mapping with this tag revoked, wherever the stream holds it:
// in the ring (*InRing set), saved, waiting to go back or in transit from
// the port. FALSE when the stream does not hold it.
BOOLEAN CIchStream::RevokeTag(UCHAR Tag, PBOOLEAN InRing)
{
    for (UCHAR k = 0; k < m_PendingCount; k++) {
        UCHAR ucIndex = (m_HeadIndex + k) & BDL_MASK;
        if (m_EntryTag[ucIndex] == Tag && !m_bRevoked[ucIndex]) {
            m_bRevoked[ucIndex] = TRUE;
            *InRing = TRUE;
            return TRUE;
        }
    }
    for (UCHAR i = 0; i < m_SavedCount; i++) {
        if (m_SavedTag[i] == Tag) {
            ReownAttached(Tag, i ? &m_SavedTag[i - 1] : nullptr);
            for (UCHAR j = i + 1; j < m_SavedCount; j++) {
                m_SavedBdl[j - 1] = m_SavedBdl[j];
                m_SavedTag[j - 1] = m_SavedTag[j];
            }
            m_SavedCount--;
            return TRUE;
        }
    }
    for (ULONG i = 0; i < m_ReleaseCount; i++) {
        if (m_ReleaseTag[(m_ReleaseHead + i) % RELEASE_QUEUE] == Tag) {
            for (ULONG j = i + 1; j < m_ReleaseCount; j++) {
                m_ReleaseTag[(m_ReleaseHead + j - 1) % RELEASE_QUEUE] =
                    m_ReleaseTag[(m_ReleaseHead + j) % RELEASE_QUEUE];
            }
            m_ReleaseCount--;
            return TRUE;
        }
    }
    if (RevokeAttached(Tag)) {
        return TRUE;
    }
    if (m_bInFlight && !m_bInFlightRevoked && m_InFlightTag == Tag) {
        m_bInFlightRevoked = TRUE;
        return TRUE;
    }
    return FALSE;
}

// The revoked mappings belong to the port again: they are never given
// back, and only those the stream still held are counted (a range revoked
// twice counts nothing the second time). One in the ring may be under the
// engine (in progress, prefetched or merely queued), so the engine is
// paused at once and the ring laid out again without them before it runs
// on; a running stream gets that from its Service, which is requested
// here.
NTSTATUS CIchStream::RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked)
{
    DOUT(DBG_STREAMENTRY, ("+RevokeMappings"));

    const UCHAR ucFirst = (UCHAR)(ULONG_PTR)FirstTag;
    const UCHAR ucLast = (UCHAR)(ULONG_PTR)LastTag;
    const ULONG ulSpan = (UCHAR)(ucLast - ucFirst) + 1UL;

    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);

    BOOLEAN bInRing = FALSE;
    ULONG ulRevoked = 0;
    for (ULONG i = 0; i < ulSpan; i++) {
        if (RevokeTag((UCHAR)(ucFirst + i), &bInRing)) {
            ulRevoked++;
        }
    }
    // The packet being handed out is one of those going: what the port hands
    // out next begins another packet, on the frame grid again. (The pieces
    // of the packet being handed out run from m_PacketFirstTag up to the
    // last tag handed out; a revocation of earlier packets leaves it be.)
    const UCHAR ucHandedOut = (UCHAR)(m_NextTag - m_PacketFirstTag);
    if ((ucHandedOut && (UCHAR)(m_PacketFirstTag - ucFirst) < ulSpan) ||
        (UCHAR)(ucFirst - m_PacketFirstTag) < ucHandedOut) {
        m_bSkipToPacketEnd = FALSE;
        m_PacketFirstTag = m_bInFlight && !m_bInFlightRevoked ? m_InFlightTag : m_NextTag;
    }
    if (bInRing && !DropRevokedAhead()) {
        PauseDma();
        m_bRelayout = TRUE;
        if (m_State == KSSTATE_RUN) {
            m_pWave->m_pPort->Notify(m_pServiceGroup);
        }
    }

    KeReleaseSpinLock(&m_Lock, OldIrql);

    *MappingsRevoked = ulRevoked;
    DOUT(DBG_STREAMENTRY, ("-RevokeMappings"));
    return STATUS_SUCCESS;
}

// Takes revoked entries out of a running engine's ring without stopping
// it, when the engine has not reached them: a packet cancelled while it
// waits behind the one playing must not pause that one until Service. The
// entry at CIV and the one after it (whose descriptor the engine may have
// fetched already) are under the engine; the first revoked entry must lie
// beyond both. LVI is first drawn back to the entry before it, so the
// engine cannot move onto it while the entries behind are moved up; CIV is
// read again after that write, and if the engine has come too close the
// ring is left to the relayout (the caller pauses). FALSE then.
BOOLEAN CIchStream::DropRevokedAhead()
{
    if (m_State != KSSTATE_RUN || !m_bEngineStarted || m_bRelayout || m_bLowPower || m_SilenceCount ||
        m_SavedCount || !m_PendingCount) {
        return FALSE;
    }
    UCHAR ucFirst = 0;
    while (ucFirst < m_PendingCount && !m_bRevoked[(m_HeadIndex + ucFirst) & BDL_MASK]) {
        ucFirst++;
    }
    if (ucFirst == m_PendingCount) {
        return FALSE;
    }
    PICH pIch = m_pWave->m_pIch;
    for (int pass = 0; pass < 2; pass++) {
        UCHAR ucCiv;
        if (!NT_SUCCESS(pIch->PeekIch(m_ulBoxBase + X_CIV, &ucCiv))) {
            return FALSE;
        }
        const UCHAR ucDistance = (UCHAR)((ucCiv - m_HeadIndex) & BDL_MASK);
        if (ucDistance >= m_PendingCount || ucFirst < ucDistance + 2) {
            return FALSE;
        }
        if (pass == 0 && !NT_SUCCESS(pIch->PokeIch(m_ulBoxBase + X_LVI,
                                                   (UCHAR)((m_HeadIndex + ucFirst - 1) & BDL_MASK)))) {
            return FALSE;
        }
    }

    // The engine stops short of ucFirst: the entries from there on are
    // moved up over the revoked ones, each mapping waiting behind a revoked
    // one now waiting behind the kept entry before it.
    UCHAR ucKept = ucFirst;
    for (UCHAR k = ucFirst; k < m_PendingCount; k++) {
        const UCHAR ucFrom = (m_HeadIndex + k) & BDL_MASK;
        if (m_bRevoked[ucFrom]) {
            const UCHAR ucOwner = m_EntryTag[(m_HeadIndex + ucKept - 1) & BDL_MASK];
            ReownAttached(m_EntryTag[ucFrom], &ucOwner);
            continue;
        }
        const UCHAR ucTo = (m_HeadIndex + ucKept) & BDL_MASK;
        m_pBdl[ucTo] = m_pBdl[ucFrom];
        m_EntryTag[ucTo] = m_EntryTag[ucFrom];
        m_bRevoked[ucTo] = FALSE;
        ucKept++;
    }
    for (UCHAR k = ucKept; k < m_PendingCount; k++) {
        m_bRevoked[(m_HeadIndex + k) & BDL_MASK] = FALSE;
    }
    m_PendingCount = ucKept;
    m_TailIndex = (m_HeadIndex + ucKept) & BDL_MASK;
    if (ucKept > ucFirst &&
        !NT_SUCCESS(pIch->PokeIch(m_ulBoxBase + X_LVI, (UCHAR)((m_TailIndex - 1) & BDL_MASK)))) {
        DERR(("Failed to update the Last Valid Index!"));
    }
    return TRUE;
}

NTSTATUS CIchStream::ReadEngine(PUCHAR Civ, PUSHORT Picb, PUSHORT Sr)
{
    PICH pIch = m_pWave->m_pIch;
    NTSTATUS ntStatus = pIch->PeekIch(m_ulBoxBase + X_CIV, Civ);
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pIch->PeekIch(m_ulBoxBase + X_PICB, Picb);
    }
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = pIch->PeekIch(m_ulBoxBase + X_SR, Sr);
    }
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to read the engine's position!"));
        return ntStatus;
    }
    *Civ &= BDL_MASK;
    return STATUS_SUCCESS;
}

// Takes every mapping out of the ring, the engine being paused where Civ,
// Picb and Sr say: finished ones are given back, revoked ones dropped, and
// the rest appended to m_SavedBdl, the one in progress cut to what is
// left of it (its moved bytes count into the position). Silence is
// dropped. The ring is empty afterwards.
void CIchStream::CollectRing(UCHAR Civ, USHORT Picb, USHORT Sr)
{
    const UCHAR ucFinished = FinishedEntries(Civ, Sr);
    for (UCHAR k = 0; k < m_PendingCount; k++) {
        const UCHAR ucIndex = (m_HeadIndex + k) & BDL_MASK;
        BDL_ENTRY Entry = m_pBdl[ucIndex];
        BOOLEAN bFinished = k < ucFinished;
        USHORT wMoved = 0;
        if (k == ucFinished && m_bEngineStarted && ucIndex == Civ && Picb < Entry.wLength) {
            if (Picb == 0) {
                bFinished = TRUE;
            } else {
                wMoved = Entry.wLength - Picb;
            }
        }
        if (m_bRevoked[ucIndex]) {
            // What the engine moved of a revoked mapping was played: the
            // position keeps it.
            m_Position += 2 * (ULONGLONG)(bFinished ? Entry.wLength : wMoved);
            ReownAttached(m_EntryTag[ucIndex], m_SavedCount ? &m_SavedTag[m_SavedCount - 1] : nullptr);
            continue;
        }
        if (wMoved) {
            Entry.ulAddress += 2 * (ULONG)wMoved;
            Entry.wLength = Picb;
            m_Position += 2 * (ULONGLONG)wMoved;
        }
        if (bFinished) {
            GiveBack(ucIndex);
        } else if (m_SavedCount < BDL_ENTRIES) {
            m_SavedBdl[m_SavedCount] = Entry;
            m_SavedTag[m_SavedCount] = m_EntryTag[ucIndex];
            m_SavedCount++;
        }
    }
    for (ULONG i = 0; i < BDL_ENTRIES; i++) {
        m_bRevoked[i] = FALSE;
    }
    m_HeadIndex = m_TailIndex = m_PendingCount = 0;
    m_SilenceCount = 0;
    m_bRelayout = FALSE;
    m_bPowerSnapshot = FALSE;
}

// Gives every mapping the stream holds back to the port, in the order
// obtained, none of it counted as moved: the ring's entries, the saved
// ones and those waiting behind them. The ring is empty afterwards and the
// box counts as not started.
void CIchStream::GiveBackAll()
{
    m_bEngineStarted = FALSE;
    CollectRing(m_HeadIndex, 0xFFFF, 0);
    for (UCHAR i = 0; i < m_SavedCount; i++) {
        QueueRelease(m_SavedTag[i]);
        ReleaseAttached(m_SavedTag[i]);
    }
    m_SavedCount = 0;
    for (ULONG i = 0; i < m_AttachedCount; i++) {
        QueueRelease(m_AttachedTag[i]);
    }
    m_AttachedCount = 0;
    m_bSkipToPacketEnd = FALSE;
}

// Lays m_SavedBdl out in a freshly reset box, from entry 0, each mapping
// under the tag it was obtained with.
NTSTATUS CIchStream::LayOutSaved()
{
    for (UCHAR i = 0; i < m_SavedCount; i++) {
        m_pBdl[i] = m_SavedBdl[i];
        m_EntryTag[i] = m_SavedTag[i];
        m_bRevoked[i] = FALSE;
    }
    m_HeadIndex = 0;
    m_TailIndex = m_SavedCount & BDL_MASK;
    m_PendingCount = m_SavedCount;
    m_SavedCount = 0;
    if (m_PendingCount) {
        NTSTATUS ntStatus =
            m_pWave->m_pIch->PokeIch(m_ulBoxBase + X_LVI, (UCHAR)(m_PendingCount - 1));
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("Failed to update the Last Valid Index!"));
            return ntStatus;
        }
    }
    return STATUS_SUCCESS;
}

// Resets the box and lays out again what the stream still holds.
NTSTATUS CIchStream::Relayout(UCHAR Civ, USHORT Picb, USHORT Sr)
{
    CollectRing(Civ, Picb, Sr);
    NTSTATUS ntStatus = ResetDma();
    if (!NT_SUCCESS(ntStatus)) {
        return ntStatus;
    }
    return LayOutSaved();
}

// The same, from where the engine stands now.
NTSTATUS CIchStream::RelayoutLive()
{
    PauseDma();
    UCHAR ucCiv = m_HeadIndex;
    USHORT wPicb = 0xFFFF;
    USHORT wSr = 0;
    if (m_PendingCount && m_bEngineStarted) {
        NTSTATUS ntStatus = ReadEngine(&ucCiv, &wPicb, &wSr);
        if (!NT_SUCCESS(ntStatus)) {
            return ntStatus;
        }
    }
    return Relayout(ucCiv, wPicb, wSr);
}

// Starts the engine when the ring has something to play; otherwise the
// next MappingAvailable does. It never runs on an empty ring, whose entry
// 0 may still describe a buffer the port has had back.
NTSTATUS CIchStream::StartIfFilled()
{
    if (!m_PendingCount) {
        m_bResumeOnFill = TRUE;
        return STATUS_SUCCESS;
    }
    m_bResumeOnFill = FALSE;
    return ResumeDma();
}

// Whether the box must be reset and the ring laid out again before the
// engine runs: entries to drop, silence or saved descriptors queued, or an
// engine that has run. Devices differ in what setting RPBM again does to an
// engine that has run: the ICH goes on where it stopped, others fetch the
// descriptor after the current one (the rest of it is never played) or run
// on past the last valid one. Laid out again from what the engine has not
// moved, the ring plays the same on all of them.
BOOLEAN CIchStream::EngineNeedsRelayout()
{
    return m_bRelayout || m_SilenceCount || m_SavedCount || m_bEngineStarted;
}
