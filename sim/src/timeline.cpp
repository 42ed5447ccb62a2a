// The timeline's events are written as JSON text as they happen: a slice as
// one complete event (X, with its duration) when it ends, i for port
// accesses, the interrupts taken and the marks a caller sets, C for
// counters, s and f for the flows from the span that queued a deferred call
// (an ISR mostly) to the call, and from the call to the Service it runs, M
// for the track names. Complete events carry their name whole, so a
// viewer that pairs begins with ends (the Chromium DevTools Performance
// panel) has nothing to pair; in the file each track's instants and
// counters are in time order, and its slices in the order they end.
#include "sim/timeline.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <vector>

#include <ksmedia.h>
#include <platform/events.h>
#include <platform/system.h>

#include "sim/guid.h"
#include "sim/stream.h"

namespace sim {

namespace {

constexpr int kPid = 1;
// Indexed by the number of a machine::Box, so the order must follow that enum.
constexpr const char* kBoxNames[] = {"PCM in", "PCM out", "Mic in"};

const char* ActivityName(plat::Activity activity)
{
    switch (activity) {
        case plat::Activity::Isr: return "ISR";
        case plat::Activity::Dpc: return "DPC";
        case plat::Activity::Service: return "Service";
        case plat::Activity::MappingAvailable: return "MappingAvailable";
        case plat::Activity::Property: return "Property";
        case plat::Activity::Power: return "Power";
    }
    return "?";
}

// Virtual nanoseconds as trace-event microseconds, exactly.
std::string Micros(uint64_t ns)
{
    char text[32];
    // Integer division and remainder keep every nanosecond, where a double would round large
    // times: 1234567 ns gives 1234.567 and 5 ns gives 0.005.
    std::snprintf(text, sizeof text, "%" PRIu64 ".%03u", ns / 1000, static_cast<unsigned>(ns % 1000));
    return text;
}

std::string Hex(uint32_t value, int digits)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

std::string Verb(ULONG verb)
{
    std::string out;
    if (verb & KSPROPERTY_TYPE_GET) out += "GET";
    if (verb & KSPROPERTY_TYPE_SET) out += out.empty() ? "SET" : "|SET";
    if (verb & KSPROPERTY_TYPE_BASICSUPPORT) out += out.empty() ? "BASICSUPPORT" : "|BASICSUPPORT";
    return out.empty() ? Hex(verb, 1) : out;
}

// The audio properties the mixer's nodes answer, by name.
const char* AudioPropertyName(ULONG id)
{
    switch (id) {
        case KSPROPERTY_AUDIO_VOLUMELEVEL: return "VOLUMELEVEL";
        case KSPROPERTY_AUDIO_MUTE: return "MUTE";
        case KSPROPERTY_AUDIO_MUX_SOURCE: return "MUX_SOURCE";
        case KSPROPERTY_AUDIO_AGC: return "AGC";
        case KSPROPERTY_AUDIO_LOUDNESS: return "LOUDNESS";
        case KSPROPERTY_AUDIO_BASS: return "BASS";
        case KSPROPERTY_AUDIO_TREBLE: return "TREBLE";
        case KSPROPERTY_AUDIO_CPU_RESOURCES: return "CPU_RESOURCES";
        case KSPROPERTY_AUDIO_DEV_SPECIFIC: return "DEV_SPECIFIC";
        case KSPROPERTY_AUDIO_STEREO_ENHANCE: return "STEREO_ENHANCE";
        default: return nullptr;
    }
}

}  // namespace

struct Timeline::Impl final : plat::EventSink {
    System& system;
    TimelineOptions options;
    std::string events;  // the array's elements, each followed by ",\n"
    uint64_t written = 0;
    uint64_t dropped = 0;
    uint64_t lastSampleNs = 0;
    bool sampled = false;
    uint64_t lastNs = 0;
    // Per processor: each slice begun and not yet ended, with what its
    // complete event needs; `kept` when it was begun within the cap (so it
    // is written when it ends).
    struct Slice {
        bool kept = false;
        plat::Activity activity{};
        std::string name, args;
        uint64_t beginNs = 0;
    };
    std::vector<std::vector<Slice>> open;
    uint64_t flows = 0;
    // The deferred calls queued from a kept slice and not run yet, by the
    // platform's Queued id: where and when they were queued. A call taken
    // out of the queue never runs for its id; the oldest go past a bound.
    struct Queuing {
        ULONG processor = 0;
        uint64_t sliceNs = 0;  // the queuing slice's begin: the arrow leaves the slice there
        uint64_t nowNs = 0;
    };
    std::map<ULONGLONG, Queuing> queued;
    static constexpr size_t kQueuedBound = 4096;
    std::vector<std::pair<std::string, std::string>> counters;  // name, last args written

