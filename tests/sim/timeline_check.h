// The trace-event rules a timeline file must keep, as the trace viewers read
// it (below); and what the file holds (slices by name and by track,
// nesting, counters, register events, instants, flows) for a test to look
// at.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace timelinecheck {

using nlohmann::json;

// What the rules found in one file.
struct Checked {
    std::vector<std::string> problems;
    std::map<std::string, int> slices;          // slices (X events) by name
    std::map<int, int> slicesOnTrack;           // slices by tid (a processor's track)
    std::map<std::string, json> lastCounter;    // each counter's last args
    std::vector<json> registers;                // the register accesses (i events of cat "register")
    std::vector<json> instants;                 // the other i events
    std::vector<std::pair<std::string, std::string>> nested;  // (inner, outer) slices
    int flows = 0;                              // s and f pairs
    // Each s and f pair: its name, and on each end the slices on that end's
    // track that begin at its time (the arrow leaves or enters one of them).
    struct Flow {
        std::string name;
        std::vector<std::string> from, to;
    };
    std::vector<Flow> flowList;
};

// The rules, as the viewers apply them: every event but the metadata has a
// string name (the Chromium DevTools Performance panel reads each event's
// name, and stops with "Cannot read properties of undefined (reading
// 'endsWith')" on one without); slices are complete events whose durations
// are not negative and which, on each track, nest or follow each other but
// never overlap in part (what a viewer that pairs begins with ends calls
// "Begin/End events mismatch"); a track's instants and counters are in time
// order, its slices in the order they end; each flow's start comes before
// its finish, and each of its ends lies in a slice of its track (a viewer
// draws the arrow between the slices it finds there, and none without).
inline Checked Check(const std::string& text)
{
    Checked c;
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc["traceEvents"].is_array()) {
        c.problems.push_back("not a trace-event JSON object");
        return c;
    }
    struct Slice {
        double ts, end;
        std::string name;
    };
    std::map<std::string, double> lastTs, lastEnd;   // per track
    std::map<std::string, std::vector<Slice>> slices;  // per thread track
    std::map<std::string, double> flowStarts;         // by id
    std::map<std::string, std::string> flowStartThreads;  // by id
    struct FlowEnds {
        std::string name, fromThread, toThread;
        double fromTs, toTs;
    };
    std::vector<FlowEnds> flowEnds;
    for (const json& e : doc["traceEvents"]) {
        const std::string ph = e.value("ph", "");
        if (ph == "M") continue;
        if (!e.contains("ts") || !e["ts"].is_number() || !e.contains("pid")) {
            c.problems.push_back("event without ts or pid: " + e.dump());
            continue;
        }
        if (!e.contains("name") || !e["name"].is_string()) {
            c.problems.push_back("event without a name: " + e.dump());
            continue;
        }
        const double ts = e["ts"];
        const std::string name = e["name"];
        const std::string thread = std::to_string(e["pid"].get<int>()) + "/" + std::to_string(e.value("tid", -1));
        if (ph == "X") {
            if (!e.contains("dur") || !e["dur"].is_number() || e["dur"].get<double>() < 0) {
                c.problems.push_back("slice without a duration: " + e.dump());
                continue;
            }
            const double end = ts + e["dur"].get<double>();
            if (lastEnd.count(thread) && end < lastEnd[thread]) c.problems.push_back("slice ends out of order on " + thread);
            lastEnd[thread] = end;
            ++c.slices[name];
            ++c.slicesOnTrack[e.value("tid", -1)];
            slices[thread].push_back({ts, end, name});
            continue;
        }
        if (ph == "s" || ph == "f") {
            const std::string id = e.contains("id") ? e["id"].dump() : "";
            if (ph == "s") {
                flowStarts[id] = ts;
                flowStartThreads[id] = thread;
            } else if (!flowStarts.count(id)) {
                c.problems.push_back("a flow finish without its start: " + e.dump());
            } else {
                if (ts < flowStarts[id]) c.problems.push_back("a flow finishes before it starts: " + e.dump());
                ++c.flows;
                flowEnds.push_back({name, flowStartThreads[id], thread, flowStarts[id], ts});
            }
            continue;
        }
        const std::string track = ph == "C" ? "counter " + name : thread;
        if (lastTs.count(track) && ts < lastTs[track]) c.problems.push_back("time goes back on " + track);
        lastTs[track] = ts;
        if (ph == "i") {
            (e.value("cat", "") == "register" ? c.registers : c.instants).push_back(e);
        } else if (ph == "C") {
            c.lastCounter[name] = e["args"];
        } else {
            c.problems.push_back("unexpected phase " + ph);
        }
    }
    // Nesting: in order of start (the longer first), each slice lies inside
    // the innermost one still open at its start, or after it.
    for (auto& [track, list] : slices) {
        std::stable_sort(list.begin(), list.end(), [](const Slice& a, const Slice& b) {
            return a.ts != b.ts ? a.ts < b.ts : a.end > b.end;
        });
        std::vector<const Slice*> stack;
        for (const Slice& slice : list) {
            // One that began at the same time and lasts as long or longer
            // holds it; one that ended by its start is done.
            while (!stack.empty() && stack.back()->end <= slice.ts && stack.back()->ts != slice.ts) stack.pop_back();
            if (!stack.empty()) {
                if (slice.end > stack.back()->end)
                    c.problems.push_back("slice " + slice.name + " overlaps " + stack.back()->name + " in part on " +
                                         track);
                c.nested.emplace_back(slice.name, stack.back()->name);
            }
            stack.push_back(&slice);
        }
    }
    // Flows: each end in a slice of its track.
    const auto at = [&](const std::string& thread, double ts, std::vector<std::string>* beginning) {
        bool inside = false;
        for (const Slice& slice : slices[thread]) {
            inside = inside || (slice.ts <= ts && ts <= slice.end);
            if (slice.ts == ts) beginning->push_back(slice.name);
        }
        return inside;
    };
    for (const FlowEnds& f : flowEnds) {
        Checked::Flow flow{f.name, {}, {}};
        if (!at(f.fromThread, f.fromTs, &flow.from))
            c.problems.push_back("flow " + f.name + " starts outside every slice on " + f.fromThread);
        if (!at(f.toThread, f.toTs, &flow.to))
            c.problems.push_back("flow " + f.name + " finishes outside every slice on " + f.toThread);
        c.flowList.push_back(std::move(flow));
    }
    return c;
}

}  // namespace timelinecheck
