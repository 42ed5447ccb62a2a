// Register access of the hardware object. Codec registers sit behind the
// AC-link: an access is serialised by the codec spin lock and the ICH's codec
// access semaphore, is allowed only at PASSIVE_LEVEL, and every write is kept
// in the shadow, which can be read at any level. Bus-master registers are
// plain I/O registers, read and written at any level without a lock.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"

namespace {

// Tries of the codec access semaphore, and the wait after a busy one.
constexpr ULONG CAS_MAX_TRIES = 100;
constexpr LONGLONG CAS_RETRY_DELAY = -200;  // 20 µs, relative, in 100 ns units

// The index is used both for the shadow array and for the port address, so this check comes before
// either use. The parameter is signed, so negative values need their own test.
inline bool IsValidCodecRegister(int Register)
{
    return Register >= 0 && Register < AC97REG_COUNT;
}

// Ports are held as ULONG, but the port routines take pointers. Going through ULONG_PTR widens the
// number first where pointers are 64 bits; the result is only an address for those routines and
// must not be dereferenced.
inline PUCHAR PortUchar(ULONG Port) { return (PUCHAR)(ULONG_PTR)Port; }
inline PUSHORT PortUshort(ULONG Port) { return (PUSHORT)(ULONG_PTR)Port; }
inline PULONG PortUlong(ULONG Port) { return (PULONG)(ULONG_PTR)Port; }

}  // namespace

// The semaphore is taken by a CAS read that finds it free and is freed by
// the ICH when the codec access that follows has completed on the AC-link,
// one to a few frames later; until then every read finds it busy. Were each
// waiter to read it whenever its own wait ended, the first to wake after a
// completion would win, and on several processors the same one can win
// every time while another spends all its tries on accesses of others and
// fails for no fault of the codec. So the driver's waiters queue: each
// draws a ticket under the spin lock, only the one whose ticket is served
// reads CAS, and the turn passes on the moment it owns the semaphore (or
// gives up). The tries of the one being served are spent only on the access
// issued just before its turn (or on another agent sharing the link), so
// CAS_MAX_TRIES busy reads in a row still mean a link or codec that stopped
// completing accesses; a waiter further back waits for the ones ahead, each
// of which leaves after at most CAS_MAX_TRIES tries of its own.
NTSTATUS CHw::AcquireCodecSpinLock(PKIRQL OldIrql)
{
    DOUT(DBG_HW, ("+AcquireCodecSpinLock"));

    KeAcquireSpinLock(&m_CodecSpinLock, OldIrql);
    const ULONG ulTicket = m_ulCodecNextTicket++;

    // The lock is dropped while waiting, so no processor spins at
    // DISPATCH_LEVEL on a busy AC-link or behind another waiter.
    ULONG ulTries = 0;
    for (;;) {
        BOOLEAN bTimedOut = FALSE;
        if (m_ulCodecServedTicket == ulTicket) {
            UCHAR ucCas = 0;
            NTSTATUS ntStatus = PeekIch(CAS, &ucCas);
            if (!NT_SUCCESS(ntStatus)) {
                m_ulCodecServedTicket++;
                KeReleaseSpinLock(&m_CodecSpinLock, *OldIrql);
                DERR(("AcquireCodecSpinLock read failed!"));
                DOUT(DBG_HW, ("-AcquireCodecSpinLock"));
                return ntStatus;
            }

            if (!(ucCas & CAS_CA)) {
                // Owned, with the spin lock held: the next in line reads CAS
                // only after this access has been issued and released it.
                m_ulCodecServedTicket++;
                DOUT(DBG_HW, ("-AcquireCodecSpinLock"));
                return STATUS_SUCCESS;
            }

            if (++ulTries == CAS_MAX_TRIES) {
                m_ulCodecServedTicket++;
                bTimedOut = TRUE;
            }
        }

        KeReleaseSpinLock(&m_CodecSpinLock, *OldIrql);
        LARGE_INTEGER liDelay;
        liDelay.QuadPart = CAS_RETRY_DELAY;
        KeDelayExecutionThread(KernelMode, FALSE, &liDelay);

        if (bTimedOut) {
            DERR(("AcquireCodecSpinLock timed out!"));
            DOUT(DBG_HW, ("-AcquireCodecSpinLock"));
            return STATUS_IO_TIMEOUT;
        }

        KeAcquireSpinLock(&m_CodecSpinLock, OldIrql);
    }
}

