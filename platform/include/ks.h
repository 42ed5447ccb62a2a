// Kernel-streaming types of the rilvex virtual platform: identifiers,
// properties, pins, data formats and ranges, states, topology connections.
#pragma once

#include "wdm.h"

// Sixteen bytes with no padding (4 + 2 + 2 + 8), so structures that embed it have predictable
// offsets.
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;

// Compares field by field and stops at the first difference. KSDATAFORMAT_TYPE_AUDIO and
// KSDATAFORMAT_SUBTYPE_PCM, for example, share all but Data1, so the first test already tells them
// apart.
inline bool IsEqualGUIDAligned(REFGUID a, REFGUID b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return IsEqualGUIDAligned(a, b); }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUIDAligned(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUIDAligned(a, b); }

// Defines a GUID constant; constant-initialised, so no static constructor.
#define RILVEX_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// The published way a driver names its own GUIDs. Here every header that
// names one also defines it; where the GUIDs are external objects (the
// platform's own headers), one translation unit defines them.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    RILVEX_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)

// A GUID's value as an initializer list, for static tables that hold a GUID
// by value: STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO) is constant wherever the
// GUID object itself is an external one.
#define STATICGUIDOF(guid) STATIC_##guid

RILVEX_GUID(GUID_NULL, 0x00000000, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);

typedef struct {
    GUID Set;
    ULONG Id;
    ULONG Flags;
} KSIDENTIFIER, *PKSIDENTIFIER;
// These are aliases of one type, not distinct types: the compiler accepts a pin medium where a
// property is expected, and overloads cannot separate them.
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY, KSMETHOD, KSEVENT, KSPIN_INTERFACE, *PKSPIN_INTERFACE,
    KSPIN_MEDIUM, *PKSPIN_MEDIUM;

// The property comes first, so a pointer to this structure can also be read as a KSPROPERTY;
// NodeId follows at offset 24.
typedef struct {
    KSPROPERTY Property;
    ULONG NodeId;
    ULONG Reserved;
} KSNODEPROPERTY, *PKSNODEPROPERTY;

// Extends the node property in the same way: Channel lies at offset 32, right after the 32 bytes
// of KSNODEPROPERTY.
typedef struct {
    KSNODEPROPERTY NodeProperty;
    LONG Channel;
    ULONG Reserved;
} KSNODEPROPERTY_AUDIO_CHANNEL, *PKSNODEPROPERTY_AUDIO_CHANNEL;

// Verbs are separate bits and may be combined: GET, SET and BASICSUPPORT together give 0x203. Test
// them with a mask, not for equality.
#define KSPROPERTY_TYPE_GET 0x00000001
#define KSPROPERTY_TYPE_SET 0x00000002
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200
#define KSPROPERTY_TYPE_RELATIONS 0x00000400
#define KSPROPERTY_TYPE_SETSUPPORT 0x00000100
#define KSPROPERTY_TYPE_TOPOLOGY 0x10000000

