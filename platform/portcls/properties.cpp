// Node property requests: a client's request on a node of a port's filter is
// dispatched through the node's automation table exactly as the miniport's
// descriptor declares it. The port refuses what the table does not declare
// and answers basic support itself for a property whose item does not take
// that verb, as a kernel-streaming port does.
#include <ksmedia.h>

#include "framework.h"

namespace plat::core {

namespace {

constexpr ULONG kVerbs =
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// The property item of (set, id) in the node's table, walked with the item
// size the table declares; null when the node does not declare it.
const PCPROPERTY_ITEM* FindItem(const PCNODE_DESCRIPTOR& node, const GUID& set, ULONG id)
{
    const PCAUTOMATION_TABLE* table = node.AutomationTable;
    if (!table || !table->Properties || table->PropertyItemSize < sizeof(PCPROPERTY_ITEM))
        return nullptr;
    const UCHAR* item = reinterpret_cast<const UCHAR*>(table->Properties);
    for (ULONG i = 0; i < table->PropertyCount; ++i, item += table->PropertyItemSize) {
        const auto* property = reinterpret_cast<const PCPROPERTY_ITEM*>(item);
        if (property->Set && IsEqualGUIDAligned(*property->Set, set) && property->Id == id)
            return property;
    }
    return nullptr;
}

const PCNODE_DESCRIPTOR* NodeAt(const PCFILTER_DESCRIPTOR& filter, ULONG node)
{
    if (!filter.Nodes || node >= filter.NodeCount || filter.NodeSize < sizeof(PCNODE_DESCRIPTOR))
        return nullptr;
    return reinterpret_cast<const PCNODE_DESCRIPTOR*>(
        reinterpret_cast<const UCHAR*>(filter.Nodes) + (SIZE_T)node * filter.NodeSize);
}

// The port's own basic-support answer: the access flags the item declares,
// and with room for it a description without members. An empty buffer asks
// for the size.
NTSTATUS DefaultBasicSupport(const PCPROPERTY_ITEM& item, NodePropertyRequest* request)
{
    ULONG access = (item.Flags & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) |
                   KSPROPERTY_TYPE_BASICSUPPORT;
    if (request->valueSize == 0) {
        request->valueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->valueSize < sizeof(ULONG)) {
        request->valueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->valueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<PULONG>(request->value) = access;
        request->valueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* description = static_cast<PKSPROPERTY_DESCRIPTION>(request->value);
    description->AccessFlags = access;
    description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    description->PropTypeSet.Set = KSPROPTYPESETID_General;
    description->PropTypeSet.Id = VT_ILLEGAL;
    description->PropTypeSet.Flags = 0;
    description->MembersListCount = 0;
    description->Reserved = 0;
    request->valueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

}  // namespace

}  // namespace plat::core

namespace plat {

NTSTATUS PortNodeProperty(PUNKNOWN port, NodePropertyRequest* request)
{
    System* system = Current();
    core::PortCore* core = core::FindPort(port);
    if (!system || !request || !request->set || !core || !core->initialized || !core->descriptor)
        return STATUS_INVALID_PARAMETER;

    const PCNODE_DESCRIPTOR* node = core::NodeAt(*core->descriptor, request->node);
    if (!node) {
        request->valueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const PCPROPERTY_ITEM* item = core::FindItem(*node, *request->set, request->id);
    if (!item || !item->Handler) {
        request->valueSize = 0;
        return STATUS_NOT_FOUND;
    }

    // A GET or SET the item does not take is refused; bits outside the three
    // verbs go to the handler, which decides about them.
    ULONG asked = request->verb & core::kVerbs;
    ULONG undeclared = asked & ~item->Flags;
    if (undeclared & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)) {
        request->valueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (undeclared & KSPROPERTY_TYPE_BASICSUPPORT)
        return core::DefaultBasicSupport(*item, request);

    PCPROPERTY_REQUEST pcRequest = {};
    pcRequest.MajorTarget = static_cast<PUNKNOWN>(core->miniport);
    pcRequest.MinorTarget = nullptr;
    pcRequest.Node = request->node;
    pcRequest.PropertyItem = item;
    pcRequest.Verb = request->verb;
    pcRequest.InstanceSize = request->instanceSize;
    pcRequest.Instance = request->instance;
    pcRequest.ValueSize = request->valueSize;
    pcRequest.Value = request->value;
    pcRequest.Irp = nullptr;

    NTSTATUS status;
    {
        core::EventSpan span(*system, Activity::Property,
                             {.set = request->set, .id = request->id, .node = request->node, .verb = request->verb});
        core::DriverCall call(*system, "PropertyHandler");
        status = item->Handler(&pcRequest);
    }
    if (pcRequest.ValueSize > request->valueSize)
        system->Violation("PropertyHandler", "answered more bytes than the value buffer holds");
    request->valueSize = (ULONG)status >= 0xC0000000u ? 0 : pcRequest.ValueSize;
    return status;
}

}  // namespace plat
