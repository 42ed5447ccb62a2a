// The wave stream: creation, initialisation on its bus-master box, the
// engine operations and destruction.

#define STR_MODULENAME "rilvex ichstrm: "

#include "wave/ichstrm.h"

#include "common/debug.h"
#include "hw/ichreg.h"

NTSTATUS CreateIchStream(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                         POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(ClassId);
    DOUT(DBG_STREAMENTRY, ("+CreateIchStream"));

    CIchStream* pStream = new (PoolType, 'rCcP') CIchStream(UnknownOuter);
    if (!pStream) {
        DOUT(DBG_STREAMENTRY, ("-CreateIchStream"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = static_cast<PMINIPORTWAVEPCISTREAM>(pStream);
    (*Unknown)->AddRef();

    DOUT(DBG_STREAMENTRY, ("-CreateIchStream"));
    return STATUS_SUCCESS;
}

// Teardown runs in the order of dependence: the engine is paused through m_pWave, the descriptor
// list is freed through m_pWave's DMA adapter, and only then is m_pWave released. Moving that
// release up would leave FreeBdlBuffer without an adapter.
CIchStream::~CIchStream()
{
    DOUT(DBG_STREAMENTRY, ("+~CIchStream"));

    // A failed Init leaves m_pWave null, so m_Lock is taken here only after Init has initialised
    // it.
    if (m_pWave) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&m_Lock, &OldIrql);
        PauseDma();
        KeReleaseSpinLock(&m_Lock, OldIrql);
        // The pin's slot is cleared only if it still holds this stream, so another stream
        // registered there keeps its place.
        if (m_pWave->m_pStreams[m_ulPin] == this) {
            m_pWave->SetPinStream(m_ulPin, nullptr);
        }
    }
    if (m_pServiceGroup) {
        m_pServiceGroup->Release();
        m_pServiceGroup = nullptr;
    }
    FreeBdlBuffer();
    if (m_pPortStream) {
        m_pPortStream->Release();
        m_pPortStream = nullptr;
    }
    if (m_pWave) {
        static_cast<PMINIPORTWAVEPCI>(m_pWave)->Release();
        m_pWave = nullptr;
    }

    DOUT(DBG_STREAMENTRY, ("-~CIchStream"));
}

// Both accepted IDs yield the same interface pointer with a reference added for the caller. For
// any other ID *Object is set to null.
NTSTATUS CIchStream::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    DOUT(DBG_STREAMENTRY, ("+NonDelegatingQueryInterface"));

    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWavePciStream)) {
        *Object = static_cast<PMINIPORTWAVEPCISTREAM>(this);
        static_cast<PMINIPORTWAVEPCISTREAM>(this)->AddRef();
        DOUT(DBG_STREAMENTRY, ("-NonDelegatingQueryInterface"));
        return STATUS_SUCCESS;
    }

    *Object = nullptr;
    DOUT(DBG_WARNING, ("WARNING!  Query for interface failed!"));
    DOUT(DBG_STREAMENTRY, ("-NonDelegatingQueryInterface"));
    return STATUS_INVALID_PARAMETER;
}

