// The port-class framework: device start, resource lists, ports and their
// miniports, registrations, checks on calls into the driver, fault knobs.
#include <platform/ports.h>

#include <string>
#include <vector>

#include "fake_driver.h"

namespace platform_test {
namespace {

constexpr ULONG kTestTag = PoolTag("Test");

// Common body of the fakes' NonDelegatingQueryInterface. Whichever listed id matches, the caller
// gets the same pointer, so it must be valid for all of them; an unlisted id sets the output to
// null and takes no reference.
template <class Object>
NTSTATUS Answer(Object* self, REFIID iid, PVOID* out, std::initializer_list<const GUID*> ids,
                PUNKNOWN as)
{
    for (const GUID* id : ids)
        if (IsEqualGUIDAligned(iid, *id)) {
            *out = as;
            // The reference belongs to whoever asked, who must release it.
            self->AddRef();
            return STATUS_SUCCESS;
        }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// What a fake miniport saw and whether it is gone.
struct MiniportProbe {
    // Filled by Init and GetDescription, in call order, so a test can check both which of them ran
    // and in what sequence.
    std::vector<std::string> calls;
    // The three pointers Init received are kept for comparison only; no reference is taken for
    // them here.
    PUNKNOWN adapter = nullptr;
    PRESOURCELIST resources = nullptr;
    PUNKNOWN port = nullptr;
    // Init and GetDescription return these two as they are, so a failing value makes the port's
    // Init stop at that step.
    NTSTATUS initStatus = STATUS_SUCCESS;
    NTSTATUS descriptionStatus = STATUS_SUCCESS;
    // GetDescription hands out this field's address, so the probe must outlive the miniport and
    // any port that uses it.
    PCFILTER_DESCRIPTOR descriptor{};
    PSERVICEGROUP serviceGroup = nullptr;  // handed out by a wave Init, with a reference
    bool holdsPort = false;                // keeps a reference to its port, as real ones do
    bool destroyed = false;
};

// Holds what both fake miniports share. What they saw goes to a probe owned by the test, because
// the test still reads it once the miniport is deleted; the probe must therefore live longer than
// the object.
template <class Interface>
class FakeMiniportBase : public Interface, public CUnknown {
public:
    FakeMiniportBase(MiniportProbe& probe) : CUnknown(nullptr), m_probe(probe) {}
    ~FakeMiniportBase() override
    {
        // This is where the reference taken in Record is given back. Port and miniport then hold
        // each other, so the port has to let the miniport go first, or neither would ever be
        // deleted.
        if (m_heldPort)
            m_heldPort->Release();
        m_probe.destroyed = true;
    }

    // The three public IUnknown methods forward to the outer unknown. As the constructor passes
    // null for it, that is the object itself, and queries end up in the derived class's
    // NonDelegatingQueryInterface.
    NTSTATUS QueryInterface(REFIID iid, PVOID* out) override
    {
        return GetOuterUnknown()->QueryInterface(iid, out);
    }
    ULONG AddRef() override { return GetOuterUnknown()->AddRef(); }
    ULONG Release() override { return GetOuterUnknown()->Release(); }

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        m_probe.calls.push_back("GetDescription");
        *description = &m_probe.descriptor;
        // The output is set even when the status is a failure, so a caller has to judge by the
        // status and not by the pointer.
        return m_probe.descriptionStatus;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }

protected:
    // Notes the call and its arguments for either kind of miniport. The derived Init methods
    // differ in their port type, which arrives here as a plain PUNKNOWN.
    NTSTATUS Record(PUNKNOWN adapter, PRESOURCELIST resources, PUNKNOWN port)
    {
        m_probe.calls.push_back("Init");
        m_probe.adapter = adapter;
        m_probe.resources = resources;
        m_probe.port = port;
        // A failing Init keeps no reference, so the port need not wait for the miniport's
        // destructor to get it back.
        if (m_probe.holdsPort && NT_SUCCESS(m_probe.initStatus)) {
            m_heldPort = port;
            port->AddRef();
        }
        return m_probe.initStatus;
    }
    MiniportProbe& m_probe;
    // Owns a reference when not null; stays null unless the probe asks for it and Init succeeds.
    PUNKNOWN m_heldPort = nullptr;
};

class FakeTopologyMiniport final : public FakeMiniportBase<IMiniportTopology> {
public:
    using FakeMiniportBase::FakeMiniportBase;
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override
    {
        return Answer(this, iid, out, {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportTopology},
                      static_cast<IMiniportTopology*>(this));
    }
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTTOPOLOGY port) override
    {
        return Record(adapter, resources, port);
    }
};

class FakeWaveMiniport final : public FakeMiniportBase<IMiniportWavePci> {
public:
    using FakeMiniportBase::FakeMiniportBase;
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* out) override
    {
        return Answer(this, iid, out, {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportWavePci},
                      static_cast<IMiniportWavePci*>(this));
    }
    // The group is handed out before the status is known, so an Init that fails through initStatus
    // still leaves the caller with a group reference to release.
    NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST resources, PPORTWAVEPCI port,
                  PSERVICEGROUP* serviceGroup) override
    {
        *serviceGroup = m_probe.serviceGroup;
        // This reference goes to the port; the one the test got from Make stays with the test.
        if (m_probe.serviceGroup)
            m_probe.serviceGroup->AddRef();
        return Record(adapter, resources, port);
    }
    NTSTATUS NewStream(PMINIPORTWAVEPCISTREAM*, PUNKNOWN, POOL_TYPE, PPORTWAVEPCISTREAM, ULONG,
                       BOOLEAN, PKSDATAFORMAT, PDMACHANNEL*, PSERVICEGROUP*) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    void Service() override {}
};

