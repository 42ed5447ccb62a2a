// Registry key objects over the environment's registry store. Each object
// holds one open handle of the store and closes it when it is destroyed.
// Registry work is passive-level work; a call at a raised level is reported
// and then carried out.
#include "framework.h"

namespace plat::core {

namespace {

// Reports only and never stops the caller, so each entry point calls it ahead of its argument
// checks; a call that is then refused has still been reported.
void CheckPassive(System& system, const char* call)
{
    if (ThreadIrql() != PASSIVE_LEVEL)
        system.Violation(call, "called above PASSIVE_LEVEL");
}

// Length counts bytes, not characters: 6 is a name of three WCHARs, while 5 is refused as half a
// character. An empty name passes even with a null Buffer, so a caller that needs a real name must
// test Length itself, as NewSubKey does.
bool ValidName(PUNICODE_STRING name)
{
    return name && (name->Length == 0 || name->Buffer) && (name->Length % sizeof(WCHAR)) == 0;
}

// The object owns the handle it is built with, from construction to destruction. It keeps plain
// references to the system and the store, so both must outlive it. Once DeleteKey has succeeded,
// reading, writing and creating subkeys through this object answer STATUS_KEY_DELETED.
class CRegistryKey final : public IRegistryKey, public CUnknown {
public:
    // Declares the IUnknown methods that forward to the outer unknown. The constructor passes no
    // outer unknown, so those calls come back to this object's own non-delegating methods.
    DECLARE_STD_UNKNOWN();

    CRegistryKey(System& system, RegistryStore& store, RegistryStore::Key key)
        : CUnknown(nullptr), m_system(system), m_store(store), m_key(key)
    {
    }

    // Runs when the last reference is released, also after a successful DeleteKey: deleting the
    // key does not close the handle.
    ~CRegistryKey() override { m_store.CloseKey(m_key); }

    NTSTATUS QueryKey(ULONG KeyInformationClass, PVOID KeyInformation, ULONG Length,
                      PULONG ResultLength) override
    {
        UNREFERENCED_PARAMETER(KeyInformationClass);
        UNREFERENCED_PARAMETER(KeyInformation);
        UNREFERENCED_PARAMETER(Length);
        CheckPassive(m_system, "IRegistryKey::QueryKey");
        // The length is zeroed even though the call is refused, so a caller that overlooks the
        // status does not read an uninitialised count.
        if (ResultLength)
            *ResultLength = 0;
        return STATUS_NOT_IMPLEMENTED;
    }

    NTSTATUS EnumerateKey(ULONG Index, ULONG KeyInformationClass, PVOID KeyInformation,
                          ULONG Length, PULONG ResultLength) override
    {
        UNREFERENCED_PARAMETER(Index);
        UNREFERENCED_PARAMETER(KeyInformationClass);
        UNREFERENCED_PARAMETER(KeyInformation);
        UNREFERENCED_PARAMETER(Length);
        CheckPassive(m_system, "IRegistryKey::EnumerateKey");
        if (ResultLength)
            *ResultLength = 0;
        return STATUS_NOT_IMPLEMENTED;
    }

    NTSTATUS QueryValueKey(PUNICODE_STRING ValueName,
                           KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                           PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) override;

    NTSTATUS EnumerateValueKey(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length,
                               PULONG ResultLength) override
    {
        UNREFERENCED_PARAMETER(Index);
        UNREFERENCED_PARAMETER(KeyValueInformationClass);
        UNREFERENCED_PARAMETER(KeyValueInformation);
        UNREFERENCED_PARAMETER(Length);
        CheckPassive(m_system, "IRegistryKey::EnumerateValueKey");
        if (ResultLength)
            *ResultLength = 0;
        return STATUS_NOT_IMPLEMENTED;
    }

    NTSTATUS SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) override
    {
        CheckPassive(m_system, "IRegistryKey::SetValueKey");
        if (m_deleted)
            return STATUS_KEY_DELETED;
        // Null Data is accepted only with a DataSize of zero, which stores an empty value.
        if (!ValidName(ValueName) || (DataSize && !Data))
            return STATUS_INVALID_PARAMETER;
        // The store takes the name's length in characters, so a Length of 10 bytes is passed as 5.
        // The name therefore needs no terminating null.
        return m_store.SetValue(m_key, ValueName->Buffer, (USHORT)(ValueName->Length / 2), Type,
                                static_cast<const UCHAR*>(Data), DataSize);
    }

