// What the platform tells an observer about the work it runs, for a
// timeline: spans of framework and driver work on a processor, on virtual
// time. The platform reports them to the environment's EventSink when there
// is one and knows nothing of who listens.
#pragma once

#include <portcls.h>

namespace plat {

enum class Activity : UCHAR {
    Isr,               // the device's interrupt service routines
    Dpc,               // a deferred call (service groups, the port's own)
    Service,           // IMiniportWavePciStream::Service
    MappingAvailable,  // IMiniportWavePciStream::MappingAvailable
    Property,          // a property handler of a miniport
    Power,             // a device power request, as the framework delivers it
};

// What a span is about, where it says more than its kind.
struct ActivityDetail {
    ULONG state = 0;            // Power: the requested DEVICE_POWER_STATE
    const GUID* set = nullptr;  // Property: the property set
    ULONG id = 0;               // Property: the property within the set
    ULONG node = 0;             // Property: the node
    ULONG verb = 0;             // Property: KSPROPERTY_TYPE_GET, _SET, ...
    ULONGLONG queued = 0;       // Dpc: the Queued report this run answers (0: none)
};

// Spans nest on their processor and end in the reverse order they began.
// The processor is the one the work runs on (0 while there is one).
//
// Queued: a deferred call (a service group's, the port's own) went into the
// queue on processor, from whatever span is open there (an ISR mostly), or
// from none. Each report has an id of its own, never 0; the Dpc span that
// runs the call carries it in ActivityDetail::queued. A call queued again
// while it waits keeps the id of the report that queued it, unless the new
// request moves it earlier: then it is queued anew, with a new report. A
// call taken out of the queue never answers its report.
struct EventSink {
    virtual void Begin(ULONG processor, Activity activity, const ActivityDetail& detail, ULONGLONG nowNs) = 0;
    virtual void End(ULONG processor, Activity activity, ULONGLONG nowNs) = 0;
    virtual void Queued(ULONG processor, ULONGLONG id, ULONGLONG nowNs)
    {
        (void)processor;
        (void)id;
        (void)nowNs;
    }

protected:
    ~EventSink() = default;
};

}  // namespace plat
