// The clock's advance with interrupt and deferred-call delivery.
#include "dispatch.h"

namespace plat {

namespace {

// A level-triggered line that is still up after this many deliveries in a
// row is stuck: nothing the service routines do clears it.
constexpr ULONG kStuckLimit = 64;

ULONGLONG NextRandom(ULONGLONG& state)
{
    // xorshift64*
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}

}  // namespace

// The head of the deferred-call queue changed: the bound for a quiet
// advance follows it while no scheduler runs and no interrupt is connected
// (it is 0 otherwise, and stays so until one of those changes).
inline void System::Dispatcher::QueueHeadChanged(System& system)
{
    if (!system.m_scheduler && !system.m_dispatch->interrupts)
        system.UpdateQuietBound();
}

System::Dispatcher* System::Dispatcher::Create(System& system)
{
    if (!system.m_env.memory)
        return nullptr;
    void* raw = system.m_env.memory->Allocate(sizeof(Dispatcher));
    if (!raw)
        return nullptr;
    RtlZeroMemory(raw, sizeof(Dispatcher));
    auto* d = static_cast<Dispatcher*>(raw);
    d->random = 1;
    d->target = -1;
    return d;
}

void System::Dispatcher::Destroy(System& system)
{
    if (system.m_dispatch && system.m_env.memory)
        system.m_env.memory->Release(system.m_dispatch);
    system.m_dispatch = nullptr;
}

void System::Dispatcher::Connect(System& system, InterruptObject* object)
{
    Dispatcher* d = system.m_dispatch;
    if (!d || !object)
        return;
    if (!d->interrupts || object->irql < d->lowestIrql)
        d->lowestIrql = object->irql;
    object->next = d->interrupts;
    d->interrupts = object;
    // Port I/O may have passed AdvanceClock by while none was connected.
    Touched(system);
    if (object->irql > d->deviceIrql)
        d->deviceIrql = object->irql;
    d->lineIrql = system.m_env.line ? d->deviceIrql : 0;
    system.UpdateQuietBound();
}

void System::Dispatcher::Disconnect(System& system, InterruptObject* object)
{
    Dispatcher* d = system.m_dispatch;
    if (!d)
        return;
    for (InterruptObject** p = &d->interrupts; *p; p = &(*p)->next) {
        if (*p == object) {
            *p = object->next;
            object->next = nullptr;
            break;
        }
    }
    KIRQL highest = 0;
    KIRQL lowest = 0;
    for (const InterruptObject* o = d->interrupts; o; o = o->next) {
        if (o->irql > highest)
            highest = o->irql;
        if (o == d->interrupts || o->irql < lowest)
            lowest = o->irql;
    }
    d->deviceIrql = highest;
    d->lowestIrql = lowest;
    d->lineIrql = system.m_env.line ? highest : 0;
    if (!d->interrupts) {
        d->masked = false;
        d->stuckDeliveries = 0;
        d->target = -1;
    }
    system.UpdateQuietBound();
}

namespace {

// delayNs after nowNs, saturating.
inline ULONGLONG DueIn(ULONGLONG nowNs, ULONGLONG delayNs)
{
    return delayNs > ~0ull - nowNs ? ~0ull : nowNs + delayNs;
}

}  // namespace

// Puts a call that is not queued into the queue, due at due, to run on
// processor.
[[gnu::always_inline]] inline void System::Dispatcher::Insert(System& system, DeferredCall* call,
                                                              ULONGLONG due, ULONG processor)
{
    Dispatcher* d = system.m_dispatch;
    call->dueNs = due;
    call->processor = processor;
    call->queued = true;
    DeferredCall** p = &d->queue;
    while (*p && (*p)->dueNs <= due) p = &(*p)->next;
    call->next = *p;
    *p = call;
    if (d->queue == call)
        QueueHeadChanged(system);
    if (system.m_env.events)
        ReportQueued(system, call, processor);
}

[[gnu::noinline]] void System::Dispatcher::ReportQueued(System& system, DeferredCall* call,
                                                        ULONG processor)
{
    call->queuedId = ++system.m_dispatch->queuedReports;
    system.m_env.events->Queued(processor, call->queuedId, system.m_nowNs);
}

// Queue under a scheduler (a scheduling point first) or for a call already
// queued.
[[gnu::noinline]] void System::Dispatcher::QueueChecked(System& system, DeferredCall* call,
                                                        ULONGLONG delayNs)
{
    core::SchedulePoint(&system, Scheduler::Point::DpcQueue, call, "queue deferred call");
    const ULONGLONG due = DueIn(system.m_nowNs, delayNs);
    if (call->queued) {
        if (call->dueNs <= due)
            return;
        Cancel(system, call);
    }
    Insert(system, call, due, ThisProcessor(system));
}

void System::Dispatcher::Queue(System& system, DeferredCall* call, ULONGLONG delayNs)
{
    Dispatcher* d = system.m_dispatch;
    if (!d || !call)
        return;
    // Mostly one processor and a call not queued yet: no point to stop at,
    // nothing to take out first.
    if (system.m_scheduler || call->queued) {
        QueueChecked(system, call, delayNs);
        return;
    }
    Insert(system, call, DueIn(system.m_nowNs, delayNs), 0);
}

void System::Dispatcher::Cancel(System& system, DeferredCall* call)
{
    Dispatcher* d = system.m_dispatch;
    if (!d || !call || !call->queued)
        return;
    Unlink(system, call);
}

void System::Dispatcher::Unlink(System& system, DeferredCall* call)
{
    Dispatcher* d = system.m_dispatch;
    const bool head = d->queue == call;
    for (DeferredCall** p = &d->queue; *p; p = &(*p)->next) {
        if (*p == call) {
            *p = call->next;
            break;
        }
    }
    call->next = nullptr;
    call->queued = false;
    if (head)
        QueueHeadChanged(system);
}

ULONGLONG System::Dispatcher::RandomLatency(System& system)
{
    Dispatcher* d = system.m_dispatch;
    return d->latencyFixedNs + NextRandom(d->random) % (d->latencyRandomNs + 1);
}

bool System::Dispatcher::Look(System& system)
{
    const bool up = system.m_env.line->Asserted(system.m_nowNs);
    system.m_lookedNs = system.m_nowNs;
    system.m_lookedUp = up;
    return up;
}

[[gnu::always_inline]] inline ULONGLONG System::Dispatcher::NextDue(System& system) const
{
    ULONGLONG next = ~0ull;
    const KIRQL irql = ThreadIrql();
    if (!masked && irql < lineIrql) {
        const ULONGLONG now = system.m_nowNs;
        next = system.m_changeSinceNs <= now && now < system.m_nextChangeNs && !system.m_scheduler
                   ? system.m_nextChangeNs
                   : system.m_env.line->NextChangeNs(now);
    }
    if (irql < DISPATCH_LEVEL) {
        // Calls already due (not yet taken, or another processor's) come
        // first in the queue.
        const DeferredCall* c = queue;
        while (c && c->dueNs <= system.m_nowNs) c = c->next;
        if (c && c->dueNs < next)
            next = c->dueNs;
    }
    return next > system.m_nowNs ? next : ~0ull;
}

bool System::Dispatcher::LineFor(System& system, ULONG p, KIRQL irql)
{
    if (!interrupts || masked || inService || !system.m_env.line || irql >= DeviceIrql())
        return false;
    if (target >= 0 && (ULONG)target != p)
        return false;
    if (!Look(system)) {
        masked = false;
        stuckDeliveries = 0;
        target = -1;
        return false;
    }
    if (target < 0)
        target = (LONG)(system.m_scheduler ? system.m_scheduler->InterruptTarget() : 0);
    return (ULONG)target == p;
}

DeferredCall* System::Dispatcher::DueFor(System& system, ULONG p) const
{
    for (DeferredCall* c = queue; c && c->dueNs <= system.m_nowNs; c = c->next)
        if (c->processor == p)
            return c;
    return nullptr;
}

ULONGLONG System::NextEventNs() const
{
    Dispatcher* d = m_dispatch;
    if (!d)
        return ~0ull;
    ULONGLONG next = ~0ull;
    if (d->interrupts && !d->masked && m_env.line)
        next = m_env.line->NextChangeNs(m_nowNs);
    for (const DeferredCall* c = d->queue; c; c = c->next) {
        if (c->dueNs > m_nowNs) {
            if (c->dueNs < next)
                next = c->dueNs;
            break;
        }
    }
    return next > m_nowNs ? next : ~0ull;
}

ULONGLONG System::NextLineChangeNs() const
{
    const Dispatcher* d = m_dispatch;
    if (!d || !d->interrupts || d->masked || !m_env.line)
        return ~0ull;
    const ULONGLONG next = m_env.line->NextChangeNs(m_nowNs);
    return next > m_nowNs ? next : ~0ull;
}

bool System::PendingFor(ULONG processor, KIRQL irql)
{
    Dispatcher* d = m_dispatch;
    if (!d)
        return false;
    if (d->LineFor(*this, processor, irql))
        return true;
    return irql < DISPATCH_LEVEL && d->DueFor(*this, processor);
}

void System::BackToOneProcessor()
{
    if (!m_dispatch)
        return;
    for (DeferredCall* c = m_dispatch->queue; c; c = c->next) c->processor = 0;
}

void System::SetDpcLatency(ULONGLONG fixedNs, ULONGLONG randomNs, ULONGLONG seed)
{
    if (!m_dispatch)
        return;
    m_dispatch->latencyFixedNs = fixedNs;
    m_dispatch->latencyRandomNs = randomNs;
    m_dispatch->random = seed ? seed : 1;
}

ULONGLONG System::InterruptCount() const
{
    return m_dispatch ? m_dispatch->interruptCount : 0;
}

void System::UpdateQuietBound()
{
    const Dispatcher* d = m_dispatch;
    if (!d) {
        m_quietUntilNs = ~0ull;
        m_quietLevel = 0;
        return;
    }
    if (m_scheduler || d->interrupts)
        m_quietUntilNs = 0;
    else
        m_quietUntilNs = d->queue ? d->queue->dueNs : ~0ull;
    m_quietLevel = d->deviceIrql > DISPATCH_LEVEL ? d->deviceIrql : (KIRQL)DISPATCH_LEVEL;
}

inline void System::Dispatcher::TakeLineRaised(System& system, KIRQL& irql)
{
    Dispatcher* d = system.m_dispatch;
    if (irql >= d->lineIrql)
        return;
    if (!Look(system)) {
        d->masked = false;
        d->stuckDeliveries = 0;
        return;
    }
    Deliver(system, irql, 1);
}

// AdvanceTo's loop with NextDue's look at the line alone: deferred calls
// wait at this level. Mostly the line cannot rise on the way, and the clock
// moves straight to the target, where the line is found down: that case
// takes one question to the line (when it may change next, and whether it
// is up at the target), the rest goes to AdvanceRaisedAnswered. value
// passes through, so a port read's advance ends here. The port access that
// came here may have changed the device: the looks it ended are either
// noted afresh here (the common case) or ended (Touched) before anything
// else looks.
ULONG System::Dispatcher::AdvanceRaised(System& system, ULONGLONG target, ULONG value)
{
    Dispatcher* d = system.m_dispatch;
    // The caller's level lies below the quiet level, so below the device's
    // level: the line is above it whenever there is a line.
    if (!system.m_env.line) {
        Touched(system);
        system.m_nowNs = target;
        return value;
    }
    // What the common answer leaves is noted before the question, so that
    // only the system is kept across it: the clock at the target, where the
    // line is down, and the time the answer about its next change stands
    // from. An answer that does not settle the advance takes it back.
    const ULONGLONG now = system.m_nowNs;
    system.m_changeSinceNs = now;
    system.m_nowNs = target;
    system.m_lookedNs = target;
    system.m_lookedUp = false;
    system.m_passing = value;
    // The line is not asked when it may change while it is masked: only its
    // state at the target counts.
    if (d->masked)
        return AdvanceRaisedUnsettled(system, {now, LineCourse::At::Ask});
    const LineCourse course = system.m_env.line->CourseTo(now, target);
    if (course.nextNs > system.m_changeSinceNs && course.nextNs >= system.m_nowNs &&
        course.atTarget == LineCourse::At::Down) {
        system.m_nextChangeNs = course.nextNs;
        // The line is down and not masked (masked is already clear).
        system.m_dispatch->stuckDeliveries = 0;
        return system.m_passing;
    }
    return AdvanceRaisedUnsettled(system, course);
}

// AdvanceRaised with an answer that does not settle the advance: the clock
// back where it was and the looks ended, then the general case.
[[gnu::noinline]] ULONG System::Dispatcher::AdvanceRaisedUnsettled(System& system,
                                                                   LineCourse course)
{
    const ULONGLONG target = system.m_nowNs;
    system.m_nowNs = system.m_changeSinceNs;
    Touched(system);
    AdvanceRaisedAnswered(system, target, course);
    return system.m_passing;
}

// AdvanceRaised with what the line answered from the clock's time before
// the advance (a next change not after it says nothing).
[[gnu::noinline]] void System::Dispatcher::AdvanceRaisedAnswered(System& system, ULONGLONG target,
                                                                 LineCourse course)
{
    const ULONGLONG now = system.m_nowNs;
    const ULONGLONG next = course.nextNs;
    if (next > now) {
        if (next < target) {
            AdvanceRaisedStopping(system, ThreadIrql(), target, next);
            return;
        }
        system.m_nextChangeNs = next;
        system.m_changeSinceNs = now;
    }
    system.m_nowNs = target;
    bool up;
    if (course.atTarget == LineCourse::At::Ask) {
        up = Look(system);
    } else {
        up = course.atTarget == LineCourse::At::Up;
        system.m_lookedNs = target;
        system.m_lookedUp = up;
    }
    if (!up) {
        Dispatcher* d = system.m_dispatch;
        d->masked = false;
        d->stuckDeliveries = 0;
        return;
    }
    Deliver(system, ThreadIrql(), 1);
}

// The clock's advance to target off its quiet path; value passes through.
[[gnu::always_inline]] inline ULONG System::AdvanceClockTo(ULONGLONG target, ULONG value)
{
    // At a level that holds back both the line and deferred calls nothing
    // can become deliverable on the way or at the end, on any processor's
    // own view: the clock only moves. Interrupt routines spend their port
    // I/O here. Port I/O comes here whenever an interrupt is connected:
    // the device may have changed since the last look at the line.
    KIRQL& irql = ThreadIrql();
    if (irql >= m_quietLevel) {
        Dispatcher::Touched(*this);
        m_nowNs = target;
        return value;
    }
    // Deferred calls spend theirs here: one processor, only the line (which
    // ends the looks itself).
    if (irql >= DISPATCH_LEVEL && !m_scheduler)
        return Dispatcher::AdvanceRaised(*this, target, value);
    Dispatcher::Touched(*this);
    return Dispatcher::AdvancePassing(*this, target, value);
}

// Out of line, so that the cases above keep value in the register it came
// in, with nothing to save around a call.
[[gnu::noinline]] ULONG System::Dispatcher::AdvancePassing(System& system, ULONGLONG target,
                                                           ULONG value)
{
    AdvanceTo(system, target);
    return value;
}

void System::AdvanceClock(ULONGLONG ns)
{
    AdvanceClockTo(DueIn(m_nowNs, ns), 0);
}

ULONG System::AdvanceClockPast(ULONGLONG ns, ULONG value)
{
    return AdvanceClockTo(DueIn(m_nowNs, ns), value);
}

// AdvanceRaised when the line may rise before the target: the clock stops
// there first.
void System::Dispatcher::AdvanceRaisedStopping(System& system, KIRQL& irql, ULONGLONG target,
                                               ULONGLONG next)
{
    for (;;) {
        system.m_nowNs = next;
        TakeLineRaised(system, irql);
        if (system.m_nowNs >= target)
            break;
        const Dispatcher* d = system.m_dispatch;
        if (d->masked || irql >= d->lineIrql)
            break;
        next = system.m_env.line->NextChangeNs(system.m_nowNs);
        if (next <= system.m_nowNs || next >= target)
            break;
    }
    if (system.m_nowNs < target)
        system.m_nowNs = target;
    TakeLineRaised(system, irql);
}

[[gnu::always_inline]] inline void System::Dispatcher::DeliverDue(System& system)
{
    Dispatcher* d = system.m_dispatch;
    if (!d)
        return;
    // The calling thread's level (the block stays where it is while a
    // scheduler switches processors on the thread).
    KIRQL& irql = ThreadIrql();
    if (system.m_scheduler) {
        DeliverScheduled(system, irql, ThisProcessor(system));
        return;
    }
    // On one processor, at or above DISPATCH_LEVEL only the line can be
    // taken (port I/O in a deferred call comes here); below it, nothing to
    // look at without a line to take at this level or a deferred call due
    // (the queue is ordered by due time).
    if (irql >= DISPATCH_LEVEL) {
        TakeLineRaised(system, irql);
        return;
    }
    if (irql >= d->lineIrql && !(d->queue && d->queue->dueNs <= system.m_nowNs))
        return;
    DeliverLoop(system, irql, -1);
}

void System::Dispatcher::AdvanceTo(System& system, ULONGLONG target)
{
    if (Dispatcher* d = system.m_dispatch) {
        // Nested advances (port I/O inside a service routine) move the clock
        // too, so the target is checked against the clock after each stop.
        for (;;) {
            ULONGLONG next = d->NextDue(system);
            if (next >= target)
                break;
            system.m_nowNs = next;
            DeliverDue(system);
            if (system.m_nowNs >= target)
                break;
        }
    }
    if (system.m_nowNs < target)
        system.m_nowNs = target;
    DeliverDue(system);
}

[[gnu::always_inline]] inline bool System::Dispatcher::Serve(System& system, KIRQL& irql)
{
    Dispatcher* d = system.m_dispatch;
    // The routines' doing is looked at afresh.
    Touched(system);
    d->inService = true;
    ++d->interruptCount;
    const KIRQL before = irql;
    // Objects at the highest level first; one delivery serves every object
    // on the line above the current level. After each level the next lower
    // one an object is connected at (as the list is then) comes.
    for (KIRQL level = d->deviceIrql; level > before;) {
        for (InterruptObject* o = d->interrupts; o; o = o->next) {
            if (o->irql != level)
                continue;
            irql = level;
            o->service(o->context);
        }
        // Mostly every object is at the one level just served.
        KIRQL lower = 0;
        if (d->lowestIrql < level)
            for (const InterruptObject* o = d->interrupts; o; o = o->next)
                if (o->irql < level && o->irql > lower)
                    lower = o->irql;
        level = lower;
    }
    irql = before;
    d->inService = false;
    d->target = -1;
    const bool up = Look(system);
    if (up) {
        if (++d->stuckDeliveries >= kStuckLimit) {
            d->masked = true;
            system.Violation("interrupt",
                             "the level-triggered line stays asserted after the service "
                             "routines ran; masked until it drops");
        }
    } else {
        d->stuckDeliveries = 0;
    }
    return up;
}

[[gnu::always_inline]] inline void System::Dispatcher::Run(System& system, DeferredCall* call,
                                                           KIRQL& irql)
{
    // Mostly the call due is the queue's head.
    Dispatcher* d = system.m_dispatch;
    if (d->queue == call) {
        d->queue = call->next;
        call->next = nullptr;
        call->queued = false;
        QueueHeadChanged(system);
    } else {
        Unlink(system, call);
    }
    // What the call finds or leaves on the line is looked at afresh: a look
    // made before it does not stand for one after it.
    Touched(system);
    const KIRQL before = irql;
    const ULONG locks = ThreadLocksHeld();
    irql = DISPATCH_LEVEL;
    {
        core::EventSpan span(system, Activity::Dpc, &call->queuedId);
        call->routine(call->context);
    }
    if (irql != DISPATCH_LEVEL)
        system.Violation("deferred call", "returned at another IRQL than DISPATCH_LEVEL");
    if (ThreadLocksHeld() > locks)
        system.Violation("deferred call", "returned holding a spin lock");
    irql = before;
}

void System::DeliverPending()
{
    Dispatcher::DeliverDue(*this);
}

void System::Dispatcher::Deliver(System& system, KIRQL& irql, int looked)
{
    DeliverLoop(system, irql, looked);
}

// On one processor: the line while it is up above irql, then the calls due
// at irql, until neither is. Every caller found no scheduler; one installed
// by a deferred call (a harness installs it only while the system is quiet)
// takes the scheduler's loop from the next round on.
[[gnu::always_inline]] inline void System::Dispatcher::DeliverLoop(System& system, KIRQL& irql,
                                                                   int looked)
{
    Dispatcher* d = system.m_dispatch;
    for (;;) {
        if (irql < d->lineIrql) {
            const bool lineUp = looked >= 0 ? looked != 0 : Look(system);
            if (!lineUp) {
                d->masked = false;
                d->stuckDeliveries = 0;
            } else if (!d->masked) {
                const bool up = Serve(system, irql);
                looked = d->masked ? -1 : up ? 1 : 0;
                continue;
            }
        }
        DeferredCall* call = irql < DISPATCH_LEVEL ? d->DueFor(system, 0) : nullptr;
        if (!call)
            break;
        Run(system, call, irql);
        if (system.m_scheduler) {
            DeliverScheduled(system, irql, ThisProcessor(system));
            return;
        }
        // A look the call made after its last port I/O, at this time,
        // stands for the one that follows it.
        looked = !d->masked && system.m_lookedNs == system.m_nowNs && system.m_nowNs != ~0ull
                     ? (system.m_lookedUp ? 1 : 0)
                     : -1;
    }
}

void System::Dispatcher::DeliverScheduled(System& system, KIRQL& irql, ULONG self)
{
    Dispatcher* d = system.m_dispatch;
    for (;;) {
        const KIRQL device = d->deviceIrql;
        bool lineUp = d->LineFor(system, self, irql);
        if (lineUp) {
            // The rise is this processor's; others keep off the line
            // while the scheduler may let them run before it is served.
            d->inService = true;
            system.m_scheduler->At(Scheduler::Point::Interrupt, d, "interrupt");
            lineUp = Look(system) && !d->masked && irql < device;
            if (!lineUp) {
                d->inService = false;
                d->target = -1;
            }
        }
        if (lineUp) {
            Serve(system, irql);
            continue;
        }
        DeferredCall* call = irql < DISPATCH_LEVEL ? d->DueFor(system, self) : nullptr;
        if (!call)
            break;
        Run(system, call, irql);
    }
}

}  // namespace plat
