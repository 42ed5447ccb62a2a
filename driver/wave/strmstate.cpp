// The wave stream's run states, format, position, allocator framing and
// device power changes.

#define STR_MODULENAME "rilvex ichstrm: "

#include "common/debug.h"
#include "hw/ichreg.h"
#include "wave/ichstrm.h"

namespace {

// Bytes of one sample frame: 1, doubled for two channels, doubled again
// for 16 bits.
ULONG BlockSize(ULONG Channels, ULONG BitsPerSample)
{
    ULONG ulBlock = 1;
    if (Channels == 2) {
        ulBlock *= 2;
    }
    if (BitsPerSample == 16) {
        ulBlock *= 2;
    }
    return ulBlock;
}

}  // namespace

// Leaving RUN (or a paused state) for STOP, ACQUIRE or PAUSE: the engine is
// paused, and a stream that was running has what it finished given back.
NTSTATUS CIchStream::PauseFromState()
{
    DOUT(DBG_STREAMENTRY, ("+PauseFromState"));

    // The state is read under the stream's lock by Service and by a
    // revocation, on other processors, to decide whether the engine runs
    // again: leaving RUN is seen together with the pause, so neither starts
    // the engine this pauses.
    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);
    const KSSTATE Was = m_State;
    m_bResumeOnFill = FALSE;
    NTSTATUS ntStatus = PauseDma();
    if (NT_SUCCESS(ntStatus) && Was == KSSTATE_RUN) {
        m_State = KSSTATE_PAUSE;
    }
    Unlock(OldIrql);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("SetState call to PauseDma failed!"));
        DOUT(DBG_STREAMENTRY, ("-PauseFromState"));
        return ntStatus;
    }

    if (Was == KSSTATE_RUN) {
        Service();
    }
    DOUT(DBG_STREAMENTRY, ("-PauseFromState"));
    return STATUS_SUCCESS;
}

// The way into RUN: a box that cannot simply resume starts afresh with
// what the stream holds (saved descriptors first, silence dropped), the
// ring is filled and the engine started. m_State is RUN on success.
NTSTATUS CIchStream::EnterRun()
{
    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);
    NTSTATUS ntStatus = EngineNeedsRelayout() ? RelayoutLive() : STATUS_SUCCESS;
    Unlock(OldIrql);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("SetState call to ResetDma failed!"));
        return ntStatus;
    }

    MappingAvailable();

    // A revocation on another processor since the relayout above, while
    // the state was not RUN yet, paused the engine and left entries to
    // drop without asking for Service: they go before the engine starts.
    // From here on a revocation asks for Service itself.
    KeAcquireSpinLock(&m_Lock, &OldIrql);
    ntStatus = m_bRelayout ? RelayoutLive() : STATUS_SUCCESS;
    if (NT_SUCCESS(ntStatus)) {
        ntStatus = StartIfFilled();
    }
    if (NT_SUCCESS(ntStatus)) {
        m_State = KSSTATE_RUN;
    }
    Unlock(OldIrql);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("SetState call to ResumeDma failed!"));
    }
    return ntStatus;
}

// A refused change keeps the old state. Leaving RUN pauses the engine and
// marks the stream paused before the step that failed, while the port
// still takes the stream to be running: it runs again, and a retry makes
// the whole change again. Any other old state was not changed.
void CIchStream::KeepState(KSSTATE Was)
{
    if (Was != KSSTATE_RUN || m_State == KSSTATE_RUN) {
        return;
    }
    if (!NT_SUCCESS(EnterRun())) {
        // The engine cannot be started again; the state stays the old one
        // all the same, as the port sees it.
        KIRQL OldIrql;
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        m_State = KSSTATE_RUN;
        KeReleaseSpinLock(&m_Lock, OldIrql);
    }
}

