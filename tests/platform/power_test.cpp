// The framework's delivery of device power requests: the adapter is asked
// before it is told, the miniports that want power notifications are told
// before the adapter going down and after it coming back to D0, and the
// adapter is asked for its capabilities once at start.
#include <platform/ports.h>

#include <string>
#include <vector>

#include "fake_driver.h"

namespace platform_test {
namespace {

constexpr ULONG kTestTag = PoolTag("Test");

using Log = std::vector<std::string>;

// DEVICE_POWER_STATE numbers D0 as 1, hence the subtraction: PowerDeviceD3 is 4 and prints as D3.
// The level is added when it is not PASSIVE_LEVEL, so a callback made at raised IRQL makes the log
// comparison fail.
std::string Entry(const char* who, DEVICE_POWER_STATE state)
{
    return std::string(who) + " D" + std::to_string(state - 1) +
           (plat::ThreadIrql() == PASSIVE_LEVEL ? "" : " at raised IRQL");
}

// Keeps a reference to the test's log, which must outlive the object, and gives the same answer to
// each power query.
class Adapter final : public IAdapterPowerManagement, public CUnknown {
public:
    Adapter(Log& log, NTSTATUS answer) : CUnknown(nullptr), m_log(log), m_answer(answer) {}
    DECLARE_STD_UNKNOWN();
    void PowerChangeState(POWER_STATE state) override
    {
        m_log.push_back(Entry("adapter", state.DeviceState));
    }
    NTSTATUS QueryPowerChangeState(POWER_STATE state) override
    {
        // Logged before the answer is returned, so a refused query still leaves its entry.
        m_log.push_back(Entry("query", state.DeviceState));
        return m_answer;
    }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override
    {
        // The caller has to set Size before the call; a null or unsized record gives a different
        // entry and fails the comparison in the test.
        m_log.push_back(caps && caps->Size == sizeof(*caps) ? "capabilities"
                                                            : "capabilities without a record");
        return STATUS_SUCCESS;
    }

private:
    Log& m_log;
    NTSTATUS m_answer;
};

NTSTATUS Adapter::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) ||
        IsEqualGUIDAligned(iid, IID_IAdapterPowerManagment)) {
        *out = static_cast<IAdapterPowerManagement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// A topology miniport that, when `notified` is set, also answers
// IID_IPowerNotify.
class Miniport final : public IMiniportTopology, public IPowerNotify, public CUnknown {
public:
    Miniport(Log& log, const char* name, bool notified)
        : CUnknown(nullptr), m_log(log), m_name(name), m_notified(notified)
    {
    }
    DECLARE_STD_UNKNOWN();
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        *description = &m_descriptor;
        // The descriptor is a member, so the pointer handed out is good only as long as the
        // miniport lives.
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }
    void PowerChangeNotify(POWER_STATE state) override
    {
        m_log.push_back(Entry(m_name, state.DeviceState));
    }

private:
    Log& m_log;
    const char* m_name;
    bool m_notified;
    PCFILTER_DESCRIPTOR m_descriptor{};
};

// Two bases derive from IUnknown, so the cast has to name one of them; IID_IUnknown is answered
// through IMiniportTopology. With m_notified false a query for IID_IPowerNotify fails, which is
// how a miniport shows that it wants no notifications.
NTSTATUS Miniport::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    PUNKNOWN answer = nullptr;
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
        IsEqualGUIDAligned(iid, IID_IMiniportTopology))
        answer = static_cast<IMiniportTopology*>(this);
    else if (m_notified && IsEqualGUIDAligned(iid, IID_IPowerNotify))
        answer = static_cast<IPowerNotify*>(this);
    *out = answer;
    if (!answer)
        return STATUS_INVALID_PARAMETER;
    answer->AddRef();
    return STATUS_SUCCESS;
}

// Objects start with a count of zero. The AddRef here gives the caller one reference, to be
// dropped with Release.
template <class Object, class... Args>
Object* Make(Args&&... args)
{
    auto* object = new (NonPagedPool, kTestTag) Object(std::forward<Args>(args)...);
    object->AddRef();
    return object;
}

class PowerDelivery : public DeviceTest {
protected:
    void SetUp() override
    {
        // One for each subdevice that Start registers, set first so that the base SetUp already
        // sees it.
        driver.maxObjects = 3;
        DeviceTest::SetUp();
    }

