// The Topology port's node property dispatch: requests reach the handler the
// node's automation table names, with the request as the client gave it;
// what a node does not declare the port refuses or answers itself.
#include <ksmedia.h>
#include <platform/ports.h>

#include <cstring>
#include <vector>

#include "fake_driver.h"

namespace platform_test {
namespace {

// What the handler was called with, and what it answers.
struct HandlerProbe {
    int calls = 0;
    // A copy, so it keeps the request as it arrived after the handler has changed the original.
    PCPROPERTY_REQUEST seen{};
    NTSTATUS status = STATUS_SUCCESS;
    ULONG answerBytes = 4;
};
// Handlers are plain functions without a context argument, so they find the running test's probe
// here. It is set in SetUp and cleared in TearDown. Being per thread, it requires the port to call
// the handler on the thread that sent the request.
thread_local HandlerProbe* probe = nullptr;

NTSTATUS RecordingHandler(PPCPROPERTY_REQUEST request)
{
    ++probe->calls;
    // Must come before ValueSize is overwritten, or the size the client gave would be lost.
    probe->seen = *request;
    request->ValueSize = probe->answerBytes;
    return probe->status;
}

// A property item as a newer framework might lay it out: larger than the
// port's own, so the port must step by the size the table declares.
struct WideItem {
    // Has to stay the first member: the table points at the item of the first element and steps
    // from there by sizeof(WideItem).
    PCPROPERTY_ITEM item;
    ULONG extra[2];
};

// The volume level sits second, so the port finds it only by stepping the declared size. The first
// item allows GET alone, which the refusal cases rely on.
const WideItem kVolumeItems[] = {
    {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, PCPROPERTY_ITEM_FLAG_GET, RecordingHandler}, {}},
    {{&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, RecordingHandler},
     {}},
};
// Basic support is not declared here, so the port has to answer that verb itself.
const PCPROPERTY_ITEM kMuteItems[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET,
     RecordingHandler},
};
// The first two numbers are the step between items and their count; the method and event lists are
// empty.
const PCAUTOMATION_TABLE kVolumeTable = {
    sizeof(WideItem), 2, &kVolumeItems[0].item, 0, 0, nullptr, 0, 0, nullptr, 0};
DEFINE_PCAUTOMATION_TABLE_PROP(kMuteTable, kMuteItems);

// A node's index here is the node number in a request, so the order matters to the tests.
const PCNODE_DESCRIPTOR kNodes[] = {
    {0, &kVolumeTable, &KSNODETYPE_VOLUME, nullptr},  // 0
    {0, &kMuteTable, &KSNODETYPE_MUTE, nullptr},      // 1
    {0, nullptr, &KSNODETYPE_SUM, nullptr},           // 2: no properties
};

class TopologyMiniport final : public IMiniportTopology, public CUnknown {
public:
    TopologyMiniport() : CUnknown(nullptr)
    {
        m_descriptor.PinSize = sizeof(PCPIN_DESCRIPTOR);
        m_descriptor.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        // Must match the length of kNodes. The refusal test uses node 3 as the first one out of
        // range.
        m_descriptor.NodeCount = 3;
        m_descriptor.Nodes = kNodes;
    }
    DECLARE_STD_UNKNOWN();
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        *description = &m_descriptor;
        return STATUS_SUCCESS;
    }
    NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN, PRESOURCELIST, PPORTTOPOLOGY) override { return STATUS_SUCCESS; }

private:
    PCFILTER_DESCRIPTOR m_descriptor{};
};

