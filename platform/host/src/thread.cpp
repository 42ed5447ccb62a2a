// Per-thread state the core reads: the current system, the interrupt level
// and the spin locks held, in one thread-local block (platform/system.h
// reads it inline). A thread's identity is the block's address: unique among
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
    ThreadState previous{t_thread.irql, t_thread.locksHeld, t_thread.identity};
    t_thread.irql = next.irql;
    t_thread.locksHeld = next.locksHeld;
    t_thread.identity = next.identity;
    return previous;
}

}  // namespace plat