// Takes what the stream needs step by step, and each failure exit undoes just the steps before it.
// *ServiceGroup is written only on success.
NTSTATUS CIchStream::Init(CIchWave* Miniport, PPORTWAVEPCISTREAM PortStream, ULONG Pin,
                          BOOLEAN Capture, PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup)
{
    DOUT(DBG_STREAMENTRY, ("+Init"));

    // The cast requires DataFormat to be a KSDATAFORMAT_WAVEFORMATEX; the caller must pass no
    // other kind.
    const WAVEFORMATEX* pFormat = &((PKSDATAFORMAT_WAVEFORMATEX)DataFormat)->WaveFormatEx;
    m_ulSampleRate = pFormat->nSamplesPerSec;
    m_ulChannels = pFormat->nChannels;
    m_ulBitsPerSample = pFormat->wBitsPerSample;

    // The group is created before the miniport and port stream are referenced, so this failure
    // exit has nothing to release.
    NTSTATUS ntStatus = PcNewServiceGroup(&m_pServiceGroup, nullptr);
    if (!NT_SUCCESS(ntStatus) || !m_pServiceGroup) {
        m_pServiceGroup = nullptr;
        DERR(("Portclass failed to create the service group!"));
        DOUT(DBG_STREAMENTRY, ("-Init"));
        // A success status with a null group is turned into an error, otherwise the caller would
        // take the stream as initialised.
        return NT_SUCCESS(ntStatus) ? STATUS_INSUFFICIENT_RESOURCES : ntStatus;
    }

    m_pWave = Miniport;
    static_cast<PMINIPORTWAVEPCI>(m_pWave)->AddRef();
    m_pPortStream = PortStream;
    m_pPortStream->AddRef();
    m_bCapture = Capture;
    m_ulPin = Pin;

    // Every playback stream uses the PO box. Capture uses PI for PIN_WAVEIN and MC for any other
    // pin.
    if (!Capture) {
        m_ulBoxBase = PO_BASE;
    } else if (Pin == PIN_WAVEIN) {
        m_ulBoxBase = PI_BASE;
    } else {
        m_ulBoxBase = MC_BASE;
    }

    PDMA_ADAPTER pAdapter = (PDMA_ADAPTER)m_pWave->m_pDmaAdapter;
    // The buffer is asked for uncached (FALSE). FreeBdlBuffer must pass the same size, addresses
    // and cache flag, so change them together.
    m_pBdlBuffer = pAdapter ? pAdapter->DmaOperations->AllocateCommonBuffer(
                                  pAdapter, BDL_BUFFER_SIZE, &m_BdlBufferAddress, FALSE)
                            : nullptr;
    if (!m_pBdlBuffer) {
        ReleaseInitReferences();
        DERR(("Failed to allocate the buffer descriptor list!"));
        DOUT(DBG_STREAMENTRY, ("-Init"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The box ignores the low three bits of BDBAR, so the list starts on
    // the next multiple of 8 when the buffer does not.
    m_pBdl = (PBDL_ENTRY)m_pBdlBuffer;
    m_ulBdlAddress = m_BdlBufferAddress.u.LowPart;
    // For example, an address ending in 0x1004 gives 4, so bus address and pointer both move up 4
    // bytes to 0x1008. The 32 entries of 8 bytes take 256 of the 4096 bytes, so a shift of at most
    // 7 fits. m_pBdlBuffer keeps the unshifted pointer for freeing.
    ULONG ulMisalignment = m_ulBdlAddress & 7;
    if (ulMisalignment) {
        m_ulBdlAddress += 8 - ulMisalignment;
        m_pBdl = (PBDL_ENTRY)((PUCHAR)m_pBdlBuffer + 8 - ulMisalignment);
    }

    // The lock and the state are set up before ResetDma, which must be called with the lock held
    // and reads m_State.
    KeInitializeSpinLock(&m_Lock);
    m_State = KSSTATE_STOP;

    KIRQL OldIrql;
    KeAcquireSpinLock(&m_Lock, &OldIrql);
    ntStatus = ResetDma();
    KeReleaseSpinLock(&m_Lock, OldIrql);
    if (!NT_SUCCESS(ntStatus)) {
        // The list goes first, because freeing it needs the adapter reached through m_pWave, which
        // the next call clears.
        FreeBdlBuffer();
        ReleaseInitReferences();
        DERR(("Failed to reset the dma!"));
        DOUT(DBG_STREAMENTRY, ("-Init"));
        return ntStatus;
    }

    m_HeadIndex = m_TailIndex = m_PendingCount = 0;
    m_Position = 0;
    m_SilenceCount = 0;

    *ServiceGroup = m_pServiceGroup;
    // The caller gets a reference of its own; the stream's first one is released in the
    // destructor.
    m_pServiceGroup->AddRef();

    DOUT(DBG_STREAM, (Capture ? "Creating capture stream." : "Creating playback stream."));
    DOUT(DBG_STREAMENTRY, ("-Init"));
    return STATUS_SUCCESS;
}

// What a failed Init has taken, released in reverse order.
void CIchStream::ReleaseInitReferences()
{
    // Each pointer is nulled after its release, so the destructor does not release it a second
    // time.
    if (m_pPortStream) {
        m_pPortStream->Release();
        m_pPortStream = nullptr;
    }
    if (m_pWave) {
        static_cast<PMINIPORTWAVEPCI>(m_pWave)->Release();
        m_pWave = nullptr;
    }
    if (m_pServiceGroup) {
        m_pServiceGroup->Release();
        m_pServiceGroup = nullptr;
    }
}

void CIchStream::FreeBdlBuffer()
{
    // Must run while m_pWave is still set. Clearing the pointers makes a second call do nothing.
    if (m_pBdlBuffer) {
        if (m_pWave && m_pWave->m_pDmaAdapter) {
            PDMA_ADAPTER pAdapter = (PDMA_ADAPTER)m_pWave->m_pDmaAdapter;
            pAdapter->DmaOperations->FreeCommonBuffer(pAdapter, BDL_BUFFER_SIZE,
                                                      m_BdlBufferAddress, m_pBdlBuffer, FALSE);
        }
        m_pBdlBuffer = nullptr;
        m_pBdl = nullptr;
    }
}

// Clears only the run bit and returns without waiting for the engine to halt; ResetDma does that
// wait itself. m_bEngineStarted is left alone, since a pause does not reset the box's position.
NTSTATUS CIchStream::PauseDma()
{
    DOUT(DBG_STREAMENTRY, ("+PauseDma"));

    UCHAR ucControl;
    NTSTATUS ntStatus = m_pWave->m_pIch->PeekIch(m_ulBoxBase + X_CR, &ucControl);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("PauseDma failed to read control register!"));
        DOUT(DBG_STREAMENTRY, ("-PauseDma"));
        return ntStatus;
    }
    ntStatus = m_pWave->m_pIch->PokeIch(m_ulBoxBase + X_CR, (UCHAR)(ucControl & ~CR_RPBM));
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("PauseDma failed to clear RPBM!"));
    }

    DOUT(DBG_STREAMENTRY, ("-PauseDma"));
    return ntStatus;
}

