// S/PDIF output of the maker's codec.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"

// Skeleton: switching the output is filled in with the S/PDIF control path.
NTSTATUS CHw::TurnOnSPDIF()
{
    DOUT(DBG_HW, ("+TurnOnSPDIF"));
    DOUT(DBG_HW, ("-TurnOnSPDIF"));
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CHw::TurnOffSPDIF()
{
    DOUT(DBG_HW, ("+TurnOffSPDIF"));
    DOUT(DBG_HW, ("-TurnOffSPDIF"));
    return STATUS_NOT_IMPLEMENTED;
}
