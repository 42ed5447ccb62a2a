// The component object model's base interface as port-class drivers use it.
#pragma once

#include "ks.h"

RILVEX_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IUnknown {
    virtual NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
typedef IUnknown* PUNKNOWN;

// The non-delegating half of an aggregatable object. Its first three slots
// line up with IUnknown's, so an object that is not aggregated serves as its
// own outer unknown.
struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;
