// The hardware object: owns the ICH's AC'97 controller and the codecs behind
// it. One per started device, shared by the start-up code (IHw), the
// miniports (IPelk, IIch) and the framework (IAdapterPowerManagement).
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "common/interfaces.h"
#include "hw/ac97reg.h"
#include "hw/ichreg.h"

// What RestorePelk does with one codec register.
typedef struct {
    USHORT wDefault;             // written at start when the registry has no value
    UCHAR ucFlags;               // SHREG_*
    UCHAR ucCodecMask;           // vendor range only: SHREG_CODEC_*
    PCWSTR pwszRegistryName;     // value under "Pelk" that overrides wDefault, or null
} AC97REGISTER;

constexpr UCHAR SHREG_INIT = 0x01;     // at start, write the registry value or the default
constexpr UCHAR SHREG_SHADOW = 0x02;   // at start, read the codec into the shadow
constexpr UCHAR SHREG_RESTORE = 0x04;  // on return to D0, write the shadow back

constexpr UCHAR SHREG_CODEC_TESMAR = 0x01;  // the vendor register exists on CodecTesmar
constexpr UCHAR SHREG_CODEC_ULKOVA = 0x02;  // ... on CodecUlkova

// One element per codec register, by register index.
extern const AC97REGISTER Ac97Register[AC97REG_COUNT];

class CHw : public IHw,
            public IPelk,
            public IIch,
            public IAdapterPowerManagement,
            public CUnknown {
private:
    PDEVICE_OBJECT m_pDeviceObject;   // opens the driver registry key
    ULONG m_pCodecBase;               // NAMBAR: codec register space
    ULONG m_pIchBase;                 // NABMBAR: bus-master register space
    BOOLEAN m_bAccessNotAllowed;      // refuse every register access
    CODECCONFIGURATION m_CodecConfiguration;
    DEVICE_POWER_STATE m_DevicePowerState;
    BOOLEAN m_bIchPoweredDown;        // the controller lost power since the last clear
    BOOLEAN m_bOnlyLightStates;       // D1 or D2 reached from D0 through D1 and D2 only
    USHORT m_Ac97Shadow[AC97REG_COUNT];
    KSPIN_LOCK m_CodecSpinLock;       // one codec register access at a time; guards the shadow
    // The codec accesses waiting for the semaphore take their turns in the
    // order they came: each draws the next ticket, and only the one whose
    // ticket is served reads CAS. Both guarded by m_CodecSpinLock.
    ULONG m_ulCodecNextTicket;
    ULONG m_ulCodecServedTicket;
    USHORT m_DisableColdReset;        // "PowerSettings" / "DisableColdReset"
    USHORT m_AClinkOff;               // "PowerSettings" / "AClinkOff"
    PCSTR m_pszDownReason;            // the first failure of the way back to D0 that took it down

    // A power change and the miniports' codec accesses exclude each other:
    // one power change at a time, and no miniport access while one runs
    // (m_bPowerChange), nor a power change while a miniport access is under
    // way (m_ulCodecUsers). Both are guarded by m_PowerGateLock.
    KSPIN_LOCK m_PowerGateLock;
    BOOLEAN m_bPowerChange;
    ULONG m_ulCodecUsers;
    void EnterCodecAccess();
    void LeaveCodecAccess();
    void EnterPowerChange();
    void LeavePowerChange();

    // The codec accesses themselves, for the hardware object's own use
    // (bring-up, power changes, restore): not held back by a power change.
    NTSTATUS ReadPelk(int Register, int Shadowed, PUSHORT Value);
    NTSTATUS WritePelk(int Register, USHORT Value);
    NTSTATUS UpdatePelk(int Register, USHORT Mask, USHORT Value);

    // Codec access guard: the spin lock and the ICH's codec access semaphore.
    NTSTATUS AcquireCodecSpinLock(PKIRQL OldIrql);
    void ReleaseCodecSpinLock(KIRQL OldIrql);

    // Codec bring-up.
    NTSTATUS CodecReady(ULONG Mask);
    NTSTATUS ColdReset();
    NTSTATUS WarmReset();
    NTSTATUS CodecReadyOrWarmReset();
    NTSTATUS CheckForPendrixCodec();
    NTSTATUS ResetPelk();
    NTSTATUS InitPelk();
    NTSTATUS SetupSrc();
    NTSTATUS SetupForcedSrc(UCHAR ucSrcType);
    NTSTATUS TurnOnVra(PBOOLEAN pbKept);

    // A one-byte setting, 0 when it is missing or unreadable.
    UCHAR ReadRegistryByte(PCWSTR SubKeyName, PCWSTR ValueName);

    // Codec registers from the registry and defaults at start, from the
    // shadow after a power-down.
    NTSTATUS RestorePelk();

    // Power transitions.
    NTSTATUS AggressivePowerdown();
    NTSTATUS NicePowerdown();
    void PowerChangeStateLocked(POWER_STATE NewState);
    void PowerDownToD3();
    NTSTATUS PowerUpToD0(BOOLEAN bFromScratch);
    NTSTATUS PowerUpFailed(PCSTR pszMessage, NTSTATUS ntStatus);
    void TakeDeviceDown();
    void BringUpAgain();
    NTSTATUS WaitForCodecPowerUp(PBOOLEAN pbColdReset);
    BOOLEAN CodecKeptRegisters();
    void NoteLightState();
    void UpdateAd3(BOOLEAN bSet);

public:
    DECLARE_STD_UNKNOWN();
    DEFINE_STD_CONSTRUCTOR(CHw);

    // IHw
    NTSTATUS Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObject,
                  PDEVICE_OBJECT PhysicalDeviceObject) override;
    NTSTATUS ReadRegistrySubKey(PCWSTR SubKeyName, PCWSTR ValueName, ULONG Size,
                                PVOID Buffer) override;

    // IPelk
    NTSTATUS GetCodecConfiguration(PCODECCONFIGURATION CodecConfiguration) override;
    NTSTATUS PeekPelk(int Register, int Shadowed, PUSHORT Value) override;
    NTSTATUS PeekPelk(int Register, PUSHORT Value) override;
    NTSTATUS PokePelk(int Register, USHORT Value) override;
    NTSTATUS ReadMixerRegistrySubKey(PCWSTR ValueName, ULONG Size, PVOID Buffer) override;
    NTSTATUS ModifyPelk(int Register, USHORT Mask, USHORT Value) override;

    // IIch
    NTSTATUS ClearPowerFlag() override;
    NTSTATUS TurnOnSPDIF() override;
    NTSTATUS TurnOffSPDIF() override;
    BOOLEAN IchPoweredDown() override;
    NTSTATUS PeekIch(ULONG Offset, PULONG Value) override;
    NTSTATUS PeekIch(ULONG Offset, PUSHORT Value) override;
    NTSTATUS PeekIch(ULONG Offset, PUCHAR Value) override;
    NTSTATUS PokeIch(ULONG Offset, ULONG Value) override;
    NTSTATUS PokeIch(ULONG Offset, USHORT Value) override;
    NTSTATUS PokeIch(ULONG Offset, UCHAR Value) override;
    NTSTATUS DeviceStatus() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // The power state as the object holds it, for inspection: no hardware
    // access, no trace.
    DEVICE_POWER_STATE DevicePowerState() const { return m_DevicePowerState; }
    BOOLEAN AccessNotAllowed() const { return m_bAccessNotAllowed; }
    BOOLEAN IchPoweredDownFlag() const { return m_bIchPoweredDown; }
};

NTSTATUS NTAPI CreateHw(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN UnknownOuter,
                        POOL_TYPE PoolType);
