// Several virtual processors under a controlled scheduler, on the calling
// host thread: each processor is a coroutine with its own stack, interrupt
// level, spin locks and identity, and only one runs at a time. At every
// scheduling point the core reports (plat::Scheduler) the strategy picks
// the processor that runs next, from a seed, so a run replays exactly. The
// virtual clock stays the only time: when no processor can run, the clock
// moves on to the next thing due (a sleeper's wake-up, the device's next
// interrupt, a deferred call), and the run ends once every thread posted to
// a processor has returned and the processors are idle.
//
// Checks while it runs: a processor that spins on a lock nobody can release
// (no processor can run, one spins) is a deadlock, reported with every
// processor's state and held locks; every lock taken while others are held
// adds edges to a LockOrder, which reports a cycle even when no run
// deadlocked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <platform/system.h>

namespace plat::host {

enum class Strategy {
    RandomWalk,  // every point: any runnable processor, uniformly
    Priority,    // random distinct priorities, the highest runnable runs;
                 // at a few random steps the running one drops to the lowest
    Scripted,    // the choices given (ScheduleOptions::script), then none:
                 // the running processor goes on while it can, else the
                 // first runnable one
};

// A point of a run where more than one processor could run next.
struct Choice {
    std::vector<ULONG> candidates;  // the runnable processors, in order
    ULONG chosen;
    // The processor that was running (or, when the clock moved with none
    // running, ran last) and could go on, -1 when none could: choosing
    // another one there preempts it.
    int running;
};

struct ScheduleOptions {
    ULONG processors = 2;
    uint64_t seed = 1;
    Strategy strategy = Strategy::RandomWalk;
    ULONG changePoints = 2;        // Priority: priority drops in a run
    // Priority: the drops fall among steps 1 to this; a run as long as
    // the scenario's runs are has each of them inside.
    uint64_t expectedSteps = 4000;
    size_t stackBytes = 512 * 1024;
    size_t keptEvents = 400;  // the trace keeps this many of the last steps
    // Keep which of the driver's entry points were active at once
    // (Processors::Overlaps).
    bool coverage = false;
    // Scripted: the processor chosen at each choice point, from the first
    // one on; past the end, the choice that preempts nobody.
    std::vector<ULONG> script;
    // When an entry point of the driver other than the interrupt routine
    // begins, the clock may move on (on one draw in two) to the device's
    // next event if it lies within this many nanoseconds, so interrupts
    // and deferred calls land inside the calls they race with (0: never).
    ULONGLONG interruptWindowNs = 0;
};

// The driver's entry point a framework call into it is, by the routine name
// the framework gives the call ("IMiniportWavePciStream::Service" is
// "Service"); null for calls that are none (a Release, a QueryInterface,
// the property handler, which its caller names itself with its property).
const char* EntryPoint(const char* routine);

// Lock classes (a lock in a pool block is named by the block's tag and its
// offset in it, so the same field of two objects is one class, across runs)
// and the order they were taken in, over any number of runs.
class LockOrder {
public:
    // from was held when to was taken; where says by whom.
    void Add(const std::string& from, const std::string& to, const std::string& where);
    // Every cycle found, each once: "A -> B (where) -> A (where)".
    const std::vector<std::string>& Cycles() const { return m_cycles; }
    size_t Edges() const { return m_edgeCount; }
    // Every pair seen: from, to, where (to merge another's into this one).
    struct Edge {
        std::string from, to, where;
    };
    std::vector<Edge> EdgeList() const;

private:
    bool Reaches(const std::string& from, const std::string& to,
                 std::vector<std::string>& path) const;

    std::map<std::string, std::map<std::string, std::string>> m_edges;  // from -> to -> where
    std::set<std::string> m_cycleKeys;
    std::vector<std::string> m_cycles;
    size_t m_edgeCount = 0;
};

// One step of the schedule, as the trace shows it.
struct ScheduleEvent {
    uint64_t step = 0;
    uint64_t nowNs = 0;
    ULONG processor = 0;
    Scheduler::Point point = Scheduler::Point::Count;
    std::string what;   // the call, and the lock's class for lock points
    bool switched = false;  // another processor ran before this one went on
};

const char* PointName(Scheduler::Point point);

class Processors final : public Scheduler {
public:
    Processors(System& system, const ScheduleOptions& options, LockOrder* order = nullptr);
    ~Processors();
    Processors(const Processors&) = delete;
    Processors& operator=(const Processors&) = delete;

    // A thread of its own on processor p, at PASSIVE_LEVEL with the system
    // current; threads posted to one processor run one after the other.
    void Post(ULONG processor, std::string name, std::function<void()> thread);

