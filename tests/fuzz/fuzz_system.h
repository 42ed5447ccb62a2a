// What the fuzz targets that boot the driver share: a machine that starts
// in microseconds of wall time, and the checks that end a run with abort()
// (so both libFuzzer and the corpus replay report it): any verifier finding
// as it happens, and pool left behind at removal.
#pragma once

#include <vector>

#include "sim/system.h"

namespace fuzz {

// The maker's codec with the modem codec beside it on the link: the driver
// finds both ready and does not wait for a secondary codec that never comes.
// Physical memory is small, enough for a start but not for streams.
sim::Options FastStart(std::vector<sim::RegValue> registry = {});

// Removes the device; aborts on a leak or a verifier finding.
void RemoveOrAbort(sim::System& system);

}  // namespace fuzz
