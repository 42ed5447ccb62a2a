// Per-thread state the core reads: the current system, the interrupt level
// and the spin locks held, in one thread-local block (platform/system.h
// reads it inline). A thread's identity is its thread pointer: unique among
// live threads and never zero, unless a scheduler that runs several virtual
// processors on the thread gives each processor an identity of its own
// (SwapThreadState).
#include <platform/host.h>

#if !RILVEX_THREAD_BLOCK
#error "the hosted platform keeps the per-thread state in one thread-local block"
#endif

namespace plat {

constinit thread_local ThreadBlock t_thread = {nullptr, 0, 0, PASSIVE_LEVEL};

host::ThreadState host::SwapThreadState(const ThreadState& next)
{
    const ULONG_PTR base = ThreadIdentityBase();
    const ULONG_PTR offset = t_thread.identityOffset;
    ThreadState previous{t_thread.irql, t_thread.locksHeld, offset ? base + offset : 0};
    t_thread.irql = next.irql;
    t_thread.locksHeld = next.locksHeld;
    t_thread.identityOffset = next.identity ? next.identity - base : 0;
    return previous;
}

}  // namespace plat
