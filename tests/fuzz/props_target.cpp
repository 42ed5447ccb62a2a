// Node properties of both filters, mixed with device power requests and
// S/PDIF switches, on one started device per input. Each step takes a
// selector byte and what it needs after it:
//   property request  filter, node, set, property, verb, instance, value
//   power request     the state, mostly D0 to D3 and their neighbours
//   S/PDIF            on or off
// The port answers what a node does not declare; the driver's handlers see
// everything else as sent. Any verifier finding, a handler writing past the
// value buffer, or pool left at removal aborts.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "fuzz_system.h"
#include "sim/mixer.h"

namespace {

constexpr int kMaxSteps = 48;

sim::PropertyRequest Request(fuzz::Input& in)
{
    sim::PropertyRequest r;
    const uint8_t node = in.Byte();
    r.node = node < 0xF0 ? node % 48 : in.U32();
    if (in.Below(16) == 0) {
        // Another property set, as a client may send.
        r.set.data1 = in.U32();
        r.set.data2 = in.U16();
    }
    r.id = in.Below(40);
    constexpr uint32_t kVerbs[] = {sim::kVerbGet, sim::kVerbSet, sim::kVerbBasicSupport,
                                   sim::kVerbGet | sim::kVerbSet, 0};
    const uint32_t verb = in.Below(6);
    r.verb = verb < 5 ? kVerbs[verb] : in.U32();
    switch (in.Below(3)) {
        case 0: r.instance = sim::ChannelInstance(static_cast<int8_t>(in.Byte())); break;
        case 1: r.instance = sim::ChannelInstance(static_cast<int32_t>(in.U32())); break;
        default: r.instance = in.Bytes(in.Below(13)); break;
    }
    const uint32_t valueSize = in.Below(48);
    r.value = in.Bytes(valueSize);
    r.valueSize = valueSize;
    if (r.valueSize < r.value.size()) r.valueSize = r.value.size();
    return r;
}

uint32_t PowerState(fuzz::Input& in)
{
    const uint8_t pick = in.Byte();
    return pick < 0xF0 ? pick % 7 : in.U32();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    sim::System system(fuzz::FastStart());
    if (system.Boot() < 0) {
        std::fprintf(stderr, "the fast-start machine did not start\n");
        std::abort();
    }
    sim::FilterClient client(system);
    for (int step = 0; step < kMaxSteps && !in.Empty(); ++step) {
        const uint8_t what = in.Byte() % 8;
        if (what < 6) {
            const char* filter = in.Bool() ? "Wave" : "Topology";
            const sim::PropertyReply reply = client.Request(filter, Request(in));
            if (reply.overrun) {
                std::fprintf(stderr, "a property handler wrote past the value buffer\n");
                std::abort();
            }
        } else if (what == 6) {
            system.RequestPower(PowerState(in));
        } else {
            system.SetSpdif(in.Bool());
        }
    }
    fuzz::RemoveOrAbort(system);
    return 0;
}
