// The framework's interrupt synchronisation object: a list of service
// routines behind the device's interrupt, run at the interrupt's level, and a
// way for other code to run a routine at that level so that it cannot race
// them. The interrupt spin lock makes that hold across processors: the
// service routines and a synchronized routine run under it, each at the
// interrupt's level.
#include "../kernel/dispatch.h"
#include "framework.h"

namespace {

using plat::InterruptObject;
using plat::System;

constexpr ULONG kMaxRoutines = 8;
constexpr ULONG kMaxRepeatRounds = 64;

class CInterruptSync final : public IInterruptSync, public plat::core::CFrameworkUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CInterruptSync(PUNKNOWN outer) : CFrameworkUnknown(outer) {}

    ~CInterruptSync() override
    {
        if (m_connected && m_system)
            System::Dispatcher::Disconnect(*m_system, &m_object);
        m_connected = false;
    }

    bool Setup(System* system, KIRQL irql, INTERRUPTSYNCMODE mode)
    {
        m_system = system;
        m_mode = mode;
        m_object.irql = irql;
        m_object.service = &CInterruptSync::Service;
        m_object.context = this;
        return true;
    }

    NTSTATUS CallSynchronizedRoutine(PINTERRUPTSYNCROUTINE Routine, PVOID DynamicContext) override
    {
        if (!Routine)
            return STATUS_INVALID_PARAMETER;
        KIRQL& irql = plat::ThreadIrql();
        KIRQL before = irql;
        if (before > m_object.irql) {
            if (m_system)
                m_system->Violation("CallSynchronizedRoutine", "called above the interrupt's IRQL");
            return STATUS_INVALID_LEVEL;
        }
        irql = m_object.irql;
        NTSTATUS status;
        if (m_system) {
            plat::core::SchedulePoint(m_system, plat::Scheduler::Point::FrameworkCall, this,
                                      "CallSynchronizedRoutine");
            plat::core::TakeSpinLock(m_system, "CallSynchronizedRoutine", &m_lock);
            {
                plat::core::DriverCall call(*m_system, "synchronized routine");
                status = Routine(this, DynamicContext);
            }
            plat::core::GiveSpinLock(m_system, "CallSynchronizedRoutine", &m_lock);
        } else {
            status = Routine(this, DynamicContext);
        }
        irql = before;
        if (m_system && before < m_object.irql)
            m_system->OnIrqlLowered();
        return status;
    }

    PKINTERRUPT GetKInterrupt() override { return reinterpret_cast<PKINTERRUPT>(&m_object); }

    NTSTATUS Connect() override
    {
        if (!m_system)
            return STATUS_UNSUCCESSFUL;
        if (plat::ThreadIrql() != PASSIVE_LEVEL)
            m_system->Violation("IInterruptSync::Connect", "called above PASSIVE_LEVEL");
        if (m_connected)
            return STATUS_SUCCESS;
        System::Dispatcher::Connect(*m_system, &m_object);
        m_connected = true;
        // A line already up is served now, as a real controller would
        // interrupt as soon as the vector is unmasked.
        m_system->OnIrqlLowered();
        return STATUS_SUCCESS;
    }

    void Disconnect() override
    {
        if (!m_system || !m_connected)
            return;
        if (plat::ThreadIrql() != PASSIVE_LEVEL)
            m_system->Violation("IInterruptSync::Disconnect", "called above PASSIVE_LEVEL");
        System::Dispatcher::Disconnect(*m_system, &m_object);
        m_connected = false;
    }

    NTSTATUS RegisterServiceRoutine(PINTERRUPTSYNCROUTINE Routine, PVOID DynamicContext,
                                    BOOLEAN First) override
    {
        if (!Routine)
            return STATUS_INVALID_PARAMETER;
        if (m_count == kMaxRoutines)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (First) {
            for (ULONG i = m_count; i > 0; --i) m_routines[i] = m_routines[i - 1];
            m_routines[0] = {Routine, DynamicContext};
        } else {
            m_routines[m_count] = {Routine, DynamicContext};
        }
        ++m_count;
        return STATUS_SUCCESS;
    }

private:
    struct Routine {
        PINTERRUPTSYNCROUTINE routine;
        PVOID context;
    };

