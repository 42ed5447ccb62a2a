// rilvex run SCENARIO.toml: a scenario file's steps on one machine.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "timeline.h"

namespace tool {

struct RunArgs {
    std::string file;
    bool trace = false;  // print the driver's trace as it is written
    TimelineArgs timeline;
    void AddTo(CLI::App& app);
};
int RunScenario(const RunArgs& args);

}  // namespace tool
