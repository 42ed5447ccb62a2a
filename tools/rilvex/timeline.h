// --timeline FILE.json for the commands that run a device: the run after the
// start as trace-event JSON (sim/timeline.h), for the Perfetto UI or
// chrome://tracing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/timeline.h"

namespace tool {

struct TimelineArgs {
    std::string path;
    uint64_t maxEvents = sim::TimelineOptions{}.maxEvents;
    uint64_t intervalUs = sim::TimelineOptions{}.counterIntervalNs / 1000;
    bool noRegisters = false;
    void AddTo(CLI::App& app);

    // Starts recording (null when no file was asked for).
    std::unique_ptr<sim::Timeline> Start(sim::System& system) const;
    // Writes the file; says on stderr when events were left out.
    void Write(sim::Timeline* timeline) const;
};

}  // namespace tool
