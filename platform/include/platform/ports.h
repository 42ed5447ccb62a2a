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

// A framework resource list holding the given entries, with one reference for
// the caller. STATUS_INSUFFICIENT_RESOURCES when the pool refuses or there
// are more entries than a list holds (kMaxResourceEntries).
inline constexpr ULONG kMaxResourceEntries = 16;
NTSTATUS NewResourceList(PRESOURCELIST* out, const ResourceEntry* entries, ULONG count);

}  // namespace plat