NTSTATUS CIchStream::SetState(KSSTATE State)
{
    DOUT(DBG_STREAMENTRY, ("+SetState"));

    switch (State) {
    case KSSTATE_ACQUIRE:
        DOUT(DBG_STREAM, ("Acquiring codec."));
        break;
    case KSSTATE_STOP:
        DOUT(DBG_STREAM, ("Stop/Pausing codec."));
        break;
    case KSSTATE_PAUSE:
        DOUT(DBG_STREAM, ("Pausing codec."));
        break;
    case KSSTATE_RUN:
        DOUT(DBG_STREAM, ("Starting codec."));
        break;
    }

    if (State == m_State) {
        DERR(("Current state equals the old state!"));
        DOUT(DBG_STREAMENTRY, ("-SetState"));
        return STATUS_SUCCESS;
    }

    // Only this thread changes the state (the port serialises a pin's
    // state requests); the lock orders it against the readers.
    const KSSTATE Was = m_State;
    KIRQL OldIrql;
    NTSTATUS ntStatus = m_pWave->m_pIch->DeviceStatus();
    if (!NT_SUCCESS(ntStatus)) {
        // A device taken down by a failed power-up runs nothing until a
        // later one brings it up again. It stopped the engine when it went
        // down, so leaving RUN touches no register: what the stream still
        // holds goes back.
        if (State == KSSTATE_RUN) {
            DERR(("SetState to RUN refused: the device failed to power up!"));
            DOUT(DBG_STREAMENTRY, ("-SetState"));
            return ntStatus;
        }
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        GiveBackAll();
        m_bResumeOnFill = FALSE;
        if (State == KSSTATE_STOP) {
            m_Position = 0;
        }
        m_State = State;
        Unlock(OldIrql);
        MappingAvailable();
        DOUT(DBG_STREAMENTRY, ("-SetState"));
        return STATUS_SUCCESS;
    }

    switch (State) {
    case KSSTATE_STOP: {
        ntStatus = PauseFromState();
        if (!NT_SUCCESS(ntStatus)) {
            KeepState(Was);
            DOUT(DBG_STREAMENTRY, ("-SetState"));
            return ntStatus;
        }

        // The descriptors still pending are kept (not given back), the one
        // in progress cut to what the engine has not moved yet; the ring
        // starts empty, in a reset box. The stop's silence goes in within
        // the same hold of the lock: a revocation or a fill in between
        // would leave a ring the decision no longer fits.
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        UCHAR ucCiv = m_HeadIndex;
        USHORT wPicb = 0xFFFF;
        USHORT wSr = 0;
        if (m_PendingCount && m_bEngineStarted && !NT_SUCCESS(ReadEngine(&ucCiv, &wPicb, &wSr))) {
            ucCiv = m_HeadIndex;
            wPicb = 0xFFFF;
            wSr = 0;
        }
        CollectRing(ucCiv, wPicb, wSr);
        ntStatus = ResetDma();
        if (!NT_SUCCESS(ntStatus)) {
            Unlock(OldIrql);
            DERR(("SetState call to ResetDma failed!"));
            KeepState(Was);
            DOUT(DBG_STREAMENTRY, ("-SetState"));
            return ntStatus;
        }
        m_Position = 0;
        if (m_SavedCount && !m_bCapture) {
            FlushDma();
        }
        Unlock(OldIrql);
        break;
    }

    case KSSTATE_ACQUIRE:
    case KSSTATE_PAUSE:
        ntStatus = PauseFromState();
        if (!NT_SUCCESS(ntStatus)) {
            KeepState(Was);
            DOUT(DBG_STREAMENTRY, ("-SetState"));
            return ntStatus;
        }

        if (m_bCapture) {
            ntStatus = m_pPortStream->TerminatePacket();
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("Terminate packet failed!"));
                KeepState(Was);
                DOUT(DBG_STREAMENTRY, ("-SetState"));
                return ntStatus;
            }
        }
        break;

    case KSSTATE_RUN:
        ntStatus = EnterRun();
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_STREAMENTRY, ("-SetState"));
            return ntStatus;
        }
        break;

    default:
        break;
    }

    KeAcquireSpinLock(&m_Lock, &OldIrql);
    m_State = State;
    KeReleaseSpinLock(&m_Lock, OldIrql);
    DOUT(DBG_STREAMENTRY, ("-SetState"));
    return STATUS_SUCCESS;
}

NTSTATUS CIchStream::SetFormat(PKSDATAFORMAT DataFormat)
{
    DOUT(DBG_STREAMENTRY, ("+SetFormat"));

    if (m_State == KSSTATE_RUN) {
        DOUT(DBG_WARNING, ("SetFormat called while running!"));
        DOUT(DBG_STREAMENTRY, ("-SetFormat"));
        return STATUS_NOT_IMPLEMENTED;
    }

    DOUT(DBG_STREAM,
         (m_bCapture ? "New capture format requested:" : "New playback format requested:"));
    const WAVEFORMATEX* pFormat = &((PKSDATAFORMAT_WAVEFORMATEX)DataFormat)->WaveFormatEx;
    if (DataFormat->FormatSize >= FORMAT_TRACE_SIZE) {
        DOUT(DBG_STREAM, ("%d kHz, %d bits per sample, %d channels.", pFormat->nSamplesPerSec,
                          pFormat->wBitsPerSample, pFormat->nChannels));
    }

    if (!IsValidStreamFormat(DataFormat, m_ulPin)) {
        DOUT(DBG_WARNING, ("Portclass passed an invalid format to SetFormat!"));
        DOUT(DBG_STREAMENTRY, ("-SetFormat"));
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS ntStatus = m_pWave->m_pIch->DeviceStatus();
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("SetFormat refused: the device failed to power up!"));
        DOUT(DBG_STREAMENTRY, ("-SetFormat"));
        return ntStatus;
    }

    ntStatus = m_pWave->SetStreamRate(pFormat->nSamplesPerSec, m_ulPin, m_bCapture);
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_WARNING, ("SetFormat failed to set the sample rate!"));
        DOUT(DBG_STREAMENTRY, ("-SetFormat"));
        return ntStatus;
    }

    m_ulSampleRate = pFormat->nSamplesPerSec;
    m_ulChannels = pFormat->nChannels;
    m_ulBitsPerSample = pFormat->wBitsPerSample;

    DOUT(DBG_STREAM, ("Format set successfully."));
    DOUT(DBG_STREAMENTRY, ("-SetFormat"));
    return STATUS_SUCCESS;
}