// An adapter object offering power management, or (offersPower false) not.
class FakeAdapter final : public IAdapterPowerManagement, public CUnknown {
public:
    // The flag is held by reference and written by the destructor, so it must outlive the last
    // reference to the adapter.
    FakeAdapter(bool offersPower, bool& destroyed)
        : CUnknown(nullptr), m_offersPower(offersPower), m_destroyed(destroyed)
    {
    }
    ~FakeAdapter() override { m_destroyed = true; }
    DECLARE_STD_UNKNOWN();
    void PowerChangeState(POWER_STATE) override {}
    NTSTATUS QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }

private:
    bool m_offersPower;
    bool& m_destroyed;
};

// Both branches give the same pointer; they differ only in the ids accepted. Without power support
// the adapter still answers to IID_IUnknown, so a refusal by the framework is about the missing
// interface and not about a broken object.
NTSTATUS FakeAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    if (m_offersPower)
        return Answer(this, iid, out, {&IID_IUnknown, &IID_IAdapterPowerManagment},
                      static_cast<IAdapterPowerManagement*>(this));
    return Answer(this, iid, out, {&IID_IUnknown}, static_cast<IAdapterPowerManagement*>(this));
}

// Only its lifetime matters to the tests: the service calls do nothing, and the destructor sets
// the flag that shows whether the last reference was released.
class FakeServiceGroup final : public IServiceGroup, public CUnknown {
public:
    explicit FakeServiceGroup(bool& destroyed) : CUnknown(nullptr), m_destroyed(destroyed) {}
    ~FakeServiceGroup() override { m_destroyed = true; }
    DECLARE_STD_UNKNOWN();
    void RequestService() override {}
    NTSTATUS AddMember(PSERVICESINK) override { return STATUS_SUCCESS; }
    void RemoveMember(PSERVICESINK) override {}
    void SupportDelayedService() override {}
    void RequestDelayedService(ULONGLONG) override {}
    void CancelDelayedService() override {}

private:
    bool& m_destroyed;
};

NTSTATUS FakeServiceGroup::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    return Answer(this, iid, out, {&IID_IUnknown, &IID_IServiceGroup},
                  static_cast<IServiceGroup*>(this));
}

// Creates a fake in nonpaged pool and returns it with one reference, owned by the caller. The
// object counts as a live allocation until that and all later references are released.
template <class Object, class... Args>
Object* Make(Args&&... args)
{
    auto* object = new (NonPagedPool, kTestTag) Object(std::forward<Args>(args)...);
    // A CUnknown starts with a count of zero, so without this the first AddRef and Release pair
    // made by a port would delete the object.
    object->AddRef();
    return object;
}

CM_PARTIAL_RESOURCE_DESCRIPTOR Port(ULONGLONG start, ULONG length)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypePort;
    d.Flags = CM_RESOURCE_PORT_IO;
    d.u.Port.Start.QuadPart = static_cast<LONGLONG>(start);
    d.u.Port.Length = length;
    return d;
}

