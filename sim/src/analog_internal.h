// The analog ports a System owns, made by sim/src/analog.cpp.
#pragma once

#include <memory>

#include <machine/ich.h>

#include "sim/analog.h"

namespace sim::internal {

// Attaches to the machine's analog mixer as its inputs' signals and its
// outputs' sink.
std::unique_ptr<AnalogPorts> MakeAnalogPorts(machine::Ich& ich);

}  // namespace sim::internal
