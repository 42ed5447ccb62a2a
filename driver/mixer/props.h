// The node property handlers of the mixer's filter. The Topology port calls
// them through the node automation tables with the mixer as MajorTarget.
#pragma once

#include <portcls.h>

NTSTATUS PropertyHandler_Volume(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_BasicSupport(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_Mute(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_Agc(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_Mux(PPCPROPERTY_REQUEST PropertyRequest);
NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST PropertyRequest);
