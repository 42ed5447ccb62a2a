// The framework's resource list: translated and untranslated descriptors in
// pairs, looked up by type and by index among the entries of that type.
#include "framework.h"

namespace {

// Entries sit in a fixed array and are only ever appended, so a descriptor pointer from a lookup
// stays valid, at the same index, for as long as the list lives.
class CResourceList final : public IResourceList, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CResourceList);
    ~CResourceList() override = default;

    ULONG NumberOfEntries() override { return m_count; }

    ULONG NumberOfEntriesOfType(CM_RESOURCE_TYPE Type) override
    {
        ULONG n = 0;
        for (ULONG i = 0; i < m_count; ++i)
            if (m_entries[i].translated.Type == Type)
                ++n;
        return n;
    }

    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindTranslatedEntry(CM_RESOURCE_TYPE Type, ULONG Index) override
    {
        // Index drops only on entries of the right type, because the type test comes first. With
        // types port, memory, port and Index 1, entry 0 lowers it to 0, entry 1 is passed over and
        // entry 2 is returned.
        for (ULONG i = 0; i < m_count; ++i)
            if (m_entries[i].translated.Type == Type && Index-- == 0)
                return &m_entries[i].translated;
        return nullptr;
    }

    // Matches on the untranslated half's own type. The same index names the same pair in both
    // lookups only while the two halves of the pairs agree in type.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR FindUntranslatedEntry(CM_RESOURCE_TYPE Type,
                                                          ULONG Index) override
    {
        for (ULONG i = 0; i < m_count; ++i)
            if (m_entries[i].untranslated.Type == Type && Index-- == 0)
                return &m_entries[i].untranslated;
        return nullptr;
    }

    // Both descriptors are copied, so the caller's may go away afterwards. A full list is refused
    // and left unchanged.
    NTSTATUS AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                      PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) override
    {
        if (!Translated || !Untranslated)
            return STATUS_INVALID_PARAMETER;
        if (m_count == plat::kMaxResourceEntries)
            return STATUS_INSUFFICIENT_RESOURCES;
        m_entries[m_count].translated = *Translated;
        m_entries[m_count].untranslated = *Untranslated;
        ++m_count;
        return STATUS_SUCCESS;
    }

    NTSTATUS AddEntryFromParent(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) override
    {
        if (!Parent)
            return STATUS_INVALID_PARAMETER;
        // These point into the parent's storage; AddEntry copies them, so this list keeps no tie
        // to the parent. An index past the last entry of the type gives null and is refused.
        PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = Parent->FindTranslatedEntry(Type, Index);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated = Parent->FindUntranslatedEntry(Type, Index);
        if (!translated || !untranslated)
            return STATUS_INVALID_PARAMETER;
        return AddEntry(translated, untranslated);
    }

private:
    plat::ResourceEntry m_entries[plat::kMaxResourceEntries];
    // No constructor sets this. It starts at zero because CUnknown's operator new clears the
    // block, so a list must be created through that operator.
    ULONG m_count;
};

NTSTATUS CResourceList::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IResourceList)) {
        *Interface = static_cast<PRESOURCELIST>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

namespace plat {

NTSTATUS NewResourceList(PRESOURCELIST* out, const ResourceEntry* entries, ULONG count)
{
    if (!out)
        return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    // With the count bounded here and both pointers below non-null, AddEntry cannot fail in the
    // loop, which is why its result is not looked at.
    if (count > kMaxResourceEntries)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A null array is accepted with a zero count and gives an empty list.
    if (count && !entries)
        return STATUS_INVALID_PARAMETER;
    auto* list = new (NonPagedPool, core::kTagResourceList) CResourceList(nullptr);
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    list->AddRef();
    for (ULONG i = 0; i < count; ++i) {
        // A local copy is needed because entries is const while AddEntry takes pointers to
        // non-const descriptors.
        ResourceEntry entry = entries[i];
        list->AddEntry(&entry.translated, &entry.untranslated);
    }
    *out = list;
    return STATUS_SUCCESS;
}

}  // namespace plat
