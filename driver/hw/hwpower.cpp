// Device power management of the hardware object: the codec's power-down
// values for D1 to D3, the AC-link shut-off, the ICH's power-down semaphore
// of the audio side, and the way back to D0, which wakes the link and the
// codec and writes the codec's registers back from the shadow.

#define STR_MODULENAME "rilvex Hw: "

#include "hw/hw.h"

#include "common/debug.h"

namespace {

// Time-interval units are 100 ns.
constexpr ULONGLONG ONE_SECOND = 10000000;
constexpr LONGLONG AC_LINK_WAKE_DELAY = -10000000;  // 1 s, relative

// Powerdown Control/Status (0x26): the power-down bits PR0 to PR6 and EAPD
// above, the ready status of ADC, DAC, analog mixer and reference below.
constexpr USHORT AC97_PWR_PR0 = 0x0100;   // ADCs and input multiplexer
constexpr USHORT AC97_PWR_PR1 = 0x0200;   // DACs
constexpr USHORT AC97_PWR_PR2 = 0x0400;   // analog mixer, reference kept
constexpr USHORT AC97_PWR_PR3 = 0x0800;   // analog mixer and reference
constexpr USHORT AC97_PWR_PR4 = 0x1000;   // AC-link
constexpr USHORT AC97_PWR_PR5 = 0x2000;   // internal clock
constexpr USHORT AC97_PWR_PR6 = 0x4000;   // headphone amplifier
constexpr USHORT AC97_PWR_EAPD = 0x8000;  // external amplifier
constexpr USHORT AC97_PWR_DOWN_MASK = 0xFF00;
constexpr USHORT AC97_PWR_READY_MASK = 0x000F;  // ADC, DAC, ANL, REF ready

constexpr USHORT AC97_PWR_D1 = AC97_PWR_PR0 | AC97_PWR_PR1;
constexpr USHORT AC97_PWR_D2 = AC97_PWR_D1 | AC97_PWR_PR2 | AC97_PWR_PR6;
constexpr USHORT AC97_PWR_D3_NICE = AC97_PWR_D2 | AC97_PWR_PR3;
constexpr USHORT AC97_PWR_D3_AGGRESSIVE = AC97_PWR_D3_NICE | AC97_PWR_PR4 | AC97_PWR_PR5;

// CodecUlkova drives an external amplifier, which goes off with the codec
// from D2 on.
inline USHORT PowerDownValue(ULONG ulCodecType, USHORT usValue)
{
    return ulCodecType == CodecUlkova ? (USHORT)(usValue | AC97_PWR_EAPD) : usValue;
}

// The wait between two looks at the gate of power changes and codec
// accesses, relative, in 100 ns units.
constexpr LONGLONG POWER_GATE_DELAY = -200;  // 20 µs

void GateDelay()
{
    LARGE_INTEGER liDelay;
    liDelay.QuadPart = POWER_GATE_DELAY;
    KeDelayExecutionThread(KernelMode, FALSE, &liDelay);
}

}  // namespace

// A miniport's codec access (a property SET, a sample rate, S/PDIF) waits
// while a power change runs: the way back to D0 resets the codec and checks
// it by writing and reading the master volume, and a write of another
// caller in between would make the check fail and take the device down,
// or be overwritten by the restore.
void CHw::EnterCodecAccess()
{
    for (;;) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&m_PowerGateLock, &OldIrql);
        if (!m_bPowerChange) {
            m_ulCodecUsers++;
            KeReleaseSpinLock(&m_PowerGateLock, OldIrql);
            return;
        }
        KeReleaseSpinLock(&m_PowerGateLock, OldIrql);
        GateDelay();
    }
}

void CHw::LeaveCodecAccess()
{
    KIRQL OldIrql;
    KeAcquireSpinLock(&m_PowerGateLock, &OldIrql);
    m_ulCodecUsers--;
    KeReleaseSpinLock(&m_PowerGateLock, OldIrql);
}

