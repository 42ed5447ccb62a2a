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

namespace {

// Mappings taken per MappingAvailable call; the rest wait for the next.
constexpr ULONG MAPPINGS_PER_CALL = 5;

}  // namespace

void CIchStream::MappingAvailable()
{
    DOUT(DBG_STREAMENTRY, ("+MappingAvailable"));

    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);

    if (m_PendingCount >= BDL_ENTRIES || m_SilenceCount || m_SavedCount) {
        KeReleaseSpinLock(&m_Lock, OldIrql);
        DOUT(DBG_STREAMENTRY, ("-MappingAvailable"));
        return;
    }

    for (ULONG ulTaken = 0; ulTaken < MAPPINGS_PER_CALL && m_PendingCount < BDL_ENTRIES;) {
        PHYSICAL_ADDRESS PhysicalAddress;
        PVOID VirtualAddress;
        ULONG ulBytes;
        ULONG ulFlags;
        if (!NT_SUCCESS(m_pPortStream->GetMapping((PVOID)(ULONG_PTR)m_NextTag, &PhysicalAddress,
                                                  &VirtualAddress, &ulBytes, &ulFlags))) {
            break;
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

        PBDL_ENTRY pEntry = &m_pBdl[m_TailIndex];
        pEntry->ulAddress = PhysicalAddress.u.LowPart;
        pEntry->wLength = (USHORT)(ulBytes / 2);
        pEntry->wPolicy = ulFlags ? (BDL_IOC | BDL_BUP) : BDL_BUP;
        m_EntryTag[m_TailIndex] = m_NextTag;
        m_bRevoked[m_TailIndex] = FALSE;
        // The tag is the port's now, counted in the ring or not, so it is
        // not handed out again.
        m_NextTag = (m_NextTag + 1) & BDL_MASK;

        if (!NT_SUCCESS(m_pWave->m_pIch->PokeIch(m_ulBoxBase + X_LVI, m_TailIndex))) {
            DERR(("Failed to update the Last Valid Index!"));
            break;
        }
        m_TailIndex = (m_TailIndex + 1) & BDL_MASK;
        m_PendingCount++;
        ulTaken++;
    }

    if (m_bResumeOnFill && m_PendingCount) {
        StartIfFilled();
    }

    KeReleaseSpinLock(&m_Lock, OldIrql);
    DOUT(DBG_STREAMENTRY, ("-MappingAvailable"));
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

// Gives the head entry's mapping back to the port and counts it into the
// position.
NTSTATUS CIchStream::GiveBack(UCHAR Index)
{
    NTSTATUS ntStatus = m_pPortStream->ReleaseMapping((PVOID)(ULONG_PTR)m_EntryTag[Index]);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Portclass won't release the mapping!"));
        return ntStatus;
    }
    m_Position += 2 * (ULONGLONG)m_pBdl[Index].wLength;
    return STATUS_SUCCESS;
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
        KeReleaseSpinLock(&m_Lock, OldIrql);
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
        UCHAR ucDistance = (ucCiv - m_HeadIndex) & BDL_MASK;
        UCHAR ucFinished = m_bEngineStarted && ucDistance < m_PendingCount ? ucDistance : 0;
        for (UCHAR i = 0; i < ucFinished; i++) {
            if (!NT_SUCCESS(GiveBack(m_HeadIndex))) {
                break;
            }
            m_HeadIndex = (m_HeadIndex + 1) & BDL_MASK;
            m_PendingCount--;
        }

        ntStatus = m_pWave->m_pIch->PeekIch(m_ulBoxBase + X_SR, &wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            KeReleaseSpinLock(&m_Lock, OldIrql);
            DERR(("Failed to read status register!"));
            DOUT(DBG_STREAMENTRY, ("-Service"));
            return;
        }
        // The engine halted on the head entry, the last valid one, and has
        // processed it.
        if ((wStatus & SR_CELV) && m_PendingCount && m_HeadIndex == ucCiv && m_bEngineStarted) {
            if (!NT_SUCCESS(GiveBack(m_HeadIndex))) {
                KeReleaseSpinLock(&m_Lock, OldIrql);
                DOUT(DBG_STREAMENTRY, ("-Service"));
                return;
            }
            m_HeadIndex = (m_HeadIndex + 1) & BDL_MASK;
            m_PendingCount--;
        }
    }

    KeReleaseSpinLock(&m_Lock, OldIrql);
    MappingAvailable();
    DOUT(DBG_STREAMENTRY, ("-Service"));
}

