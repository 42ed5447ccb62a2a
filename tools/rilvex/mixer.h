// rilvex mixer [get NODE | set NODE VALUE [CHANNEL]] and rilvex topology.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "options.h"

namespace tool {

struct MixerArgs {
    MachineOptions machine;
    bool trace = false;
    std::string node;
    CLI::App* get = nullptr;
    CLI::App* set = nullptr;
    void AddTo(CLI::App& app);
};
int RunMixer(const MixerArgs& args);

struct TopologyArgs {
    MachineOptions machine;
    bool trace = false;
    std::string dot;
    std::string svg;
    std::string png;
    void AddTo(CLI::App& app);
};
int RunTopology(const TopologyArgs& args);

// Sets mixer nodes on a started system through the driver's property
// handlers, each setting NODE=VALUE as `rilvex mixer set` takes them (every
// channel of the node). A bad setting is a UsageError; a refusal by the
// driver a std::runtime_error with its status.
void ApplyMixerSettings(sim::System& system, const MachineOptions& options, const std::vector<std::string>& settings);

}  // namespace tool
