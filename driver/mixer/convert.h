// Default ranges of the volume nodes, which the registry can override.
#pragma once

#include <wdm.h>

// One row of default bounds in 1/65536 dB (the 3D depth's row in depth
// steps), each with the name of the value under "Mixer" that overrides it.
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

// The lowest volume level, which stands for minus infinity.
constexpr LONG VOLUME_MINUS_INFINITY = (LONG)0x80000000;