    struct Outcome {
        bool finished = false;  // every thread returned
        bool deadlock = false;
        std::string report;     // why it did not finish
        uint64_t steps = 0;     // scheduling points passed
        uint64_t switches = 0;  // times another processor was picked
        // Priority: how many of the change points (the earliest first) lay
        // at or before the run's last step.
        ULONG changePointsInside = 0;
    };
    // Installs itself as the system's scheduler, runs, and takes itself away
    // again. A run that deadlocked leaves its processors where they stopped
    // (their locks stay taken): the system is not usable afterwards.
    Outcome Run(uint64_t limitNs = ~0ull);

    // For a client thread: sleeps until afterNs past the next time the
    // device's interrupt is about to be served (on any processor), or
    // timeoutNs from now, so the client's call meets the interrupt routine
    // and the deferred call it queues.
    void AwaitInterrupt(uint64_t afterNs, uint64_t timeoutNs);
    // For a client thread: sleeps until beforeNs ahead of the device's
    // line next changing (at once when that is nearer, or when nothing is
    // announced), so the client's call is under way when the interrupt
    // comes.
    void AwaitBeforeInterrupt(uint64_t beforeNs);

    // With coverage: an entry point of the driver begins on the calling
    // processor (nested in what already runs there) and the last one that
    // began there ends. Framework calls into the driver come here by
    // themselves (Entered); a caller names others, such as a property
    // handler by its property.
    void BeginEntry(std::string entry);
    void EndEntry();
    // Every pair of entry points (each pair once, its names in order) that
    // were active at once: on two processors, or one nested in the other.
    const std::set<std::pair<std::string, std::string>>& Overlaps() const { return m_overlaps; }
    // Interrupt routines begun, and of those, the ones begun while another
    // entry point was active on some processor.
    uint64_t Interrupts() const { return m_interrupts; }
    uint64_t InterruptsInside() const { return m_interruptsInside; }

    // Scripted: every choice point the run passed, in order.
    const std::vector<Choice>& Choices() const { return m_choices; }

    // The last steps kept, oldest first.
    std::deque<ScheduleEvent> Events() const;
    std::string FormatEvents(size_t last) const;
    // The class of a lock, as LockOrder and the reports name it.
    std::string LockClass(const void* lock) const;

    // plat::Scheduler.
    void At(Point point, const void* object, const char* what) override;
    ULONG CurrentProcessor() override { return m_current < 0 ? 0 : (ULONG)m_current; }
    ULONG ProcessorCount() override { return (ULONG)m_cpus.size(); }
    void Spin(PKSPIN_LOCK lock, const char* call) override;
    void Taken(PKSPIN_LOCK lock, const char* call) override;
    void Released(PKSPIN_LOCK lock) override;
    ULONG InterruptTarget() override;
    void SleepUntil(ULONGLONG dueNs) override;
    void Entered(const char* routine) override;
    void Left(const char* routine) override;

    struct Cpu;

private:
    static void Entry(unsigned low, unsigned high, unsigned index);
    static void Start();
    void Loop(ULONG index);
    bool Runnable(ULONG index);
    int Pick(int self);
    void SwitchTo(int from, int to);
    void Yield();
    // A step as it happens; its text is made only when the trace is shown.
    struct Raw {
        uint64_t step;
        uint64_t nowNs;
        uint64_t number;       // sleeps: the time it sleeps until
        const char* prefix;    // before the call or the lock's class
        const char* what;
        const void* lock;      // lock points: the lock, named by its class
        SIZE_T offset;         // the lock's offset in its pool block
        ULONG tag;             // the block's tag
        ULONG processor;
        Point point;
        bool inBlock;
        bool sleeps;
        bool switched;
    };
    void PullNextEvent();
    void Record(Point point, const char* prefix, const char* what, const void* lock = nullptr,
                uint64_t sleepsUntil = ~0ull);
    ScheduleEvent Text(const Raw& raw) const;
    std::string ClassText(const Raw& raw) const;
    uint64_t Random();
    std::string Report() const;

    System& m_system;
    ScheduleOptions m_options;
    LockOrder* m_order;
    std::vector<std::unique_ptr<Cpu>> m_cpus;
    struct MainContext;
    std::unique_ptr<MainContext> m_main;
    int m_current = -1;  // -1: the run loop on the caller's stack
    int m_lastRan = -1;
    uint64_t m_random;
    uint64_t m_steps = 0;
    uint64_t m_switches = 0;
    std::vector<uint64_t> m_priority;
    std::vector<uint64_t> m_changeSteps;  // sorted
    size_t m_nextChange = 0;
    std::vector<Raw> m_events;  // a ring of keptEvents
    size_t m_eventCount = 0;    // recorded in all
    std::set<std::pair<std::string, std::string>> m_overlaps;
    std::vector<Choice> m_choices;
    uint64_t m_interrupts = 0;
    uint64_t m_interruptsInside = 0;
    bool m_deadlocked = false;
    bool m_stopping = false;
};

}  // namespace plat::host
