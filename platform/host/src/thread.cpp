// Per-thread state the core reads: the current system, the interrupt level
// and the spin locks held. A thread's identity is the address of one of its
// thread-locals: unique among live threads and never zero.
#include <platform/host.h>

namespace plat {

namespace {
thread_local System* t_current = nullptr;
thread_local KIRQL t_irql = PASSIVE_LEVEL;
thread_local ULONG t_locksHeld = 0;
thread_local char t_identity = 0;
}  // namespace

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
    return reinterpret_cast<ULONG_PTR>(&t_identity);
}
ULONG& ThreadLocksHeld()
{
    return t_locksHeld;
}

}  // namespace plat
