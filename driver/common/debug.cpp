#include "common/debug.h"

// Informational messages and the register restore failures by default.
ULONG ulDebugOut = DBG_INFO | DBG_REGS;