    // A start like the adapter's: power management, then three subdevices,
    // of which the first and the last want power notifications.
    void Start(NTSTATUS queryAnswer = STATUS_SUCCESS)
    {
        // The callback is stored in driver and outlives this call, so queryAnswer is captured by
        // value.
        driver.start = [this, queryAnswer](PDEVICE_OBJECT fdo, PIRP, PRESOURCELIST resources) {
            Adapter* adapter = Make<Adapter>(log, queryAnswer);
            NTSTATUS status = PcRegisterAdapterPowerManagement(
                static_cast<IAdapterPowerManagement*>(adapter), fdo);
            struct Sub {
                const char16_t* name;
                const char* who;
                bool notified;
            };
            for (Sub sub : {Sub{u"Topology", "topology", true}, Sub{u"Quiet", "quiet", false},
                            Sub{u"Wave", "wave", true}}) {
                PPORT port = nullptr;
                Miniport* miniport = Make<Miniport>(log, sub.who, sub.notified);
                // Once a step has failed, status keeps the error and the later steps are skipped,
                // but the releases still run, so no local reference is lost.
                if (NT_SUCCESS(status))
                    status = PcNewPort(&port, CLSID_PortTopology);
                if (NT_SUCCESS(status))
                    status = port->Init(fdo, nullptr, static_cast<IMiniportTopology*>(miniport),
                                        static_cast<IAdapterPowerManagement*>(adapter), resources);
                if (NT_SUCCESS(status))
                    status = PcRegisterSubdevice(fdo, sub.name, port);
                // The port stays null if its creation failed or was skipped. After this only
                // references taken elsewhere keep it alive.
                if (port)
                    port->Release();
                miniport->Release();
            }
            adapter->Release();
            return status;
        };
        // Before the start there is no registered adapter to ask, and the request is refused.
        EXPECT_EQ(Sys().RequestDevicePower(PowerDeviceD3), STATUS_INVALID_DEVICE_STATE)
            << "before the start";
        ASSERT_EQ(Sys().StartDevice(nullptr, 0), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // Zero blocks left means that the adapter, the miniports and the ports were all released
        // at removal.
        EXPECT_EQ(Sys().RemoveDevice(), 0u);
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(h.Violations().empty()) << h.Violations().front();
        DeviceTest::TearDown();
    }

    Log log;
};

TEST_F(PowerDelivery, MiniportsHearFirstGoingDownAndLastComingBack)
{
    Start();
    // The start asks for capabilities once and sends neither a query nor a state change.
    EXPECT_EQ(log, (Log{"capabilities"}));
    EXPECT_EQ(Sys().DevicePowerState(), PowerDeviceD0);

    struct Request {
        DEVICE_POWER_STATE state;
        Log expected;
    };
    // The rows run in order, each from the state the one before left behind. Only D0 puts the
    // adapter ahead of the miniports; unknown values are delivered like a power-down.
    // PowerDeviceMaximum is 5 and logs as D4, and 200 logs as D199. The quiet miniport appears in
    // no row.
    const Request requests[] = {
        {PowerDeviceD3, {"query D3", "topology D3", "wave D3", "adapter D3"}},
        {PowerDeviceD0, {"query D0", "adapter D0", "topology D0", "wave D0"}},
        {PowerDeviceD1, {"query D1", "topology D1", "wave D1", "adapter D1"}},
        {PowerDeviceD2, {"query D2", "topology D2", "wave D2", "adapter D2"}},
        // The adapter decides what the current state or an unknown one means.
        {PowerDeviceD2, {"query D2", "topology D2", "wave D2", "adapter D2"}},
        {PowerDeviceMaximum, {"query D4", "topology D4", "wave D4", "adapter D4"}},
        {static_cast<DEVICE_POWER_STATE>(200), {"query D199", "topology D199", "wave D199", "adapter D199"}},
        {PowerDeviceD0, {"query D0", "adapter D0", "topology D0", "wave D0"}},
    };
    // ThreadIrql returns a reference, so this sets the level directly. The expected entries carry
    // no IRQL suffix, so the callbacks must run at PASSIVE_LEVEL, and the check after each request
    // shows the caller's level restored.
    plat::ThreadIrql() = DISPATCH_LEVEL;  // the caller's level does not matter
    for (const Request& r : requests) {
        log.clear();
        EXPECT_EQ(Sys().RequestDevicePower(r.state), STATUS_SUCCESS);
        EXPECT_EQ(log, r.expected);
        // The state is recorded as requested, even for a value outside the enumeration.
        EXPECT_EQ(Sys().DevicePowerState(), r.state);
        EXPECT_EQ(plat::ThreadIrql(), DISPATCH_LEVEL);
    }
    // Set back by hand so that TearDown removes the device at PASSIVE_LEVEL.
    plat::ThreadIrql() = PASSIVE_LEVEL;
}

TEST_F(PowerDelivery, ARefusedQueryDeliversNothing)
{
    Start(STATUS_UNSUCCESSFUL);
    // Drops the capabilities entry from the start, which succeeds because it does not depend on
    // the query answer.
    log.clear();
    EXPECT_EQ(Sys().RequestDevicePower(PowerDeviceD3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log, (Log{"query D3"}));
    // The adapter's status goes back to the requester, no one is told of a change, and the
    // recorded state stays at D0.
    EXPECT_EQ(Sys().DevicePowerState(), PowerDeviceD0);
}

}  // namespace
}  // namespace platform_test