// Bytes the engine has moved since the last stop: what was given back,
// the finished entries not given back yet and what of the current one
// already moved. Only entries the engine has reached count, so the sum
// never runs past it or round the ring.
NTSTATUS CIchStream::GetPosition(PULONGLONG Position)
{
    DOUT(DBG_STREAMENTRY, ("+GetPosition"));

    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);

    PICH pIch = m_pWave->m_pIch;
    UCHAR ucCiv;
    UCHAR ucCivAfter;
    USHORT wPicb;
    NTSTATUS ntStatus = pIch->PeekIch(m_ulBoxBase + X_CIV, &ucCiv);
    if (!NT_SUCCESS(ntStatus)) {
        Unlock(OldIrql);
        DERR(("GetPosition failed to read the current index!"));
        DOUT(DBG_STREAMENTRY, ("-GetPosition"));
        return ntStatus;
    }
    ntStatus = pIch->PeekIch(m_ulBoxBase + X_PICB, &wPicb);
    if (NT_SUCCESS(ntStatus)) {
        // The engine may have moved to the next entry between the two
        // reads; then PICB belongs to the new one and is read again.
        ntStatus = pIch->PeekIch(m_ulBoxBase + X_CIV, &ucCivAfter);
        if (NT_SUCCESS(ntStatus) && ucCivAfter != ucCiv) {
            ucCiv = ucCivAfter;
            ntStatus = pIch->PeekIch(m_ulBoxBase + X_PICB, &wPicb);
        }
    }
    if (!NT_SUCCESS(ntStatus)) {
        Unlock(OldIrql);
        DERR(("GetPosition failed to read the current position!"));
        DOUT(DBG_STREAMENTRY, ("-GetPosition"));
        return ntStatus;
    }
    ucCiv &= BDL_MASK;

    ULONGLONG ullPosition = m_Position;
    const UCHAR ucDistance = (ucCiv - m_HeadIndex) & BDL_MASK;
    if (m_PendingCount && m_bEngineStarted && ucDistance < m_PendingCount) {
        // Revoked entries count too: what the engine moved was played.
        for (UCHAR k = 0; k < ucDistance; k++) {
            const UCHAR ucIndex = (m_HeadIndex + k) & BDL_MASK;
            ullPosition += 2 * (ULONGLONG)m_pBdl[ucIndex].wLength;
        }
        const USHORT wLength = m_pBdl[ucCiv].wLength;
        if (wPicb < wLength) {
            ullPosition += 2 * (ULONGLONG)(wLength - wPicb);
        }
    }
    *Position = ullPosition;

    Unlock(OldIrql);
    DOUT(DBG_STREAMENTRY, ("-GetPosition"));
    return STATUS_SUCCESS;
}

NTSTATUS CIchStream::NormalizePhysicalPosition(PLONGLONG PhysicalPosition)
{
    DOUT(DBG_STREAMENTRY, ("+NormalizePhysicalPosition"));

    const ULONG ulFactor = 10000000 / BlockSize(m_ulChannels, m_ulBitsPerSample);
    if (m_ulSampleRate) {
        *PhysicalPosition = (*PhysicalPosition * (LONGLONG)ulFactor) / (LONGLONG)m_ulSampleRate;
    }

    DOUT(DBG_STREAMENTRY, ("-NormalizePhysicalPosition"));
    return STATUS_SUCCESS;
}