// One power change at a time, whatever the framework sends: a second
// request waits for the first to end, and a power change waits for the
// miniports' codec accesses under way.
void CHw::EnterPowerChange()
{
    BOOLEAN bOwned = FALSE;
    for (;;) {
        KIRQL OldIrql;
        KeAcquireSpinLock(&m_PowerGateLock, &OldIrql);
        if (!bOwned && !m_bPowerChange) {
            m_bPowerChange = TRUE;
            bOwned = TRUE;
        }
        const BOOLEAN bDone = bOwned && !m_ulCodecUsers;
        KeReleaseSpinLock(&m_PowerGateLock, OldIrql);
        if (bDone) {
            return;
        }
        GateDelay();
    }
}

void CHw::LeavePowerChange()
{
    KIRQL OldIrql;
    KeAcquireSpinLock(&m_PowerGateLock, &OldIrql);
    m_bPowerChange = FALSE;
    KeReleaseSpinLock(&m_PowerGateLock, OldIrql);
}

// The miniports' codec accesses. A read of the shadow, and any access at a
// raised level (which the access refuses), need no gate.
NTSTATUS CHw::PeekPelk(int Register, int Shadowed, PUSHORT Value)
{
    if (Shadowed || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return ReadPelk(Register, Shadowed, Value);
    }
    EnterCodecAccess();
    const NTSTATUS ntStatus = ReadPelk(Register, Shadowed, Value);
    LeaveCodecAccess();
    return ntStatus;
}

NTSTATUS CHw::PokePelk(int Register, USHORT Value)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return WritePelk(Register, Value);
    }
    EnterCodecAccess();
    const NTSTATUS ntStatus = WritePelk(Register, Value);
    LeaveCodecAccess();
    return ntStatus;
}

NTSTATUS CHw::ModifyPelk(int Register, USHORT Mask, USHORT Value)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return UpdatePelk(Register, Mask, Value);
    }
    EnterCodecAccess();
    const NTSTATUS ntStatus = UpdatePelk(Register, Mask, Value);
    LeaveCodecAccess();
    return ntStatus;
}

void CHw::PowerChangeState(POWER_STATE NewState)
{
    DOUT(DBG_POWERENTRY, ("+PowerChangeState"));
    EnterPowerChange();
    PowerChangeStateLocked(NewState);
    LeavePowerChange();
    DOUT(DBG_POWERENTRY, ("-PowerChangeState"));
}

void CHw::PowerChangeStateLocked(POWER_STATE NewState)
{

    DEVICE_POWER_STATE NewDeviceState = NewState.DeviceState;
    DOUT(DBG_POWER, ("Going to D%d.", (int)NewDeviceState - 1));

    // After a failed way back the device is down whatever state it records:
    // a request for D0 brings it up again, also from D0.
    const BOOLEAN bBringUpAgain = NewDeviceState == PowerDeviceD0 && m_bAccessNotAllowed;
    if (NewDeviceState == m_DevicePowerState && !bBringUpAgain) {
        DOUT(DBG_WARNING, ("Warning!  Already in D%d.", (int)m_DevicePowerState - 1));
        return;
    }

    NTSTATUS ntStatus;
    switch (NewDeviceState) {
        case PowerDeviceD0:
            if (bBringUpAgain) {
                BringUpAgain();
            } else if (!NT_SUCCESS(PowerUpToD0(FALSE))) {
                TakeDeviceDown();
            }
            break;

        case PowerDeviceD1:
            NoteLightState();
            ntStatus = WritePelk(AC97REG_POWERDOWN, AC97_PWR_D1);
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("PowerChangeState D1 AC PokePelk failed!"));
            }
            break;

        case PowerDeviceD2:
            NoteLightState();
            ntStatus = WritePelk(AC97REG_POWERDOWN,
                                PowerDownValue(m_CodecConfiguration.ulCodecType, AC97_PWR_D2));
            if (!NT_SUCCESS(ntStatus)) {
                DERR(("PowerChangeState D2 AC PokePelk failed!"));
            }
            break;

        case PowerDeviceD3:
            m_bOnlyLightStates = FALSE;
            PowerDownToD3();
            break;

        default:
            DERR(("Unknown device power state!"));
            break;
    }

    // The request is recorded whatever became of it.
    m_DevicePowerState = NewDeviceState;
    DOUT(DBG_POWER, ("Entering D%d", (int)m_DevicePowerState - 1));
}

