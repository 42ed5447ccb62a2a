// The tool's subcommands.
#pragma once

#include <cstdio>
#include <string>

#include "options.h"

namespace plat {
class System;
}

namespace tool {

int RunInfo(const MachineOptions& options);

// The summary of a started device that several subcommands print.
void PrintDeviceSummary(sim::System& system, std::FILE* out);

}  // namespace tool
