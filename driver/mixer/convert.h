// Default ranges of the volume nodes, which the registry can override, and
// the dB table of the 3D depth.
#pragma once

#include <wdm.h>

// One row of default bounds in 1/65536 dB, each with the name of the value
// under "Mixer" that overrides it.
typedef struct {
    PCWSTR MaxName;
    LONG MaxDefault;
    PCWSTR MinName;
    LONG MinDefault;
    PCWSTR StepName;
    LONG StepDefault;
} CONTROLBOUNDS;

constexpr ULONG CONTROL_BOUNDS_ROWS = 16;
extern const CONTROLBOUNDS WssDefaultControlBounds[CONTROL_BOUNDS_ROWS];

// The row of a volume node, or -1 for a node without one.
int ControlBoundsRow(ULONG Node);

// Element 0 is the count of the entries behind it.
extern const LONG Pendrix3D_Values[16];

// The lowest volume level, which stands for minus infinity.
constexpr LONG VOLUME_MINUS_INFINITY = (LONG)0x80000000;
