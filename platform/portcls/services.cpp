// Interrupt synchronisation and service groups. Both need the interrupt and
// deferred-call delivery of the clock, which the platform does not have yet:
// they are refused as not implemented, after their fault knobs.
#include "framework.h"

NTSTATUS PcNewInterruptSync(PINTERRUPTSYNC* OutInterruptSync, PUNKNOWN OuterUnknown,
                            PRESOURCELIST ResourceList, ULONG ResourceIndex, INTERRUPTSYNCMODE Mode)
{
    UNREFERENCED_PARAMETER(OuterUnknown);
    UNREFERENCED_PARAMETER(ResourceList);
    UNREFERENCED_PARAMETER(ResourceIndex);
    UNREFERENCED_PARAMETER(Mode);
    if (OutInterruptSync)
        *OutInterruptSync = nullptr;
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    if (system->ShouldFail(plat::Call::NewInterruptSync, &status))
        return status;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown)
{
    UNREFERENCED_PARAMETER(OuterUnknown);
    if (OutServiceGroup)
        *OutServiceGroup = nullptr;
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    if (system->ShouldFail(plat::Call::NewServiceGroup, &status))
        return status;
    return STATUS_NOT_IMPLEMENTED;
}
