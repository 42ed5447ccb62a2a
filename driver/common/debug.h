// Debug traces of the driver.
//
// A trace is three debug prints: the module's prefix, the message with its
// arguments, and the line end. Each source file defines STR_MODULENAME
// before it traces. A gated trace costs one mask test when its bit is clear,
// so traces may sit on paths that are polled hundreds of thousands of times.
#pragma once

#include <wdm.h>

// Which traces are written; the harness may change it before the driver loads.
extern ULONG ulDebugOut;

// Bits of ulDebugOut.
#define DBG_INFO         0x00000001  // informational messages of all modules
#define DBG_WARNING      0x00000002  // warnings
#define DBG_REGS         0x00000004  // register restore and S/PDIF failures
#define DBG_STARTUP      0x00000020  // entry and exit of the start-up routines
#define DBG_HW           0x00000200  // entry and exit of the hardware layer
#define DBG_WAVE         0x00002000  // entry and exit of the wave miniport
#define DBG_STREAM       0x00010000  // stream formats, creation, states
#define DBG_STREAMENTRY  0x00020000  // entry and exit of the stream
#define DBG_VSR          0x00100000  // detail lines of the volume basic support
#define DBG_MIXER        0x00200000  // entry and exit of the mixer
#define DBG_POWER        0x01000000  // power state changes
#define DBG_POWERENTRY   0x02000000  // entry and exit of the power methods

// DOUT(DBG_INFO, ("Using %s SRC.", psz)): written when the bit is set.
#define DOUT(lvl, strings)                \
    do {                                  \
        if (ulDebugOut & (lvl)) {         \
            DbgPrint(STR_MODULENAME);     \
            DbgPrint strings;             \
            DbgPrint("\n");               \
        }                                 \
    } while (0)

// DERR(("Read timed out!")): an error, written whatever the mask holds.
#define DERR(strings)                 \
    do {                              \
        DbgPrint(STR_MODULENAME);     \
        DbgPrint strings;             \
        DbgPrint("\n");               \
    } while (0)
