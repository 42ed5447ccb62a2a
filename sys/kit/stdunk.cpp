// The port-class kit's aggregatable unknown base, CUnknown, as stdunk.h
// declares it: the published kit leaves its code to a library linked into
// each driver, which the image builds from this file.
#include <portcls.h>
#include <stdunk.h>

CUnknown::CUnknown(PUNKNOWN pUnknownOuter)
    : m_ref_count(0),
      m_outer_unknown(pUnknownOuter ? pUnknownOuter
                                    : reinterpret_cast<PUNKNOWN>(
                                          static_cast<PNONDELEGATINGUNKNOWN>(this)))
{
}

CUnknown::~CUnknown() {}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef()
{
    return InterlockedIncrement(&m_ref_count);
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease()
{
    const LONG lRefCount = InterlockedDecrement(&m_ref_count);
    if (lRefCount == 0) {
        // Held above zero while the destructor runs, so a reference taken and
        // dropped there does not delete the object twice.
        m_ref_count = 1;
        delete this;
    }
    return lRefCount;
}

STDMETHODIMP_(NTSTATUS) CUnknown::NonDelegatingQueryInterface(REFIID rIID, PVOID* ppVoid)
{
    if (IsEqualGUIDAligned(rIID, IID_IUnknown)) {
        *ppVoid = PVOID(PUNKNOWN(static_cast<PNONDELEGATINGUNKNOWN>(this)));
        NonDelegatingAddRef();
        return STATUS_SUCCESS;
    }
    *ppVoid = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// A call through a pure virtual slot: an object used during its own
// construction or destruction. There is no way on from there; the invalid
// instruction stops the machine with the platform's own bug check.
extern "C" void __cxa_pure_virtual()
{
    __builtin_trap();
}