// Only the spin lock is given back here. The ICH clears the semaphore itself when the codec access
// completes.
void CHw::ReleaseCodecSpinLock(KIRQL OldIrql)
{
    DOUT(DBG_HW, ("+ReleaseCodecSpinLock"));
    KeReleaseSpinLock(&m_CodecSpinLock, OldIrql);
    DOUT(DBG_HW, ("-ReleaseCodecSpinLock"));
}

NTSTATUS CHw::PeekPelk(int Register, PUSHORT Value)
{
    DOUT(DBG_HW, ("+PeekPelk (shadowed)"));

    if (!IsValidCodecRegister(Register)) {
        DERR(("PeekPelk called with invalid register index %d!", Register));
        DOUT(DBG_HW, ("-PeekPelk (shadowed)"));
        return STATUS_INVALID_PARAMETER;
    }

    // The shadow is read under the codec spin lock, which every access holds
    // while it writes the port and the shadow. Without it a GET on one
    // processor would race a SET's write of the same register on another
    // with nothing ordering the two: it could be answered with the value from
    // before a SET that has already returned (the compiler and a weakly
    // ordered processor are free to give it that), and the language promises
    // nothing for the access at all. Under the lock a GET sees the register
    // as the last completed access left it.
    if (KeGetCurrentIrql() <= DISPATCH_LEVEL) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&m_CodecSpinLock, &OldIrql);
        *Value = m_Ac97Shadow[Register];
        KeReleaseSpinLock(&m_CodecSpinLock, OldIrql);
    } else {
        // No spin lock of this kind may be taken above DISPATCH_LEVEL; none
        // of the driver's callers reads the shadow there. The element is an
        // aligned 16-bit word, read in one access: the old or the new value.
        *Value = *(volatile USHORT*)&m_Ac97Shadow[Register];
    }

    DOUT(DBG_HW, ("-PeekPelk (shadowed)"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::ReadPelk(int Register, int Shadowed, PUSHORT Value)
{
    DOUT(DBG_HW, ("+PeekPelk"));

    if (!IsValidCodecRegister(Register)) {
        DERR(("PeekPelk called with invalid register index %d!", Register));
        DOUT(DBG_HW, ("-PeekPelk"));
        return STATUS_INVALID_PARAMETER;
    }

    if (Shadowed) {
        NTSTATUS ntStatus = PeekPelk(Register, Value);
        DOUT(DBG_HW, ("-PeekPelk"));
        return ntStatus;
    }

    if (m_bAccessNotAllowed) {
        DERR(("PeekPelk not allowed!"));
        DOUT(DBG_HW, ("-PeekPelk"));
        return STATUS_UNSUCCESSFUL;
    }

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        DERR(("PeekPelk called not called at passive level!"));
        DOUT(DBG_HW, ("-PeekPelk"));
        return STATUS_INVALID_LEVEL;
    }

    KIRQL OldIrql;
    NTSTATUS ntStatus = AcquireCodecSpinLock(&OldIrql);
    if (!NT_SUCCESS(ntStatus)) {
        *Value = 0;
        DERR(("Couldn't acquire the codec semiphore!"));
        DOUT(DBG_HW, ("-PeekPelk"));
        return ntStatus;
    }

    *Value = READ_PORT_USHORT(PortUshort(m_pCodecBase + 2 * Register));

    // The ICH completes an unanswered codec read with all ones and sets RCS,
    // which stays set until it is written back as 1.
    ULONG ulGlobalStatus = READ_PORT_ULONG(PortUlong(m_pIchBase + GLOB_STA));
    if (ulGlobalStatus & GLOB_STA_RCS) {
        WRITE_PORT_ULONG(PortUlong(m_pIchBase + GLOB_STA), ulGlobalStatus);
        *Value = 0;
        ReleaseCodecSpinLock(OldIrql);
        DERR(("Read timed out!"));
        DOUT(DBG_HW, ("-PeekPelk"));
        return STATUS_IO_TIMEOUT;
    }

    ReleaseCodecSpinLock(OldIrql);
    DOUT(DBG_HW, ("-PeekPelk"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::WritePelk(int Register, USHORT Value)
{
    DOUT(DBG_HW, ("+PokePelk"));

    if (!IsValidCodecRegister(Register)) {
        DERR(("PokePelk called with invalid register index %d!", Register));
        DOUT(DBG_HW, ("-PokePelk"));
        return STATUS_INVALID_PARAMETER;
    }

    if (m_bAccessNotAllowed) {
        DERR(("PokePelk not allowed!"));
        DOUT(DBG_HW, ("-PokePelk"));
        return STATUS_UNSUCCESSFUL;
    }

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        DERR(("PokePelk called not called at passive level!"));
        DOUT(DBG_HW, ("-PokePelk"));
        return STATUS_INVALID_LEVEL;
    }

    KIRQL OldIrql;
    NTSTATUS ntStatus = AcquireCodecSpinLock(&OldIrql);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Couldn't acquire the codec semiphore!"));
        DOUT(DBG_HW, ("-PokePelk"));
        return ntStatus;
    }

    // The AC-link does not confirm a write; the shadow takes the value anyway.
    WRITE_PORT_USHORT(PortUshort(m_pCodecBase + 2 * Register), Value);
    m_Ac97Shadow[Register] = Value;

    ReleaseCodecSpinLock(OldIrql);
    DOUT(DBG_HW, ("-PokePelk"));
    return STATUS_SUCCESS;
}

// The shadow is read under the codec spin lock, which every codec write
// holds while it writes the port and the shadow: two callers changing
// different fields of one register (the two channels of a volume, say)
// cannot both start from the same old value and lose one of the changes.
NTSTATUS CHw::UpdatePelk(int Register, USHORT Mask, USHORT Value)
{
    DOUT(DBG_HW, ("+ModifyPelk"));

    if (!IsValidCodecRegister(Register)) {
        DERR(("ModifyPelk called with invalid register index %d!", Register));
        DOUT(DBG_HW, ("-ModifyPelk"));
        return STATUS_INVALID_PARAMETER;
    }

    if (m_bAccessNotAllowed) {
        DERR(("ModifyPelk not allowed!"));
        DOUT(DBG_HW, ("-ModifyPelk"));
        return STATUS_UNSUCCESSFUL;
    }

    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        DERR(("ModifyPelk called not called at passive level!"));
        DOUT(DBG_HW, ("-ModifyPelk"));
        return STATUS_INVALID_LEVEL;
    }

    KIRQL OldIrql;
    NTSTATUS ntStatus = AcquireCodecSpinLock(&OldIrql);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Couldn't acquire the codec semiphore!"));
        DOUT(DBG_HW, ("-ModifyPelk"));
        return ntStatus;
    }

    USHORT usNew = (USHORT)((m_Ac97Shadow[Register] & ~Mask) | (Value & Mask));
    WRITE_PORT_USHORT(PortUshort(m_pCodecBase + 2 * Register), usNew);
    m_Ac97Shadow[Register] = usNew;

    ReleaseCodecSpinLock(OldIrql);
    DOUT(DBG_HW, ("-ModifyPelk"));
    return STATUS_SUCCESS;
}