// The other fields, among them the affinity and the flags, stay zero.
CM_PARTIAL_RESOURCE_DESCRIPTOR Interrupt(ULONG level, ULONG vector)
{
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypeInterrupt;
    d.u.Interrupt.Level = level;
    d.u.Interrupt.Vector = vector;
    return d;
}

// Each entry is a pair, translated descriptor first. The interrupt's halves differ, level 12
// against 11, so a lookup in the wrong half shows; the port halves are equal and could not reveal
// it.
const std::vector<plat::ResourceEntry> kIchResources = {
    {Port(0xE000, 0x100), Port(0xE000, 0x100)},
    {Port(0xE400, 0x40), Port(0xE400, 0x40)},
    {Interrupt(12, 0x3B), Interrupt(11, 11)},
};

using FrameworkTest = DeviceTest;

TEST_F(FrameworkTest, StartDeviceGetsTheDeviceAndItsResourcesAtPassiveLevel)
{
    EXPECT_NE(driver.registryPath, nullptr);
    ASSERT_NE(Fdo()->DeviceExtension, nullptr);
    // The first pointer in the device extension must be the physical device object that AddDevice
    // was given.
    EXPECT_EQ(static_cast<PDEVICE_OBJECT*>(Fdo()->DeviceExtension)[0], driver.pdo);

    // The checks in the start routine run only if it is called; the flag keeps the test from
    // passing when it is not.
    bool called = false;
    driver.start = [&](PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST list) {
        called = true;
        EXPECT_EQ(fdo, Fdo());
        EXPECT_NE(irp, nullptr);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(list->NumberOfEntries(), 3u);
        EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypePort), 2u);
        EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeInterrupt), 1u);
        EXPECT_EQ(list->NumberOfEntriesOfType(CmResourceTypeDma), 0u);
        // The descriptor is packed; its 64-bit start is read by value.
        LONGLONG start = list->FindTranslatedEntry(CmResourceTypePort, 1)->u.Port.Start.QuadPart;
        EXPECT_EQ(start, 0xE400);
        EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Level, 12u);
        EXPECT_EQ(list->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Level, 11u);
        // The index counts within one type. The two ports are numbers 0 and 1, so 2 finds nothing,
        // although the list has a third entry.
        EXPECT_EQ(list->FindTranslatedEntry(CmResourceTypePort, 2), nullptr);
        EXPECT_EQ(list->FindUntranslatedEntry(CmResourceTypeMemory, 0), nullptr);
        // An unusual failure code, so that the comparison below shows the driver's own status
        // coming through StartDevice.
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    };
    EXPECT_EQ(Sys().StartDevice(kIchResources.data(), 3), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(called);
    EXPECT_EQ(Sys().LiveAllocations(), 0u);  // the list is gone
    // RemoveDevice returns how many allocations are still live; a driver that kept nothing leaves
    // zero.
    EXPECT_EQ(Sys().RemoveDevice(), 0u);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(FrameworkTest, ResourceListsHoldAFixedNumberOfEntries)
{
    // The limit is checked on both ways in: a full list refuses one more AddEntry, and creating a
    // list with kMaxResourceEntries + 1 entries fails as a whole.
    std::vector<plat::ResourceEntry> many(plat::kMaxResourceEntries, kIchResources[0]);
    PRESOURCELIST full = nullptr;
    ASSERT_EQ(plat::NewResourceList(&full, many.data(), ULONG(many.size())), STATUS_SUCCESS);
    auto entry = Port(1, 1);
    EXPECT_EQ(full->AddEntry(&entry, &entry), STATUS_INSUFFICIENT_RESOURCES);
    full->Release();
    many.push_back(kIchResources[0]);
    EXPECT_EQ(plat::NewResourceList(&full, many.data(), ULONG(many.size())),
              STATUS_INSUFFICIENT_RESOURCES);

    PRESOURCELIST parent = nullptr;
    PRESOURCELIST child = nullptr;
    ASSERT_EQ(plat::NewResourceList(&parent, kIchResources.data(), 3), STATUS_SUCCESS);
    ASSERT_EQ(plat::NewResourceList(&child, nullptr, 0), STATUS_SUCCESS);
    // Both halves of the parent's entry must come over, which the untranslated level 11 read below
    // confirms.
    EXPECT_EQ(child->AddEntryFromParent(parent, CmResourceTypeInterrupt, 0), STATUS_SUCCESS);
    // The parent has ports 0 and 1 only. The failed copy must leave the child unchanged, at one
    // entry.
    EXPECT_EQ(child->AddEntryFromParent(parent, CmResourceTypePort, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(child->NumberOfEntries(), 1u);
    EXPECT_EQ(child->FindUntranslatedEntry(CmResourceTypeInterrupt, 0)->u.Interrupt.Level, 11u);
    child->Release();
    parent->Release();
    EXPECT_EQ(Sys().LiveAllocations(), 0u);
}

TEST_F(FrameworkTest, DriverRoutinesMustReturnAtTheirLevelWithoutLocks)
{
    // Declared outside the start routine because the second case returns with the lock held, and
    // it is released only at the end of the test.
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    driver.start = [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) {
        KIRQL old;
        // The level is raised and never lowered, so the routine returns at DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return STATUS_SUCCESS;
    };
    // The driver's success status still comes back: the misuse is reported as a violation and does
    // not turn into an error.
    EXPECT_EQ(Sys().StartDevice(kIchResources.data(), 3), STATUS_SUCCESS);
    EXPECT_EQ(h.Violations(), std::vector<std::string>{"StartDevice: returned at raised IRQL"});
    // The framework has to put the level back itself, or everything run later on this thread would
    // start at DISPATCH_LEVEL.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    driver.start = [&lock](PDEVICE_OBJECT, PIRP, PRESOURCELIST) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // Acquiring the lock raised the level. Lowering it by hand leaves the held lock as the
        // only thing wrong on return, so the level check cannot stand in for the lock check.
        KeLowerIrql(old);
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(Sys().StartDevice(kIchResources.data(), 3), STATUS_SUCCESS);
    EXPECT_TRUE(h.Flagged("StartDevice: returned holding a spin lock"));
    // The driver left the lock to this thread, so it is released here, with PASSIVE_LEVEL as the
    // level to return to.
    KfReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

class PortTest : public DeviceTest {
protected:
    // The adapter and the resource list made here are the two live allocations that the tests
    // below expect once their own objects are gone.
    void SetUp() override
    {
        DeviceTest::SetUp();
        adapter = Make<FakeAdapter>(true, adapterDestroyed);
        ASSERT_EQ(plat::NewResourceList(&resources, kIchResources.data(), 3), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        resources->Release();
        adapter->Release();
        // The fixture's reference should be the last one. A port or registration that still held
        // the adapter here would make this fail.
        EXPECT_TRUE(adapterDestroyed);
        DeviceTest::TearDown();
    }

    // Returns a port with one reference for the caller, or null after a recorded failure. The
    // check is an EXPECT because a fatal assertion needs a function returning void.
    PPORT NewPort(REFCLSID id)
    {
        PPORT port = nullptr;
        EXPECT_EQ(PcNewPort(&port, id), STATUS_SUCCESS);
        return port;
    }

    bool adapterDestroyed = false;
    FakeAdapter* adapter = nullptr;
    PRESOURCELIST resources = nullptr;
};

TEST_F(PortTest, TopologyPortInitialisesItsMiniportAndKeepsIt)
{
    MiniportProbe probe;
    probe.descriptor.PinCount = 16;
    auto* miniport = Make<FakeTopologyMiniport>(probe);
    PPORT port = NewPort(CLSID_PortTopology);

    ASSERT_EQ(port->Init(Fdo(), nullptr, miniport, adapter, resources), STATUS_SUCCESS);
    // The order matters as well as the set: the description is asked for only after the miniport
    // has been initialised.
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"Init", "GetDescription"}));
    EXPECT_EQ(probe.adapter, static_cast<PUNKNOWN>(adapter));
    EXPECT_EQ(probe.resources, resources);
    EXPECT_EQ(probe.port, static_cast<PUNKNOWN>(port));
    // The addresses are compared, so the port must keep the miniport's own descriptor and not a
    // copy.
    EXPECT_EQ(plat::PortDescriptor(port), &probe.descriptor);
    EXPECT_EQ(plat::PortMiniport(port), static_cast<PUNKNOWN>(miniport));
    // An object that is not a port gets null instead of being read as one.
    EXPECT_EQ(plat::PortDescriptor(adapter), nullptr);

    for (const GUID* iid : {&IID_IUnknown, &IID_IPort, &IID_IPortTopology}) {
        PVOID p = nullptr;
        EXPECT_EQ(port->QueryInterface(*iid, &p), STATUS_SUCCESS);
        EXPECT_EQ(p, static_cast<PVOID>(port));
        // Each successful query added a reference. It can be dropped through port because p was
        // just found to be the same pointer.
        port->Release();
    }
    PVOID p = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortWavePci, &p), STATUS_INVALID_PARAMETER);
    // A second Init is refused and must not disturb the first: the miniport has to stay alive
    // until the port goes.
    EXPECT_EQ(port->Init(Fdo(), nullptr, miniport, adapter, resources),
              STATUS_INVALID_DEVICE_REQUEST);

    // From here only the port's reference keeps the miniport alive, so its end shows when the port
    // lets go.
    miniport->Release();
    EXPECT_FALSE(probe.destroyed);
    port->Release();
    EXPECT_TRUE(probe.destroyed);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(PortTest, WavePortKeepsTheServiceGroupItsMiniportGives)
{
    bool groupDestroyed = false;
    MiniportProbe probe;
    probe.serviceGroup = Make<FakeServiceGroup>(groupDestroyed);
    auto* miniport = Make<FakeWaveMiniport>(probe);
    PPORT port = NewPort(CLSID_PortWavePci);

    ASSERT_EQ(port->Init(Fdo(), nullptr, miniport, adapter, resources), STATUS_SUCCESS);
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"Init", "GetDescription"}));
    EXPECT_EQ(plat::PortServiceGroup(port), probe.serviceGroup);

    PPORTWAVEPCI wave = nullptr;
    ASSERT_EQ(port->QueryInterface(IID_IPortWavePci, reinterpret_cast<PVOID*>(&wave)),
              STATUS_SUCCESS);
    // Gives back only the query's reference; the port itself is still held through port.
    wave->Release();

    // With the test's references to the group and the miniport gone, releasing the port must end
    // both.
    probe.serviceGroup->Release();
    miniport->Release();
    port->Release();
    EXPECT_TRUE(probe.destroyed);
    EXPECT_TRUE(groupDestroyed);
    EXPECT_EQ(Sys().LiveAllocations(), 2u);  // the fixture's adapter and resource list
}