NTSTATUS TopologyMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* out)
{
    if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
        IsEqualGUIDAligned(iid, IID_IMiniportTopology)) {
        *out = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

class TopologyPortTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Set before the port exists, so that a handler call at any later point finds a probe.
        probe = &handler;
        miniport = new (NonPagedPool, PoolTag("Test")) TopologyMiniport();
        miniport->AddRef();
        ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
        ASSERT_EQ(port->Init(Fdo(), nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // The port goes before the miniport it was initialised with, and both before the base
        // class takes the device down.
        port->Release();
        miniport->Release();
        probe = nullptr;
        DeviceTest::TearDown();
    }

    // The request is a member because the port writes the answered size back into it; tests read
    // request.valueSize after the call. That overwrites what was sent, so each call fills the
    // request afresh.
    NTSTATUS Send(ULONG node, ULONG id, ULONG verb, ULONG valueSize = 4, const GUID& set = KSPROPSETID_Audio)
    {
        request = {&set, id, verb, node, instance, sizeof(instance), value, valueSize};
        return plat::PortNodeProperty(port, &request);
    }

    HandlerProbe handler;
    TopologyMiniport* miniport = nullptr;
    PPORT port = nullptr;
    LONG instance[2] = {1, 0};
    UCHAR value[64] = {};
    plat::NodePropertyRequest request{};
};

TEST_F(TopologyPortTest, DeclaredPropertyReachesItsHandlerAsTheClientGaveIt)
{
    handler.answerBytes = 4;
    // The client offers 8 bytes and the handler answers 4, so the two sizes can be told apart: the
    // handler must see 8 and the client must get back 4.
    ASSERT_EQ(Send(0, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_SET, 8), STATUS_SUCCESS);

    ASSERT_EQ(handler.calls, 1);
    const PCPROPERTY_REQUEST& seen = handler.seen;
    EXPECT_EQ(seen.MajorTarget, static_cast<PUNKNOWN>(miniport));
    // The request addresses a node of the filter and not a pin's stream, so there is no minor
    // target.
    EXPECT_EQ(seen.MinorTarget, nullptr);
    EXPECT_EQ(seen.Node, 0u);
    // The address of the table's own item, not a copy. A port stepping by its own smaller item
    // size would land inside the first element.
    EXPECT_EQ(seen.PropertyItem, &kVolumeItems[1].item);
    EXPECT_EQ(seen.Verb, (ULONG)KSPROPERTY_TYPE_SET);
    EXPECT_EQ(seen.Instance, static_cast<PVOID>(instance));
    EXPECT_EQ(seen.InstanceSize, sizeof(instance));
    EXPECT_EQ(seen.Value, static_cast<PVOID>(value));
    EXPECT_EQ(seen.ValueSize, 8u);
    EXPECT_EQ(request.valueSize, 4u) << "the bytes the handler answered go back to the client";

    // Verbs outside GET, SET and basic support are the handler's to judge.
    EXPECT_EQ(Send(0, KSPROPERTY_AUDIO_VOLUMELEVEL, 0), STATUS_SUCCESS);
    EXPECT_EQ(handler.seen.Verb, 0u);
    // This item declares basic support, so the handler is called, unlike for the mute item.
    EXPECT_EQ(Send(0, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_BASICSUPPORT), STATUS_SUCCESS);
    EXPECT_EQ(handler.seen.Verb, (ULONG)KSPROPERTY_TYPE_BASICSUPPORT);
    EXPECT_EQ(handler.calls, 3);
    EXPECT_TRUE(h.Violations().empty());
}

// One request that must be refused: otherSet swaps the property set while the id stays the same,
// and what names the case in a failure message.
struct Refusal {
    const char* what;
    ULONG node;
    ULONG id;
    ULONG verb;
    bool otherSet;
    NTSTATUS status;
};

TEST_F(TopologyPortTest, WhatANodeDoesNotDeclareIsRefusedWithoutCallingTheDriver)
{
    static const GUID kOtherSet = KSPROPSETID_Connection;
    // A property the node does not list gives STATUS_NOT_FOUND. A node out of range, or a verb the
    // item does not allow, gives STATUS_INVALID_DEVICE_REQUEST. A combined GET and SET needs both
    // flags, so one of the two is not enough.
    const Refusal cases[] = {
        {"property of another node", 0, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, false, STATUS_NOT_FOUND},
        {"same id in another set", 0, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, true, STATUS_NOT_FOUND},
        {"node without a table", 2, KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_GET, false, STATUS_NOT_FOUND},
        {"node out of range", 3, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET, false,
         STATUS_INVALID_DEVICE_REQUEST},
        {"SET of a GET-only item", 0, KSPROPERTY_AUDIO_CPU_RESOURCES, KSPROPERTY_TYPE_SET, false,
         STATUS_INVALID_DEVICE_REQUEST},
        {"GET and SET of a GET-only item", 0, KSPROPERTY_AUDIO_CPU_RESOURCES,
         KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET, false, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Send(c.node, c.id, c.verb, 4, c.otherSet ? kOtherSet : KSPROPSETID_Audio), c.status) << c.what;
        // Each request offers 4 bytes, so zero shows that the port resets the size on a refusal.
        EXPECT_EQ(request.valueSize, 0u) << c.what;
    }
    EXPECT_EQ(handler.calls, 0);

    plat::NodePropertyRequest notAPort = {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, KSPROPERTY_TYPE_GET,
                                          0, instance, sizeof(instance), value, 4};
    // The miniport is a valid object but not a port, and the call has to notice that and return an
    // error.
    EXPECT_EQ(plat::PortNodeProperty(miniport, &notAPort), STATUS_INVALID_PARAMETER);
}

TEST_F(TopologyPortTest, PortAnswersBasicSupportOfAnItemWithoutThatVerb)
{
    struct Case {
        ULONG valueSize;
        NTSTATUS status;
        ULONG answered;
    };
    // KSPROPERTY_DESCRIPTION is 40 bytes. Size 0 asks for the length needed, 2 cannot hold the
    // 4-byte flags, 4 and 39 get the flags alone, and 64 gets the full description.
    const Case cases[] = {
        {0, STATUS_BUFFER_OVERFLOW, sizeof(KSPROPERTY_DESCRIPTION)},
        {2, STATUS_BUFFER_TOO_SMALL, 0},
        {4, STATUS_SUCCESS, 4},
        {39, STATUS_SUCCESS, 4},
        {64, STATUS_SUCCESS, sizeof(KSPROPERTY_DESCRIPTION)},
    };
    for (const auto& c : cases) {
        // A known fill makes any byte written past the answer visible.
        std::memset(value, 0xEE, sizeof(value));
        EXPECT_EQ(Send(1, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_BASICSUPPORT, c.valueSize), c.status) << c.valueSize;
        EXPECT_EQ(request.valueSize, c.answered) << c.valueSize;
        if (c.status == STATUS_SUCCESS) {
            const auto* d = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(value);
            // Basic support is among the flags although the item does not declare it, because the
            // port supplies it.
            EXPECT_EQ(d->AccessFlags, (ULONG)(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET |
                                              KSPROPERTY_TYPE_BASICSUPPORT));
            if (c.answered == sizeof(KSPROPERTY_DESCRIPTION)) {
                EXPECT_EQ(d->DescriptionSize, sizeof(KSPROPERTY_DESCRIPTION));
                EXPECT_TRUE(IsEqualGUIDAligned(d->PropTypeSet.Set, KSPROPTYPESETID_General));
                EXPECT_EQ(d->PropTypeSet.Id, (ULONG)VT_ILLEGAL);
                EXPECT_EQ(d->MembersListCount, 0u);
            } else {
                EXPECT_EQ(value[4], 0xEE) << "nothing written past the flags";
            }
        }
    }
    EXPECT_EQ(handler.calls, 0);
}

TEST_F(TopologyPortTest, HandlerFailuresAndOverlongAnswersReachTheClient)
{
    handler.status = STATUS_INVALID_PARAMETER;
    EXPECT_EQ(Send(1, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET), STATUS_INVALID_PARAMETER);
    // The handler had set 4 bytes, but a failed request returns none.
    EXPECT_EQ(request.valueSize, 0u);
    EXPECT_TRUE(h.Violations().empty());

    handler.status = STATUS_SUCCESS;
    // Twice what the 4-byte buffer holds. The port flags the driver's mistake but still passes the
    // handler's success on to the client.
    handler.answerBytes = 8;
    EXPECT_EQ(Send(1, KSPROPERTY_AUDIO_MUTE, KSPROPERTY_TYPE_GET, 4), STATUS_SUCCESS);
    EXPECT_TRUE(h.Flagged("more bytes than the value buffer holds"));
}

}  // namespace
}  // namespace platform_test
