// The system's clock, fault knobs, verifier and trace plumbing.
#include "internal.h"

#include "../portcls/framework.h"
#include "dispatch.h"

namespace plat {

// Ties one System to what its Environment supplies: violations, activity events and trace lines go
// out through the sinks held there, events stamped with the current processor and the virtual
// time. Construction makes the framework and then the dispatcher; destruction detaches the
// scheduler first and releases the pool last, after both are gone. Injected call faults are a
// countdown that FailCall arms and ShouldFail uses up, one step per question.
constinit ULONG g_systemsWithScheduler = 0;

System::System(const Environment& environment) : m_env(environment), m_directBus(environment.bus)
{
    m_fw = Framework::Create(*this);
    m_dispatch = Dispatcher::Create(*this);
    UpdateQuietBound();
}

System::~System()
{
    SetScheduler(nullptr);
    Framework::Destroy(*this);
    m_fw = nullptr;
    Dispatcher::Destroy(*this);
    ReleaseAllPool();
}

void core::EventSpan::Begin(System& system, Activity activity, const ActivityDetail* detail)
{
    const ULONG processor = system.Sched() ? system.Sched()->CurrentProcessor() : 0;
    system.Env().events->Begin(processor, activity, detail ? *detail : ActivityDetail{},
                               system.NowNs());
}

void core::EventSpan::BeginQueued(System& system, Activity activity, ULONGLONG queued)
{
    ActivityDetail detail;
    detail.queued = queued;
    Begin(system, activity, &detail);
}

void core::EventSpan::End(System& system, Activity activity)
{
    const ULONG processor = system.Sched() ? system.Sched()->CurrentProcessor() : 0;
    system.Env().events->End(processor, activity, system.NowNs());
}

void System::Violation(const char* call, const char* message)
{
    if (m_env.verifier)
        m_env.verifier->Violation(call ? call : "", message ? message : "");
}

void System::FailAllocation(ULONG nth, ULONG tag)
{
    m_failAllocationIn = nth;
    // A count of zero disarms the fault, and the tag is cleared with it so no stale filter
    // remains.
    m_failAllocationTag = nth ? tag : 0;
}

void System::FailCall(Call call, ULONG nth, NTSTATUS status)
{
    if (call >= Call::Count)
        return;
    // Arming a call again replaces its earlier countdown; an nth of 0 disarms it.
    m_callFaults[(int)call] = {nth, status};
}

bool System::ShouldFail(Call call, NTSTATUS* status)
{
    if (call >= Call::Count)
        return false;
    CallFault& fault = m_callFaults[(int)call];
    if (fault.in == 0)
        return false;
    // Armed with nth = 3, two questions count down and answer false; the third reaches 0 and
    // answers true. The count then stays 0, so a fault fires once.
    if (--fault.in != 0)
        return false;
    if (status)
        *status = fault.status;
    return true;
}

void System::TraceChars(const char* text, size_t length)
{
    // Text gathers across calls until a newline, so one line may arrive in several pieces.
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '\n') {
            if (m_env.trace)
                m_env.trace->Line(m_traceLine, m_traceLength);
            m_traceLength = 0;
        } else if (m_traceLength < sizeof m_traceLine) {
            // What does not fit is cut; what fits is still written
            // when the line ends.
            m_traceLine[m_traceLength++] = c;
        }
    }
}

}  // namespace plat
