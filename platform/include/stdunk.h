// The port-class kit's aggregatable unknown base, CUnknown, and the kit's
// allocation form for objects: new (PoolType, Tag) CObject(...), zero-filled.
#pragma once

#include "unknwn.h"

class CUnknown : public INonDelegatingUnknown {
protected:
    LONG m_lRefCount;
    PUNKNOWN m_pUnknownOuter;

public:
    explicit CUnknown(PUNKNOWN pUnknownOuter);
    // The virtual members are inline, so the class has no key function:
    // code built with run-time type information (hosted tests and tools
    // deriving from the kit) then gets the base's type information, which
    // the freestanding core does not produce.
    virtual ~CUnknown() {}

    PUNKNOWN GetOuterUnknown() { return m_pUnknownOuter; }

    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override
    {
        return QueryUnknown(InterfaceId, Interface);
    }
    ULONG NonDelegatingAddRef() override { return AddReference(); }
    ULONG NonDelegatingRelease() override { return ReleaseReference(); }

    // Objects live in the kernel pool, zero-filled on allocation; null when
    // the pool refuses.
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept;
    static void* operator new(size_t Size, POOL_TYPE PoolType) noexcept;
    static void operator delete(void* Pointer);
    static void operator delete(void* Pointer, POOL_TYPE PoolType, ULONG Tag);
    static void operator delete(void* Pointer, POOL_TYPE PoolType);

protected:
    // The base's own answers: IID_IUnknown only; a count from 0 that deletes
    // the object when it drops to 0 and never goes below.
    NTSTATUS QueryUnknown(REFIID InterfaceId, PVOID* Interface);
    ULONG AddReference();
    ULONG ReleaseReference();
};

// IUnknown methods of an object's interfaces, forwarding to the outer unknown;
// the object declares its own NonDelegatingQueryInterface.
#define DECLARE_STD_UNKNOWN()                                                           \
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override; \
    NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) override              \
    {                                                                                   \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);               \
    }                                                                                   \
    ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }                     \
    ULONG Release() override { return GetOuterUnknown()->Release(); }

#define DEFINE_STD_CONSTRUCTOR(Class) \
    explicit Class(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}