// The adapter never refuses a transition.
NTSTATUS CHw::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    UNREFERENCED_PARAMETER(NewStateQuery);
    DOUT(DBG_POWERENTRY, ("+QueryPowerChangeState"));
    DOUT(DBG_POWERENTRY, ("-QueryPowerChangeState"));
    return STATUS_SUCCESS;
}

// The capabilities the bus driver reported stand as they are.
NTSTATUS CHw::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    DOUT(DBG_POWERENTRY, ("+QueryDeviceCapabilities"));
    DOUT(DBG_POWERENTRY, ("-QueryDeviceCapabilities"));
    return STATUS_SUCCESS;
}

BOOLEAN CHw::IchPoweredDown()
{
    DOUT(DBG_POWERENTRY, ("+IchPoweredDown"));
    BOOLEAN bPoweredDown = m_bIchPoweredDown;
    DOUT(DBG_POWERENTRY, ("-IchPoweredDown"));
    return bPoweredDown;
}

NTSTATUS CHw::ClearPowerFlag()
{
    DOUT(DBG_POWERENTRY, ("+ClearPowerFlag"));
    m_bIchPoweredDown = FALSE;
    DOUT(DBG_POWERENTRY, ("-ClearPowerFlag"));
    return STATUS_SUCCESS;
}

// Everything off, and with "AClinkOff" the AC-link too.
NTSTATUS CHw::AggressivePowerdown()
{
    DOUT(DBG_POWERENTRY, ("+AggressivePowerdown"));

    NTSTATUS ntStatus = WritePelk(AC97REG_POWERDOWN, PowerDownValue(m_CodecConfiguration.ulCodecType,
                                                                   AC97_PWR_D3_AGGRESSIVE));
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("AggressivePowerdown PokePelk failed!"));
        DOUT(DBG_POWERENTRY, ("-AggressivePowerdown"));
        return ntStatus;
    }

    if (m_AClinkOff) {
        ULONG ulGlobalControl = 0;
        ntStatus = PeekIch(GLOB_CNT, &ulGlobalControl);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("AggressivePowerdown check of AC-link failed!"));
            DOUT(DBG_POWERENTRY, ("-AggressivePowerdown"));
            return ntStatus;
        }
        ntStatus = PokeIch(GLOB_CNT, ulGlobalControl | GLOB_CNT_ACLINK_OFF);
        if (!NT_SUCCESS(ntStatus)) {
            DERR(("AggressivePowerdown shutdown of AC-link failed!"));
            DOUT(DBG_POWERENTRY, ("-AggressivePowerdown"));
            return ntStatus;
        }
    }

    DOUT(DBG_POWERENTRY, ("-AggressivePowerdown"));
    return STATUS_SUCCESS;
}

// The analog sections off; the AC-link keeps running for a second codec.
NTSTATUS CHw::NicePowerdown()
{
    DOUT(DBG_POWERENTRY, ("+NicePowerdown"));

    NTSTATUS ntStatus = WritePelk(
        AC97REG_POWERDOWN, PowerDownValue(m_CodecConfiguration.ulCodecType, AC97_PWR_D3_NICE));
    if (!NT_SUCCESS(ntStatus)) {
        DERR(("NicePowerdown PokePelk failed!"));
        DOUT(DBG_POWERENTRY, ("-NicePowerdown"));
        return ntStatus;
    }

    DOUT(DBG_POWERENTRY, ("-NicePowerdown"));
    return STATUS_SUCCESS;
}