NTSTATUS CIchStream::ResumeDma()
{
    DOUT(DBG_STREAMENTRY, ("+ResumeDma"));

    // Outside D0 the box may have lost its registers and the device is not
    // to move data; the start waits for the way back to D0.
    if (m_bLowPower) {
        // Success here means that the start has been noted, not that the engine runs.
        m_bStartAtD0 = TRUE;
        DOUT(DBG_STREAMENTRY, ("-ResumeDma"));
        return STATUS_SUCCESS;
    }

    UCHAR ucControl;
    NTSTATUS ntStatus = m_pWave->m_pIch->PeekIch(m_ulBoxBase + X_CR, &ucControl);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("ResumeDma failed to read control register!"));
        DOUT(DBG_STREAMENTRY, ("-ResumeDma"));
        return ntStatus;
    }
    ntStatus = m_pWave->m_pIch->PokeIch(m_ulBoxBase + X_CR, (UCHAR)(ucControl | CR_RPBM));
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("ResumeDma failed to set RPBM!"));
    } else {
        // Set only once the write has succeeded, because it tells other code that CIV and PICB are
        // meaningful.
        m_bEngineStarted = TRUE;
    }

    DOUT(DBG_STREAMENTRY, ("-ResumeDma"));
    return ntStatus;
}

// The longest wait, in microseconds, for the engine to halt before a
// reset. Paused, the engine halts once the frame in progress has moved, so
// two frames cover a frame begun just as RPBM was cleared. The frame may be
// one at a lower rate than the stream's own (a format change while paused
// reprograms the converter before the pause has halted), so the frames are
// those of the lowest rate offered, 7200 Hz: 280 us. The wait runs at
// DISPATCH_LEVEL with the stream's lock held, which holds off this stream's
// Service and fills and nothing else; it ends as soon as DCH is seen (at
// once when the engine was already halted, within a frame at the stream's
// rate otherwise), so the bound is reached only by a device that does not
// halt, and then costs at most those two frames.
constexpr ULONG LOWEST_RATE = 7200;
constexpr ULONG DMA_HALT_WAIT_US = (2 * 1000000 + LOWEST_RATE - 1) / LOWEST_RATE + 2;