    Impl(System& s, TimelineOptions o) : system(s), options(o) {}

    // Counts a drop whenever it says no, so it is asked once per event.
    bool Room()
    {
        if (written < options.maxEvents) return true;
        ++dropped;
        return false;
    }

    void Put(const std::string& event)
    {
        events += event;
        events += ",\n";
        ++written;
    }

    void Begin(ULONG processor, plat::Activity activity, const plat::ActivityDetail& detail, ULONGLONG nowNs) override
    {
        if (open.size() <= processor) open.resize(processor + 1);
        lastNs = std::max(lastNs, static_cast<uint64_t>(nowNs));
        const bool kept = Room();
        open[processor].push_back(Slice{kept, activity, {}, {}, nowNs});
        if (!kept) return;
        ++written;  // its complete event, written when it ends
        std::string name = ActivityName(activity), args;
        if (activity == plat::Activity::Power) {
            name += " " + PowerStateName(detail.state);
            args = ",\"args\":{\"state\":" + std::to_string(detail.state) + "}";
        } else if (activity == plat::Activity::Property && detail.set) {
            const Guid set = Guid::From(*detail.set);
            const bool audio = IsEqualGUIDAligned(*detail.set, KSPROPSETID_Audio);
            const std::string_view symbol = audio ? "KSPROPSETID_Audio" : GuidSymbol(set);
            const char* property = audio ? AudioPropertyName(detail.id) : nullptr;
            args = ",\"args\":{\"set\":\"" + (symbol.empty() ? set.ToString() : std::string(symbol)) +
                   "\",\"id\":" + std::to_string(detail.id) + ",\"node\":" + std::to_string(detail.node) +
                   ",\"verb\":\"" + Verb(detail.verb) + "\"}";
            name += std::string(" ") + (property ? property : std::to_string(detail.id).c_str()) + " " +
                    Verb(detail.verb) + " node " + std::to_string(detail.node);
        }
        open[processor].back().name = name;
        open[processor].back().args = args;
        const std::string track = ",\"pid\":" + std::to_string(kPid) + ",\"tid\":" + std::to_string(processor);
        // The moment the processor takes the interrupt, on its own track.
        if (activity == plat::Activity::Isr && Room())
            Put("{\"ph\":\"i\",\"s\":\"t\"" + track + ",\"ts\":" + Micros(nowNs) +
                ",\"name\":\"interrupt taken\",\"cat\":\"interrupt\"}");
        // The arrow from the span that queued the deferred call to it.
        if (activity == plat::Activity::Dpc && detail.queued) {
            if (auto q = queued.find(detail.queued); q != queued.end()) {
                const Queuing from = q->second;
                queued.erase(q);
                if (Room() && Room()) {
                    const std::string id = std::to_string(++flows);
                    Put("{\"ph\":\"s\",\"id\":" + id + ",\"pid\":" + std::to_string(kPid) +
                        ",\"tid\":" + std::to_string(from.processor) + ",\"ts\":" + Micros(from.sliceNs) +
                        ",\"name\":\"queues DPC\",\"cat\":\"flow\",\"args\":{\"queued_us\":" +
                        Micros(from.nowNs) + "}}");
                    Put("{\"ph\":\"f\",\"bp\":\"e\",\"id\":" + id + track + ",\"ts\":" + Micros(nowNs) +
                        ",\"name\":\"queues DPC\",\"cat\":\"flow\"}");
                }
            }
        }
        // The arrow from the deferred call to the Service it runs.
        const auto& stack = open[processor];
        if (activity == plat::Activity::Service && stack.size() >= 2 &&
            stack[stack.size() - 2].activity == plat::Activity::Dpc && stack[stack.size() - 2].kept && Room() &&
            Room()) {
            const std::string id = std::to_string(++flows);
            Put("{\"ph\":\"s\",\"id\":" + id + track + ",\"ts\":" + Micros(stack[stack.size() - 2].beginNs) +
                ",\"name\":\"runs Service\",\"cat\":\"flow\"}");
            Put("{\"ph\":\"f\",\"bp\":\"e\",\"id\":" + id + track + ",\"ts\":" + Micros(nowNs) +
                ",\"name\":\"runs Service\",\"cat\":\"flow\"}");
        }
    }