// The link may go down with the audio codec only when no modem codec needs
// it: alone on the link, or with the modem side already in D3. A failed
// power-down still sets the audio side's semaphore.
void CHw::PowerDownToD3()
{
    DOUT(DBG_POWERENTRY, ("+PowerDownToD3"));

    if (m_CodecConfiguration.bSingleCodec) {
        if (!NT_SUCCESS(AggressivePowerdown())) {
            DERR(("AgressivePowerdown failed!"));
        }
    } else if (m_CodecConfiguration.bAggressivePowerManagement) {
        ULONG ulGlobalStatus = 0;
        if (!NT_SUCCESS(PeekIch(GLOB_STA, &ulGlobalStatus))) {
            DERR(("Failed to see if second codec is in D3!"));
            DOUT(DBG_POWERENTRY, ("-PowerDownToD3"));
            return;
        }
        if (ulGlobalStatus & GLOB_STA_MD3) {
            if (!NT_SUCCESS(AggressivePowerdown())) {
                DERR(("AgressivePowerdown failed!"));
            }
        } else if (!NT_SUCCESS(NicePowerdown())) {
            DERR(("NicePowerdown failed!"));
        }
    } else if (!NT_SUCCESS(NicePowerdown())) {
        DERR(("NicePowerdown failed!"));
    }

    UpdateAd3(TRUE);
    DOUT(DBG_POWERENTRY, ("-PowerDownToD3"));
}

// The audio side's power-down semaphore in GLOB_STA, changed by a read and a
// write of the whole register.
void CHw::UpdateAd3(BOOLEAN bSet)
{
    DOUT(DBG_POWERENTRY, ("+UpdateAd3"));

    ULONG ulGlobalStatus = 0;
    if (!NT_SUCCESS(PeekIch(GLOB_STA, &ulGlobalStatus))) {
        DERR(("PeekIch failed for AD3 bit!"));
        DOUT(DBG_POWERENTRY, ("-UpdateAd3"));
        return;
    }
    ulGlobalStatus = bSet ? (ulGlobalStatus | GLOB_STA_AD3) : (ulGlobalStatus & ~GLOB_STA_AD3);
    if (!NT_SUCCESS(PokeIch(GLOB_STA, ulGlobalStatus))) {
        DERR(("PokeIch failed for AD3 bit!"));
    }

    DOUT(DBG_POWERENTRY, ("-UpdateAd3"));
}

// A step of the way back to D0 failed: its message is written, and the
// first such message since the device last came up is kept as the reason
// it is down.
NTSTATUS CHw::PowerUpFailed(PCSTR pszMessage, NTSTATUS ntStatus)
{
    DERR(("%s", pszMessage));
    if (!m_pszDownReason) {
        m_pszDownReason = pszMessage;
    }
    return ntStatus;
}

// The codec's state is unknown after a failed power-up, so every register
// access is refused from now on. D1 and D2 left the engines running, and an
// interrupt routine whose first read is refused cannot acknowledge them, so
// the level-triggered line would stay asserted: the engines are stopped,
// their interrupts disabled and their status cleared first (bus-master
// registers are not behind the AC-link, so they still answer).
void CHw::TakeDeviceDown()
{
    DOUT(DBG_POWERENTRY, ("+TakeDeviceDown"));

    static const ULONG Boxes[] = {PI_BASE, PO_BASE, MC_BASE};
    for (ULONG ulBox : Boxes) {
        if (!NT_SUCCESS(PokeIch(ulBox + X_CR, (UCHAR)0)) ||
            !NT_SUCCESS(PokeIch(ulBox + X_SR, (USHORT)(SR_LVBCI | SR_BCIS | SR_FIFOE)))) {
            DERR(("Failed to stop the bus master engines!"));
        }
    }
    m_bAccessNotAllowed = TRUE;
    DERR(("Device unusable until the next power request to D0: %s",
          m_pszDownReason ? m_pszDownReason : "unknown failure"));

    DOUT(DBG_POWERENTRY, ("-TakeDeviceDown"));
}

