// Per-thread state the core reads: the current system, the interrupt level
// and the spin locks held. A thread's identity is the address of one of its
// thread-locals: unique among live threads and never zero, unless a
// scheduler that runs several virtual processors on the thread gives each
// processor an identity of its own (SwapThreadState).
#include <platform/host.h>

namespace plat {

namespace {
thread_local System* t_current = nullptr;
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local ULONG t_locksHeld = 0;
thread_local char t_identity = 0;
thread_local ULONG_PTR t_identityOverride = 0;
}  // namespace

host::ThreadState host::SwapThreadState(const ThreadState& next)
{
    ThreadState previous{t_irql, t_locksHeld, t_identityOverride};
    t_irql = next.irql;
    t_locksHeld = next.locksHeld;
    t_identityOverride = next.identity;
    return previous;
}

System* Current()
{
    return t_current;
}
void SetCurrent(System* system)
{
    t_current = system;
}
KIRQL& ThreadIrql()
{
    return t_irql;
}
ULONG_PTR ThreadId()
{
    return t_identityOverride ? t_identityOverride : reinterpret_cast<ULONG_PTR>(&t_identity);
}
ULONG& ThreadLocksHeld()
{
    return t_locksHeld;
}

}  // namespace plat