    // A deferred call queued: remembered when a kept slice on the
    // processor queued it, for the arrow drawn when the call runs.
    void Queued(ULONG processor, ULONGLONG id, ULONGLONG nowNs) override
    {
        lastNs = std::max(lastNs, static_cast<uint64_t>(nowNs));
        if (open.size() <= processor || open[processor].empty() || !open[processor].back().kept) return;
        if (queued.size() >= kQueuedBound) queued.erase(queued.begin());
        queued[id] = Queuing{processor, open[processor].back().beginNs, nowNs};
    }

    void End(ULONG processor, plat::Activity activity, ULONGLONG nowNs) override
    {
        (void)activity;
        lastNs = std::max(lastNs, static_cast<uint64_t>(nowNs));
        if (open.size() <= processor || open[processor].empty()) return;
        const Slice slice = std::move(open[processor].back());
        open[processor].pop_back();
        if (slice.kept) events += Complete(processor, slice, nowNs);
        if (!sampled || nowNs >= lastSampleNs + options.counterIntervalNs) SampleAt(nowNs);
    }

    // The slice's complete event (already counted when it began).
    static std::string Complete(size_t processor, const Slice& slice, uint64_t endNs)
    {
        return "{\"ph\":\"X\",\"pid\":" + std::to_string(kPid) + ",\"tid\":" + std::to_string(processor) +
               ",\"ts\":" + Micros(slice.beginNs) + ",\"dur\":" + Micros(endNs - slice.beginNs) + ",\"name\":\"" +
               slice.name + "\",\"cat\":\"" + ActivityName(slice.activity) + "\"" + slice.args + "},\n";
    }

    void Mark(const std::string& name, const std::string& category, uint64_t nowNs)
    {
        lastNs = std::max(lastNs, nowNs);
        if (!Room()) return;
        std::string escaped;
        for (char c : name) {
            if (c == '"' || c == '\\') escaped += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
        }
        // Global scope: a line across every track.
        Put("{\"ph\":\"i\",\"s\":\"g\",\"pid\":" + std::to_string(kPid) + ",\"tid\":0,\"ts\":" +
            Micros(nowNs) + ",\"name\":\"" + escaped + "\",\"cat\":\"" + category + "\"}");
    }

    void Access(const System::PortAccess& a)
    {
        lastNs = std::max(lastNs, a.nowNs);
        if (!Room()) return;
        const bool codec = a.port >= kNambar && a.port < kNambar + 0x100;
        const bool busMaster = a.port >= kNabmbar && a.port < kNabmbar + 0x40;
        const std::string space = codec ? "NAM" : busMaster ? "NABM" : "port";
        // Offsets are relative to the register window hit: port kNabmbar + 0x1B shows as
        // NABM+0x1B. A port in neither window keeps its full number.
        const uint32_t offset = codec ? a.port - kNambar : busMaster ? a.port - kNabmbar : a.port;
        const std::string value = Hex(a.value, 2 * a.width);
        // On the track of the processor that made the access.
        plat::Scheduler* scheduler = system.Platform().Sched();
        const ULONG processor = scheduler ? scheduler->CurrentProcessor() : 0;
        // Json names one track per entry of open, so an access on a processor with no slice yet
        // must still make its entry.
        if (open.size() <= processor) open.resize(processor + 1);
        Put("{\"ph\":\"i\",\"s\":\"t\",\"pid\":" + std::to_string(kPid) + ",\"tid\":" +
            std::to_string(processor) + ",\"ts\":" + Micros(a.nowNs) +
            ",\"name\":\"" + (a.write ? "write " : "read ") + space + "+" + Hex(offset, 2) + " " + value +
            "\",\"cat\":\"register\",\"args\":{\"space\":\"" + space + "\",\"offset\":\"" + Hex(offset, 2) +
            "\",\"width\":" + std::to_string(a.width) + ",\"value\":\"" + value + "\"}}");
    }

    // One counter event when its values changed since the last one written.
    void Counter(size_t index, const char* name, const std::string& args, uint64_t nowNs)
    {
        if (counters.size() <= index) counters.resize(index + 1);
        // Tested before Room, so an unchanged value is not counted as dropped; and a dropped
        // change is not remembered, so it is tried again at the next sample.
        if (counters[index].first == name && counters[index].second == args) return;
        if (!Room()) return;
        counters[index] = {name, args};
        Put("{\"ph\":\"C\",\"pid\":" + std::to_string(kPid) + ",\"ts\":" + Micros(nowNs) + ",\"name\":\"" + name +
            "\",\"args\":{" + args + "}}");
    }

