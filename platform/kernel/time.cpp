// Waits and time queries on the system's virtual clock. System time counts
// 100 ns units from the moment the system was made.
#include "internal.h"

extern "C" {

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval)
{
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    if (plat::ThreadIrql() != PASSIVE_LEVEL) {
        // A wait here would block the processor at a raised level; the
        // clock does not move, so a caller counting tries still ends.
        system->Violation("KeDelayExecutionThread", "called above PASSIVE_LEVEL");
        return STATUS_INVALID_LEVEL;
    }
    if (!Interval) {
        system->Violation("KeDelayExecutionThread", "null interval");
        return STATUS_INVALID_PARAMETER;
    }
    LONGLONG units = Interval->QuadPart;
    ULONGLONG now = system->NowNs();
    ULONGLONG wait = 0;
    if (units < 0) {
        ULONGLONG relative = (ULONGLONG)0 - (ULONGLONG)units;
        ULONGLONG limit = ~(ULONGLONG)0 / 100;
        wait = relative > limit ? ~(ULONGLONG)0 - now : relative * 100;
    } else {
        ULONGLONG due = (ULONGLONG)units * 100;
        if (due > now)
            wait = due - now;
    }
    // On several processors the others run while this thread waits.
    if (plat::Scheduler* scheduler = system->Sched())
        scheduler->SleepUntil(now + wait);
    else if (wait)
        system->AdvanceTime(wait);
    return STATUS_SUCCESS;
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    if (!CurrentTime)
        return;
    plat::System* system = plat::Current();
    CurrentTime->QuadPart = system ? (LONGLONG)(system->NowNs() / 100) : 0;
}

}  // extern "C"

ULONGLONG PcGetTimeInterval(ULONGLONG Since)
{
    plat::System* system = plat::Current();
    ULONGLONG now = system ? system->NowNs() / 100 : 0;
    return now - Since;
}
