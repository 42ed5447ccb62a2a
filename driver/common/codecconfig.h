// The codec configuration that the hardware object finds at start and hands
// to the wave miniport.
#pragma once

#include <wdm.h>

// The identified codec.
enum CodecType {
    CodecUnknown = 0,  // another maker's codec, accepted only by registry override
    CodecTesmar = 1,   // the maker's variants 0 and 2
    CodecUlkova = 2    // variants 1 and 3: vendor SRC bits, S/PDIF, external amplifier
};

// Sample-rate conversion: which rates the codec is run at.
enum SrcMode {
    NoSrc = 1,        // 48000 Hz only, the system converts
    RequiredSrc = 2,  // 44100 and 48000 Hz
    StandardSrc = 3,  // the standard rates by variable-rate audio
    FullSrc = 4       // any rate, by the vendor SRC bits of CodecUlkova
};

typedef struct {
    ULONG ulCodecType;                   // CodecType
    BOOLEAN bSingleCodec;                // only the primary codec answers
    BOOLEAN bDualCodec;                  // a secondary (modem) codec answers too
    BOOLEAN bAggressivePowerManagement;  // "UseAggressivePowerManagement" is on
    ULONG ulSrcMode;                     // SrcMode
} CODECCONFIGURATION, *PCODECCONFIGURATION;
