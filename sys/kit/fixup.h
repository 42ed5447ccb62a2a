// Fix-ups for genuine defects of mingw-w64's kernel-mode kit headers, the
// published header set rilvex.sys is built against. Forced in front of every
// translation unit of the image (-include), so the driver's own sources stay
// as they are. Each entry names the defect it mends; nothing here changes
// what a published name means.
#pragma once

// wdm.h defines InterlockedBitTestAndSet and InterlockedBitTestAndReset as
// static inline functions, while intrin.h, which it includes first, has
// already declared them as extern functions: a C++ compiler rejects the
// second declaration. Marking intrin.h's copies as already defined leaves
// wdm.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// basetyps.h, which the port-class headers use for their COM interfaces,
// builds STDMETHOD and DECLARE_INTERFACE on DECLSPEC_NOTHROW and
// DECLSPEC_NOVTABLE, which only winnt.h defines, a header kernel-mode code
// does not include. Both are hints without effect on layout or calls.
#define DECLSPEC_NOTHROW
#define DECLSPEC_NOVTABLE

#include <wdm.h>

// ksmedia.h uses DWORD, BYTE, RECT and the other base types of windef.h
// without including it; portcls.h includes it only after ks.h when ksmedia.h
// comes first.
#include <windef.h>

// ntdef.h's UNREFERENCED_PARAMETER assigns the parameter to itself, which
// does not compile for a const reference parameter (REFCLSID); the published
// form only names it.
#undef UNREFERENCED_PARAMETER
#define UNREFERENCED_PARAMETER(P) ((void)(P))

// ksmedia.h's KSPROPERTY_TYPE_* headers declare a TCHAR member, and TCHAR is
// a user-mode type (tchar.h); kernel-mode code has only the narrow one.
typedef char TCHAR;

// portcls.h declares IMiniportWaveRT's methods with KSRTAUDIO_HWLATENCY and
// KSRTAUDIO_HWREGISTER, which ksmedia.h does not define. Their published
// layouts:
typedef struct {
    ULONG FifoSize;
    ULONG ChipsetDelay;
    ULONG CodecDelay;
} KSRTAUDIO_HWLATENCY, *PKSRTAUDIO_HWLATENCY;

typedef struct {
    PVOID Register;
    ULONG Width;
    ULONGLONG Numerator;
    ULONGLONG Denominator;
    ULONG Accuracy;
} KSRTAUDIO_HWREGISTER, *PKSRTAUDIO_HWREGISTER;

// punknown.h defines IID_IUnknown with its eight last bytes shifted by two
// (00 00 C0 00 00 00 00 46 where the platform publishes
// {00000000-0000-0000-C000-000000000046}): every query for IUnknown would
// miss. The header's own definition is taken under another name and the
// published one declared; guids.cpp defines it.
#define IID_IUnknown RILVEX_KIT_MISDEFINED_IID_IUnknown
#include <punknown.h>
#undef IID_IUnknown
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// The published name of the adapter power management interface's id is
// IID_IAdapterPowerManagment, as the platform spells it; portcls.h corrects
// the spelling to IID_IAdapterPowerManagement. Same GUID, both names.
#define IID_IAdapterPowerManagment IID_IAdapterPowerManagement
