// The wave miniport: creation, interface queries, initialisation, stream
// creation and the forwarding of power changes to the streams.

#define STR_MODULENAME "rilvex ichwave: "

#include "wave/ichwave.h"

#include "common/debug.h"
#include "wave/ichstrm.h"

NTSTATUS CreateIchWave(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                       POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(ClassId);
    DOUT(DBG_WAVE, ("+CreateIchWave"));

    CIchWave* pWave = new (PoolType, 'rCcP') CIchWave(UnknownOuter);
    if (!pWave) {
        DOUT(DBG_WAVE, ("-CreateIchWave"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    *Unknown = static_cast<PMINIPORTWAVEPCI>(pWave);
    (*Unknown)->AddRef();

    DOUT(DBG_WAVE, ("-CreateIchWave"));
    return STATUS_SUCCESS;
}

CIchWave::~CIchWave()
{
    DOUT(DBG_WAVE, ("+~CIchWave"));

    // The interrupt goes first: its routine uses m_pIch and m_pPort, which must stay valid until
    // it can no longer run.
    if (m_pInterruptSync) {
        m_pInterruptSync->Disconnect();
        m_pInterruptSync->Release();
        m_pInterruptSync = nullptr;
    }
    m_pDmaAdapter = nullptr;
    // FreeBuffer returns the silence buffer that Init allocated from this channel, so it has to
    // come before the channel's own Release. The pointer is null when Init failed before creating
    // the channel.
    if (m_pDmaChannel) {
        m_pDmaChannel->FreeBuffer();
        m_pDmaChannel->Release();
        m_pDmaChannel = nullptr;
    }
    if (m_pPort) {
        m_pPort->Release();
        m_pPort = nullptr;
    }
    if (m_pIch) {
        m_pIch->Release();
        m_pIch = nullptr;
    }
    if (m_pPelk) {
        m_pPelk->Release();
        m_pPelk = nullptr;
    }

    DOUT(DBG_WAVE, ("-~CIchWave"));
}

NTSTATUS CIchWave::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Object)
{
    DOUT(DBG_WAVE, ("+NonDelegatingQueryInterface"));

    PUNKNOWN pInterface = nullptr;
    // The class inherits IUnknown through more than one base, so a request for IID_IUnknown must
    // settle on one of them. It gets the same pointer that CreateIchWave returns.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniport) ||
        IsEqualGUIDAligned(InterfaceId, IID_IMiniportWavePci)) {
        pInterface = static_cast<PMINIPORTWAVEPCI>(this);
    } else if (IsEqualGUIDAligned(InterfaceId, IID_IPowerNotify)) {
        // This base has its own vtable pointer inside the object, so the cast must name the exact
        // interface; the miniport pointer would not do for power calls.
        pInterface = static_cast<PPOWERNOTIFY>(this);
    }

    *Object = pInterface;
    if (!pInterface) {
        DOUT(DBG_WARNING, ("WARNING!  Query for interface failed!"));
        DOUT(DBG_WAVE, ("-NonDelegatingQueryInterface"));
        return STATUS_INVALID_PARAMETER;
    }

    pInterface->AddRef();
    DOUT(DBG_WAVE, ("-NonDelegatingQueryInterface"));
    return STATUS_SUCCESS;
}

NTSTATUS CIchWave::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVEPCI Port,
                        PSERVICEGROUP* ServiceGroup)
{
    UNREFERENCED_PARAMETER(ServiceGroup);
    DOUT(DBG_WAVE, ("+Init"));

    // No interrupt and two interrupts are both refused. Nothing has been taken yet, so this path
    // has no references to release.
    if (ResourceList->NumberOfEntriesOfType(CmResourceTypeInterrupt) != 1) {
        DERR(("Invalid resources given by OS!"));
        DOUT(DBG_WAVE, ("-Init"));
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    NTSTATUS ntStatus = UnknownAdapter->QueryInterface(IID_IIch, (PVOID*)&m_pIch);
    if (!NT_SUCCESS(ntStatus)) {
        m_pIch = nullptr;
        DERR(("Couldn't get the ich interface!"));
        DOUT(DBG_WAVE, ("-Init"));
        return ntStatus;
    }

    ntStatus = UnknownAdapter->QueryInterface(IID_IPelk, (PVOID*)&m_pPelk);
    if (!NT_SUCCESS(ntStatus)) {
        m_pPelk = nullptr;
        ReleaseInitReferences();
        DERR(("Couldn't get the pelk interface!"));
        DOUT(DBG_WAVE, ("-Init"));
        return ntStatus;
    }

    // SetSampleRate and SetMicSampleRate later pick the accepted rates from ulSrcMode in this
    // copy, without asking the codec again.
    ntStatus = m_pPelk->GetCodecConfiguration(&m_CodecConfiguration);
    if (!NT_SUCCESS(ntStatus)) {
        ReleaseInitReferences();
        DERR(("Init failed to get condec configuration!"));
        DOUT(DBG_WAVE, ("-Init"));
        return ntStatus;
    }

    // The interrupt routine reads the pin table as soon as the interrupt is
    // connected, which may be at once (a status the firmware left set) and
    // on another processor: the table is set before the connection.
    for (ULONG i = 0; i < PIN_STREAM_COUNT; i++) {
        m_pStreams[i] = nullptr;
    }

    // Success with a null object counts as failure too, and the return below turns it into
    // STATUS_INSUFFICIENT_RESOURCES so that Init cannot report success without an interrupt.
    ntStatus = PcNewInterruptSync(&m_pInterruptSync, nullptr, ResourceList, 0,
                                  InterruptSyncModeNormal);
    if (!NT_SUCCESS(ntStatus) || !m_pInterruptSync) {
        m_pInterruptSync = nullptr;
        ReleaseInitReferences();
        DERR(("Portclass failed to create an InterruptSync object!"));
        DOUT(DBG_WAVE, ("-Init"));
        return NT_SUCCESS(ntStatus) ? STATUS_INSUFFICIENT_RESOURCES : ntStatus;
    }

    // The context is cast to PMINIPORTWAVEPCI before it becomes a PVOID because the interrupt
    // routine casts back through that same type. With several bases, a mismatch between the two
    // casts could yield a wrong object address.
    ntStatus = m_pInterruptSync->RegisterServiceRoutine(
        InterruptServiceRoutine, static_cast<PVOID>(static_cast<PMINIPORTWAVEPCI>(this)), FALSE);
    if (!NT_SUCCESS(ntStatus)) {
        ReleaseInitReferences();
        DERR(("Failed to register the ISR!"));
        DOUT(DBG_WAVE, ("-Init"));
        return ntStatus;
    }

    // From here the interrupt routine may run, so m_pIch is already set. m_pPort is not, but the
    // routine touches it only for a pin with a stream, and the table is still empty.
    ntStatus = m_pInterruptSync->Connect();
    if (!NT_SUCCESS(ntStatus)) {
        ReleaseInitReferences();
        DERR(("Failed to connect the interrupt!"));
        DOUT(DBG_WAVE, ("-Init"));
        return ntStatus;
    }

    // The channel is scatter/gather with 32-bit addresses and 64-bit ones off. This matches the
    // descriptors, whose address is a ULONG: MappingAvailable passes on only the low part of each
    // physical address.
    ntStatus = Port->NewMasterDmaChannel(&m_pDmaChannel, nullptr, NonPagedPool, nullptr, TRUE,
                                         TRUE, FALSE, FALSE, Width32Bits, MaximumDmaSpeed,
                                         0x2001, 0);
    if (!NT_SUCCESS(ntStatus) || !m_pDmaChannel) {
        m_pDmaChannel = nullptr;
        // ReleaseInitReferences only releases the sync object. This is the one failure path after
        // Connect, so it has to disconnect first.
        m_pInterruptSync->Disconnect();
        ReleaseInitReferences();
        DERR(("Portclass failed to create the dma channel!"));
        DOUT(DBG_WAVE, ("-Init"));
        return NT_SUCCESS(ntStatus) ? STATUS_INSUFFICIENT_RESOURCES : ntStatus;
    }

    m_pDmaAdapter = m_pDmaChannel->GetAdapterObject();

    // No failure return follows, which is why ReleaseInitReferences handles neither the port nor
    // the DMA channel; the destructor releases both.
    m_pPort = Port;
    m_pPort->AddRef();

    // The silence that stopping playback streams play out.
    m_pDmaChannel->AllocateBuffer(SILENCE_BUFFER_SIZE, nullptr);
    if (m_pDmaChannel->BufferSize() != SILENCE_BUFFER_SIZE) {
        DERR(("WARNING: Buffer size wrong!"));
    }
    PVOID pSilence = m_pDmaChannel->SystemAddress();
    // A missing silence buffer does not fail Init; the physical address is then recorded as 0.
    if (pSilence) {
        m_SilenceBufferAddress = m_pDmaChannel->PhysicalAddress();
        RtlZeroMemory(pSilence, SILENCE_BUFFER_SIZE);
    } else {
        m_SilenceBufferAddress.QuadPart = 0;
    }

    DOUT(DBG_WAVE, ("-Init"));
    return STATUS_SUCCESS;
}

// What a failed Init has taken, released in reverse order, so that a failed
// Init leaves no references behind.
void CIchWave::ReleaseInitReferences()
{
    DOUT(DBG_WAVE, ("+ReleaseInitReferences"));

    // Each pointer is cleared after its release, so the destructor, which tests the same members,
    // does not release it again.
    if (m_pInterruptSync) {
        m_pInterruptSync->Release();
        m_pInterruptSync = nullptr;
    }
    if (m_pPelk) {
        m_pPelk->Release();
        m_pPelk = nullptr;
    }
    if (m_pIch) {
        m_pIch->Release();
        m_pIch = nullptr;
    }

    DOUT(DBG_WAVE, ("-ReleaseInitReferences"));
}

BOOLEAN IsValidStreamFormat(PKSDATAFORMAT DataFormat, ULONG Pin)
{
    // The size is tested first, and the short-circuit keeps the later reads inside the buffer: an
    // 80-byte format ends before cbSize and is refused, while 82 bytes are enough.
    if (DataFormat->FormatSize < FORMAT_MIN_SIZE ||
        !IsEqualGUIDAligned(DataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO) ||
        !IsEqualGUIDAligned(DataFormat->SubFormat, KSDATAFORMAT_SUBTYPE_PCM) ||
        !IsEqualGUIDAligned(DataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        return FALSE;
    }
    const WAVEFORMATEX* pWave = &((PKSDATAFORMAT_WAVEFORMATEX)DataFormat)->WaveFormatEx;
    // The sample rate is not judged here, since it depends on the codec's mode; SetStreamRate
    // checks it.
    return pWave->wFormatTag == WAVE_FORMAT_PCM && pWave->wBitsPerSample == 16 &&
           pWave->nChannels == (Pin == PIN_MICIN ? 1 : 2);
}

NTSTATUS CIchWave::NewStream(PMINIPORTWAVEPCISTREAM* Stream, PUNKNOWN OuterUnknown,
                             POOL_TYPE PoolType, PPORTWAVEPCISTREAM PortStream, ULONG Pin,
                             BOOLEAN Capture, PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                             PSERVICEGROUP* ServiceGroup)
{
    UNREFERENCED_PARAMETER(OuterUnknown);
    DOUT(DBG_WAVE, ("+NewStream"));

    if (Pin >= PIN_STREAM_COUNT) {
        DERR(("Portclass tried to create a stream on an invalid pin!"));
        DOUT(DBG_WAVE, ("-NewStream"));
        return STATUS_INVALID_PARAMETER;
    }
    if (m_pStreams[Pin]) {
        DERR(("Portclass tried to create a stream on an allocated pin!"));
        DOUT(DBG_WAVE, ("-NewStream"));
        return STATUS_INVALID_PARAMETER;
    }

    DOUT(DBG_STREAM, (Capture ? "NewStream capture format:" : "NewStream playback format:"));
    if (DataFormat->FormatSize >= FORMAT_TRACE_SIZE) {
        const WAVEFORMATEX* pWave = &((PKSDATAFORMAT_WAVEFORMATEX)DataFormat)->WaveFormatEx;
        DOUT(DBG_STREAM, ("%d kHz, %d bits per sample, %d channels.", pWave->nSamplesPerSec,
                          pWave->wBitsPerSample, pWave->nChannels));
    }

    if (!IsValidStreamFormat(DataFormat, Pin)) {
        DOUT(DBG_WARNING, ("Portclass passed an invalid format to NewStream!"));
        DOUT(DBG_WAVE, ("-NewStream"));
        return STATUS_INVALID_PARAMETER;
    }

    // A device taken down by a failed power-up opens nothing until a later
    // one brings it up again.
    NTSTATUS ntStatus = m_pIch->DeviceStatus();
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("NewStream refused: the device failed to power up!"));
        DOUT(DBG_WAVE, ("-NewStream"));
        return ntStatus;
    }

    ntStatus = SetStreamRate(
        ((PKSDATAFORMAT_WAVEFORMATEX)DataFormat)->WaveFormatEx.nSamplesPerSec, Pin, Capture);
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_WARNING, ("NewStream failed to set the sample rate!"));
        DOUT(DBG_WAVE, ("-NewStream"));
        return ntStatus;
    }
    DOUT(DBG_STREAM, ("Format set successfully."));

    PUNKNOWN pUnknown = nullptr;
    ntStatus = CreateIchStream(&pUnknown, IID_IMiniportWavePciStream, nullptr, PoolType);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Couldn't allocate a new stream!"));
        DOUT(DBG_WAVE, ("-NewStream"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ntStatus = pUnknown->QueryInterface(IID_IMiniportWavePciStream, (PVOID*)Stream);
    if (!NT_SUCCESS(ntStatus)) {
        *Stream = nullptr;
        pUnknown->Release();
        DERR(("Query for IchStream interface failed!"));
        DOUT(DBG_WAVE, ("-NewStream"));
        return ntStatus;
    }

    CIchStream* pStream = static_cast<CIchStream*>(*Stream);
    ntStatus = pStream->Init(this, PortStream, Pin, Capture, DataFormat, ServiceGroup);
    if (!NT_SUCCESS(ntStatus)) {
        (*Stream)->Release();
        *Stream = nullptr;
        pUnknown->Release();
        DERR(("Stream initialization failed!"));
        DOUT(DBG_WAVE, ("-NewStream"));
        return ntStatus;
    }

    SetPinStream(Pin, pStream);
    pUnknown->Release();

    *DmaChannel = m_pDmaChannel;
    m_pDmaChannel->AddRef();

    DOUT(DBG_WAVE, ("-NewStream"));
    return STATUS_SUCCESS;
}

namespace {

// A synchronized routine takes a single context pointer, so the table slot and its new value
// travel together.
struct PIN_TABLE_UPDATE {
    CIchStream** ppEntry;
    CIchStream* pStream;
};

NTSTATUS NTAPI UpdatePinTable(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext)
{
    UNREFERENCED_PARAMETER(InterruptSync);
    PIN_TABLE_UPDATE* pUpdate = (PIN_TABLE_UPDATE*)DynamicContext;
    *pUpdate->ppEntry = pUpdate->pStream;
    return STATUS_SUCCESS;
}

}  // namespace

// Once the routine returns, the interrupt routine sees the new entry and
// no longer runs on the old one, so a stream being destroyed is out of its
// reach.
void CIchWave::SetPinStream(ULONG Pin, CIchStream* Stream)
{
    // The update can live on the stack because CallSynchronizedRoutine returns only after the
    // routine has run.
    PIN_TABLE_UPDATE update = {&m_pStreams[Pin], Stream};
    // With no sync object, or when the call fails, the entry is written directly, so a cleared pin
    // does not keep pointing at its old stream.
    if (!m_pInterruptSync ||
        !NT_SUCCESS(m_pInterruptSync->CallSynchronizedRoutine(UpdatePinTable, &update))) {
        m_pStreams[Pin] = Stream;
    }
}

// Each stream has its own service group; the miniport has nothing to serve.
void CIchWave::Service()
{
    DOUT(DBG_WAVE, ("+Service"));
    DOUT(DBG_WAVE, ("-Service"));
}

void CIchWave::PowerChangeNotify(POWER_STATE PowerState)
{
    DOUT(DBG_POWERENTRY, ("+PowerChangeNotify"));

    // The codec's way back to D0 resets its registers and restores the PCM
    // rates from the shadow; the mic ADC's rate (and its variable-rate bit)
    // is programmed again here, before the microphone stream may start.
    if (PowerState.DeviceState == PowerDeviceD0 && m_pStreams[PIN_MICIN]) {
        // A failure is only logged, and the streams are still told of the power change below.
        if (!NT_SUCCESS(SetMicSampleRate(m_pStreams[PIN_MICIN]->m_ulSampleRate))) {
            DERR(("PowerChangeNotify failed to set the microphone's sample rate!"));
        }
    }

    // Pins without a stream are skipped, and a stream that fails does not keep the remaining ones
    // from being notified.
    for (ULONG i = 0; i < PIN_STREAM_COUNT; i++) {
        if (m_pStreams[i]) {
            NTSTATUS ntStatus = m_pStreams[i]->PowerChangeNotify(PowerState);
            if (!NT_SUCCESS(ntStatus)) {
                DOUT(DBG_REGS, ("PowerChangeNotify to stream %d failed!", i));
            }
        }
    }

    DOUT(DBG_POWERENTRY, ("-PowerChangeNotify"));
}
