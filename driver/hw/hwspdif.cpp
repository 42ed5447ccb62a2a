// S/PDIF output of the maker's codec, switched through its vendor S/PDIF
// register. The value goes through the shadow, so the last setting comes
// back with the other registers after a power-down.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"

NTSTATUS CHw::TurnOnSPDIF()
{
    DOUT(DBG_HW, ("+TurnOnSPDIF"));

    NTSTATUS ntStatus = PokePelk(AC97REG_PENDRIX_SPDIF, PENDRIX_SPDIF_ON);
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_REGS, ("Failed to set AC97REG_PENDRIX_SPDIF!"));
        DOUT(DBG_HW, ("-TurnOnSPDIF"));
        return ntStatus;
    }

    DOUT(DBG_HW, ("-TurnOnSPDIF"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::TurnOffSPDIF()
{
    DOUT(DBG_HW, ("+TurnOffSPDIF"));

    NTSTATUS ntStatus = PokePelk(AC97REG_PENDRIX_SPDIF, PENDRIX_SPDIF_OFF);
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_REGS, ("Failed to set AC97REG_PENDRIX_SPDIF!"));
        DOUT(DBG_HW, ("-TurnOffSPDIF"));
        return ntStatus;
    }

    DOUT(DBG_HW, ("-TurnOffSPDIF"));
    return STATUS_SUCCESS;
}
