// A timeline of a running system in the trace-event JSON format that the
// Perfetto UI, chrome://tracing and the Chromium DevTools Performance panel
// open: the platform's spans of work (the ISR, deferred calls, Service,
// MappingAvailable, property handlers, power requests) as complete slices on
// each processor's track, the moment each interrupt is taken there, an arrow
// from each deferred call to the Service it runs, every port access as an
// instant event (space, offset, width, value), the caller's marks (steps,
// stream state changes) across the tracks, and counters: each engine's
// position (bytes moved), the DAC's and ADCs' bytes, the descriptors
// pending in each ring, the DAC's fill (underrun) frames and the ADCs' lost
// (overrun) frames. Times are virtual, in microseconds with nanosecond
// digits.
//
// A long run stays small: counters are sampled at most once per interval
// (and only when they changed), and after maxEvents events nothing new is
// written except the ends of the slices already begun, so every slice is
// closed. The file says how many events it left out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/system.h"

namespace sim {

struct TimelineOptions {
    uint64_t maxEvents = 500'000;
    uint64_t counterIntervalNs = 1'000'000;
    bool registers = true;  // the port accesses as instant events
};

class Timeline {
public:
    // Starts recording the system's work from now until destroyed.
    explicit Timeline(System& system, TimelineOptions options = {});
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Samples the counters now (they are also sampled as slices end).
    void Sample();
    // An instant event across every track now, for what the caller did: a
    // scenario's step, a stream's state change ("step", "stream").
    void Mark(const std::string& name, const std::string& category);

    uint64_t Events() const;   // written so far
    uint64_t Dropped() const;  // left out past the cap
    // The whole file; slices still open are closed at the current time.
    std::string Json() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
