// rilvex mixer [get NODE | set NODE VALUE [CHANNEL]] and rilvex topology.
#pragma once

#include <string>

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

}  // namespace tool