TEST_F(PortTest, FailedInitReleasesWhatItTook)
{
    // Each value stops Init at a different depth: before the miniport is called (WrongMiniport and
    // Knob), after its Init has already handed out a service group (MiniportInit), or after both
    // calls (Description).
    enum class Fault { WrongMiniport, MiniportInit, Description, Knob };
    for (Fault fault :
         {Fault::WrongMiniport, Fault::MiniportInit, Fault::Description, Fault::Knob}) {
        SCOPED_TRACE(static_cast<int>(fault));
        MiniportProbe probe;
        bool groupDestroyed = false;
        probe.serviceGroup = Make<FakeServiceGroup>(groupDestroyed);
        PUNKNOWN miniport = Make<FakeWaveMiniport>(probe);
        // The miniport is a wave one in every round, so asking for a topology port is what makes
        // it the wrong kind.
        PPORT port =
            NewPort(fault == Fault::WrongMiniport ? CLSID_PortTopology : CLSID_PortWavePci);
        // These starting values are the expectations for WrongMiniport: a parameter error and no
        // call into the miniport.
        NTSTATUS expected = STATUS_INVALID_PARAMETER;
        std::vector<std::string> calls;
        switch (fault) {
            case Fault::WrongMiniport:
                break;
            case Fault::MiniportInit:
                probe.initStatus = expected = STATUS_IO_DEVICE_ERROR;
                calls = {"Init"};
                break;
            case Fault::Description:
                probe.descriptionStatus = expected = STATUS_NOT_SUPPORTED;
                calls = {"Init", "GetDescription"};
                break;
            case Fault::Knob:
                expected = STATUS_INSUFFICIENT_RESOURCES;
                // The count of 1 makes the very next port Init fail, here before it touches the
                // miniport, so calls stays empty.
                Sys().FailCall(plat::Call::PortInit, 1, expected);
                break;
        }
        EXPECT_EQ(port->Init(Fdo(), nullptr, miniport, adapter, resources), expected);
        EXPECT_EQ(probe.calls, calls);
        EXPECT_EQ(plat::PortMiniport(port), nullptr);
        // The port is released last, so the two flags show what the failed Init gave back and not
        // what the port's destructor would.
        probe.serviceGroup->Release();
        miniport->Release();
        EXPECT_TRUE(probe.destroyed);  // the port holds nothing after a failed Init
        EXPECT_TRUE(groupDestroyed);
        port->Release();
    }
    EXPECT_EQ(Sys().LiveAllocations(), 2u);
    EXPECT_TRUE(h.Violations().empty());
}

