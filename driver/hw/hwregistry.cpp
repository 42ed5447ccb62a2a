// Settings of the device, from subkeys of its driver registry key, and the
// codec configuration record.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"
#include "common/wide.h"

namespace {

// Room for the partial-information header in front of the value's data.
constexpr ULONG REGISTRY_INFO_HEADER = 16;

}  // namespace

// Reads a value of exactly Size bytes into Buffer; any other outcome leaves
// Buffer as it was, so callers put their default there first. The key is
// opened afresh for every value and a subkey that did not exist is removed
// again, so a read never changes the registry.
NTSTATUS CHw::ReadRegistrySubKey(PCWSTR SubKeyName, PCWSTR ValueName, ULONG Size, PVOID Buffer)
{
    DOUT(DBG_HW, ("+ReadRegistrySubKey"));

    PREGISTRYKEY pDriverKey = nullptr;
    NTSTATUS ntStatus = PcNewRegistryKey(&pDriverKey, nullptr, DriverRegistryKey, KEY_ALL_ACCESS,
                                         m_pDeviceObject, nullptr, nullptr, 0, nullptr);
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("Failed to open the driver registry key!"));
        DOUT(DBG_HW, ("-ReadRegistrySubKey"));
        return ntStatus;
    }

    UNICODE_STRING usSubKeyName;
    RtlInitUnicodeString(&usSubKeyName, SubKeyName);
    PREGISTRYKEY pSubKey = nullptr;
    ULONG ulDisposition = 0;
    pDriverKey->NewSubKey(&pSubKey, nullptr, KEY_ALL_ACCESS, &usSubKeyName, 0, &ulDisposition);
    if (!pSubKey) {
        pDriverKey->Release();
        DOUT(DBG_HW, ("-ReadRegistrySubKey"));
        return STATUS_UNSUCCESSFUL;
    }

    if (ulDisposition == REG_CREATED_NEW_KEY) {
        pSubKey->DeleteKey();
        pSubKey->Release();
        pDriverKey->Release();
        DOUT(DBG_HW, ("-ReadRegistrySubKey"));
        return STATUS_UNSUCCESSFUL;
    }

    pDriverKey->Release();

    ULONG ulInfoSize = Size + REGISTRY_INFO_HEADER;
    PKEY_VALUE_PARTIAL_INFORMATION pInfo = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(
        PagedPool, ulInfoSize, ' mdW');
    if (!pInfo) {
        DERR(("Failed to allocate memory for registry info."));
        pSubKey->Release();
        DOUT(DBG_HW, ("-ReadRegistrySubKey"));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    UNICODE_STRING usValueName;
    RtlInitUnicodeString(&usValueName, ValueName);
    ULONG ulResultLength = 0;
    ntStatus = pSubKey->QueryValueKey(&usValueName, KeyValuePartialInformation, pInfo, ulInfoSize,
                                      &ulResultLength);
    if (!NT_SUCCESS(ntStatus)) {
        ExFreePool(pInfo);
        pSubKey->Release();
        DOUT(DBG_HW, ("-ReadRegistrySubKey"));
        return ntStatus;
    }

    // Only the length is checked: a value of any type with the right size serves.
    if (pInfo->DataLength != Size) {
        ExFreePool(pInfo);
        pSubKey->Release();
        DOUT(DBG_HW, ("-ReadRegistrySubKey"));
        return STATUS_UNSUCCESSFUL;
    }

    RtlCopyMemory(Buffer, pInfo->Data, Size);
    ExFreePool(pInfo);
    pSubKey->Release();

    DOUT(DBG_HW, ("-ReadRegistrySubKey"));
    return STATUS_SUCCESS;
}

NTSTATUS CHw::ReadMixerRegistrySubKey(PCWSTR ValueName, ULONG Size, PVOID Buffer)
{
    DOUT(DBG_HW, ("+ReadMixerRegistrySubKey"));
    NTSTATUS ntStatus = ReadRegistrySubKey(WIDE("Mixer"), ValueName, Size, Buffer);
    DOUT(DBG_HW, ("-ReadMixerRegistrySubKey"));
    return ntStatus;
}

UCHAR CHw::ReadRegistryByte(PCWSTR SubKeyName, PCWSTR ValueName)
{
    DOUT(DBG_HW, ("+ReadRegistryByte"));
    UCHAR ucValue = 0;
    ReadRegistrySubKey(SubKeyName, ValueName, sizeof(ucValue), &ucValue);
    DOUT(DBG_HW, ("-ReadRegistryByte"));
    return ucValue;
}

NTSTATUS CHw::GetCodecConfiguration(PCODECCONFIGURATION CodecConfiguration)
{
    DOUT(DBG_HW, ("+GetCodecConfiguration"));
    *CodecConfiguration = m_CodecConfiguration;
    DOUT(DBG_HW, ("-GetCodecConfiguration"));
    return STATUS_SUCCESS;
}