    // The query-table form of reading values is not offered: no driver of
    // ours reads its settings that way.
    NTSTATUS QueryRegistryValues(PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context) override
    {
        UNREFERENCED_PARAMETER(QueryTable);
        UNREFERENCED_PARAMETER(Context);
        CheckPassive(m_system, "IRegistryKey::QueryRegistryValues");
        return STATUS_NOT_IMPLEMENTED;
    }

    NTSTATUS NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                       ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName, ULONG CreateOptions,
                       PULONG Disposition) override;

    NTSTATUS DeleteKey() override
    {
        CheckPassive(m_system, "IRegistryKey::DeleteKey");
        if (m_deleted)
            return STATUS_KEY_DELETED;
        // The flag below is set only after the store agrees. A refused deletion leaves the object
        // fully usable, and DeleteKey may be tried again.
        if (!m_store.DeleteKey(m_key))
            return STATUS_CANNOT_DELETE;
        m_deleted = true;
        return STATUS_SUCCESS;
    }

private:
    System& m_system;
    RegistryStore& m_store;
    RegistryStore::Key m_key;
    // Belongs to this object alone; another object opened on the same key does not see it change.
    bool m_deleted = false;
};

NTSTATUS CRegistryKey::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // Both identifiers yield the same pointer, and the reference added here is the caller's to
    // release.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown) ||
        IsEqualGUIDAligned(InterfaceId, IID_IRegistryKey)) {
        *Interface = static_cast<PREGISTRYKEY>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CRegistryKey::QueryValueKey(PUNICODE_STRING ValueName,
                                     KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                     PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    CheckPassive(m_system, "IRegistryKey::QueryValueKey");
    if (m_deleted)
        return STATUS_KEY_DELETED;
    // A null buffer is allowed when Length is zero, which lets a caller ask for the size first.
    // ResultLength is mandatory, because that is where the size goes.
    if (!ValidName(ValueName) || !ResultLength || (Length && !KeyValueInformation))
        return STATUS_INVALID_PARAMETER;
    if (KeyValueInformationClass != KeyValuePartialInformation &&
        KeyValueInformationClass != KeyValueBasicInformation)
        return KeyValueInformationClass == KeyValueFullInformation ? STATUS_NOT_IMPLEMENTED
                                                                   : STATUS_INVALID_PARAMETER;

    ULONG type = 0;
    const UCHAR* data = nullptr;
    ULONG length = 0;
    // The store hands back a pointer to the value's bytes rather than filling a buffer. On failure
    // its status goes to the caller unchanged and ResultLength is left unwritten.
    NTSTATUS status = m_store.QueryValue(m_key, ValueName->Buffer, (USHORT)(ValueName->Length / 2),
                                         &type, &data, &length);
    if (!NT_SUCCESS(status))
        return status;

    // The fixed part must fit; the variable part (data or name) is copied
    // only when it fits whole, and the length needed is always given.
    auto* out = static_cast<UCHAR*>(KeyValueInformation);
    ULONG header;
    const UCHAR* tail;
    ULONG tailLength;
    if (KeyValueInformationClass == KeyValuePartialInformation) {
        header = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        tail = data;
        tailLength = length;
    } else {
        header = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        // The basic form returns the name as the caller spelled it, not a spelling read from the
        // store.
        tail = reinterpret_cast<const UCHAR*>(ValueName->Buffer);
        tailLength = ValueName->Length;
    }
    // For a four-byte value in the partial form, the header is 12 bytes and 16 are needed. A
    // Length of 8 gets STATUS_BUFFER_TOO_SMALL and nothing written, 12 gets the fixed fields with
    // STATUS_BUFFER_OVERFLOW, and 16 gets everything.
    ULONG needed = header + tailLength;
    *ResultLength = needed;
    if (Length < header)
        return STATUS_BUFFER_TOO_SMALL;

    if (KeyValueInformationClass == KeyValuePartialInformation) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(out);
        info->TitleIndex = 0;
        info->Type = type;
        info->DataLength = length;
    } else {
        auto* info = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(out);
        info->TitleIndex = 0;
        info->Type = type;
        info->NameLength = tailLength;
    }
    // The fixed fields are already filled in here, so the caller learns the type and length even
    // though the tail is left out.
    if (Length < needed)
        return STATUS_BUFFER_OVERFLOW;
    RtlCopyMemory(out + header, tail, tailLength);
    return STATUS_SUCCESS;
}