TEST_F(PortTest, APortAndAMiniportHoldingItGoTogether)
{
    // Unregistered, the port goes with the caller's last reference; once
    // registered, with the framework's at removal.
    MiniportProbe probes[2];
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered);
        // The probes are declared outside the loop because the registered port's miniport survives
        // its round and writes to its probe only at removal.
        MiniportProbe& probe = probes[registered];
        probe.holdsPort = true;
        PUNKNOWN miniport = Make<FakeWaveMiniport>(probe);
        PPORT port = NewPort(CLSID_PortWavePci);
        ASSERT_EQ(port->Init(Fdo(), nullptr, miniport, adapter, resources), STATUS_SUCCESS);
        miniport->Release();
        if (registered) {
            ASSERT_EQ(PcRegisterSubdevice(Fdo(), u"Wave", port), STATUS_SUCCESS);
        }
        // The miniport took its own reference in Init, so this is not the last one on the port. An
        // unregistered port must go all the same, and take the miniport with it.
        port->Release();
        EXPECT_EQ(probe.destroyed, !registered);
    }
    EXPECT_EQ(Sys().RemoveDevice(), 2u);  // the fixture's adapter and resource list
    EXPECT_TRUE(probes[1].destroyed);
    // The fixture still owns two allocations at removal, so violations are expected here and are
    // cleared once counted.
    EXPECT_EQ(h.Violations().size(), 2u);
    h.verifier.Clear();
}

