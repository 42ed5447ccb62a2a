// What a harness may look at inside the framework's port objects, and a
// resource list it can build for calls it makes into miniports itself.
// Freestanding, like the rest of the core.
#pragma once

#include <portcls.h>

#include "platform/system.h"

namespace plat {

// The filter descriptor that the port's miniport gave at Init; null when the
// object is not a port of the current system or was not initialised.
const PCFILTER_DESCRIPTOR* PortDescriptor(PUNKNOWN port);

// The port's miniport (the interface the port queried for), borrowed: no
// reference is added. Null when the object is not an initialised port of the
// current system.
PUNKNOWN PortMiniport(PUNKNOWN port);

// The service group a WavePci miniport handed back from its Init (borrowed),
// or null.
PSERVICEGROUP PortServiceGroup(PUNKNOWN port);

// A property request on a node of a port's filter, as a kernel-streaming
// client sends it: the property (set, id), the verb flags (KSPROPERTY_TYPE_*),
// the node, the instance data that follows the node property (a channel
// property's {LONG Channel; ULONG Reserved}, say) and the value buffer.
struct NodePropertyRequest {
    const GUID* set;
    ULONG id;
    ULONG verb;
    ULONG node;
    PVOID instance;
    ULONG instanceSize;
    PVOID value;
    ULONG valueSize;  // in: the buffer's size; out: the bytes answered
};

// Dispatches the request through the node's automation table, as the port
// driver does for a client, and returns the handler's status. The port
// itself answers:
//   STATUS_INVALID_PARAMETER       not an initialised port of this system
//   STATUS_INVALID_DEVICE_REQUEST  no such node; or a GET or SET verb the
//                                  node's property item does not declare
//   STATUS_NOT_FOUND               the node declares no such property
// and basic support of an item that does not declare that verb: its access
// flags (the item's GET/SET plus BASICSUPPORT) in a ULONG, or with room for
// it a KSPROPERTY_DESCRIPTION without members; an empty buffer gets
// STATUS_BUFFER_OVERFLOW with the description's size, 1 to 3 bytes
// STATUS_BUFFER_TOO_SMALL. Verb bits other than GET, SET and BASICSUPPORT
// reach the handler. After an error valueSize is 0.
NTSTATUS PortNodeProperty(PUNKNOWN port, NodePropertyRequest* request);

// A framework resource list holding the given entries, with one reference for
// the caller. STATUS_INSUFFICIENT_RESOURCES when the pool refuses or there
// are more entries than a list holds (kMaxResourceEntries).
inline constexpr ULONG kMaxResourceEntries = 16;
NTSTATUS NewResourceList(PRESOURCELIST* out, const ResourceEntry* entries, ULONG count);

}  // namespace plat