// Ownership of the key passes to the object only on success. On failure the key is still open and
// the caller has to close it, as both callers do.
NTSTATUS NewKeyObject(System& system, RegistryStore& store, RegistryStore::Key key,
                      PREGISTRYKEY* out)
{
    auto* object = new (PagedPool, kTagRegistryKey) CRegistryKey(system, store, key);
    // The class's operator new is noexcept and returns null when the pool is exhausted; the
    // constructor is then skipped and nothing has taken the key.
    if (!object)
        return STATUS_INSUFFICIENT_RESOURCES;
    // CUnknown starts its count at zero, so this first reference is the one handed to the caller.
    object->AddRef();
    *out = object;
    return STATUS_SUCCESS;
}

NTSTATUS CRegistryKey::NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                                 ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName,
                                 ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(OuterUnknown);
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(CreateOptions);
    CheckPassive(m_system, "IRegistryKey::NewSubKey");
    if (!RegistrySubKey)
        return STATUS_INVALID_PARAMETER;
    *RegistrySubKey = nullptr;
    if (m_deleted)
        return STATUS_KEY_DELETED;
    if (!ValidName(SubKeyName) || SubKeyName->Length == 0)
        return STATUS_INVALID_PARAMETER;

    // Opens the subkey, creating it when it is missing.
    bool created = false;
    RegistryStore::Key sub = m_store.OpenSubKey(m_key, SubKeyName->Buffer,
                                                (USHORT)(SubKeyName->Length / 2), true, &created);
    if (!sub)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = NewKeyObject(m_system, m_store, sub, RegistrySubKey);
    if (!NT_SUCCESS(status)) {
        // Only a key made by this call is removed again; one that existed before keeps its
        // contents. The deletion needs the open handle, so it comes before the close.
        if (created)
            m_store.DeleteKey(sub);
        m_store.CloseKey(sub);
        return status;
    }
    if (Disposition)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace plat::core

// Only the device's driver key is offered. Framework objects are not
// aggregated: an outer unknown is ignored.
NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                          ULONG RegistryKeyType, ACCESS_MASK DesiredAccess, PVOID DeviceObject,
                          PVOID SubDevice, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                          PULONG Disposition)
{
    UNREFERENCED_PARAMETER(OuterUnknown);
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(SubDevice);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(CreateOptions);
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    plat::core::CheckPassive(*system, "PcNewRegistryKey");
    NTSTATUS status;
    // An injected failure is answered before the arguments are checked, so the output pointer may
    // still be null here.
    if (system->ShouldFail(plat::Call::NewRegistryKey, &status)) {
        if (OutRegistryKey)
            *OutRegistryKey = nullptr;
        return status;
    }
    if (!OutRegistryKey)
        return STATUS_INVALID_PARAMETER;
    *OutRegistryKey = nullptr;
    if (RegistryKeyType != DriverRegistryKey)
        return STATUS_INVALID_PARAMETER;
    auto* device = static_cast<PDEVICE_OBJECT>(DeviceObject);
    // Only the current system's own device object is accepted, and only once it has an extension.
    if (!device || device != system->DeviceObject() || !device->DeviceExtension)
        return STATUS_INVALID_PARAMETER;
    plat::RegistryStore* store = system->Env().registry;
    if (!store)
        return STATUS_OBJECT_NAME_NOT_FOUND;

    plat::RegistryStore::Key key = store->DriverKey(device);
    if (!key)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    status = plat::core::NewKeyObject(*system, *store, key, OutRegistryKey);
    if (!NT_SUCCESS(status)) {
        // No object was created to own the handle, so it is closed here.
        store->CloseKey(key);
        return status;
    }
    if (Disposition)
        *Disposition = REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}
