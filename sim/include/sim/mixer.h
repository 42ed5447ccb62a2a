// The client side of the two filters a started device offers: their pins,
// nodes and connections as the ports hold them, the physical connections
// between the filters, and node property requests (GET, SET, basic support)
// with any instance and value sizes, dispatched by the port as a
// kernel-streaming client's would be.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/guid.h"

namespace sim {

class System;

inline constexpr uint32_t kFilterNode = 0xFFFFFFFF;  // "node" of a filter pin

// KSPROPSETID_Audio and the properties of it that the mixer's nodes carry.
extern const Guid kAudioPropertySet;
inline constexpr uint32_t kPropVolumeLevel = 4;
inline constexpr uint32_t kPropMuxSource = 12;
inline constexpr uint32_t kPropMute = 13;
inline constexpr uint32_t kPropAgc = 21;
inline constexpr uint32_t kPropCpuResources = 33;

// Verbs (KSPROPERTY_TYPE_*).
inline constexpr uint32_t kVerbGet = 0x1;
inline constexpr uint32_t kVerbSet = 0x2;
inline constexpr uint32_t kVerbBasicSupport = 0x200;

// Volume levels are in 1/65536 dB; this one stands for minus infinity.
inline constexpr int32_t kVolumeMinusInfinity = INT32_MIN;

enum class NodeKind { Volume, Mute, Agc, Sum, Mux, Dac, Adc, Other };
std::string_view KindName(NodeKind kind);  // "volume", "mute", ...

struct FilterPin {
    uint32_t id = 0;
    bool input = true;
    Guid category;
    std::optional<Guid> name;
};

struct FilterNode {
    uint32_t id = 0;
    Guid type;
    std::optional<Guid> name;
    NodeKind kind = NodeKind::Other;
};

struct FilterConnection {
    uint32_t fromNode = 0;  // kFilterNode: fromPin is a filter pin
    uint32_t fromPin = 0;
    uint32_t toNode = 0;
    uint32_t toPin = 0;
    bool operator==(const FilterConnection&) const = default;
};

struct FilterDescription {
    std::string subdevice;
    std::vector<FilterPin> pins;
    std::vector<FilterNode> nodes;
    std::vector<FilterConnection> connections;

    bool PinConnected(uint32_t pin) const;
    bool NodeConnected(uint32_t node) const;
};

struct PhysicalConnection {
    std::string fromSubdevice;
    uint32_t fromPin = 0;
    std::string toSubdevice;
    uint32_t toPin = 0;
};

struct PropertyRequest {
    Guid set = kAudioPropertySet;
    uint32_t id = 0;
    uint32_t verb = kVerbGet;
    uint32_t node = 0;
    std::vector<uint8_t> instance;  // what follows the node property
    std::vector<uint8_t> value;     // the value buffer's contents going in
    size_t valueSize = 0;           // the value buffer's size; at least value.size()
};

struct PropertyReply {
    int32_t status = 0;
    std::vector<uint8_t> value;  // the bytes the port reported back
    bool overrun = false;        // the handler wrote past the value buffer

    bool Ok() const { return status >= 0; }
    // The first 32 bits answered, or nullopt when fewer came back.
    std::optional<int32_t> Long() const;
};

// A channel property's instance: {LONG Channel; ULONG Reserved}.
std::vector<uint8_t> ChannelInstance(int32_t channel);

class FilterClient {
public:
    explicit FilterClient(System& system) : m_system(system) {}

    std::vector<std::string> Subdevices() const;
    // Null when no such subdevice or its port has no description.
    std::optional<FilterDescription> Describe(std::string_view subdevice) const;
    std::vector<PhysicalConnection> PhysicalConnections() const;

    // Any request on any node; the port answers what the node does not
    // declare. A subdevice that does not exist gives STATUS_INVALID_PARAMETER.
    PropertyReply Request(std::string_view subdevice, const PropertyRequest& request) const;

    // Requests on the "Topology" filter. A channel builds the channel
    // instance; without one the instance is empty (the mux source).
    PropertyReply Get(uint32_t node, uint32_t property, std::optional<int32_t> channel,
                      size_t valueSize = 4) const;
    PropertyReply Set(uint32_t node, uint32_t property, std::optional<int32_t> channel, int32_t value) const;
    PropertyReply BasicSupport(uint32_t node, uint32_t property, size_t valueSize,
                               std::optional<int32_t> channel = 0) const;

    // Channels a node answers its property on (2, 1, or 0 for nodes
    // without a channel property), found by asking as a client does.
    int Channels(uint32_t node) const;

private:
    System& m_system;
};

}  // namespace sim
