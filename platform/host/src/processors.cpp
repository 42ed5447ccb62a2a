// Virtual processors as coroutines (ucontext) on one host thread, and the
// strategies that pick which one runs at each scheduling point.
#include <platform/processors.h>

#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include <platform/host.h>

#if defined(__SANITIZE_ADDRESS__)
#define RILVEX_FIBER_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RILVEX_FIBER_ANNOTATIONS 1
#endif
#endif
// Under ThreadSanitizer (the RILVEX_TSAN build) each processor is a fiber
// of its own to the sanitizer, and a switch between processors carries no
// synchronisation: its happens-before sees only what the spin locks and
// other atomics order, as if the processors were threads of their own with
// no baton. The run's start and end are a thread's start and join: each
// processor acquires what the caller did before the run, and the caller,
// once every processor has left, what they did.
#if defined(__SANITIZE_THREAD__)
#define RILVEX_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RILVEX_TSAN_FIBERS 1
#endif
#endif
// Under valgrind's memcheck each processor's stack is registered as one, so
// a switch onto it is not taken for a wild move of the stack pointer.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define RILVEX_VALGRIND_STACKS 1
#endif
#if RILVEX_TSAN_FIBERS
extern "C" void* __tsan_get_current_fiber(void);
extern "C" void* __tsan_create_fiber(unsigned flags);
extern "C" void __tsan_destroy_fiber(void* fiber);
extern "C" void __tsan_switch_to_fiber(void* fiber, unsigned flags);
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif
#if RILVEX_FIBER_ANNOTATIONS
extern "C" void __sanitizer_start_switch_fiber(void** fakeStackSave, const void* bottom, size_t size);
extern "C" void __sanitizer_finish_switch_fiber(void* fakeStackSave, const void** bottomOld,
                                                size_t* sizeOld);
#endif

// A switch between processors on x86-64 outside the sanitizers: the
// callee-saved registers and the floating-point control words go on the
// stack left, the stack pointer is swapped. swapcontext does the same and
// also saves and sets the signal mask, a system call each way, at every
// switch, which cost a run a fifth of its time; the processors never
// change their signal mask. The sanitizers' builds keep swapcontext.
#if defined(__x86_64__) && !RILVEX_FIBER_ANNOTATIONS && !RILVEX_TSAN_FIBERS
#define RILVEX_OWN_SWITCH 1
extern "C" void rilvex_switch_stack(void** save, void* next);
asm(R"(
    .text
    .p2align 4
    .globl rilvex_switch_stack
    .type rilvex_switch_stack, @function
rilvex_switch_stack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size rilvex_switch_stack, .-rilvex_switch_stack
)");
#endif

