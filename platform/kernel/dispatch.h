// Interrupt and deferred-call delivery. Not part of the driver's API.
//
// The device's level-triggered line (Environment::line) is looked at whenever
// the clock moves or a thread's level drops: while it is asserted and the
// current level is below a connected interrupt object's level, the object's
// service routines run at that level. Deferred calls wait in one queue
// ordered by due time and run at DISPATCH_LEVEL as soon as they are due and
// the level is below DISPATCH_LEVEL. The clock stops at every time something
// may become due, so a long advance delivers each interrupt at the time it
// happens.
//
// On one processor what a look at the line found, and when NextChangeNs
// said it may rise next, stand until the processor touches the device (all
// port I/O passes AdvanceClock while an interrupt is connected) or a
// service routine or deferred call starts. The device's sync before a
// mapping goes back and the look after a deferred call take that look, the
// clock's next stop that time, instead of asking the device again.
//
// Under a Scheduler (several processors) the same queue and line serve every
// processor: a deferred call runs on the processor that queued it (once the
// scheduler is taken away, every call still queued is the one processor's); a rise of
// the line goes to the one processor the scheduler names and no other
// processor takes the line until that delivery is over. Each processor takes
// what is due for it at its own level, at its scheduling points and when its
// level drops; PendingFor and NextEventNs tell the scheduler who has work
// and when the next thing may become due.
#pragma once

#include "internal.h"

namespace plat {

// A deferred call: routine(context) at DISPATCH_LEVEL. Embedded in the object
// that queues it; must not be freed while queued.
struct DeferredCall {
    DeferredCall* next;
    void (*routine)(void* context);
    void* context;
    ULONGLONG dueNs;
    ULONG processor;  // where it runs (the processor that queued it)
    bool queued;
    ULONGLONG queuedId;  // the event sink's Queued report, while a sink listens
};

// A connected interrupt object. service runs at irql (raised by the
// dispatcher) and tells whether a routine claimed the interrupt.
struct InterruptObject {
    InterruptObject* next;
    KIRQL irql;
    bool (*service)(void* context);
    void* context;
};

struct System::Dispatcher {
    InterruptObject* interrupts;
    DeferredCall* queue;  // by due time, equal times in queue order
    KIRQL deviceIrql;     // highest level of a connected object, 0 when none
    KIRQL lowestIrql;     // lowest level of a connected object, 0 when none
    // deviceIrql while the device has a line, else 0: a level below it lets
    // the line be taken (an object is connected then, as deviceIrql is 0
    // without one).
    KIRQL lineIrql;
    ULONGLONG interruptCount;
    ULONGLONG latencyFixedNs;
    ULONGLONG latencyRandomNs;
    ULONGLONG random;     // generator state, never 0
    ULONG stuckDeliveries;  // deliveries in a row after which the line stayed up
    bool masked;            // the line stayed up too long; ignored until it drops
    bool inService;         // a processor is serving the line
    LONG target;            // the processor that takes the line's rise, -1 while none
    ULONGLONG queuedReports;  // the event sink's Queued reports so far

    static Dispatcher* Create(System& system);
    static void Destroy(System& system);