// A device that failed its way back to D0 is brought up again from
// scratch: the link is reset (cold where allowed, else warm), the codec's
// registers reset and written back from the shadow. A fault at resume
// costs a glitch, not the device until the next start.
void CHw::BringUpAgain()
{
    DOUT(DBG_POWERENTRY, ("+BringUpAgain"));

    DERR(("Bringing the device up again after a failed power-up..."));
    m_bAccessNotAllowed = FALSE;
    if (NT_SUCCESS(PowerUpToD0(TRUE))) {
        DERR(("Device is up again."));
        m_pszDownReason = nullptr;
    } else {
        TakeDeviceDown();
    }

    DOUT(DBG_POWERENTRY, ("-BringUpAgain"));
}

NTSTATUS CHw::DeviceStatus()
{
    return m_bAccessNotAllowed ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
}

// Wakes a codec that kept the link running (a lighter state, or a second
// codec on the link): the primary codec must answer, by a cold reset if need
// be (a warm reset where cold resets are forbidden), and then its analog sections are powered up again.
NTSTATUS CHw::WaitForCodecPowerUp(PBOOLEAN pbColdReset)
{
    DOUT(DBG_POWERENTRY, ("+WaitForCodecPowerUp"));

    NTSTATUS ntStatus = m_DisableColdReset ? CodecReadyOrWarmReset() : CodecReady(GLOB_STA_PCR);
    if (!NT_SUCCESS(ntStatus)) {
        if (m_DisableColdReset) {
            DOUT(DBG_POWERENTRY, ("-WaitForCodecPowerUp"));
            return PowerUpFailed("Primary codec not ready!", ntStatus);
        }
        DERR(("Primary codec not ready, attempting ICH reset..."));
        *pbColdReset = TRUE;
        ntStatus = ColdReset();
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_POWERENTRY, ("-WaitForCodecPowerUp"));
            return PowerUpFailed("Could not reset ICH!", ntStatus);
        }
        DERR(("Primary codec ready!"));
    }

    if (!NT_SUCCESS(CodecReady(GLOB_STA_SCR))) {
        DERR(("WARNING: Secondary codec not ready!"));
    }

    if (!NT_SUCCESS(WritePelk(AC97REG_POWERDOWN, 0))) {
        DERR(("PowerChangeState D3 AC PokePelk failed!"));
    }

    // Powered up means every power-down bit reads clear and the ADC, DAC,
    // analog mixer and reference all report ready.
    BOOLEAN bPoweredUp = FALSE;
    ULONGLONG ullStart = PcGetTimeInterval(0);
    while (!bPoweredUp && PcGetTimeInterval(ullStart) < ONE_SECOND) {
        USHORT usPowerDown = 0;
        ntStatus = ReadPelk(AC97REG_POWERDOWN, FALSE, &usPowerDown);
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_POWERENTRY, ("-WaitForCodecPowerUp"));
            return PowerUpFailed("Some codec read failed!", ntStatus);
        }
        bPoweredUp = !(usPowerDown & AC97_PWR_DOWN_MASK) &&
                     (usPowerDown & AC97_PWR_READY_MASK) == AC97_PWR_READY_MASK;
    }
    if (!bPoweredUp) {
        DERR(("Timed out waiting for powerup!"));
    }
    DERR(("Audio codec powered up"));

    DOUT(DBG_POWERENTRY, ("-WaitForCodecPowerUp"));
    return STATUS_SUCCESS;
}

// D1 or D2 straight from D0 (or from the other of the two) keeps
// everything the streams run on; by way of D3 (or an unknown state) it does
// not, and the way back must treat the controller as having lost it.
void CHw::NoteLightState()
{
    if (m_DevicePowerState == PowerDeviceD0) {
        m_bOnlyLightStates = TRUE;
    } else if (m_DevicePowerState != PowerDeviceD1 && m_DevicePowerState != PowerDeviceD2) {
        m_bOnlyLightStates = FALSE;
    }
}

