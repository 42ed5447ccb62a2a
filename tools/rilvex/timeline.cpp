/*
 * Turns the timeline options of a command into a recording of its run. AddTo binds the fields that
 * parsing fills, Start builds the recorder from them, and Write saves the result to the same path
 * after the run.
 */
#include "timeline.h"

#include <cstdio>

#include "checks.h"
#include "options.h"

namespace tool {

void TimelineArgs::AddTo(CLI::App& app)
{
    app.add_option("--timeline", path, "write the run as trace-event JSON (Perfetto UI, chrome://tracing) to FILE")
        ->check(WritableFile);
    app.add_option("--timeline-max-events", maxEvents, "events the timeline keeps; later ones are left out")
        ->check(CLI::Range(uint64_t{1000}, uint64_t{100'000'000}))
        ->capture_default_str();
    app.add_option("--timeline-interval-us", intervalUs, "the timeline samples its counters at most this often")
        ->check(CLI::Range(uint64_t{1}, uint64_t{10'000'000}))
        ->capture_default_str();
    app.add_flag("--timeline-no-registers", noRegisters, "leave the register accesses out of the timeline");
}

std::unique_ptr<sim::Timeline> TimelineArgs::Start(sim::System& system) const
{
    // Null stands for "no timeline": Write accepts it and returns at once, so callers can pass the
    // result on unchecked.
    if (path.empty()) return nullptr;
    // The option is in microseconds, the recorder takes nanoseconds: the upper limit of 10,000,000
    // us becomes 10,000,000,000 ns, which no longer fits in 32 bits.
    return std::make_unique<sim::Timeline>(
        system, sim::TimelineOptions{.maxEvents = maxEvents, .counterIntervalNs = intervalUs * 1000,
                                     .registers = !noRegisters});
}

void TimelineArgs::Write(sim::Timeline* timeline) const
{
    if (!timeline) return;
    // Must come before Json(), or this last sample would be missing from the file.
    timeline->Sample();
    WriteFile(path, timeline->Json());
    if (timeline->Dropped())
        std::fprintf(stderr, "rilvex: the timeline kept %llu events and left out %llu (--timeline-max-events)\n",
                     static_cast<unsigned long long>(timeline->Events()),
                     static_cast<unsigned long long>(timeline->Dropped()));
}

}  // namespace tool