// Marks the mapping with this tag revoked. TRUE when it is in the ring;
// a saved one is simply dropped.
BOOLEAN CIchStream::RevokeTag(UCHAR Tag)
{
    for (UCHAR k = 0; k < m_PendingCount; k++) {
        UCHAR ucIndex = (m_HeadIndex + k) & BDL_MASK;
        if (m_EntryTag[ucIndex] == Tag && !m_bRevoked[ucIndex]) {
            m_bRevoked[ucIndex] = TRUE;
            return TRUE;
        }
    }
    for (UCHAR i = 0; i < m_SavedCount; i++) {
        if (m_SavedTag[i] == Tag) {
            for (UCHAR j = i + 1; j < m_SavedCount; j++) {
                m_SavedBdl[j - 1] = m_SavedBdl[j];
                m_SavedTag[j - 1] = m_SavedTag[j];
            }
            m_SavedCount--;
            break;
        }
    }
    return FALSE;
}

// The revoked mappings belong to the port again: they are never given
// back. One in the ring may be under the engine (in progress, prefetched
// or merely queued), so the engine is paused at once and the ring laid
// out again without them before it runs on; a running stream gets that
// from its Service, which is requested here.
NTSTATUS CIchStream::RevokeMappings(PVOID FirstTag, PVOID LastTag, PULONG MappingsRevoked)
{
    DOUT(DBG_STREAMENTRY, ("+RevokeMappings"));

    const UCHAR ucFirst = (UCHAR)(ULONG_PTR)FirstTag;
    const UCHAR ucLast = (UCHAR)(ULONG_PTR)LastTag;
    const ULONG ulCount = ucFirst <= ucLast ? ucLast - ucFirst + 1 : ucLast - ucFirst + 33;

    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);

    BOOLEAN bInRing = FALSE;
    for (ULONG i = 0; i < ulCount && i < BDL_ENTRIES; i++) {
        if (RevokeTag((ucFirst + i) & BDL_MASK)) {
            bInRing = TRUE;
        }
    }
    if (bInRing) {
        PauseDma();
        m_bRelayout = TRUE;
        if (m_State == KSSTATE_RUN) {
            m_pWave->m_pPort->Notify(m_pServiceGroup);
        }
    }

    KeReleaseSpinLock(&m_Lock, OldIrql);

    *MappingsRevoked = ulCount;
    DOUT(DBG_STREAMENTRY, ("-RevokeMappings"));
    return STATUS_SUCCESS;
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
        if (m_bRevoked[ucIndex]) {
            continue;
        }
        BDL_ENTRY Entry = m_pBdl[ucIndex];
        BOOLEAN bFinished = k < ucFinished;
        if (k == ucFinished && m_bEngineStarted && ucIndex == Civ && Picb < Entry.wLength) {
            if (Picb == 0) {
                bFinished = TRUE;
            } else {
                const USHORT wMoved = Entry.wLength - Picb;
                Entry.ulAddress += 2 * (ULONG)wMoved;
                Entry.wLength = Picb;
                m_Position += 2 * (ULONGLONG)wMoved;
            }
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
// engine that has run to a halt or is not on the head entry (which a
// resume would not continue from reliably).
BOOLEAN CIchStream::EngineNeedsRelayout()
{
    if (m_bRelayout || m_SilenceCount || m_SavedCount) {
        return TRUE;
    }
    if (!m_bEngineStarted) {
        return FALSE;
    }
    if (!m_PendingCount) {
        return TRUE;
    }
    UCHAR ucCiv;
    USHORT wSr;
    PICH pIch = m_pWave->m_pIch;
    if (!NT_SUCCESS(pIch->PeekIch(m_ulBoxBase + X_CIV, &ucCiv)) ||
        !NT_SUCCESS(pIch->PeekIch(m_ulBoxBase + X_SR, &wSr))) {
        return FALSE;
    }
    return (ucCiv & BDL_MASK) != m_HeadIndex || (wSr & SR_CELV);
}