NTSTATUS CIchStream::GetAllocatorFraming(PKSALLOCATOR_FRAMING AllocatorFraming)
{
    DOUT(DBG_STREAMENTRY, ("+GetAllocatorFraming"));

    AllocatorFraming->RequirementsFlags =
        KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY | KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY;
    AllocatorFraming->PoolType = NonPagedPool;
    AllocatorFraming->Frames = 2;
    // 10 ms of audio, in whole sample frames: at 11025 Hz that is 440
    // bytes, not 441, or the port's frame-sized mappings would split
    // samples between two descriptors. Mono frames are 2 bytes, but every
    // mapping must start 4-byte aligned: a mono stream at 44100 Hz gets
    // 880 bytes, not 882.
    const ULONG ulBlock = BlockSize(m_ulChannels, m_ulBitsPerSample);
    const ULONG ulAlign = ulBlock < 4 ? 4 : ulBlock;
    AllocatorFraming->FrameSize = ulBlock * m_ulSampleRate / 100 / ulAlign * ulAlign;
    AllocatorFraming->FileAlignment = FILE_LONG_ALIGNMENT;

    DOUT(DBG_STREAMENTRY, ("-GetAllocatorFraming"));
    return STATUS_SUCCESS;
}

// On D3 the engine is paused and where it stood is noted, since the box
// may lose its registers; on the way back from a power-down the box is
// reset and what the stream holds is laid out again from entry 0: the
// descriptors saved at a stop, or the ring's unfinished entries.
NTSTATUS CIchStream::PowerChangeNotify(POWER_STATE NewState)
{
    DOUT(DBG_POWERENTRY, ("+PowerChangeNotify"));

    if (m_State == KSSTATE_RUN) {
        DERR(("PowerChangeNotify called while running!"));
        DERR(("God Save The Queen!"));
    }

    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);
    m_bLowPower = NewState.DeviceState != PowerDeviceD0;
    Unlock(OldIrql);

    // The way back failed and the device is down: the engine was stopped
    // with it, so what the stream holds will never be played or recorded.
    // It goes back to the port, so that the packets complete.
    const NTSTATUS ntDevice = m_pWave->m_pIch->DeviceStatus();
    if (NewState.DeviceState == PowerDeviceD0 && !NT_SUCCESS(ntDevice)) {
        DERR(("The device failed to power up; giving the stream's mappings back!"));
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        GiveBackAll();
        Unlock(OldIrql);
        // The rest of the port's packets come and go back the same way.
        MappingAvailable();
        DOUT(DBG_POWERENTRY, ("-PowerChangeNotify"));
        return ntDevice;
    }

    if (NewState.DeviceState == PowerDeviceD0 && m_pWave->m_pIch->IchPoweredDown()) {
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        m_bStartAtD0 = FALSE;
        UCHAR ucCiv = m_HeadIndex;
        USHORT wPicb = 0xFFFF;
        USHORT wSr = 0;
        if (m_bPowerSnapshot) {
            ucCiv = m_SnapshotCiv;
            wPicb = m_SnapshotPicb;
            wSr = m_SnapshotSr;
        } else if (m_PendingCount && m_bEngineStarted) {
            // No D3 paused the engine on the way here (D1 and D2 leave it
            // running): it stands where it is now, once paused.
            PauseDma();
            if (!NT_SUCCESS(ReadEngine(&ucCiv, &wPicb, &wSr))) {
                ucCiv = m_HeadIndex;
                wPicb = 0xFFFF;
                wSr = 0;
            }
        }
        CollectRing(ucCiv, wPicb, wSr);
        NTSTATUS ntStatus = ResetDma();
        if (!NT_SUCCESS(ntStatus)) {
            Unlock(OldIrql);
            DERR(("PowerChangeNotify failed to reset the dma!"));
            DOUT(DBG_POWERENTRY, ("-PowerChangeNotify"));
            return ntStatus;
        }
        ntStatus = LayOutSaved();
        if (NT_SUCCESS(ntStatus) && m_State == KSSTATE_RUN) {
            ntStatus = StartIfFilled();
        }
        Unlock(OldIrql);
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_POWERENTRY, ("-PowerChangeNotify"));
            return ntStatus;
        }
    }

    if (NewState.DeviceState == PowerDeviceD0) {
        // A start asked for outside D0 happens now.
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        if (m_bStartAtD0) {
            m_bStartAtD0 = FALSE;
            // A revocation while the device was away paused the engine and
            // left entries to drop: they go before it starts, or it would
            // start on buffers the port has had back.
            if (!m_bRelayout || NT_SUCCESS(RelayoutLive())) {
                if (m_PendingCount || m_SilenceCount) {
                    ResumeDma();
                } else if (m_State == KSSTATE_RUN) {
                    m_bResumeOnFill = TRUE;
                }
            }
        }
        Unlock(OldIrql);
    }

    if (NewState.DeviceState == PowerDeviceD3) {
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        PauseDma();
        if (m_PendingCount && m_bEngineStarted && !m_bPowerSnapshot) {
            m_bPowerSnapshot =
                NT_SUCCESS(ReadEngine(&m_SnapshotCiv, &m_SnapshotPicb, &m_SnapshotSr));
        }
        Unlock(OldIrql);
    }

    DOUT(DBG_POWERENTRY, ("-PowerChangeNotify"));
    return STATUS_SUCCESS;
}
