// The trace-event rules a timeline file must keep, as a trace viewer reads
// it: valid JSON, every slice closed on its own track, each track's
// timestamps in order; and what the file holds (slices by name and by
// track, nesting, counters, register events) for a test to look at.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace timelinecheck {

using nlohmann::json;

// What the rules found in one file.
struct Checked {
    std::vector<std::string> problems;
    std::map<std::string, int> slices;          // B events by name
    std::map<int, int> slicesOnTrack;           // B events by tid (a processor's track)
    std::map<std::string, json> lastCounter;    // each counter's last args
    std::vector<json> registers;                // the i events
    std::vector<std::pair<std::string, std::string>> nested;  // (inner, outer) of B events
};

inline Checked Check(const std::string& text)
{
    Checked c;
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc["traceEvents"].is_array()) {
        c.problems.push_back("not a trace-event JSON object");
        return c;
    }
    std::map<std::string, double> lastTs;                  // per track
    std::map<std::string, std::vector<std::string>> open;  // per thread track
    for (const json& e : doc["traceEvents"]) {
        const std::string ph = e.value("ph", "");
        if (ph == "M") continue;
        if (!e.contains("ts") || !e["ts"].is_number() || !e.contains("pid")) {
            c.problems.push_back("event without ts or pid: " + e.dump());
            continue;
        }
        const double ts = e["ts"];
        const std::string thread = std::to_string(e["pid"].get<int>()) + "/" + std::to_string(e.value("tid", -1));
        const std::string track = ph == "C" ? "counter " + e.value("name", "") : thread;
        if (lastTs.count(track) && ts < lastTs[track]) c.problems.push_back("time goes back on " + track);
        lastTs[track] = ts;
        if (ph == "B") {
            const std::string name = e.value("name", "");
            ++c.slices[name];
            ++c.slicesOnTrack[e.value("tid", -1)];
            if (!open[thread].empty()) c.nested.emplace_back(name, open[thread].back());
            open[thread].push_back(name);
        } else if (ph == "E") {
            if (open[thread].empty()) c.problems.push_back("an end without a begin on " + thread);
            else open[thread].pop_back();
        } else if (ph == "i") {
            c.registers.push_back(e);
        } else if (ph == "C") {
            c.lastCounter[e.value("name", "")] = e["args"];
        } else {
            c.problems.push_back("unexpected phase " + ph);
        }
    }
    for (const auto& [track, names] : open)
        if (!names.empty()) c.problems.push_back(std::to_string(names.size()) + " slice(s) left open on " + track);
    return c;
}

}  // namespace timelinecheck