TEST_F(PortTest, DefaultMiniportsDescribeAnEmptyFilter)
{
    // The port class ids also select the default miniports, so one id serves for both halves of a
    // pair.
    for (const GUID* id : {&CLSID_PortTopology, &CLSID_PortWavePci}) {
        PMINIPORT miniport = nullptr;
        ASSERT_EQ(PcNewMiniport(&miniport, *id), STATUS_SUCCESS);
        PPORT port = NewPort(*id);
        ASSERT_EQ(port->Init(Fdo(), nullptr, miniport, adapter, resources), STATUS_SUCCESS);
        // The descriptor must exist even though it is empty: zero pins is a valid answer, a null
        // descriptor is not.
        ASSERT_NE(plat::PortDescriptor(port), nullptr);
        EXPECT_EQ(plat::PortDescriptor(port)->PinCount, 0u);
        miniport->Release();
        port->Release();
    }
    PMINIPORT miniport = nullptr;
    EXPECT_EQ(PcNewMiniport(&miniport, CLSID_MiniportDriverFmSynth), STATUS_INVALID_PARAMETER);
    PPORT port = nullptr;
    EXPECT_EQ(PcNewPort(&port, CLSID_MiniportDriverFmSynth), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(Sys().LiveAllocations(), 2u);
}

TEST_F(PortTest, RegistrationsAreRecordedCheckedAndReleasedAtRemoval)
{
    MiniportProbe topologyProbe;
    topologyProbe.descriptor.PinCount = 16;
    topologyProbe.holdsPort = true;
    MiniportProbe waveProbe;
    waveProbe.descriptor.PinCount = 5;
    waveProbe.holdsPort = true;
    PPORT topology = NewPort(CLSID_PortTopology);
    PPORT wave = NewPort(CLSID_PortWavePci);
    // Stays without Init, so it can show what happens to a port that is not ready.
    PPORT spare = NewPort(CLSID_PortTopology);
    auto* topologyMiniport = Make<FakeTopologyMiniport>(topologyProbe);
    auto* waveMiniport = Make<FakeWaveMiniport>(waveProbe);
    ASSERT_EQ(topology->Init(Fdo(), nullptr, topologyMiniport, adapter, resources), STATUS_SUCCESS);
    ASSERT_EQ(wave->Init(Fdo(), nullptr, waveMiniport, adapter, resources), STATUS_SUCCESS);
    topologyMiniport->Release();
    waveMiniport->Release();

    // The refusals differ in their status: a port without Init is in the wrong state, an object
    // that is no port is a wrong parameter, and a name differing only in case is a collision. None
    // of them takes a place, so both real ports still fit in the device's maximum of two.
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), u"Topology", spare), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), u"Topology", adapter), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), u"Topology", topology), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), u"TOPOLOGY", wave), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(PcRegisterSubdevice(Fdo(), u"Wave", wave), STATUS_SUCCESS);
    ASSERT_EQ(Sys().SubdeviceCount(), 2u);
    // Subdevices are numbered in order of registration. The name is wrapped in a string so that
    // characters are compared and not pointers.
    EXPECT_EQ(std::u16string(Sys().Subdevice(1).name), u"Wave");
    EXPECT_EQ(Sys().Subdevice(0).port, static_cast<PUNKNOWN>(topology));

    // A port is known by any of its interface pointers.
    PUNKNOWN waveUnknown = nullptr;
    ASSERT_EQ(wave->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&waveUnknown)),
              STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(Fdo(), waveUnknown, 3, topology, 8), STATUS_SUCCESS);
    EXPECT_EQ(PcRegisterPhysicalConnection(Fdo(), topology, 14, wave, 4), STATUS_SUCCESS);
    // Pins count from zero, so with a PinCount of 5 the wave port's last one is 4 and pin 5 is
    // refused.
    EXPECT_EQ(PcRegisterPhysicalConnection(Fdo(), wave, 5, topology, 8), STATUS_INVALID_PARAMETER);
    // The spare port was never registered, so no connection to it is accepted.
    EXPECT_EQ(PcRegisterPhysicalConnection(Fdo(), topology, 14, spare, 0),
              STATUS_INVALID_PARAMETER);
    waveUnknown->Release();
    // Only the two accepted connections are recorded; the refused ones leave no entry.
    ASSERT_EQ(Sys().ConnectionCount(), 2u);
    EXPECT_EQ(Sys().Connection(1).fromPort, static_cast<PUNKNOWN>(topology));
    EXPECT_EQ(Sys().Connection(1).fromPin, 14u);
    EXPECT_EQ(Sys().Connection(1).toPin, 4u);

    bool plainDestroyed = false;
    auto* plain = Make<FakeAdapter>(false, plainDestroyed);
    // This adapter does not answer to the power interface. The test asks only for some failure,
    // and that nothing is left recorded.
    EXPECT_FALSE(NT_SUCCESS(PcRegisterAdapterPowerManagement(plain, Fdo())));
    EXPECT_EQ(Sys().PowerManagement(), nullptr);
    plain->Release();
    EXPECT_EQ(PcRegisterAdapterPowerManagement(adapter, Fdo()), STATUS_SUCCESS);
    EXPECT_EQ(Sys().PowerManagement(), static_cast<PUNKNOWN>(adapter));

    // The framework's references keep the ports alive after the caller's go.
    // At removal each port lets its miniport go, which breaks the cycle of a
    // miniport holding its port.
    topology->Release();
    wave->Release();
    spare->Release();
    // The callers' references are gone, but the registrations still hold the port and, through it,
    // the miniport.
    EXPECT_FALSE(topologyProbe.destroyed);
    EXPECT_EQ(Sys().RemoveDevice(), 2u);  // the fixture's adapter and resource list
    EXPECT_TRUE(topologyProbe.destroyed);
    EXPECT_TRUE(waveProbe.destroyed);
    EXPECT_EQ(Sys().SubdeviceCount(), 0u);
    EXPECT_EQ(Sys().ConnectionCount(), 0u);
    EXPECT_EQ(Sys().PowerManagement(), nullptr);
    h.verifier.Clear();
}

