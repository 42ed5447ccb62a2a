// Names of the status codes the driver and the framework return, for
// messages people read.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// "STATUS_IO_TIMEOUT (0xC00000B5)"; unknown codes give just the value.
std::string DescribeStatus(int32_t status);
const char* StatusName(int32_t status);  // null when unknown

}  // namespace sim
