// The streaming pieces a System owns, made by sim/src/stream.cpp.
#pragma once

#include <memory>

#include <machine/ich.h>

#include "sim/analog.h"
#include "sim/stream.h"

namespace sim::internal {

// Attach themselves to the machine as its DAC sink and its analog inputs.
std::unique_ptr<DacTap> MakeDacTap(machine::Ich& ich);
std::unique_ptr<AdcInputs> MakeAdcInputs(machine::Ich& ich, AnalogPorts& analog);

}  // namespace sim::internal