namespace plat::host {

const char* PointName(Scheduler::Point point)
{
    switch (point) {
        case Scheduler::Point::LockAcquire: return "acquire";
        case Scheduler::Point::LockRelease: return "release";
        case Scheduler::Point::IrqlRaise: return "raise";
        case Scheduler::Point::IrqlLower: return "lower";
        case Scheduler::Point::FrameworkCall: return "call";
        case Scheduler::Point::RegisterAccess: return "io";
        case Scheduler::Point::DpcQueue: return "dpc";
        case Scheduler::Point::Interrupt: return "interrupt";
        // SleepUntil and AwaitInterrupt record their waits under Count.
        case Scheduler::Point::Count: return "wait";
    }
    return "";
}

// --- Lock order -----------------------------------------------------------

bool LockOrder::Reaches(const std::string& from, const std::string& to,
                        std::vector<std::string>& path) const
{
    // Classes already searched. Once cycles are in the graph the walk would not end without it,
    // and a class that led nowhere is not searched twice.
    std::set<std::string> seen;
    std::function<bool(const std::string&)> walk = [&](const std::string& at) {
        if (at == to)
            return true;
        if (!seen.insert(at).second)
            return false;
        auto it = m_edges.find(at);
        if (it == m_edges.end())
            return false;
        for (const auto& [next, where] : it->second) {
            // Pushed before the step and popped when it fails, so on success path holds exactly
            // the classes from the start to the goal.
            path.push_back(next);
            if (walk(next))
                return true;
            path.pop_back();
        }
        return false;
    };
    path.assign(1, from);
    return walk(from);
}

void LockOrder::Add(const std::string& from, const std::string& to, const std::string& where)
{
    // Two locks of one class held together, such as the same field of two blocks, give no edge.
    if (from == to)
        return;
    auto& out = m_edges[from];
    // A known edge keeps the where of its first sighting and starts no new search, so repeated
    // lock pairs stay cheap.
    if (out.count(to))
        return;
    out.emplace(to, where);
    ++m_edgeCount;
    std::vector<std::string> path;
    // The new edge closes a cycle only if from could already be reached from to. The search stops
    // at the first way back, so one edge adds at most one cycle.
    if (!Reaches(to, from, path))
        return;
    // path runs to ... from; with the new edge it closes a cycle.
    std::vector<std::string> cycle = path;
    // Starting at the smallest name gives one key to a cycle wherever it was entered: C, A, B
    // becomes "A|B|C|".
    std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
    std::string key;
    for (const auto& c : cycle) key += c + "|";
    if (!m_cycleKeys.insert(key).second)
        return;
    // With B -> A added after A -> B, path is A, B and the text reads "B -> A (where) -> B
    // (where)", each where taken from its own edge.
    std::string text = from + " -> " + to + " (" + where + ")";
    for (size_t i = 1; i < path.size(); ++i)
        text += " -> " + path[i] + " (" + m_edges.at(path[i - 1]).at(path[i]) + ")";
    m_cycles.push_back(text);
}

std::vector<LockOrder::Edge> LockOrder::EdgeList() const
{
    std::vector<Edge> out;
    for (const auto& [from, tos] : m_edges)
        for (const auto& [to, where] : tos) out.push_back({from, to, where});
    return out;
}

// --- Processors -----------------------------------------------------------

namespace {

// Running also covers a processor switched out at an ordinary scheduling point, which can go on at
// any time. Spinning and Sleeping wait for a lock or the clock, and Done has left its loop for
// good.
enum class State { Idle, Running, Spinning, Sleeping, Done };

const char* StateName(State s)
{
    switch (s) {
        case State::Idle: return "idle";
        case State::Running: return "running";
        case State::Spinning: return "spinning";
        case State::Sleeping: return "sleeping";
        case State::Done: return "done";
    }
    return "";
}

thread_local Processors* t_starting = nullptr;

// Stacks of processors gone, kept for the next ones on this thread: an
// exploration makes processors for every run, and a stack taken from the
// heap each time costs the run its page faults. Not cleared: a run touches
// only the top of its stack. The sanitizers keep a stack's shadow of its
// last frames, so under them every stack comes fresh from the heap.
#if RILVEX_FIBER_ANNOTATIONS || RILVEX_TSAN_FIBERS
constexpr size_t kSpareStacks = 0;
#else
constexpr size_t kSpareStacks = 16;
#endif
struct SpareStacks {
    size_t bytes = 0;
    std::vector<std::unique_ptr<char[]>> stacks;
};
thread_local SpareStacks t_spare;

std::unique_ptr<char[]> TakeStack(size_t bytes)
{
    if (t_spare.bytes == bytes && !t_spare.stacks.empty()) {
        std::unique_ptr<char[]> stack = std::move(t_spare.stacks.back());
        t_spare.stacks.pop_back();
        return stack;
    }
    return std::make_unique_for_overwrite<char[]>(bytes);
}

void GiveStack(std::unique_ptr<char[]> stack, size_t bytes)
{
    if (!stack || kSpareStacks == 0)
        return;
    if (t_spare.bytes != bytes) {
        t_spare.stacks.clear();
        t_spare.bytes = bytes;
    }
    if (t_spare.stacks.size() < kSpareStacks)
        t_spare.stacks.push_back(std::move(stack));
}

}  // namespace

struct Processors::Cpu {
    ucontext_t context{};
    void* sp = nullptr;  // RILVEX_OWN_SWITCH: where its registers were left
    std::unique_ptr<char[]> stack;
    size_t stackBytes = 0;
    ThreadState thread;  // while switched out
    State state = State::Idle;
    PKSPIN_LOCK spinningOn = nullptr;
    const char* spinCall = "";
    ULONGLONG wakeNs = 0;
    bool awaitingInterrupt = false;
    ULONGLONG afterInterruptNs = 0;
    struct Held {
        PKSPIN_LOCK lock;
        const char* call;
    };
    std::vector<Held> held;
    struct Thread {
        std::string name;
        std::function<void()> body;
    };
    std::deque<Thread> threads;
    std::string running;  // the thread's name
    std::vector<std::string> entries;  // the driver's entry points active here, innermost last
    void* fakeStack = nullptr;
    char identity = 0;
    void* tsanFiber = nullptr;
    unsigned valgrindStack = 0;
};

struct Processors::MainContext {
    ucontext_t context{};
    void* sp = nullptr;
    ThreadState thread;
    const void* stackBottom = nullptr;
    size_t stackSize = 0;
    void* fakeStack = nullptr;
    void* tsanFiber = nullptr;
};

Processors::Processors(System& system, const ScheduleOptions& options, LockOrder* order)
    : m_system(system), m_options(options), m_order(order), m_main(std::make_unique<MainContext>())
{
    m_options.processors = std::max<ULONG>(options.processors, 1);
    m_random = options.seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    if (!m_random)
        m_random = 1;
    for (ULONG i = 0; i < m_options.processors; ++i) {
        auto cpu = std::make_unique<Cpu>();
        cpu->stackBytes = m_options.stackBytes;
        cpu->stack = TakeStack(cpu->stackBytes);
#if RILVEX_VALGRIND_STACKS
        cpu->valgrindStack = VALGRIND_STACK_REGISTER(cpu->stack.get(), cpu->stack.get() + cpu->stackBytes);
#endif
        cpu->thread.identity = reinterpret_cast<ULONG_PTR>(&cpu->identity);
        m_cpus.push_back(std::move(cpu));
    }
    // Priorities above the change points' own (1 ... changePoints), distinct.
    const ULONG n = m_options.processors;
    for (ULONG i = 0; i < n; ++i) m_priority.push_back(m_options.changePoints + 1 + i);
    for (ULONG i = n; i > 1; --i) std::swap(m_priority[i - 1], m_priority[Random() % i]);
    const uint64_t k = std::max<uint64_t>(options.expectedSteps, 1);
    for (ULONG i = 0; i < m_options.changePoints; ++i) m_changeSteps.push_back(1 + Random() % k);
    std::sort(m_changeSteps.begin(), m_changeSteps.end());
}

Processors::~Processors()
{
    for (auto& cpu : m_cpus) GiveStack(std::move(cpu->stack), cpu->stackBytes);
#if RILVEX_VALGRIND_STACKS
    for (auto& cpu : m_cpus) VALGRIND_STACK_DEREGISTER(cpu->valgrindStack);
#endif
#if RILVEX_TSAN_FIBERS
    for (auto& cpu : m_cpus)
        if (cpu->tsanFiber)
            __tsan_destroy_fiber(cpu->tsanFiber);
#endif
}

// The initial priorities, the drops, the random walk and the interrupt targets all draw from this
// one sequence, so adding, removing or reordering a draw changes the schedule that a seed replays.
uint64_t Processors::Random()
{
    m_random ^= m_random >> 12;
    m_random ^= m_random << 25;
    m_random ^= m_random >> 27;
    return m_random * 0x2545F4914F6CDD1Dull;
}

void Processors::Post(ULONG processor, std::string name, std::function<void()> thread)
{
    // Numbers past the last processor wrap: 3 of 2 goes to cpu1. A running thread may post to its
    // own processor, since push_back on a deque leaves the reference Loop holds to the front
    // element valid.
    m_cpus.at(processor % m_cpus.size())->threads.push_back({std::move(name), std::move(thread)});
}

std::string Processors::LockClass(const void* lock) const
{
    ULONG tag = 0;
    SIZE_T offset = 0;
    char text[64];
    if (m_system.BlockOf(lock, &tag, &offset)) {
        // The tag's lowest byte is its first character: tag 0x44434241 at offset 0x10 gives
        // "ABCD+0x10".
        char name[5] = {(char)(tag & 0xFF), (char)((tag >> 8) & 0xFF), (char)((tag >> 16) & 0xFF),
                        (char)(tag >> 24), 0};
        std::snprintf(text, sizeof text, "%s+0x%zx", name, (size_t)offset);
    } else {
        // A lock outside pool blocks is named by its address, so its class holds only as long as
        // it stays there.
        std::snprintf(text, sizeof text, "lock@%p", lock);
    }
    return text;
}

void Processors::Record(Point point, const char* prefix, const char* what, const void* lock,
                        uint64_t sleepsUntil)
{
    const size_t kept = std::max<size_t>(m_options.keptEvents, 1);
    if (m_events.size() < kept)
        m_events.emplace_back();
    Raw& e = m_events[m_eventCount++ % kept];
    e.step = m_steps;
    e.nowNs = m_system.NowNs();
    e.number = sleepsUntil;
    e.prefix = prefix;
    e.what = what;
    e.lock = lock;
    e.tag = 0;
    e.offset = 0;
    e.inBlock = lock && m_system.BlockOf(lock, &e.tag, &e.offset);
    e.processor = CurrentProcessor();
    e.point = point;
    e.sleeps = sleepsUntil != ~0ull;
    e.switched = false;
}

std::string Processors::ClassText(const Raw& raw) const
{
    char text[64];
    if (raw.inBlock) {
        const ULONG tag = raw.tag;
        char name[5] = {(char)(tag & 0xFF), (char)((tag >> 8) & 0xFF), (char)((tag >> 16) & 0xFF),
                        (char)(tag >> 24), 0};
        std::snprintf(text, sizeof text, "%s+0x%zx", name, (size_t)raw.offset);
    } else {
        std::snprintf(text, sizeof text, "lock@%p", raw.lock);
    }
    return text;
}

ScheduleEvent Processors::Text(const Raw& raw) const
{
    ScheduleEvent e;
    e.step = raw.step;
    e.nowNs = raw.nowNs;
    e.processor = raw.processor;
    e.point = raw.point;
    e.switched = raw.switched;
    e.what = raw.prefix;
    e.what += raw.what;
    if (raw.lock)
        e.what += (e.what.empty() || e.what.back() == ' ' ? "" : " ") + ClassText(raw);
    if (raw.sleeps)
        e.what += std::to_string(raw.number) + " ns";
    return e;
}

std::deque<ScheduleEvent> Processors::Events() const
{
    std::deque<ScheduleEvent> out;
    const size_t kept = m_events.size();
    const size_t from = m_eventCount - kept;
    for (size_t i = from; i < m_eventCount; ++i) out.push_back(Text(m_events[i % kept]));
    return out;
}

std::string Processors::FormatEvents(size_t last) const
{
    std::string out;
    const size_t kept = m_events.size();
    const size_t from = m_eventCount - std::min(kept, last);
    char line[256];
    for (size_t i = from; i < m_eventCount; ++i) {
        const ScheduleEvent e = Text(m_events[i % kept]);
        std::snprintf(line, sizeof line, "%8llu %12.3f us  cpu%u %-9s %s%s\n",
                      (unsigned long long)e.step, e.nowNs / 1000.0, e.processor, PointName(e.point),
                      e.what.c_str(), e.switched ? "   <- switched here" : "");
        out += line;
    }
    return out;
}

// Tells whether a processor would get anywhere if picked. Interrupts or deferred calls that its
// level lets in make it runnable even while it is idle, spinning or asleep; Yield serves them once
// it is back.
bool Processors::Runnable(ULONG index)
{
    Cpu& cpu = *m_cpus[index];
    const bool self = m_current == (int)index;
    // The current processor's level is in the host thread's state; its saved copy dates from when
    // it was last switched out.
    const KIRQL irql = self ? ThreadIrql() : cpu.thread.irql;
    switch (cpu.state) {
        case State::Done: return false;
        case State::Running: return true;
        case State::Idle: return !cpu.threads.empty() || m_system.PendingFor(index, irql);
        // A spinner whose lock is still taken is not runnable, so it burns no steps and Run can
        // see that everyone is stuck.
        case State::Spinning:
            return __atomic_load_n(cpu.spinningOn, __ATOMIC_ACQUIRE) == 0 ||
                   m_system.PendingFor(index, irql);
        case State::Sleeping: return m_system.NowNs() >= cpu.wakeNs || m_system.PendingFor(index, irql);
    }
    return false;
}

int Processors::Pick(int self)
{
    const ULONG n = (ULONG)m_cpus.size();
    if (m_options.strategy == Strategy::Priority) {
        // A change point lowers the running processor below every other.
        while (m_nextChange < m_changeSteps.size() && m_steps >= m_changeSteps[m_nextChange]) {
            if (self >= 0)
                m_priority[self] = m_changeSteps.size() - m_nextChange;
            ++m_nextChange;
        }
        int best = -1;
        for (ULONG i = 0; i < n; ++i)
            if (Runnable(i) && (best < 0 || m_priority[i] > m_priority[best]))
                best = (int)i;
        return best;
    }
    ULONG candidates[64];
    ULONG count = 0;
    for (ULONG i = 0; i < n && count < 64; ++i)
        if (Runnable(i))
            candidates[count++] = i;
    if (!count)
        return -1;
    if (m_options.strategy == Strategy::Scripted) {
        if (count == 1)
            return (int)candidates[0];
        Choice choice;
        choice.candidates.assign(candidates, candidates + count);
        // From the run loop (the clock moved, nobody runs) the processor
        // that ran last is the one that goes on.
        const int going = self >= 0 ? self : m_lastRan;
        choice.running = going >= 0 && std::find(candidates, candidates + count, (ULONG)going) != candidates + count
                             ? going
                             : -1;
        const size_t at = m_choices.size();
        choice.chosen = choice.running >= 0 ? (ULONG)choice.running : candidates[0];
        if (at < m_options.script.size() &&
            std::find(candidates, candidates + count, m_options.script[at]) != candidates + count)
            choice.chosen = m_options.script[at];
        m_choices.push_back(std::move(choice));
        return (int)m_choices.back().chosen;
    }
    return (int)candidates[Random() % count];
}

void Processors::SwitchTo(int from, int to)
{
    if (from == to)
        return;
    ucontext_t* save;
    if (from < 0) {
        m_main->thread = SwapThreadState(m_cpus[to]->thread);
        save = &m_main->context;
    } else {
        m_cpus[from]->thread =
            SwapThreadState(to < 0 ? m_main->thread : m_cpus[to]->thread);
        save = &m_cpus[from]->context;
    }
    m_current = to;
    if (to >= 0)
        m_lastRan = to;
    ucontext_t* next = to < 0 ? &m_main->context : &m_cpus[to]->context;
#if RILVEX_FIBER_ANNOTATIONS
    void** fake = from < 0 ? &m_main->fakeStack : &m_cpus[from]->fakeStack;
    if (to < 0)
        __sanitizer_start_switch_fiber(fake, m_main->stackBottom, m_main->stackSize);
    else
        __sanitizer_start_switch_fiber(fake, m_cpus[to]->stack.get(), m_cpus[to]->stackBytes);
#endif
#if RILVEX_TSAN_FIBERS
    if (!m_main->tsanFiber)
        m_main->tsanFiber = __tsan_get_current_fiber();
    void* fiber = m_main->tsanFiber;
    if (to >= 0) {
        Cpu& cpu = *m_cpus[to];
        if (!cpu.tsanFiber)
            cpu.tsanFiber = __tsan_create_fiber(0);
        fiber = cpu.tsanFiber;
    }
    // A processor leaving for good is joined; every other switch is none.
    __tsan_switch_to_fiber(fiber, to < 0 && m_stopping ? 0 : 1 /* no_sync */);
#endif
#if RILVEX_OWN_SWITCH
    (void)save;
    (void)next;
    rilvex_switch_stack(from < 0 ? &m_main->sp : &m_cpus[from]->sp, to < 0 ? m_main->sp : m_cpus[to]->sp);
#else
    swapcontext(save, next);
#endif
#if RILVEX_FIBER_ANNOTATIONS
    if (from < 0)
        __sanitizer_finish_switch_fiber(m_main->fakeStack, &m_main->stackBottom, &m_main->stackSize);
    else
        __sanitizer_finish_switch_fiber(m_cpus[from]->fakeStack, nullptr, nullptr);
#endif
}

// The running processor stops at a point (its state says why); the
// strategy picks who goes on. Back on this processor, it takes what became
// due for it meanwhile.
void Processors::Yield()
{
    const int self = m_current;
    ++m_steps;
    const int next = Pick(self);
    if (next != self) {
        ++m_switches;
        if (m_eventCount)
            m_events[(m_eventCount - 1) % m_events.size()].switched = true;
        SwitchTo(self, next);
    }
    if (m_stopping)
        return;
    // While it serves an interrupt or a deferred call the processor runs,
    // whatever its thread was doing (sleeping, spinning, nothing).
    Cpu& cpu = *m_cpus[self];
    if (m_system.PendingFor((ULONG)self, ThreadIrql())) {
        const State was = cpu.state;
        cpu.state = State::Running;
        m_system.TakePending();
        cpu.state = was;
    }
}

void Processors::At(Point point, const void* object, const char* what)
{
    if (m_current < 0 || m_stopping)
        return;
    if (point == Point::LockAcquire || point == Point::LockRelease)
        Record(point, "", what, object);
    else
        Record(point, "", what);
    if (point == Point::Interrupt) {
        for (auto& cpu : m_cpus) {
            if (!cpu->awaitingInterrupt)
                continue;
            cpu->awaitingInterrupt = false;
            cpu->wakeNs = std::min<ULONGLONG>(cpu->wakeNs, m_system.NowNs() + cpu->afterInterruptNs);
        }
    }
    Yield();
}

void Processors::Spin(PKSPIN_LOCK lock, const char* call)
{
    if (m_current < 0)
        return;
    Cpu& cpu = *m_cpus[m_current];
    cpu.state = State::Spinning;
    cpu.spinningOn = lock;
    cpu.spinCall = call;
    Record(Point::LockAcquire, "spins on ", "", lock);
    Yield();
    cpu.state = State::Running;
    cpu.spinningOn = nullptr;
}

void Processors::Taken(PKSPIN_LOCK lock, const char* call)
{
    if (m_current < 0)
        return;
    Cpu& cpu = *m_cpus[m_current];
    // Every held lock gets an edge to the new one, not just the latest. The new lock is added to
    // the list afterwards, so it is not paired with itself.
    if (m_order && !cpu.held.empty()) {
        const std::string to = LockClass(lock);
        for (const auto& h : cpu.held)
            m_order->Add(LockClass(h.lock), to,
                         std::string(h.call) + " then " + call + " in " + cpu.running);
    }
    cpu.held.push_back({lock, call});
}

void Processors::Released(PKSPIN_LOCK lock)
{
    if (m_current < 0)
        return;
    auto& held = m_cpus[m_current]->held;
    // Searched from the newest, though locks may be released in any order. One that is not listed,
    // such as a lock taken outside a processor, is ignored.
    for (size_t i = held.size(); i > 0; --i) {
        if (held[i - 1].lock == lock) {
            held.erase(held.begin() + (ptrdiff_t)(i - 1));
            return;
        }
    }
}

const char* EntryPoint(const char* routine)
{
    static const std::pair<const char*, const char*> names[] = {
        {"InterruptServiceRoutine", "ISR"},
        {"IMiniportWavePciStream::Service", "Service"},
        {"IMiniportWavePci::NewStream", "NewStream"},
        {"close", "close"},
        {"IMiniportWavePciStream::SetState", "SetState"},
        {"IMiniportWavePciStream::SetFormat", "SetFormat"},
        {"IMiniportWavePciStream::GetPosition", "GetPosition"},
        {"IMiniportWavePciStream::RevokeMappings", "RevokeMappings"},
        {"IMiniportWavePciStream::MappingAvailable", "MappingAvailable"},
        {"PowerChangeState", "power"},
        {"PowerChangeNotify", "power"},
    };
    for (const auto& [call, entry] : names)
        if (std::strcmp(call, routine) == 0)
            return entry;
    return nullptr;
}

void Processors::BeginEntry(std::string entry)
{
    if (m_current < 0)
        return;
    const bool isr = entry == "ISR";
    bool inside = false;
    for (const auto& cpu : m_cpus)
        for (const std::string& other : cpu->entries) {
            inside = inside || other != "ISR";
            if (m_options.coverage)
                m_overlaps.insert(other < entry ? std::make_pair(other, entry) : std::make_pair(entry, other));
        }
    if (isr) {
        ++m_interrupts;
        m_interruptsInside += inside;
    }
    m_cpus[m_current]->entries.push_back(std::move(entry));
}

void Processors::EndEntry()
{
    if (m_current < 0)
        return;
    auto& entries = m_cpus[m_current]->entries;
    if (!entries.empty())
        entries.pop_back();
}

void Processors::Entered(const char* routine)
{
    const char* entry = EntryPoint(routine);
    if (!entry)
        return;
    BeginEntry(entry);
    if (m_options.interruptWindowNs && std::strcmp(entry, "ISR") != 0)
        PullNextEvent();
}

void Processors::Left(const char* routine)
{
    if (EntryPoint(routine))
        EndEntry();
}

// An entry point of the driver begins: on one seed's draw in two, when the
// device's next event (its line's next change, or a deferred call coming
// due) lies within the window, the clock moves on to it, as if the call
// had come that much later. Whatever became due is taken at the next
// scheduling point: the interrupt on the processor it goes to, nested in
// the call or beside it on another processor, a deferred call here.
void Processors::PullNextEvent()
{
    if (m_current < 0 || Random() % 2)
        return;
    const ULONGLONG now = m_system.NowNs();
    const ULONGLONG next = m_system.NextEventNs();
    if (next == ~0ull || next <= now || next - now > m_options.interruptWindowNs)
        return;
    Record(Point::Count, "moves the clock on to the device's next event at ", "", nullptr, next);
    m_system.MoveClock(next);
}

ULONG Processors::InterruptTarget()
{
    return (ULONG)(Random() % m_cpus.size());
}

void Processors::SleepUntil(ULONGLONG dueNs)
{
    if (m_current < 0)
        return;
    Cpu& cpu = *m_cpus[m_current];
    cpu.state = State::Sleeping;
    cpu.wakeNs = dueNs;
    Record(Point::Count, "sleeps until ", "", nullptr, dueNs);
    do {
        Yield();
    } while (!m_stopping && m_system.NowNs() < dueNs);
    cpu.state = State::Running;
}

void Processors::AwaitInterrupt(uint64_t afterNs, uint64_t timeoutNs)
{
    if (m_current < 0)
        return;
    Cpu& cpu = *m_cpus[m_current];
    const ULONGLONG now = m_system.NowNs();
    cpu.state = State::Sleeping;
    cpu.wakeNs = timeoutNs > ~0ull - now ? ~0ull : now + timeoutNs;
    cpu.awaitingInterrupt = true;
    cpu.afterInterruptNs = afterNs;
    Record(Point::Count, "", "awaits the interrupt");
    do {
        Yield();
    } while (!m_stopping && m_system.NowNs() < cpu.wakeNs);
    cpu.awaitingInterrupt = false;
    cpu.state = State::Running;
}

void Processors::AwaitBeforeInterrupt(uint64_t beforeNs)
{
    if (m_current < 0)
        return;
    const ULONGLONG next = m_system.NextLineChangeNs();
    const ULONGLONG now = m_system.NowNs();
    if (next == ~0ull || next - now <= beforeNs)
        return;
    SleepUntil(next - beforeNs);
}

void Processors::Start()
{
    // The processor being switched to is the current one already.
    Entry(0, 0, (unsigned)t_starting->m_current);
}

void Processors::Entry(unsigned low, unsigned high, unsigned index)
{
    (void)low;
    (void)high;
    Processors* self = t_starting;
#if RILVEX_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(nullptr, &self->m_main->stackBottom, &self->m_main->stackSize);
#endif
#if RILVEX_TSAN_FIBERS
    __tsan_acquire(self->m_main.get());
#endif
    // Does not come back: Loop ends by switching to the run loop for good. With uc_link null,
    // returning from here would end the host thread.
    self->Loop(index);
}

// A processor's whole life: it runs its posted threads in order with no scheduling point between
// them, then idles in Yield until there is more to do or the run stops.
void Processors::Loop(ULONG index)
{
    Cpu& cpu = *m_cpus[index];
    for (;;) {
        if (m_stopping)
            break;
        if (!cpu.threads.empty()) {
            // Run in place: a run that deadlocks leaves this stack as it is,
            // and nothing on it owns memory.
            Cpu::Thread& thread = cpu.threads.front();
            cpu.state = State::Running;
            cpu.running = thread.name;
            {
                CurrentSystem scope(m_system);
                thread.body();
                if (ThreadIrql() != PASSIVE_LEVEL || ThreadLocksHeld())
                    m_system.Violation(cpu.running.c_str(),
                                       "thread ended above PASSIVE_LEVEL or holding a spin lock");
            }
            // Removed only after the body has returned, since it runs in place from the front of
            // the queue.
            cpu.threads.pop_front();
            cpu.running.clear();
            cpu.state = State::Idle;
            continue;
        }
        cpu.state = State::Idle;
        Yield();
    }
    // Done is never runnable, so no pick returns to this finished stack.
    cpu.state = State::Done;
    SwitchTo((int)index, -1);
}

// One line per processor, such as "cpu0 spinning at IRQL 2 in reader, spins on ABCD+0x10 (call),
// holds nothing".
std::string Processors::Report() const
{
    std::string out;
    char line[256];
    for (size_t i = 0; i < m_cpus.size(); ++i) {
        const Cpu& cpu = *m_cpus[i];
        const KIRQL irql = m_current == (int)i ? ThreadIrql() : cpu.thread.irql;
        std::snprintf(line, sizeof line, "cpu%zu %s at IRQL %u%s%s", i, StateName(cpu.state), irql,
                      cpu.running.empty() ? "" : " in ", cpu.running.c_str());
        out += line;
        if (cpu.state == State::Spinning)
            out += ", spins on " + LockClass(cpu.spinningOn) + " (" + cpu.spinCall + ")";
        out += ", holds";
        if (cpu.held.empty())
            out += " nothing";
        for (const auto& h : cpu.held) out += " " + LockClass(h.lock) + " (" + h.call + ")";
        out += "\n";
    }
    return out;
}

Processors::Outcome Processors::Run(uint64_t limitNs)
{
    Outcome outcome;
    for (ULONG i = 0; i < m_cpus.size(); ++i) {
        Cpu& cpu = *m_cpus[i];
#if RILVEX_OWN_SWITCH
        // The first switch to it pops zeros into the callee-saved
        // registers, the caller's control words, and returns into Start
        // as if called (the stack aligned as a call leaves it).
        auto* top = reinterpret_cast<uint64_t*>(
            (reinterpret_cast<uintptr_t>(cpu.stack.get()) + cpu.stackBytes) & ~uintptr_t{15});
        *--top = 0;  // Start's return address: it never returns
        *--top = reinterpret_cast<uint64_t>(&Processors::Start);
        for (int r = 0; r < 6; ++r) *--top = 0;
        uint32_t controls[2] = {0, 0};
        asm volatile("stmxcsr %0\n\tfnstcw %1" : "=m"(controls[0]), "=m"(controls[1]));
        --top;
        std::memcpy(top, controls, 8);
        cpu.sp = top;
        t_starting = this;
        (void)i;
#else
        getcontext(&cpu.context);
        cpu.context.uc_stack.ss_sp = cpu.stack.get();
        cpu.context.uc_stack.ss_size = cpu.stackBytes;
        cpu.context.uc_link = nullptr;
        t_starting = this;
        makecontext(&cpu.context, reinterpret_cast<void (*)()>(&Processors::Entry), 3, 0u, 0u, i);
#endif
    }
    CurrentSystem scope(m_system);
    m_system.SetScheduler(this);
#if RILVEX_TSAN_FIBERS
    __tsan_release(m_main.get());
#endif
    const uint64_t limit = limitNs;
    for (;;) {
        const int next = Pick(-1);
        if (next >= 0) {
            SwitchTo(-1, next);
            continue;
        }
        bool spinning = false;
        bool busy = false;
        ULONGLONG wake = m_system.NextEventNs();
        for (const auto& cpu : m_cpus) {
            spinning = spinning || cpu->state == State::Spinning;
            busy = busy || cpu->state != State::Idle || !cpu->threads.empty();
            if (cpu->state == State::Sleeping)
                wake = std::min<ULONGLONG>(wake, cpu->wakeNs);
        }
        if (spinning) {
            outcome.deadlock = true;
            outcome.report = "deadlock: no processor can run\n" + Report();
            m_deadlocked = true;
            break;
        }
        if (!busy) {
            outcome.finished = true;
            break;
        }
        if (wake == ~0ull || wake > limit) {
            outcome.report = "no processor can run and nothing is due before the limit\n" + Report();
            break;
        }
        m_system.MoveClock(wake);
    }
    if (outcome.finished) {
        // Let every processor leave its loop, so nothing of it stays on a
        // stack that goes away.
        m_stopping = true;
        for (ULONG i = 0; i < m_cpus.size(); ++i)
            if (m_cpus[i]->state != State::Done)
                SwitchTo(-1, (int)i);
    }
    m_system.SetScheduler(nullptr);
    outcome.steps = m_steps;
    outcome.switches = m_switches;
    if (m_options.strategy == Strategy::Priority)
        outcome.changePointsInside = (ULONG)(std::upper_bound(m_changeSteps.begin(), m_changeSteps.end(), m_steps) -
                                             m_changeSteps.begin());
    return outcome;
}

}  // namespace plat::host