// Whether the codec still holds two registers that the driver sets away
// from their reset values (the master and the PCM-out volume), as the shadow
// says: a codec that was reset reads its defaults there.
BOOLEAN CHw::CodecKeptRegisters()
{
    static const int Probes[] = {AC97REG_MASTER_VOLUME, AC97REG_PCM_OUT_VOLUME};
    for (int Register : Probes) {
        USHORT usValue = 0;
        if (!NT_SUCCESS(ReadPelk(Register, FALSE, &usValue)) || usValue != m_Ac97Shadow[Register]) {
            return FALSE;
        }
    }
    return TRUE;
}

// The way back to D0 from whatever state the codec and the link were left
// in. The first failure ends it and is returned; the audio side's semaphore
// then stays set.
NTSTATUS CHw::PowerUpToD0(BOOLEAN bFromScratch)
{
    DOUT(DBG_POWERENTRY, ("+PowerUpToD0"));

    // Whether the codec may have lost its registers on the way here.
    BOOLEAN bColdReset = FALSE;

    ULONG ulGlobalControl = 0;
    NTSTATUS ntStatus = PeekIch(GLOB_CNT, &ulGlobalControl);
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
        return PowerUpFailed("Could not read ICH global control!", ntStatus);
    }

    // A link that was shut off comes back only through a cold reset.
    if (ulGlobalControl & GLOB_CNT_ACLINK_OFF) {
        DERR(("AClink is down, turning power on..."));
        ntStatus = PokeIch(GLOB_CNT, ulGlobalControl & ~GLOB_CNT_ACLINK_OFF);
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
            return PowerUpFailed("Could not turn AClink back on", ntStatus);
        }

        LARGE_INTEGER liDelay;
        liDelay.QuadPart = AC_LINK_WAKE_DELAY;
        KeDelayExecutionThread(KernelMode, FALSE, &liDelay);

        bColdReset = TRUE;
        ntStatus = ColdReset();
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
            return PowerUpFailed("Reset of the ICH failed!", ntStatus);
        }
    }

    // A lone codec left in D3 stopped the link with its own power-down bit;
    // it needs a cold reset or, where those are forbidden, a warm reset. So
    // does a codec brought up again after a failed way back.
    if ((m_DevicePowerState == PowerDeviceD3 && m_CodecConfiguration.bSingleCodec) || bFromScratch) {
        if (!m_DisableColdReset) {
            ntStatus = ColdReset();
            if (!NT_SUCCESS(ntStatus)) {
                DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
                return PowerUpFailed("Reset of the Pelk failed!", ntStatus);
            }
        } else {
            ntStatus = CodecReadyOrWarmReset();
            if (!NT_SUCCESS(ntStatus)) {
                DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
                return PowerUpFailed("Primary codec not ready!", ntStatus);
            }
        }
    } else {
        ntStatus = WaitForCodecPowerUp(&bColdReset);
        if (!NT_SUCCESS(ntStatus)) {
            DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
            return ntStatus;
        }
    }

    // D1 and D2 power down only analog sections: the link ran on, the codec
    // kept its registers and the engines kept running. A register reset now
    // would mute the outputs and switch the record source while streams
    // run, so a codec that answered without a cold reset and still holds
    // what the shadow says is left as it is. The controller lost nothing,
    // so the streams need not lay out their descriptors again.
    if ((m_DevicePowerState == PowerDeviceD1 || m_DevicePowerState == PowerDeviceD2) && m_bOnlyLightStates &&
        !bColdReset &&
        !bFromScratch &&
        CodecKeptRegisters()) {
        m_bIchPoweredDown = FALSE;
        UpdateAd3(FALSE);
        DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
        return STATUS_SUCCESS;
    }

    // From here on the restore writes the codec's registers from the shadow.
    m_bIchPoweredDown = TRUE;

    ntStatus = ResetPelk();
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
        return PowerUpFailed("Reset of the Pelk failed!", ntStatus);
    }

    ntStatus = RestorePelk();
    if (!NT_SUCCESS(ntStatus)) {
        DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
        return PowerUpFailed("Restore of the Pelk failed!", ntStatus);
    }

    UpdateAd3(FALSE);

    DOUT(DBG_POWERENTRY, ("-PowerUpToD0"));
    return STATUS_SUCCESS;
}