TEST_F(PortTest, SubdevicesAreLimitedToTheDevicesMaximum)
{
    std::vector<PPORT> ports;
    // The names differ, so the third registration can fail only for lack of room and not because
    // of a collision.
    for (const char16_t* name : {u"A", u"B", u"C"}) {
        PMINIPORT miniport = nullptr;
        ASSERT_EQ(PcNewMiniport(&miniport, CLSID_PortTopology), STATUS_SUCCESS);
        PPORT port = NewPort(CLSID_PortTopology);
        ASSERT_EQ(port->Init(Fdo(), nullptr, miniport, adapter, resources), STATUS_SUCCESS);
        miniport->Release();
        // The size is read before the port is added: it is 0 and 1 for the first two, below
        // maxObjects = 2, and 2 for the third, which is refused.
        EXPECT_EQ(PcRegisterSubdevice(Fdo(), name, port), ports.size() < driver.maxObjects
                                                              ? STATUS_SUCCESS
                                                              : STATUS_INSUFFICIENT_RESOURCES);
        ports.push_back(port);
    }
    // The refused port has no registration to keep it and needs its release like the others; the
    // two registered ones stay on record.
    for (PPORT port : ports) port->Release();
    EXPECT_EQ(Sys().SubdeviceCount(), 2u);
}

