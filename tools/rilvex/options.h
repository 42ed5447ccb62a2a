// Options every subcommand that boots a machine shares: the codec model, the
// modem codec, registry settings, the driver's debug mask, the access log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "sim/system.h"

namespace tool {

struct MachineOptions {
    std::string codec = "ulkova";
    std::string codecId;  // "ID1:ID2" in hex
    bool modem = false;
    std::vector<std::string> registryFiles;
    std::vector<std::string> sets;
    std::string debugMask;
    std::string ioLog;

    void AddTo(CLI::App& app);
    // Builds the simulator's options; on bad input returns false with a
    // one-line reason in *error.
    bool Build(sim::Options* out, std::string* error) const;
};

// A usage error: one line on stderr, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string ReadFile(const std::string& path);  // throws UsageError
void WriteFile(const std::string& path, const std::string& text);  // throws std::runtime_error

}  // namespace tool