NTSTATUS CIchStream::ResetDma()
{
    DOUT(DBG_STREAMENTRY, ("+ResetDma"));

    if (m_State == KSSTATE_RUN) {
        DOUT(DBG_INFO, ("ResetDma called while in KSSTATE_RUN"));
    }

    PICH pIch = m_pWave->m_pIch;
    UCHAR ucControl;
    NTSTATUS ntStatus = pIch->PeekIch(m_ulBoxBase + X_CR, &ucControl);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("ResetDma failed to read control register!"));
        DOUT(DBG_STREAMENTRY, ("-ResetDma"));
        return ntStatus;
    }
    // The engine is paused first in every state (a stopped stream may
    // still be playing its stop silence), and the value written back after
    // the reset never has RPBM set: the reset box's BDBAR is 0 until it is
    // written below.
    ucControl &= (UCHAR)~CR_RPBM;
    ntStatus = pIch->PokeIch(m_ulBoxBase + X_CR, ucControl);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("PauseDma failed to clear RPBM!"));
        DOUT(DBG_STREAMENTRY, ("-ResetDma"));
        return ntStatus;
    }
    // The registers may be reset only once the engine has halted (DCH);
    // it halts within a frame, so the wait is short and bounded.
    for (ULONG ulWait = 0;; ulWait++) {
        USHORT wStatus;
        if (!NT_SUCCESS(pIch->PeekIch(m_ulBoxBase + X_SR, &wStatus)) || (wStatus & SR_DCH)) {
            break;
        }
        if (ulWait == DMA_HALT_WAIT_US) {
            DERR(("ResetDma: the engine did not halt!"));
            break;
        }
        KeStallExecutionProcessor(1);
    }

    ntStatus = pIch->PokeIch(m_ulBoxBase + X_CR, (UCHAR)(ucControl | CR_RR));
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("ResetDma failed to reset the hardware!"));
        DOUT(DBG_STREAMENTRY, ("-ResetDma"));
        return ntStatus;
    }
    m_bEngineStarted = FALSE;

    ntStatus = pIch->PokeIch(m_ulBoxBase + X_CR,
                             (UCHAR)((ucControl & ~(CR_RR | CR_RPBM)) | CR_IOCE | CR_LVBIE));
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("ResetDma failed to enable interrupts!"));
        DOUT(DBG_STREAMENTRY, ("-ResetDma"));
        return ntStatus;
    }

    ntStatus = pIch->PokeIch(m_ulBoxBase + X_BDBAR, m_ulBdlAddress);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("ResetDma failed to set BDBAR!"));
    }

    DOUT(DBG_STREAMENTRY, ("-ResetDma"));
    return ntStatus;
}

// Queues one silence descriptor at the ring's tail and starts the engine
// on it, so a stopped playback stream ends in zeros. The caller holds
// m_Lock, in the same hold in which it found the silence due.
NTSTATUS CIchStream::FlushDma()
{
    DOUT(DBG_STREAMENTRY, ("+FlushDma"));

    const ULONG ulSilence = m_pWave->m_SilenceBufferAddress.u.LowPart;
    if (!ulSilence) {
        DOUT(DBG_STREAMENTRY, ("-FlushDma"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    PBDL_ENTRY pEntry = &m_pBdl[m_TailIndex];
    pEntry->ulAddress = ulSilence;
    pEntry->wLength = SILENCE_BUFFER_SIZE / 2;
    pEntry->wPolicy = BDL_IOC | BDL_BUP;
    m_bRevoked[m_TailIndex] = FALSE;
    if (!NT_SUCCESS(m_pWave->m_pIch->PokeIch(m_ulBoxBase + X_LVI, m_TailIndex))) {
        DERR(("Failed to update the Last Valid Index!"));
    }
    m_TailIndex = (m_TailIndex + 1) & BDL_MASK;
    m_SilenceCount++;
    ResumeDma();

    DOUT(DBG_STREAMENTRY, ("-FlushDma"));
    return STATUS_SUCCESS;
}
