// The kit's aggregatable unknown base and its pool allocation.
#include <stdunk.h>

#include "../kernel/internal.h"

CUnknown::CUnknown(PUNKNOWN pUnknownOuter) : m_lRefCount(0)
{
    // Not aggregated: the object's own non-delegating unknown is its outer
    // unknown; the first three slots of both interfaces line up.
    m_pUnknownOuter = pUnknownOuter
                          ? pUnknownOuter
                          : reinterpret_cast<PUNKNOWN>(static_cast<INonDelegatingUnknown*>(this));
}

NTSTATUS CUnknown::QueryUnknown(REFIID InterfaceId, PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<INonDelegatingUnknown*>(this);
        AddReference();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CUnknown::AddReference()
{
    return (ULONG)__atomic_add_fetch(&m_lRefCount, 1, __ATOMIC_ACQ_REL);
}

ULONG CUnknown::ReleaseReference()
{
    LONG count = __atomic_load_n(&m_lRefCount, __ATOMIC_ACQUIRE);
    for (;;) {
        if (count <= 0) {
            if (plat::System* system = plat::Current())
                system->Violation("Release", "reference count below zero");
            return 0;
        }
        if (__atomic_compare_exchange_n(&m_lRefCount, &count, count - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    if (count - 1 != 0)
        return (ULONG)(count - 1);
    // Held at one while the destructor runs, so a reference taken and
    // dropped there does not delete the object a second time.
    m_lRefCount = 1;
    delete this;
    return 0;
}

void* CUnknown::operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept
{
    void* p = ExAllocatePoolWithTag(PoolType, Size, Tag);
    if (p)
        RtlZeroMemory(p, Size);
    return p;
}

void* CUnknown::operator new(size_t Size, POOL_TYPE PoolType) noexcept
{
    return operator new(Size, PoolType, plat::core::kTagObject);
}

void CUnknown::operator delete(void* Pointer)
{
    if (Pointer)
        ExFreePool(Pointer);
}

void CUnknown::operator delete(void* Pointer, POOL_TYPE PoolType, ULONG Tag)
{
    UNREFERENCED_PARAMETER(PoolType);
    UNREFERENCED_PARAMETER(Tag);
    if (Pointer)
        ExFreePool(Pointer);
}

void CUnknown::operator delete(void* Pointer, POOL_TYPE PoolType)
{
    UNREFERENCED_PARAMETER(PoolType);
    if (Pointer)
        ExFreePool(Pointer);
}
