// The tool's subcommands.
#pragma once

#include <cstdio>
#include <string>

#include "options.h"
#include "timeline.h"

namespace plat {
class System;
}

namespace tool {

int RunInfo(const MachineOptions& options);

// rilvex power D3 D0 ... and rilvex spdif on|off (power.cpp).
struct PowerArgs {
    MachineOptions machine;
    bool modemInD3 = false;
    std::vector<std::string> states;
    TimelineArgs timeline;
    void AddTo(CLI::App& app);
};
int RunPower(const PowerArgs& args);

struct SpdifArgs {
    MachineOptions machine;
    bool modemInD3 = false;
    std::string setting;
    void AddTo(CLI::App& app);
};
int RunSpdif(const SpdifArgs& args);

// The summary of a started device that several subcommands print.
void PrintDeviceSummary(sim::System& system, std::FILE* out);

}  // namespace tool