// The fields take 64 bytes (four ULONGs and three GUIDs); the union member only forces the
// alignment. FormatSize counts the whole structure including what follows this header, so a reader
// can tell how much there is: 82 for a KSDATAFORMAT_WAVEFORMATEX.
typedef union {
    struct {
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        GUID Specifier;
    };
    // Eight-byte alignment, as the platform's compilers give a LONGLONG on
    // every architecture (the host's 32-bit ABI would give four).
    alignas(8) LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

// Numbering starts at 1, so a zeroed field names neither direction.
typedef enum {
    KSPIN_DATAFLOW_IN = 1,
    KSPIN_DATAFLOW_OUT
} KSPIN_DATAFLOW;

typedef enum {
    KSPIN_COMMUNICATION_NONE,
    KSPIN_COMMUNICATION_SINK,
    KSPIN_COMMUNICATION_SOURCE,
    KSPIN_COMMUNICATION_BOTH,
    KSPIN_COMMUNICATION_BRIDGE
} KSPIN_COMMUNICATION;

// Ordered from idle to running, 0 to 3; a stream normally passes through the states in between,
// both going up and coming down.
typedef enum {
    KSSTATE_STOP,
    KSSTATE_ACQUIRE,
    KSSTATE_PAUSE,
    KSSTATE_RUN
} KSSTATE, *PKSSTATE;

// One directed link, from an output to an input. With KSFILTER_NODE as the node, the pin number is
// one of the filter's own pins: {KSFILTER_NODE, 0, 0, 1} joins filter pin 0 to pin 1 of node 0.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} KSTOPOLOGY_CONNECTION, *PKSTOPOLOGY_CONNECTION;
// The cast gives 0xFFFFFFFF, which stays clear of node indices counted from zero.
#define KSFILTER_NODE ((ULONG)-1)

// Head of a basic support answer, 40 bytes. DescriptionSize covers this head plus all member lists
// after it: one list with a single stepped range gives 40 + 16 + 16 = 72.
typedef struct {
    ULONG AccessFlags;
    ULONG DescriptionSize;
    KSIDENTIFIER PropTypeSet;
    ULONG MembersListCount;
    ULONG Reserved;
} KSPROPERTY_DESCRIPTION, *PKSPROPERTY_DESCRIPTION;

typedef struct {
    ULONG MembersFlags;
    ULONG MembersSize;
    ULONG MembersCount;
    ULONG Flags;
} KSPROPERTY_MEMBERSHEADER, *PKSPROPERTY_MEMBERSHEADER;

// Both views share the same eight bytes, so the property's value type decides which to read: a
// SignedMinimum of -1 reads as 0xFFFFFFFF through UnsignedMinimum.
typedef struct {
    union {
        struct {
            LONG SignedMinimum;
            LONG SignedMaximum;
        };
        struct {
            ULONG UnsignedMinimum;
            ULONG UnsignedMaximum;
        };
    };
} KSPROPERTY_BOUNDS_LONG, *PKSPROPERTY_BOUNDS_LONG;

typedef struct {
    // Distance between allowed values, in the units of the bounds: bounds 0 to 10 with a delta of
    // 5 allow 0, 5 and 10.
    ULONG SteppingDelta;
    ULONG Reserved;
    KSPROPERTY_BOUNDS_LONG Bounds;
} KSPROPERTY_STEPPING_LONG, *PKSPROPERTY_STEPPING_LONG;

// The three member kinds are plain values for MembersFlags, not bits: VALUES is 3, yet does not
// mean RANGES plus STEPPEDRANGES.
#define KSPROPERTY_MEMBER_RANGES 0x00000001
#define KSPROPERTY_MEMBER_STEPPEDRANGES 0x00000002
#define KSPROPERTY_MEMBER_VALUES 0x00000003
// These are bits for the header's Flags field; the 2 here is unrelated to STEPPEDRANGES, which
// belongs in MembersFlags.
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL 0x00000002
#define KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_UNIFORM 0x00000004

// Size includes these eight bytes as well as the items after them: two KSDATARANGE_AUDIO entries
// of 88 bytes give 8 + 176 = 184.
typedef struct {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

typedef struct {
    ULONG CurrentSampleFrame;
    ULONG CurrentByteOffset;
} KSAUDIO_POSITION_OLD;

typedef struct {
    ULONGLONG PlayOffset;
    ULONGLONG WriteOffset;
} KSAUDIO_POSITION, *PKSAUDIO_POSITION;

#pragma pack(push, 1)
// Packing keeps this at 18 bytes; natural alignment would pad it to 20. For PCM the fields depend
// on each other: 44100 Hz, two channels and 16 bits give nBlockAlign 2 * 16 / 8 = 4 and
// nAvgBytesPerSec 44100 * 4 = 176400.
typedef struct tWAVEFORMATEX {
    USHORT wFormatTag;
    USHORT nChannels;
    ULONG nSamplesPerSec;
    ULONG nAvgBytesPerSec;
    USHORT nBlockAlign;
    USHORT wBitsPerSample;
    USHORT cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX;
#pragma pack(pop)
#define WAVE_FORMAT_PCM 1

// Packed, as published: 82 bytes, the WAVEFORMATEX right after the format.
#pragma pack(push, 1)
typedef struct {
    KSDATAFORMAT DataFormat;
    WAVEFORMATEX WaveFormatEx;
} KSDATAFORMAT_WAVEFORMATEX, *PKSDATAFORMAT_WAVEFORMATEX;
#pragma pack(pop)

// The fields end at byte 84, but the eight-byte alignment inherited from DataRange rounds sizeof
// up to 88.
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

typedef struct {
    ULONG RequirementsFlags;
    ULONG PoolType;
    ULONG Frames;
    ULONG FrameSize;
    ULONG FileAlignment;
    ULONG Reserved;
} KSALLOCATOR_FRAMING, *PKSALLOCATOR_FRAMING;
#define KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER 0x00000001
#define KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY 0x00000002
#define KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY 0x00000004
#define KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE 0x00000008
// The literal is unsigned, so this top bit does not sign-extend when widened to 64 bits.
#define KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY 0x80000000

// Standard sets and identifiers used by port-class drivers, with their
// published values.
RILVEX_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
// Data1 carries the wave format tag, here 1 as in WAVE_FORMAT_PCM; the rest is the tail shared by
// subtypes derived from such tags.
RILVEX_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71);
RILVEX_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589f81L, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a);
// Same value as GUID_NULL, so the two compare equal.
RILVEX_GUID(KSDATAFORMAT_TYPE_WILDCARD, 0x00000000L, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0);
RILVEX_GUID(KSDATAFORMAT_SPECIFIER_NONE, 0x0f6417d6L, 0xc318, 0x11d0, 0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96);
RILVEX_GUID(KSDATAFORMAT_TYPE_ANALOGVIDEO, 0x0482dde1L, 0x7817, 0x11cf, 0x8a, 0x03, 0x00, 0xaa, 0x00, 0x6e, 0xcb, 0x65);
RILVEX_GUID(KSDATAFORMAT_SUBTYPE_NONE, 0xe436eb8eL, 0x524f, 0x11ce, 0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70);
RILVEX_GUID(KSPROPSETID_Audio, 0x45ffaaa0L, 0x6e1b, 0x11d0, 0xbc, 0xf2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
RILVEX_GUID(KSPROPSETID_Connection, 0x1d58c920L, 0xac9b, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
RILVEX_GUID(KSINTERFACESETID_Standard, 0x1a8766a0L, 0x62ce, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);
RILVEX_GUID(KSMEDIUMSETID_Standard, 0x4747b320L, 0x62ce, 0x11cf, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00);

// The initializer lists of the data format GUIDs static ranges hold by value.
#define STATIC_KSDATAFORMAT_TYPE_AUDIO 0x73647561L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71
// Each list must match the GUID object of the same name, or a static range would stop comparing
// equal to it. The values are flat: inside a GUID's braces the last eight fill Data4 in order.
#define STATIC_KSDATAFORMAT_SUBTYPE_PCM 0x00000001L, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71
#define STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX 0x05589f81L, 0xc356, 0x11ce, 0xbf, 0x01, 0x00, 0xaa, 0x00, 0x55, 0x59, 0x5a
#define STATIC_KSDATAFORMAT_SPECIFIER_NONE 0x0f6417d6L, 0xc318, 0x11d0, 0xa4, 0x3f, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96

// Both identifiers are 0, so only the set GUID beside them in the KSIDENTIFIER tells an interface
// from a medium.
#define KSINTERFACE_STANDARD_STREAMING 0
#define KSMEDIUM_TYPE_ANYINSTANCE 0