    static void Connect(System& system, InterruptObject* object);
    static void Disconnect(System& system, InterruptObject* object);
    // Queues the call to run delayNs from now; a call already queued keeps
    // the earlier of its due time and the new one.
    static void Queue(System& system, DeferredCall* call, ULONGLONG delayNs);
    static void Cancel(System& system, DeferredCall* call);
    static void QueueChecked(System& system, DeferredCall* call, ULONGLONG delayNs);
    static void Insert(System& system, DeferredCall* call, ULONGLONG due, ULONG processor);
    // Insert's report to the event sink (which is there).
    static void ReportQueued(System& system, DeferredCall* call, ULONG processor);
    // Keeps the quiet-clock bound after a change of the queue's head.
    static void QueueHeadChanged(System& system);
    // The latency knob's delay for the next service-group call.
    static ULONGLONG ServiceLatency(System& system)
    {
        const Dispatcher* d = system.m_dispatch;
        if (!d)
            return 0;
        return d->latencyRandomNs ? RandomLatency(system) : d->latencyFixedNs;
    }
    // ServiceLatency with its random part.
    static ULONGLONG RandomLatency(System& system);
    // The clock moved to target, stopping at each time something may become
    // due and delivering it (System::AdvanceTime's general case).
    static void AdvanceTo(System& system, ULONGLONG target);
    // AdvanceTo passing value through.
    static ULONG AdvancePassing(System& system, ULONGLONG target, ULONG value);
    // AdvanceTo on one processor while the calling thread is at or above
    // DISPATCH_LEVEL, where only the line can be taken, and below the quiet
    // level (so below a connected object's), passing value through; the
    // cases the line's one answer does not settle; the stopping case with
    // the thread's level irql.
    static ULONG AdvanceRaised(System& system, ULONGLONG target, ULONG value);
    static ULONG AdvanceRaisedUnsettled(System& system, LineCourse course);
    static void AdvanceRaisedAnswered(System& system, ULONGLONG target, LineCourse course);
    static void AdvanceRaisedStopping(System& system, KIRQL& irql, ULONGLONG target,
                                      ULONGLONG next);
    // DeliverPending there: the line when it is up and above irql.
    static void TakeLineRaised(System& system, KIRQL& irql);
    // Brings the device up to the current time (it moves DMA lazily). A
    // look made at this time stands while the processor has not touched
    // the device since: the device is there already. With an interrupt
    // connected every port I/O goes through AdvanceClock, which ends it.
    static void SyncDevice(System& system)
    {
        if (!system.m_env.line)
            return;
        const Dispatcher* d = system.m_dispatch;
        if (system.m_lookedNs == system.m_nowNs && system.m_nowNs != ~0ull && d && d->interrupts &&
            !system.m_scheduler)
            return;
        Look(system);
    }
    // Looks at the line (Environment::line, which is there) at the current
    // time and notes the look.
    static bool Look(System& system);
    // The device may have changed: what a look or NextChangeNs found no
    // longer stands.
    static void Touched(System& system)
    {
        system.m_lookedNs = ~0ull;
        system.m_changeSinceNs = ~0ull;
    }
    // Highest level of a connected object, or 0.
    KIRQL DeviceIrql() const { return deviceIrql; }
    // The next time after now at which something may become deliverable at
    // the calling thread's level; ~0 when nothing is.
    ULONGLONG NextDue(System& system) const;
    // The processor the calling code runs on (0 without a scheduler).
    static ULONG ThisProcessor(System& system)
    {
        return system.m_scheduler ? system.m_scheduler->CurrentProcessor() : 0;
    }
    // Under a scheduler: whether the line is up for processor p at level
    // irql, naming the processor that takes the rise when none is named.
    bool LineFor(System& system, ULONG p, KIRQL irql);
    // The first queued call due now for processor p, or null.
    DeferredCall* DueFor(System& system, ULONG p) const;
    // Takes a queued call out of the queue.
    static void Unlink(System& system, DeferredCall* call);
    // Runs the service routines of every object on the line above the
    // calling thread's level, highest level first, then looks at the line
    // again: true when it is still up.
    static bool Serve(System& system, KIRQL& irql);
    // Runs a due call (taken out of the queue) at DISPATCH_LEVEL.
    static void Run(System& system, DeferredCall* call, KIRQL& irql);
    // DeliverPending's loop on one processor: what is due at the calling
    // thread's level irql, until nothing is; looked is the line's state at
    // the current time when a look just made it known (1 up, 0 down), else
    // -1.
    static void Deliver(System& system, KIRQL& irql, int looked);
    static void DeliverLoop(System& system, KIRQL& irql, int looked);
    // System::DeliverPending, also inline in the clock's advance.
    static void DeliverDue(System& system);
    // The same loop under a scheduler, for processor self, which looks at
    // the line itself.
    static void DeliverScheduled(System& system, KIRQL& irql, ULONG self);
};

}  // namespace plat
