// The private interfaces of the hardware object, through which the miniports
// and the start-up code reach the controller and the codec.
#pragma once

#include <portcls.h>

#include "common/codecconfig.h"

DEFINE_GUID(IID_IHw, 0x150CE100, 0x6988, 0x11D2, 0x99, 0xD5, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(IID_IIch, 0x150CE101, 0x6988, 0x11D2, 0x99, 0xD5, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);
DEFINE_GUID(IID_IPelk, 0x150CE102, 0x6988, 0x11D2, 0x99, 0xD5, 0x00, 0x60, 0x08, 0x93, 0x86, 0x3B);

// Start-up and registry access.
struct IHw : IUnknown {
    virtual NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject,
                          PDEVICE_OBJECT PhysicalDeviceObject) = 0;
    virtual NTSTATUS ReadRegistrySubKey(PCWSTR SubKeyName, PCWSTR ValueName, ULONG Size,
                                        PVOID Buffer) = 0;
};
typedef IHw* PHW;

// The codec: its registers by register index (byte offset / 2), its
// configuration and the mixer's registry settings.
struct IPelk : IUnknown {
    virtual NTSTATUS GetCodecConfiguration(PCODECCONFIGURATION CodecConfiguration) = 0;
    // Shadowed non-zero: the shadow copy, at any level; otherwise the codec.
    virtual NTSTATUS PeekPelk(int Register, int Shadowed, PUSHORT Value) = 0;
    virtual NTSTATUS PeekPelk(int Register, PUSHORT Value) = 0;
    virtual NTSTATUS PokePelk(int Register, USHORT Value) = 0;
    virtual NTSTATUS ReadMixerRegistrySubKey(PCWSTR ValueName, ULONG Size, PVOID Buffer) = 0;
    // Read-modify-write of one register: the bits of Mask take Value's, the
    // others keep the shadow's, in one step against every other codec
    // access. PASSIVE_LEVEL.
    virtual NTSTATUS ModifyPelk(int Register, USHORT Mask, USHORT Value) = 0;
};
typedef IPelk* PPELK;

// The controller: power and S/PDIF state, and its bus-master registers by
// byte offset, at any level.
struct IIch : IUnknown {
    virtual NTSTATUS ClearPowerFlag() = 0;
    virtual NTSTATUS TurnOnSPDIF() = 0;
    virtual NTSTATUS TurnOffSPDIF() = 0;
    virtual BOOLEAN IchPoweredDown() = 0;
    virtual NTSTATUS PeekIch(ULONG Offset, PULONG Value) = 0;
    virtual NTSTATUS PeekIch(ULONG Offset, PUSHORT Value) = 0;
    virtual NTSTATUS PeekIch(ULONG Offset, PUCHAR Value) = 0;
    virtual NTSTATUS PokeIch(ULONG Offset, ULONG Value) = 0;
    virtual NTSTATUS PokeIch(ULONG Offset, USHORT Value) = 0;
    virtual NTSTATUS PokeIch(ULONG Offset, UCHAR Value) = 0;
    // STATUS_SUCCESS while the hardware may be used; a failure status once
    // a failed way back to D0 has taken the device down, until a later
    // power request to D0 brings it up again.
    virtual NTSTATUS DeviceStatus() = 0;
};
typedef IIch* PICH;
