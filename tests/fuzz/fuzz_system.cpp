#include "fuzz_system.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

sim::Options FastStart(std::vector<sim::RegValue> registry)
{
    sim::Options options;
    options.machine.modem = true;
    // No stream runs here: a little physical memory, quickly mapped, holds
    // what a start allocates.
    options.machine.memoryBytes = 256u << 10;
    options.registry = std::move(registry);
    options.onViolation = [](std::string_view finding) {
        std::fprintf(stderr, "verifier: %.*s\n", static_cast<int>(finding.size()), finding.data());
        std::abort();
    };
    return options;
}

void RemoveOrAbort(sim::System& system)
{
    const uint32_t leaks = system.Remove();
    if (leaks || !system.Violations().empty()) {
        std::fprintf(stderr, "removal: %u allocation(s) left behind\n", leaks);
        std::abort();
    }
}

}  // namespace fuzz