// The type of Value selects the overload and with it the width of the port access. Offset is in
// bytes from m_pIchBase and is not range-checked. When access is refused, *Value is left
// unwritten.
NTSTATUS CHw::PeekIch(ULONG Offset, PULONG Value)
{
    DOUT(DBG_HW, ("+PeekIch (ULONG)"));

    if (m_bAccessNotAllowed) {
        DERR(("PeekIch not allowed!"));
        DOUT(DBG_HW, ("-PeekIch (ULONG)"));
        return STATUS_UNSUCCESSFUL;
    }

    *Value = READ_PORT_ULONG(PortUlong(m_pIchBase + Offset));

    DOUT(DBG_HW, ("-PeekIch (ULONG)"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::PeekIch(ULONG Offset, PUSHORT Value)
{
    DOUT(DBG_HW, ("+PeekIch (USHORT)"));

    if (m_bAccessNotAllowed) {
        DERR(("PeekIch not allowed!"));
        DOUT(DBG_HW, ("-PeekIch (USHORT)"));
        return STATUS_UNSUCCESSFUL;
    }

    *Value = READ_PORT_USHORT(PortUshort(m_pIchBase + Offset));

    DOUT(DBG_HW, ("-PeekIch (USHORT)"));
    return STATUS_SUCCESS;
}

// AcquireCodecSpinLock calls this with the codec spin lock held, so it must neither wait nor take
// that lock.
NTSTATUS CHw::PeekIch(ULONG Offset, PUCHAR Value)
{
    DOUT(DBG_HW, ("+PeekIch (UCHAR)"));

    if (m_bAccessNotAllowed) {
        DERR(("PeekIch not allowed!"));
        DOUT(DBG_HW, ("-PeekIch (UCHAR)"));
        return STATUS_UNSUCCESSFUL;
    }

    *Value = READ_PORT_UCHAR(PortUchar(m_pIchBase + Offset));

    DOUT(DBG_HW, ("-PeekIch (UCHAR)"));
    return STATUS_SUCCESS;
}

// The type of Value selects the access width, so a plain literal needs a cast: an int 0 would fit
// the three overloads equally well, which is why ColdReset passes (ULONG)0. Success means that
// access was allowed, not that the controller acted on the value.
NTSTATUS CHw::PokeIch(ULONG Offset, ULONG Value)
{
    DOUT(DBG_HW, ("+PokeIch (ULONG)"));

    if (m_bAccessNotAllowed) {
        DERR(("PokeIch not allowed!"));
        DOUT(DBG_HW, ("-PokeIch (ULONG)"));
        return STATUS_UNSUCCESSFUL;
    }

    WRITE_PORT_ULONG(PortUlong(m_pIchBase + Offset), Value);

    DOUT(DBG_HW, ("-PokeIch (ULONG)"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::PokeIch(ULONG Offset, USHORT Value)
{
    DOUT(DBG_HW, ("+PokeIch (USHORT)"));

    if (m_bAccessNotAllowed) {
        DERR(("PokeIch not allowed!"));
        DOUT(DBG_HW, ("-PokeIch (USHORT)"));
        return STATUS_UNSUCCESSFUL;
    }

    WRITE_PORT_USHORT(PortUshort(m_pIchBase + Offset), Value);

    DOUT(DBG_HW, ("-PokeIch (USHORT)"));
    return STATUS_SUCCESS;
}

// Writes a single byte, leaving the neighbouring registers alone.
NTSTATUS CHw::PokeIch(ULONG Offset, UCHAR Value)
{
    DOUT(DBG_HW, ("+PokeIch (UCHAR)"));

    if (m_bAccessNotAllowed) {
        DERR(("PokeIch not allowed!"));
        DOUT(DBG_HW, ("-PokeIch (UCHAR)"));
        return STATUS_UNSUCCESSFUL;
    }

    WRITE_PORT_UCHAR(PortUchar(m_pIchBase + Offset), Value);

    DOUT(DBG_HW, ("-PokeIch (UCHAR)"));
    return STATUS_SUCCESS;
}
