// Service groups: a set of service sinks that a deferred call serves. A
// request (from an interrupt routine's Notify, or any level) queues the
// group's call once; when it runs at DISPATCH_LEVEL every member's
// RequestService is called in the order the members were added.
#include "../kernel/dispatch.h"
#include "framework.h"

namespace {

using plat::DeferredCall;
using plat::System;

// Bounds the member array; AddMember refuses a ninth sink with STATUS_INSUFFICIENT_RESOURCES.
constexpr ULONG kMaxMembers = 8;

class CServiceGroup final : public IServiceGroup, public plat::core::CFrameworkUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CServiceGroup(PUNKNOWN outer) : CFrameworkUnknown(outer) {}

    // Both calls are cancelled before the members are released. They carry a bare pointer to the
    // group as context, so one left queued would run on freed memory.
    ~CServiceGroup() override
    {
        if (m_system) {
            System::Dispatcher::Cancel(*m_system, &m_call);
            System::Dispatcher::Cancel(*m_system, &m_delayed);
        }
        for (ULONG i = 0; i < m_count; ++i) {
            if (m_members[i]) {
                m_members[i]->Release();
                m_members[i] = nullptr;
            }
        }
    }

    // Must run before the group is handed out, since neither call has a routine until then. The
    // two calls share Run but are separate objects, so an immediate and a delayed request can be
    // pending together.
    void Setup(System* system)
    {
        m_system = system;
        m_call.routine = &CServiceGroup::Run;
        m_call.context = this;
        m_delayed.routine = &CServiceGroup::Run;
        m_delayed.context = this;
    }

    void RequestService() override
    {
        plat::core::SchedulePoint(m_system, plat::Scheduler::Point::FrameworkCall, this,
                                  "RequestService");
        if (m_system)
            System::Dispatcher::Queue(*m_system, &m_call, System::Dispatcher::ServiceLatency(*m_system));
    }

    // Takes a reference that RemoveMember or the destructor gives back. Duplicates are not looked
    // for: a sink added twice fills two places and is called twice in a round.
    NTSTATUS AddMember(PSERVICESINK ServiceSink) override
    {
        if (!ServiceSink)
            return STATUS_INVALID_PARAMETER;
        if (m_count == kMaxMembers)
            return STATUS_INSUFFICIENT_RESOURCES;
        ServiceSink->AddRef();
        m_members[m_count++] = ServiceSink;
        return STATUS_SUCCESS;
    }

    void RemoveMember(PSERVICESINK ServiceSink) override
    {
        for (ULONG i = 0; i < m_count; ++i) {
            if (m_members[i] != ServiceSink)
                continue;
            // Moving the later members down keeps the order of service: removing B from A, B, C
            // leaves A, C. Only the first match goes, and a sink that is not a member is ignored.
            for (ULONG j = i + 1; j < m_count; ++j) m_members[j - 1] = m_members[j];
            m_members[--m_count] = nullptr;
            // Released only after the list is whole again, because this may destroy the sink and
            // run its destructor.
            ServiceSink->Release();
            return;
        }
    }

    void SupportDelayedService() override { m_delayedSupported = true; }

    // The delay is relative, in 100 ns units.
    void RequestDelayedService(ULONGLONG ullDelay) override
    {
        if (!m_system)
            return;
        plat::core::SchedulePoint(m_system, plat::Scheduler::Point::FrameworkCall, this,
                                  "RequestDelayedService");
        // A missing SupportDelayedService is only reported; the request is queued all the same.
        if (!m_delayedSupported)
            m_system->Violation("RequestDelayedService", "SupportDelayedService was not called");
        // The queue's delay is 100 times the caller's units, so 10000 (1 ms) becomes 1000000 ns. A
        // value above the limit would wrap around in the multiplication and turn into a short
        // delay, so it becomes the largest delay instead.
        ULONGLONG limit = ~0ull / 100;
        System::Dispatcher::Queue(*m_system, &m_delayed, ullDelay > limit ? ~0ull : ullDelay * 100);
    }

    // Withdraws only the delayed call; one queued by RequestService still runs.
    void CancelDelayedService() override
    {
        if (m_system)
            System::Dispatcher::Cancel(*m_system, &m_delayed);
    }

private:
    static void Run(void* context)
    {
        auto* self = static_cast<CServiceGroup*>(context);
        // A member may drop the group's last reference (a stream closed from
        // its own service is a client's doing); the group stays until the
        // round is over.
        self->Hold();
        // The count is read again on each pass, so a member added during the round is served in
        // the same round.
        for (ULONG i = 0; i < self->m_count; ++i) {
            PSERVICESINK member = self->m_members[i];
            // This reference keeps the sink alive if it removes itself from the group inside its
            // own RequestService. The inner block ends the driver call before the reference is
            // dropped.
            member->AddRef();
            {
                plat::core::DriverCall call(*self->m_system, "RequestService");
                member->RequestService();
            }
            member->Release();
        }
        // Has to be the last use of self, since the group may be destroyed here.
        self->Unhold();
    }

    System* m_system;
    DeferredCall m_call;
    DeferredCall m_delayed;
    PSERVICESINK m_members[kMaxMembers];
    ULONG m_count;
    bool m_delayedSupported;
};

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface)
{
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // IUnknown is answered with the non-delegating unknown, through which an outer object controls
    // this one. The other interfaces pass their reference calls to the outer unknown.
    if (IsEqualGUIDAligned(InterfaceId, IID_IUnknown)) {
        *Interface = static_cast<INonDelegatingUnknown*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    // IServiceGroup derives from IServiceSink, so one pointer answers both ids.
    if (IsEqualGUIDAligned(InterfaceId, IID_IServiceSink) ||
        IsEqualGUIDAligned(InterfaceId, IID_IServiceGroup)) {
        *Interface = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown)
{
    if (OutServiceGroup)
        *OutServiceGroup = nullptr;
    plat::System* system = plat::Current();
    if (!system)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status;
    // The output is cleared before this, so a forced failure also leaves it null.
    if (system->ShouldFail(plat::Call::NewServiceGroup, &status))
        return status;
    if (!OutServiceGroup)
        return STATUS_INVALID_PARAMETER;
    // Run touches the group at DISPATCH_LEVEL, where paged memory must not be used.
    auto* group = new (NonPagedPool, plat::core::kTagServiceGroup) CServiceGroup(OuterUnknown);
    if (!group)
        return STATUS_INSUFFICIENT_RESOURCES;
    group->Setup(system);
    // Counts on the group itself. With an outer unknown, AddRef would raise the outer's count and
    // leave the group's own at zero.
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
