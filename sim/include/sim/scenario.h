// Scenario files: a sequence of timed steps on one machine, written in TOML.
//
//   [start]                      the machine, booted before the first step
//   codec = "ulkova"             codec model, as the tool's --codec takes it
//   codec_id = "5156:5A13"       vendor IDs override
//   modem = false                a secondary modem codec
//   modem_d3 = false             the modem side starts in D3
//   debug_mask = "5"             initial ulDebugOut, hex
//   settings = ['Pelk\SrcType=hex:04']   registry assignments, as --set takes them
//   registry = ["settings.reg"]  settings files (.reg or INF), relative to the scenario
//   dpc_latency_us = 0           every service group's Service this late ...
//   dpc_jitter_us = 0            ... plus up to this much, drawn from
//   seed = 1                     a generator seeded with this
//
//   [[step]]                     one step; `do` names an action, `check` a check
//   do = "open"                  stream = NAME, pin = "playback" | "capture" |
//                                "mic" | number, rate, channels, bits,
//                                packet_bytes, queue_depth; input = FILE or
//                                tone = { hz, peak, seconds <= 60 } (playback: what
//                                is played; capture: what the `feed` input
//                                carries, the input the record mux selects
//                                unless named), seconds (capture:
//                                how long to record), starve_every, starve_ms
//   do = "state"                 stream, to = "stop" | "acquire" | "pause" | "run"
//   do = "mixer"                 node, value (as `rilvex mixer set` takes them)
//   do = "power"                 state = "D0" ... "D3" or a number
//   do = "wait"                  ms (virtual time), or until = "drained" with
//                                stream (and timeout_ms)
//   do = "cancel"                stream, packet = N (the N-th packet the stream
//                                submitted; the oldest still queued if left out)
//   do = "close"                 stream
//   check = "exact"              stream: a playback stream's input reached the
//                                DAC byte for byte, all of it and nothing else;
//                                a capture stream's data equals its input
//   check = "level"              output = "dac" | "line" | "headphone" | "mono"
//                                or a capture stream's name; dbfs, tolerance_db
//                                (default 0.5), window_ms (default 100): the
//                                RMS level of the last window
//   check = "trace"              contains = TEXT; absent = true inverts it
//   check = "no_findings"        the verifier has reported nothing
//   check = "no_underrun"        stream: since it opened, a playback stream's
//                                DAC never ran without data between its samples
//                                (no underrun); a capture stream's ADC lost no
//                                frames (no overrun)
//   check = "packets"            stream; completed = N, cancelled = N: the
//                                packets finished so far with success, cancelled
//
// ParseScenario takes the file's text and gives the scenario or the first
// error with its line number; it never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim {

struct ScenarioError {
    uint32_t line = 0;  // 1-based; 0 when the error has no place
    std::string message;
};

struct ScenarioStart {
    uint32_t line = 0;
    // Each key's own line (0 for a key not given), for the messages about it.
    uint32_t codecLine = 0, codecIdLine = 0, debugMaskLine = 0;
    std::vector<uint32_t> settingLines, registryLines;  // one for each entry
    std::string codec = "ulkova";
    std::string codecId;
    bool modem = false;
    bool modemInD3 = false;
    std::string debugMask;
    std::vector<std::string> settings;
    std::vector<std::string> registry;
    uint64_t dpcLatencyUs = 0;
    uint64_t dpcJitterUs = 0;
    uint64_t seed = 1;
};

// What a stream plays, or what the input a capture stream records carries.
struct ScenarioSignal {
    enum class Kind { None, File, Tone };
    Kind kind = Kind::None;
    std::string file;
    double hz = 0;
    int32_t peak = 0;
    double seconds = 0;
};

enum class ScenarioAction {
    Open, State, Mixer, Power, Wait, Cancel, Close,
    CheckExact, CheckLevel, CheckTrace, CheckNoFindings, CheckPackets, CheckNoUnderrun,
};

struct ScenarioStep {
    ScenarioAction action = ScenarioAction::Wait;
    uint32_t line = 0;
    std::string stream;  // the stream the step acts on or checks

    // open
    uint32_t pin = 0;
    uint32_t rate = 48000;
    uint16_t channels = 2;
    uint16_t bits = 16;
    uint32_t packetBytes = 4096;
    uint32_t queueDepth = 4;
    ScenarioSignal input;
    std::string feed;  // capture: the codec input that carries `input`; "": the one the record mux selects
    double captureSeconds = 1;
    uint64_t starveEvery = 0;
    uint64_t starveMs = 0;

    // state (0 stop ... 3 run), power (1 = D0 ... 4 = D3 or a raw value)
    uint32_t state = 0;

    // mixer
    std::string node;
    std::string value;

    // wait
    uint64_t waitNs = 0;
    bool untilDrained = false;
    uint64_t timeoutNs = 10'000'000'000ull;

    // cancel: the packet id (0: the oldest still queued)
    uint64_t packet = 0;

    // checks
    std::optional<uint64_t> completed;  // packets
    std::optional<uint64_t> cancelled;
    std::string output;
    double dbfs = 0;
    double toleranceDb = 0.5;
    uint64_t windowMs = 100;
    std::string text;
    bool absent = false;
};

struct Scenario {
    ScenarioStart start;
    std::vector<ScenarioStep> steps;
};

std::variant<Scenario, ScenarioError> ParseScenario(std::string_view text);

// What a step does, in one line ("open play on pin 0, 48000 Hz ...").
std::string DescribeStep(const ScenarioStep& step);
// A number as a person writes it: 3600000, 0.5, 0.001.
std::string ScenarioNumber(double value);

}  // namespace sim