struct KnobCase {
    // The service whose failure is set; it must be the one that invoke calls, since the count is
    // kept per service.
    plat::Call call;
    // Calls the service once, releases whatever it got and returns the status, so it can run
    // repeatedly without leaving allocations.
    std::function<NTSTATUS(plat::System&)> invoke;
};

TEST_F(PortTest, EveryServiceConsultsItsFaultKnobFirst)
{
    constexpr NTSTATUS kKnob = STATUS_NOT_FOUND;
    // A DMA channel is made through a wave port, so each run creates one first. Only the channel
    // call's status is returned, as that is the service under test.
    auto wavePort = [](plat::System&) {
        PPORT port = nullptr;
        PcNewPort(&port, CLSID_PortWavePci);
        PPORTWAVEPCI wave = nullptr;
        port->QueryInterface(IID_IPortWavePci, reinterpret_cast<PVOID*>(&wave));
        PDMACHANNEL channel = nullptr;
        NTSTATUS status =
            wave->NewMasterDmaChannel(&channel, nullptr, NonPagedPool, nullptr, TRUE, TRUE, FALSE,
                                      FALSE, Width32Bits, MaximumDmaSpeed, 0x2001, 0);
        if (channel)
            channel->Release();
        wave->Release();
        port->Release();
        return status;
    };
    // Several rows pass null arguments. That is enough, because outside the chosen call the status
    // only has to differ from kKnob; and when the knob's status comes back despite them, it was
    // consulted before the arguments were checked.
    const KnobCase cases[] = {
        {plat::Call::NewPort,
         [](plat::System&) {
             PPORT port = nullptr;
             NTSTATUS status = PcNewPort(&port, CLSID_PortTopology);
             if (port)
                 port->Release();
             return status;
         }},
        {plat::Call::NewMiniport,
         [](plat::System&) {
             PMINIPORT miniport = nullptr;
             NTSTATUS status = PcNewMiniport(&miniport, CLSID_PortWavePci);
             if (miniport)
                 miniport->Release();
             return status;
         }},
        {plat::Call::RegisterSubdevice,
         [](plat::System& s) { return PcRegisterSubdevice(s.DeviceObject(), u"X", nullptr); }},
        {plat::Call::RegisterPhysicalConnection,
         [](plat::System& s) {
             return PcRegisterPhysicalConnection(s.DeviceObject(), nullptr, 0, nullptr, 0);
         }},
        {plat::Call::RegisterAdapterPowerManagement,
         [](plat::System&) { return PcRegisterAdapterPowerManagement(nullptr, nullptr); }},
        {plat::Call::NewRegistryKey,
         [](plat::System& s) {
             PREGISTRYKEY key = nullptr;
             NTSTATUS status = PcNewRegistryKey(&key, nullptr, DriverRegistryKey, KEY_ALL_ACCESS,
                                                s.DeviceObject(), nullptr, nullptr, 0, nullptr);
             if (key)
                 key->Release();
             return status;
         }},
        {plat::Call::NewInterruptSync,
         [](plat::System&) {
             PINTERRUPTSYNC sync = nullptr;
             return PcNewInterruptSync(&sync, nullptr, nullptr, 0, InterruptSyncModeNormal);
         }},
        {plat::Call::NewServiceGroup,
         [](plat::System&) {
             PSERVICEGROUP group = nullptr;
             NTSTATUS status = PcNewServiceGroup(&group, nullptr);
             if (group)
                 group->Release();
             return status;
         }},
        {plat::Call::NewMasterDmaChannel, wavePort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        // With a count of 2 the first call runs normally, the second returns kKnob and the third
        // runs normally again, so the setting applies to exactly one call and then lapses.
        Sys().FailCall(c.call, 2, kKnob);
        EXPECT_NE(c.invoke(Sys()), kKnob);
        EXPECT_EQ(c.invoke(Sys()), kKnob);
        EXPECT_NE(c.invoke(Sys()), kKnob);
    }
    // Calls that fail through the knob must not leave anything allocated either; only the
    // fixture's two objects remain.
    EXPECT_EQ(Sys().LiveAllocations(), 2u);
    EXPECT_TRUE(h.Violations().empty());
}

}  // namespace
}  // namespace platform_test