    void SampleAt(uint64_t nowNs)
    {
        sampled = true;
        lastSampleNs = nowNs;
        lastNs = std::max(lastNs, nowNs);
        machine::Ich& ich = system.Machine();
        std::string position, pending;
        for (unsigned b = 0; b < 3; ++b) {
            const auto box = static_cast<machine::Box>(b);
            const machine::BoxRegisters& r = ich.BoxState(box);
            const bool running = (r.cr & machine::bits::kCrRpbm) != 0;
            const char* sep = b ? "," : "";
            // Playback reads memory, and DmaBytesWritten counts only writes, so its progress is
            // taken from the DAC tap.
            const uint64_t moved = box == machine::Box::PcmOut ? system.Dac().Bytes() : system.DmaBytesWritten(box);
            position += std::string(sep) + "\"" + kBoxNames[b] + "\":" + std::to_string(moved);
            // The descriptor list is a ring of 32, so the distance wraps: civ 30 and lvi 2 give (2
            // - 30) & 31 = 4. The descriptor in progress is not counted, and a halted engine shows
            // 0.
            pending += std::string(sep) + "\"" + kBoxNames[b] + "\":" +
                       std::to_string(running ? static_cast<unsigned>((r.lvi - r.civ) & 31) : 0u);
        }
        Counter(0, "position (bytes moved)", position, nowNs);
        Counter(1, "DAC consumed bytes", "\"bytes\":" + std::to_string(system.Dac().Bytes()), nowNs);
        Counter(2, "ADC consumed bytes",
                "\"PCM in\":" + std::to_string(system.DmaBytesWritten(machine::Box::PcmIn)) +
                    ",\"Mic in\":" + std::to_string(system.DmaBytesWritten(machine::Box::MicIn)),
                nowNs);
        Counter(3, "pending descriptors", pending, nowNs);
        Counter(4, "underrun frames", "\"frames\":" + std::to_string(system.Dac().FillFrames()), nowNs);
        Counter(5, "overrun frames", "\"frames\":" + std::to_string(system.Adc().DroppedFrames()), nowNs);
    }
};

Timeline::Timeline(System& system, TimelineOptions options) : m_impl(std::make_unique<Impl>(system, options))
{
    // The system is handed a raw pointer to Impl, so the destructor must take it back, and the
    // system must outlive the timeline.
    system.SetEventSink(m_impl.get());
    // This replaces any earlier listener and makes the bus report each access, which its inline
    // path would skip.
    if (options.registers) system.OnAccess([impl = m_impl.get()](const System::PortAccess& a) { impl->Access(a); });
    m_impl->SampleAt(system.NowNs());
}

Timeline::~Timeline()
{
    m_impl->system.SetEventSink(nullptr);
    // Cleared only if it was set here, so someone else's listener is left alone when registers are
    // off.
    if (m_impl->options.registers) m_impl->system.OnAccess(nullptr);
}

void Timeline::Sample()
{
    const uint64_t now = m_impl->system.NowNs();
    if (now >= m_impl->lastSampleNs + m_impl->options.counterIntervalNs) m_impl->SampleAt(now);
}

void Timeline::Mark(const std::string& name, const std::string& category)
{
    m_impl->Mark(name, category, m_impl->system.NowNs());
}

uint64_t Timeline::Events() const { return m_impl->written; }
uint64_t Timeline::Dropped() const { return m_impl->dropped; }

std::string Timeline::Json() const
{
    const Impl& t = *m_impl;
    std::string out = "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"producer\":\"rilvex\",\"clock\":\"virtual\","
                      "\"events\":" + std::to_string(t.written) + ",\"dropped\":" + std::to_string(t.dropped) +
                      "},\"traceEvents\":[\n";
    out += "{\"ph\":\"M\",\"pid\":" + std::to_string(kPid) +
           ",\"name\":\"process_name\",\"args\":{\"name\":\"rilvex: simulated ICH AC'97\"}},\n";
    const size_t processors = std::max<size_t>(t.open.size(), 1);
    for (size_t p = 0; p < processors; ++p)
        out += "{\"ph\":\"M\",\"pid\":" + std::to_string(kPid) + ",\"tid\":" + std::to_string(p) +
               ",\"name\":\"thread_name\",\"args\":{\"name\":\"processor " + std::to_string(p) + "\"}},\n";
    out += t.events;
    // Slices still open end now, so that every one is closed.
    const uint64_t now = std::max(t.lastNs, t.system.NowNs());
    for (size_t p = 0; p < t.open.size(); ++p)
        for (size_t i = t.open[p].size(); i-- > 0;)
            if (t.open[p][i].kept) out += Impl::Complete(p, t.open[p][i], now);
    out.resize(out.size() - 2);  // the last ",\n"
    out += "\n]}\n";
    return out;
}

}  // namespace sim
