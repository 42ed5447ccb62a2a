// The adapter's interrupt routine: recognises the controller's interrupt,
// acknowledges the bus-master boxes and asks the port to serve the streams
// whose engines completed a buffer.

#define STR_MODULENAME "rilvex Hw: "

#include "common/debug.h"
#include "hw/ichreg.h"
#include "wave/ichstrm.h"

NTSTATUS InterruptServiceRoutine(PINTERRUPTSYNC InterruptSync, PVOID DynamicContext)
{
    UNREFERENCED_PARAMETER(InterruptSync);

    CIchWave* pWave = static_cast<CIchWave*>(static_cast<PMINIPORTWAVEPCI>(DynamicContext));
    PICH pIch = pWave->m_pIch;

    ULONG ulGlobalStatus;
    NTSTATUS ntStatus = pIch->PeekIch(GLOB_STA, &ulGlobalStatus);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("ISR failed to read global status register!"));
        return STATUS_IO_DEVICE_ERROR;
    }

    if (!(ulGlobalStatus & (GLOB_STA_POINT | GLOB_STA_PIINT | GLOB_STA_MINT))) {
        DERR(("ISR called for an unknown reason!"));
        return STATUS_UNSUCCESSFUL;
    }

    // A box's status is written back whether or not a stream is served on
    // it: that clears exactly the write-one-to-clear bits that were set, and
    // on a level-triggered line a status left set would keep it asserted.
    USHORT wStatus;
    if (ulGlobalStatus & GLOB_STA_POINT) {
        ntStatus = pIch->PeekIch(PO_SR, &wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("ISR couldn't read the PCM out status register!"));
            return STATUS_IO_DEVICE_ERROR;
        }
        ntStatus = pIch->PokeIch(PO_SR, wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("ISR couldn't clear PCM out interrupt!"));
            return STATUS_IO_DEVICE_ERROR;
        }
        CIchStream* pStream = pWave->m_pStreams[PIN_WAVEOUT];
        if (pStream) {
            pWave->m_pPort->Notify(pStream->m_pServiceGroup);
        }
    }

    if (ulGlobalStatus & GLOB_STA_PIINT) {
        ntStatus = pIch->PeekIch(PI_SR, &wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("ISR couldn't read the PCM in status register!"));
            return STATUS_IO_DEVICE_ERROR;
        }
        ntStatus = pIch->PokeIch(PI_SR, wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("ISR couldn't clear PCM in interrupt!"));
            return STATUS_IO_DEVICE_ERROR;
        }
        CIchStream* pStream = pWave->m_pStreams[PIN_WAVEIN];
        if (pStream) {
            pWave->m_pPort->Notify(pStream->m_pServiceGroup);
        }
    }

    if (ulGlobalStatus & GLOB_STA_MINT) {
        ntStatus = pIch->PeekIch(MC_SR, &wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("ISR couldn't read the Mic in status register!"));
            return STATUS_IO_DEVICE_ERROR;
        }
        ntStatus = pIch->PokeIch(MC_SR, wStatus);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("ISR couldn't clear Mic in interrupt!"));
            return STATUS_IO_DEVICE_ERROR;
        }
        CIchStream* pStream = pWave->m_pStreams[PIN_MICIN];
        if (pStream) {
            pWave->m_pPort->Notify(pStream->m_pServiceGroup);
        }
    }

    return STATUS_SUCCESS;
}
