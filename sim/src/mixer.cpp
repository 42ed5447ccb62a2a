/*
 * Lets a client inspect and drive the filters of the running simulated audio driver through their
 * property interface. A port is found by subdevice name; Describe copies its descriptor tables
 * into plain structures, and Request sends one property call and reports the status, the answer
 * and writes past the buffer. Get, Set and BasicSupport fill in a request for the "Topology"
 * subdevice and hand it to Request, and Channels probes with Describe and Get. Describe and
 * Request do their port work inside System::Enter, while Subdevices and PhysicalConnections read
 * the platform's lists directly.
 */
#include "sim/mixer.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <ksmedia.h>
#include <platform/ports.h>
#include <platform/system.h>

#include "sim/system.h"

namespace sim {

const Guid kAudioPropertySet = Guid::From(KSPROPSETID_Audio);

namespace {

// Bytes behind the value buffer that a handler must leave alone.
constexpr size_t kGuardBytes = 16;
// The fill also covers the part of the value buffer the caller left unset, so bytes a handler did
// not write come back as A5 rather than as a plausible zero.
constexpr uint8_t kGuardFill = 0xA5;

// A null string gives an empty result, and units from 0x80 up become '?', so names that differ
// only there look alike.
std::string Narrow(const WCHAR* s)
{
    std::string out;
    for (; s && *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

bool SameName(std::string_view a, std::string_view b)
{
    // The casts matter: std::tolower is undefined for negative values other than EOF, and plain
    // char can be negative for bytes above 0x7F.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

PUNKNOWN FindPort(plat::System& platform, std::string_view subdevice)
{
    for (ULONG i = 0; i < platform.SubdeviceCount(); ++i)
        if (SameName(Narrow(platform.Subdevice(i).name), subdevice)) return platform.Subdevice(i).port;
    return nullptr;
}

// Matches by pointer, the reverse of FindPort; a port that is not registered as a subdevice is
// shown as "?".
std::string SubdeviceOf(plat::System& platform, PUNKNOWN port)
{
    for (ULONG i = 0; i < platform.SubdeviceCount(); ++i)
        if (platform.Subdevice(i).port == port) return Narrow(platform.Subdevice(i).name);
    return "?";
}

NodeKind KindOf(const Guid& type)
{
    struct Entry {
        const GUID& guid;
        NodeKind kind;
    };
    const Entry kinds[] = {
        {KSNODETYPE_VOLUME, NodeKind::Volume}, {KSNODETYPE_MUTE, NodeKind::Mute}, {KSNODETYPE_AGC, NodeKind::Agc},
        {KSNODETYPE_SUM, NodeKind::Sum},       {KSNODETYPE_MUX, NodeKind::Mux},   {KSNODETYPE_DAC, NodeKind::Dac},
        {KSNODETYPE_ADC, NodeKind::Adc},
    };
    for (const auto& e : kinds)
        if (Guid::From(e.guid) == type) return e.kind;
    return NodeKind::Other;
}

// Elements of a descriptor's table, stepped by the size the descriptor
// declares for them.
template <class T>
const T& At(const void* table, ULONG size, ULONG i)
{
    // With a declared size of 40, element 2 starts at byte 80 even if T is smaller.
    return *reinterpret_cast<const T*>(static_cast<const uint8_t*>(table) + static_cast<size_t>(size) * i);
}

// 0 tells Channels that the kind has no property to probe.
uint32_t PropertyOf(NodeKind kind)
{
    switch (kind) {
        case NodeKind::Volume: return kPropVolumeLevel;
        case NodeKind::Mute: return kPropMute;
        case NodeKind::Agc: return kPropAgc;
        default: return 0;
    }
}

}  // namespace

std::string_view KindName(NodeKind kind)
{
    switch (kind) {
        case NodeKind::Volume: return "volume";
        case NodeKind::Mute: return "mute";
        case NodeKind::Agc: return "agc";
        case NodeKind::Sum: return "sum";
        case NodeKind::Mux: return "mux";
        case NodeKind::Dac: return "dac";
        case NodeKind::Adc: return "adc";
        case NodeKind::Other: break;
    }
    return "other";
}

// A pin number belongs to the node beside it, so an end counts only when that node is kFilterNode,
// the filter itself; otherwise pin 1 of some inner node would match filter pin 1.
bool FilterDescription::PinConnected(uint32_t pin) const
{
    return std::any_of(connections.begin(), connections.end(), [&](const FilterConnection& c) {
        return (c.fromNode == kFilterNode && c.fromPin == pin) || (c.toNode == kFilterNode && c.toPin == pin);
    });
}

bool FilterDescription::NodeConnected(uint32_t node) const
{
    return std::any_of(connections.begin(), connections.end(),
                       [&](const FilterConnection& c) { return c.fromNode == node || c.toNode == node; });
}

std::optional<int32_t> PropertyReply::Long() const
{
    // Shorter answers give nullopt; longer ones are cut to their first four bytes, copied because
    // the byte buffer promises no int32_t alignment. The status is not consulted.
    if (value.size() < 4) return std::nullopt;
    int32_t v;
    std::memcpy(&v, value.data(), 4);
    return v;
}

// The channel fills the first four bytes in host order and the other four stay zero.
std::vector<uint8_t> ChannelInstance(int32_t channel)
{
    std::vector<uint8_t> instance(8, 0);
    std::memcpy(instance.data(), &channel, 4);
    return instance;
}

std::vector<std::string> FilterClient::Subdevices() const
{
    std::vector<std::string> names;
    plat::System& platform = m_system.Platform();
    for (ULONG i = 0; i < platform.SubdeviceCount(); ++i) names.push_back(Narrow(platform.Subdevice(i).name));
    return names;
}

// The result owns its data and does not point into the driver's tables. It is nullopt when no
// subdevice has the name or the port has no descriptor, since out is assigned in the last step.
std::optional<FilterDescription> FilterClient::Describe(std::string_view subdevice) const
{
    std::optional<FilterDescription> out;
    m_system.Enter([&] {
        plat::System& platform = m_system.Platform();
        PUNKNOWN port = FindPort(platform, subdevice);
        const PCFILTER_DESCRIPTOR* d = port ? plat::PortDescriptor(port) : nullptr;
        if (!d) return;
        FilterDescription f;
        f.subdevice = SubdeviceOf(platform, port);
        for (ULONG i = 0; d->Pins && i < d->PinCount; ++i) {
            const auto& pin = At<PCPIN_DESCRIPTOR>(d->Pins, d->PinSize, i).KsPinDescriptor;
            FilterPin p{i, pin.DataFlow == KSPIN_DATAFLOW_IN, {}, {}};
            if (pin.Category) p.category = Guid::From(*pin.Category);
            if (pin.Name) p.name = Guid::From(*pin.Name);
            f.pins.push_back(p);
        }
        for (ULONG i = 0; d->Nodes && i < d->NodeCount; ++i) {
            const auto& node = At<PCNODE_DESCRIPTOR>(d->Nodes, d->NodeSize, i);
            FilterNode n{i, {}, {}, NodeKind::Other};
            if (node.Type) n.type = Guid::From(*node.Type);
            if (node.Name) n.name = Guid::From(*node.Name);
            n.kind = KindOf(n.type);
            f.nodes.push_back(n);
        }
        for (ULONG i = 0; d->Connections && i < d->ConnectionCount; ++i) {
            const auto& c = d->Connections[i];
            f.connections.push_back({c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin});
        }
        out = std::move(f);
    });
    return out;
}

std::vector<PhysicalConnection> FilterClient::PhysicalConnections() const
{
    std::vector<PhysicalConnection> out;
    plat::System& platform = m_system.Platform();
    for (ULONG i = 0; i < platform.ConnectionCount(); ++i) {
        const auto& c = platform.Connection(i);
        out.push_back({SubdeviceOf(platform, c.fromPort), c.fromPin, SubdeviceOf(platform, c.toPort), c.toPin});
    }
    return out;
}

PropertyReply FilterClient::Request(std::string_view subdevice, const PropertyRequest& request) const
{
    PropertyReply reply;
    // A value longer than valueSize raises the size, so the copy below fits: valueSize 0 with four
    // bytes of value gives 4.
    size_t size = std::max(request.valueSize, request.value.size());
    std::vector<uint8_t> buffer(size + kGuardBytes, kGuardFill);
    std::copy(request.value.begin(), request.value.end(), buffer.begin());
    std::vector<uint8_t> instance = request.instance;
    GUID set{request.set.data1, request.set.data2, request.set.data3, {}};
    for (size_t i = 0; i < 8; ++i) set.Data4[i] = request.set.data4[i];

    plat::NodePropertyRequest r{};
    r.set = &set;
    r.id = request.id;
    r.verb = request.verb;
    r.node = request.node;
    r.instance = instance.empty() ? nullptr : instance.data();
    r.instanceSize = static_cast<ULONG>(instance.size());
    // With size 0 the handler gets a null value pointer, as in a query for the needed size.
    r.value = size ? buffer.data() : nullptr;
    r.valueSize = static_cast<ULONG>(size);

    m_system.Enter([&] {
        PUNKNOWN port = FindPort(m_system.Platform(), subdevice);
        reply.status = port ? plat::PortNodeProperty(port, &r) : STATUS_INVALID_PARAMETER;
    });
    reply.overrun = std::any_of(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end(),
                                [](uint8_t b) { return b != kGuardFill; });
    // The handler can change r.valueSize, even to more than was offered; the minimum keeps guard
    // bytes out of the reply.
    size_t answered = std::min<size_t>(r.valueSize, size);
    reply.value.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(answered));
    return reply;
}

PropertyReply FilterClient::Get(uint32_t node, uint32_t property, std::optional<int32_t> channel,
                                size_t valueSize) const
{
    PropertyRequest r;
    r.id = property;
    r.verb = kVerbGet;
    r.node = node;
    // Without a channel the instance stays empty and Request passes a null instance pointer.
    if (channel) r.instance = ChannelInstance(*channel);
    r.valueSize = valueSize;
    return Request("Topology", r);
}

PropertyReply FilterClient::Set(uint32_t node, uint32_t property, std::optional<int32_t> channel,
                                int32_t value) const
{
    PropertyRequest r;
    r.id = property;
    r.verb = kVerbSet;
    r.node = node;
    if (channel) r.instance = ChannelInstance(*channel);
    r.value.resize(4);
    std::memcpy(r.value.data(), &value, 4);
    r.valueSize = 4;
    return Request("Topology", r);
}

PropertyReply FilterClient::BasicSupport(uint32_t node, uint32_t property, size_t valueSize,
                                         std::optional<int32_t> channel) const
{
    PropertyRequest r;
    r.id = property;
    r.verb = kVerbBasicSupport;
    r.node = node;
    if (channel) r.instance = ChannelInstance(*channel);
    r.valueSize = valueSize;
    return Request("Topology", r);
}

int FilterClient::Channels(uint32_t node) const
{
    auto filter = Describe("Topology");
    if (!filter || node >= filter->nodes.size()) return 0;
    uint32_t property = PropertyOf(filter->nodes[node].kind);
    if (!property) return 0;
    // Channel 1 is probed first: if it answers, the node counts as having two channels without
    // channel 0 being asked.
    if (Get(node, property, 1).Ok()) return 2;
    return Get(node, property, 0).Ok() ? 1 : 0;
}

}  // namespace sim