    NTSTATUS Run(const Routine& r)
    {
        plat::core::EventSpan span(*m_system, plat::Activity::Isr);
        plat::core::DriverCall call(*m_system, "InterruptServiceRoutine");
        return r.routine(this, r.context);
    }

    // One round over the routines in order: in Normal mode until one claims
    // the interrupt, otherwise every routine. True when one claimed it.
    [[gnu::always_inline]] bool Round()
    {
        // Mostly one routine: a round of it is its call.
        if (m_count == 1)
            return NT_SUCCESS(Run(m_routines[0]));
        bool claimed = false;
        for (ULONG i = 0; i < m_count; ++i) {
            if (NT_SUCCESS(Run(m_routines[i]))) {
                claimed = true;
                if (m_mode == InterruptSyncModeNormal)
                    break;
            }
        }
        return claimed;
    }

    // Normal and All: one round. Repeat: rounds again and again while any
    // routine claims the interrupt.
    static bool Service(void* context)
    {
        auto* self = static_cast<CInterruptSync*>(context);
        if (!self->m_system)
            return false;
        // Held across the routines: one of them may drop the last outside
        // reference (a stream torn down from the interrupt is a driver bug,
        // but it must not free the object under its own call).
        self->Hold();
        plat::core::TakeSpinLock(self->m_system, "interrupt", &self->m_lock);
        bool claimed;
        if (self->m_mode != InterruptSyncModeRepeat) {
            claimed = self->Round();
        } else {
            claimed = false;
            for (ULONG round = 0; round < kMaxRepeatRounds && self->Round(); ++round)
                claimed = true;
        }
        plat::core::GiveSpinLock(self->m_system, "interrupt", &self->m_lock);
        self->Unhold();
        return claimed;
    }

    System* m_system;
    INTERRUPTSYNCMODE m_mode;
    InterruptObject m_object;
    KSPIN_LOCK m_lock;  // the interrupt spin lock
    Routine m_routines[kMaxRoutines];
    ULONG m_count;
    bool m_connected;
};

NTSTATUS CInterruptSync::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<INonDelegatingUnknown*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    if (IsEqualGUIDAligned(InterfaceId, IID_IInterruptSync)) {
        *Interface = static_cast<IInterruptSync*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS PcNewInterruptSync(PINTERRUPTSYNC* OutInterruptSync, PUNKNOWN OuterUnknown,
                            PRESOURCELIST ResourceList, ULONG ResourceIndex, INTERRUPTSYNCMODE Mode)
{
    if (OutInterruptSync)
        *OutInterruptSync = nullptr;
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    if (system->ShouldFail(plat::Call::NewInterruptSync, &status))
        return status;
    if (!OutInterruptSync || !ResourceList)
        return STATUS_INVALID_PARAMETER;
    if (Mode != InterruptSyncModeNormal && Mode != InterruptSyncModeAll &&
        Mode != InterruptSyncModeRepeat)
        return STATUS_INVALID_PARAMETER;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR entry =
        ResourceList->FindTranslatedEntry(CmResourceTypeInterrupt, ResourceIndex);
    if (!entry)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG level = entry->u.Interrupt.Level;
    if (level <= DISPATCH_LEVEL || level > HIGH_LEVEL)
        return STATUS_INVALID_PARAMETER;

    auto* object = new (NonPagedPool, plat::core::kTagInterruptSync) CInterruptSync(OuterUnknown);
    if (!object)
        return STATUS_INSUFFICIENT_RESOURCES;
    object->Setup(system, (KIRQL)level, Mode);
    object->NonDelegatingAddRef();
    *OutInterruptSync = object;
    return STATUS_SUCCESS;
}
