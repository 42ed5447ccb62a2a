// Reads scenario files with toml++: the document is parsed whole, then every
// table is walked key by key, so an unknown key, a value of the wrong type or
// out of range is reported at its own line.
#include "sim/scenario.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include <toml++/toml.h>

namespace sim {

namespace {

// Carries one error from any depth of the readers up to ParseScenario, which hands it back as a
// value. It does not derive from std::exception, so it needs a catch of its own there.
struct Failure {
    ScenarioError error;
};

// toml++ counts lines from 1, which leaves 0 free to mean that there is no line to point at.
uint32_t LineOf(const toml::node& node) { return node.source().begin.line; }

// Being noreturn, it lets callers go on without an else: the getters dereference a node right
// after the type check that fails here.
[[noreturn]] void Fail(uint32_t line, std::string message) { throw Failure{{line, std::move(message)}}; }

}  // namespace

// A number as a person writes it: 3600000, 0.5, 0.001 (no exponent below
// ten digits, no trailing zeros).
std::string ScenarioNumber(double value)
{
    // Ten significant digits: 3600000 comes out as it stands, while 12345678901 becomes
    // 1.23456789e+10. The longest result, with sign and exponent, is well under 40 characters.
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

namespace {

// Reads the keys of one table: each typed getter marks the key as known, and
// Finish refuses the ones nobody asked for.
class Keys {
public:
    // Keeps a reference to the table, so the parsed document must outlive this object. The second
    // argument is only the wording that Finish puts after "in".
    Keys(const toml::table& table, std::string what) : m_table(table), m_what(std::move(what)) {}

    uint32_t Line() const { return LineOf(m_table); }
    // The line of a key's value (0 when the key is not there).
    uint32_t LineOfKey(std::string_view key) const
    {
        // Looks the key up without marking it as known, so asking for a line does not make Finish
        // accept the key.
        const toml::node* node = m_table.get(key);
        return node ? LineOf(*node) : 0;
    }
    // The lines of an array's entries.
    std::vector<uint32_t> EntryLines(std::string_view key) const
    {
        // Entry i here belongs to entry i of what Strings returns for the same key. A missing key,
        // or a value that is no array, gives an empty list.
        std::vector<uint32_t> lines;
        if (const toml::node* node = m_table.get(key); node && node->is_array())
            for (const toml::node& item : *node->as_array()) lines.push_back(LineOf(item));
        return lines;
    }
    // Does not mark the key either: one that is only tested here is still refused by Finish until
    // a getter reads it.
    bool Has(std::string_view key) const { return m_table.contains(key); }

    // As in the getters below, an empty optional means only that the key is absent, so a caller
    // can keep its default. A value of the wrong type throws instead.
    std::optional<std::string> String(std::string_view key)
    {
        const toml::node* node = Take(key);
        if (!node) return std::nullopt;
        if (!node->is_string()) Fail(LineOf(*node), Name(key) + " must be a string");
        return node->as_string()->get();
    }

    std::optional<bool> Bool(std::string_view key)
    {
        const toml::node* node = Take(key);
        if (!node) return std::nullopt;
        if (!node->is_boolean()) Fail(LineOf(*node), Name(key) + " must be true or false");
        return node->as_boolean()->get();
    }

    // Both bounds are allowed values. TOML keeps integers and floats apart, so 5.0 is refused here
    // where 5 passes.
    std::optional<int64_t> Integer(std::string_view key, int64_t min, int64_t max)
    {
        const toml::node* node = Take(key);
        if (!node) return std::nullopt;
        if (!node->is_integer()) Fail(LineOf(*node), Name(key) + " must be a whole number");
        const int64_t v = node->as_integer()->get();
        if (v < min || v > max)
            Fail(LineOf(*node), Name(key) + " must be from " + std::to_string(min) + " to " + std::to_string(max));
        return v;
    }

    std::optional<double> Number(std::string_view key, double min, double max)
    {
        const toml::node* node = Take(key);
        if (!node) return std::nullopt;
        double v;
        // A whole number is taken too, so a file may say ms = 5 as well as ms = 5.0.
        if (node->is_integer()) v = static_cast<double>(node->as_integer()->get());
        else if (node->is_floating_point()) v = node->as_floating_point()->get();
        else Fail(LineOf(*node), Name(key) + " must be a number");
        // Written as a negated "inside" test so that nan, which TOML allows as a float, is
        // refused: both comparisons are false for it, and a test for "below or above" would let it
        // through.
        if (!(v >= min && v <= max)) {
            Fail(LineOf(*node), Name(key) + " must be from " + ScenarioNumber(min) + " to " + ScenarioNumber(max));
        }
        return v;
    }

    // A missing key and an empty array both come back as an empty vector.
    std::vector<std::string> Strings(std::string_view key)
    {
        const toml::node* node = Take(key);
        std::vector<std::string> out;
        if (!node) return out;
        const toml::array* array = node->as_array();
        if (!array) Fail(LineOf(*node), Name(key) + " must be an array of strings");
        for (const toml::node& item : *array) {
            // Blames the entry rather than the key, since an array may run over several lines.
            if (!item.is_string()) Fail(LineOf(item), Name(key) + " must be an array of strings");
            out.push_back(item.as_string()->get());
        }
        return out;
    }

    // The pointer leads into the parsed document and is good only as long as that is. Marking this
    // key says nothing about the keys inside the table, which need a Keys of their own.
    const toml::table* Table(std::string_view key)
    {
        const toml::node* node = Take(key);
        if (!node) return nullptr;
        if (!node->is_table()) Fail(LineOf(*node), Name(key) + " must be a table, e.g. { hz = 1000, peak = 8000 }");
        return node->as_table();
    }

    // Has to come after the last getter, because the getters fill the set of known keys. A key
    // that belongs to another kind of step is refused this way too: 'node' in an open step was
    // never asked for.
    void Finish() const
    {
        // toml++ keeps a table sorted by key, so of several unknown keys the first by name is
        // reported, not the first in the file.
        for (auto&& [key, node] : m_table)
            if (!m_known.count(std::string(key.str())))
                Fail(key.source().begin.line ? key.source().begin.line : LineOf(node),
                     "unknown key '" + std::string(key.str()) + "' in " + m_what);
    }

    // The raw value, for keys that take more than one type.
    const toml::node* Node(std::string_view key) { return Take(key); }

    std::string Name(std::string_view key) const { return "'" + std::string(key) + "'"; }

private:
    const toml::node* Take(std::string_view key)
    {
        // Marked even when the table lacks the key, which does no harm: Finish walks the table's
        // keys, not this set.
        m_known.insert(std::string(key));
        return m_table.get(key);
    }

    const toml::table& m_table;
    std::string m_what;
    std::set<std::string> m_known;
};

// Fields are overwritten only when their key is present, so the defaults of ScenarioStart stand
// for whatever the file leaves out.
ScenarioStart ReadStart(const toml::table& table)
{
    Keys keys(table, "[start]");
    ScenarioStart start;
    start.line = keys.Line();
    if (auto v = keys.String("codec")) start.codec = *v;
    if (auto v = keys.String("codec_id")) start.codecId = *v;
    if (auto v = keys.Bool("modem")) start.modem = *v;
    if (auto v = keys.Bool("modem_d3")) start.modemInD3 = *v;
    if (auto v = keys.String("debug_mask")) start.debugMask = *v;
    start.settings = keys.Strings("settings");
    start.registry = keys.Strings("registry");
    // The lines are kept beside the values, with 0 for a key that was left out. The getters above
    // have already checked the types.
    start.codecLine = keys.LineOfKey("codec");
    start.codecIdLine = keys.LineOfKey("codec_id");
    start.debugMaskLine = keys.LineOfKey("debug_mask");
    start.settingLines = keys.EntryLines("settings");
    start.registryLines = keys.EntryLines("registry");
    constexpr int64_t kSecondUs = 1'000'000;
    // The lower bound of 0 is what lets the cast to unsigned keep the value; the upper one is ten
    // seconds in microseconds.
    if (auto v = keys.Integer("dpc_latency_us", 0, 10 * kSecondUs)) start.dpcLatencyUs = static_cast<uint64_t>(*v);
    if (auto v = keys.Integer("dpc_jitter_us", 0, 10 * kSecondUs)) start.dpcJitterUs = static_cast<uint64_t>(*v);
    // A seed of 0 is refused. The upper end is simply the largest integer TOML can hold, which is
    // signed.
    if (auto v = keys.Integer("seed", 1, std::numeric_limits<int64_t>::max())) start.seed = static_cast<uint64_t>(*v);
    keys.Finish();
    return start;
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// With neither key present the signal keeps its default kind, and DescribeStep then mentions no
// input.
ScenarioSignal ReadSignal(Keys& keys)
{
    ScenarioSignal signal;
    const bool file = keys.Has("input"), tone = keys.Has("tone");
    if (file && tone) Fail(keys.Line(), "a stream takes 'input' or 'tone', not both");
    if (auto v = keys.String("input")) {
        signal.kind = ScenarioSignal::Kind::File;
        signal.file = *v;
    }
    if (const toml::table* t = keys.Table("tone")) {
        // The inner table has its own set of known keys and so its own Finish; the caller's Finish
        // sees only that 'tone' was asked for.
        Keys toneKeys(*t, "the tone");
        signal.kind = ScenarioSignal::Kind::Tone;
        // An empty table, tone = {}, is enough: it gives 1000 Hz at a peak of 8000 for one second.
        signal.hz = toneKeys.Number("hz", 1, 24000).value_or(1000);
        signal.peak = static_cast<int32_t>(toneKeys.Integer("peak", 0, 32767).value_or(8000));
        signal.seconds = toneKeys.Number("seconds", 0.001, 60).value_or(1);
        toneKeys.Finish();
    }
    return signal;
}

// Works on the caller's Keys and leaves Finish to ReadStep, which has read 'do' and 'stream' from
// the same table.
void ReadOpen(Keys& keys, ScenarioStep& step)
{
    // The pin by name or number.
    if (const toml::node* pin = keys.Node("pin")) {
        const std::string name = pin->is_string() ? Lower(pin->as_string()->get()) : "";
        // The range is tested on the 64-bit value before the cast, which would turn 4294967296
        // into pin 0.
        if (pin->is_integer() && pin->as_integer()->get() >= 0 && pin->as_integer()->get() <= 255)
            step.pin = static_cast<uint32_t>(pin->as_integer()->get());
        else if (name == "playback") step.pin = 0;
        else if (name == "capture") step.pin = 1;
        else if (name == "mic") step.pin = 2;
        else Fail(LineOf(*pin), "'pin' must be playback, capture, mic or a number from 0 to 255");
    }
    // Bounded so that a tone's samples, made up front, stay a few hundred
    // megabytes at most.
    if (auto v = keys.Integer("rate", 1, 192'000)) step.rate = static_cast<uint32_t>(*v);
    // Together with the 60 s limit on a tone, the largest case is 60 * 192000 frames of 8 channels
    // at 4 bytes, or 368,640,000 bytes. Raising any of these limits raises that figure.
    if (auto v = keys.Integer("channels", 1, 8)) step.channels = static_cast<uint16_t>(*v);
    if (auto v = keys.Integer("bits", 8, 32)) step.bits = static_cast<uint16_t>(*v);
    if (auto v = keys.Integer("packet_bytes", 4, 1 << 20)) step.packetBytes = static_cast<uint32_t>(*v);
    if (auto v = keys.Integer("queue_depth", 1, 64)) step.queueDepth = static_cast<uint32_t>(*v);
    step.input = ReadSignal(keys);
    if (auto v = keys.String("feed")) step.feed = Lower(*v);
    // This is the step's own 'seconds'; the tone's length is a separate key inside its table, with
    // a lower limit.
    if (auto v = keys.Number("seconds", 0.001, 600)) step.captureSeconds = *v;
    if (auto v = keys.Integer("starve_every", 0, 1 << 20)) step.starveEvery = static_cast<uint64_t>(*v);
    if (auto v = keys.Integer("starve_ms", 0, 60'000)) step.starveMs = static_cast<uint64_t>(*v);
}

// The names become 1 to 4, the numbering of the Windows device power states: "D3" gives 3 + 1 = 4.
// A bare number is taken as it is, so "3" stays 3, which is D2.
uint32_t ReadPowerState(Keys& keys)
{
    auto text = keys.String("state");
    if (!text) Fail(keys.Line(), "a power step needs 'state', e.g. \"D3\"");
    const std::string s = Lower(*text);
    if (s.size() == 2 && s[0] == 'd' && s[1] >= '0' && s[1] <= '3') return static_cast<uint32_t>(s[1] - '0') + 1;
    uint32_t value = 0;
    // Nine digits reach at most 999999999, which fits 32 bits, so the loop below cannot overflow.
    // Without the length check, a longer number could wrap to a different state.
    if (s.empty() || s.size() > 9) Fail(keys.Line(), "'state' must be D0 to D3 or a number, not '" + *text + "'");
    for (char c : s) {
        // Signs, spaces and points are refused as well. The message quotes the text as the file
        // has it, not in lower case.
        if (c < '0' || c > '9') Fail(keys.Line(), "'state' must be D0 to D3 or a number, not '" + *text + "'");
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

// A key that is present but empty counts as missing. The error names the table's line, since the
// key may have none.
std::string Required(Keys& keys, std::string_view key, const char* what)
{
    auto v = keys.String(key);
    if (!v || v->empty()) Fail(keys.Line(), std::string(what) + " needs '" + std::string(key) + "'");
    return *v;
}

// The step's kind decides which keys get read, and the single Finish at the end refuses the rest.
// Each kind therefore has its own set of allowed keys without a list of them anywhere.
ScenarioStep ReadStep(const toml::table& table)
{
    Keys keys(table, "this step");
    ScenarioStep step;
    step.line = keys.Line();
    const bool isAction = keys.Has("do"), isCheck = keys.Has("check");
    // Equal means both or neither, so one comparison covers both mistakes.
    if (isAction == isCheck) Fail(step.line, "a step has either 'do' (an action) or 'check'");

    if (isAction) {
        // The optional can be dereferenced unchecked: the key is known to be there, and a value
        // that is no string has thrown.
        const std::string action = Lower(*keys.String("do"));
        if (action == "open") {
            step.action = ScenarioAction::Open;
            step.stream = Required(keys, "stream", "an open step");
            ReadOpen(keys, step);
        } else if (action == "state") {
            step.action = ScenarioAction::State;
            step.stream = Required(keys, "stream", "a state step");
            const std::string to = Lower(Required(keys, "to", "a state step"));
            // The numbers follow the order of KSSTATE and index the names in DescribeStep, so the
            // three must stay in step.
            if (to == "stop") step.state = 0;
            else if (to == "acquire") step.state = 1;
            else if (to == "pause") step.state = 2;
            else if (to == "run") step.state = 3;
            else Fail(step.line, "'to' must be stop, acquire, pause or run, not '" + to + "'");
        } else if (action == "mixer") {
            step.action = ScenarioAction::Mixer;
            step.node = Required(keys, "node", "a mixer step");
            // Read as a string, so a number has to be quoted in the file: value = "5".
            step.value = Required(keys, "value", "a mixer step");
        } else if (action == "power") {
            step.action = ScenarioAction::Power;
            // The same field holds a stream state in a state step; only the action tells which
            // numbering applies.
            step.state = ReadPowerState(keys);
        } else if (action == "wait") {
            step.action = ScenarioAction::Wait;
            const bool until = keys.Has("until");
            // Equal again means both or neither, and a wait needs exactly one of them.
            if (until == keys.Has("ms")) Fail(step.line, "a wait step takes 'ms' or 'until', one of them");
            // Fractions are allowed: 0.5 ms becomes 500000 ns. Rounding keeps a product that lands
            // just under a whole nanosecond from losing one.
            if (auto ms = keys.Number("ms", 0, 3'600'000)) step.waitNs = static_cast<uint64_t>(std::llround(*ms * 1e6));
            if (until) {
                if (Lower(*keys.String("until")) != "drained") Fail(step.line, "'until' takes \"drained\"");
                step.untilDrained = true;
                // Read only on this branch, so a plain 'ms' wait that names a stream or a timeout
                // is refused by Finish.
                step.stream = Required(keys, "stream", "a wait until drained");
                if (auto t = keys.Number("timeout_ms", 1, 3'600'000))
                    step.timeoutNs = static_cast<uint64_t>(std::llround(*t * 1e6));
            }
        } else if (action == "cancel") {
            step.action = ScenarioAction::Cancel;
            step.stream = Required(keys, "stream", "a cancel step");
            // Starts at 1, as a stream's packet ids do. That leaves 0 to stand for the oldest
            // packet when the key is missing, as DescribeStep words it.
            if (auto v = keys.Integer("packet", 1, std::numeric_limits<int64_t>::max()))
                step.packet = static_cast<uint64_t>(*v);
        } else if (action == "close") {
            step.action = ScenarioAction::Close;
            step.stream = Required(keys, "stream", "a close step");
        } else {
            Fail(step.line, "unknown action '" + action + "'; open, state, mixer, power, wait, cancel or close");
        }
    } else {
        const std::string check = Lower(*keys.String("check"));
        if (check == "exact") {
            step.action = ScenarioAction::CheckExact;
            step.stream = Required(keys, "stream", "an exact check");
        } else if (check == "level") {
            step.action = ScenarioAction::CheckLevel;
            step.output = Required(keys, "output", "a level check");
            // The level has no default, so its absence is an error, while the tolerance and the
            // window below may be left out.
            auto dbfs = keys.Number("dbfs", -200, 10);
            if (!dbfs) Fail(step.line, "a level check needs 'dbfs'");
            step.dbfs = *dbfs;
            if (auto v = keys.Number("tolerance_db", 0, 200)) step.toleranceDb = *v;
            if (auto v = keys.Integer("window_ms", 1, 10'000)) step.windowMs = static_cast<uint64_t>(*v);
        } else if (check == "trace") {
            step.action = ScenarioAction::CheckTrace;
            step.text = Required(keys, "contains", "a trace check");
            if (auto v = keys.Bool("absent")) step.absent = *v;
        } else if (check == "no_findings") {
            // Asks for no further key, so anything beside 'check' in this step is refused.
            step.action = ScenarioAction::CheckNoFindings;
        } else if (check == "no_underrun") {
            step.action = ScenarioAction::CheckNoUnderrun;
            step.stream = Required(keys, "stream", "a no_underrun check");
        } else if (check == "packets") {
            step.action = ScenarioAction::CheckPackets;
            step.stream = Required(keys, "stream", "a packets check");
            constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
            if (auto v = keys.Integer("completed", 0, kMost)) step.completed = static_cast<uint64_t>(*v);
            if (auto v = keys.Integer("cancelled", 0, kMost)) step.cancelled = static_cast<uint64_t>(*v);
            // Tests whether the counts were given, not their values: completed = 0 is a real
            // expectation, while a count left out stays empty.
            if (!step.completed && !step.cancelled) Fail(step.line, "a packets check needs 'completed' or 'cancelled'");
        } else {
            Fail(step.line, "unknown check '" + check + "'; exact, level, trace, no_findings, no_underrun or packets");
        }
    }
    keys.Finish();
    return step;
}

// Stops at the first error found, so a scenario is returned only when every table in it has been
// read in full.
Scenario Read(const toml::table& root)
{
    Scenario scenario;
    for (auto&& [key, node] : root) {
        const std::string name(key.str());
        if (name == "start") {
            if (!node.is_table()) Fail(LineOf(node), "'start' must be a table: [start]");
            scenario.start = ReadStart(*node.as_table());
        } else if (name == "step") {
            const toml::array* steps = node.as_array();
            // A step written with single brackets parses as a table, not an array, and ends up
            // here.
            if (!steps || !steps->is_array_of_tables()) Fail(LineOf(node), "steps are written [[step]]");
            // The array keeps the order of the file, and so does the list of steps.
            for (const toml::node& step : *steps) scenario.steps.push_back(ReadStep(*step.as_table()));
        } else {
            Fail(key.source().begin.line, "unknown key '" + name + "'; a scenario has [start] and [[step]]");
        }
    }
    if (scenario.steps.empty()) Fail(0, "the scenario has no [[step]]");
    return scenario;
}

}  // namespace

// Turns the failures of parsing and reading into a returned error. The scenario holds copies of
// its strings, so neither the text nor the parsed document has to outlive the call.
std::variant<Scenario, ScenarioError> ParseScenario(std::string_view text)
{
    try {
        toml::table root = toml::parse(text);
        return Read(root);
    } catch (const toml::parse_error& e) {
        // Has to stand before the std::exception handler: parse_error derives from it, and the
        // general handler would lose the line.
        return ScenarioError{e.source().begin.line, std::string(e.description())};
    } catch (const Failure& f) {
        return f.error;
    } catch (const std::exception& e) {
        return ScenarioError{0, e.what()};
    }
}

std::string DescribeStep(const ScenarioStep& step)
{
    static const char* const kStates[] = {"stop", "acquire", "pause", "run"};
    char buffer[160];
    switch (step.action) {
        case ScenarioAction::Open: {
            // Only this fixed part is limited by the buffer. The input is appended to a
            // std::string afterwards, so a long file path is kept whole.
            std::snprintf(buffer, sizeof buffer, "open %s on pin %u, %u Hz, %u channel(s), %u bits, %u-byte packets",
                          step.stream.c_str(), step.pin, step.rate, step.channels, step.bits, step.packetBytes);
            std::string s = buffer;
            if (step.input.kind == ScenarioSignal::Kind::File) s += ", input " + step.input.file;
            if (step.input.kind == ScenarioSignal::Kind::Tone) {
                s += ", tone " + ScenarioNumber(step.input.hz) + " Hz peak " + std::to_string(step.input.peak) +
                     " for " + ScenarioNumber(step.input.seconds) + " s";
            }
            return s;
        }
        // The mask keeps the index within the four names whatever the field holds.
        case ScenarioAction::State: return "state " + step.stream + " -> " + kStates[step.state & 3];
        case ScenarioAction::Mixer: return "mixer " + step.node + " = " + step.value;
        case ScenarioAction::Power:
            // Undoes the shift in ReadPowerState: 4 prints as D3, while 0 or 5 has no name and
            // prints as a number.
            if (step.state >= 1 && step.state <= 4) return "power D" + std::to_string(step.state - 1);
            return "power " + std::to_string(step.state);
        case ScenarioAction::Wait:
            if (step.untilDrained) return "wait until " + step.stream + " has drained";
            // Back from nanoseconds to the unit of the file: 500000 prints as 0.5.
            return "wait " + ScenarioNumber(static_cast<double>(step.waitNs) / 1e6) + " ms";
        case ScenarioAction::Cancel:
            return "cancel " + (step.packet ? "packet " + std::to_string(step.packet) : std::string("the oldest packet")) +
                   " of " + step.stream;
        case ScenarioAction::Close: return "close " + step.stream;
        case ScenarioAction::CheckExact: return "check " + step.stream + " is exact";
        case ScenarioAction::CheckLevel:
            return "check " + step.output + " is at " + ScenarioNumber(step.dbfs) + " dBFS within " +
                   ScenarioNumber(step.toleranceDb) + " dB";
        case ScenarioAction::CheckTrace:
            return std::string("check the trace ") + (step.absent ? "lacks" : "has") + " \"" + step.text + "\"";
        case ScenarioAction::CheckNoFindings: return "check the verifier found nothing";
        case ScenarioAction::CheckNoUnderrun: return "check " + step.stream + " had no underrun";
        case ScenarioAction::CheckPackets: {
            // Built up from whichever counts were given: with 3 and 1 it ends "has 3 packet(s)
            // completed and 1 cancelled".
            std::string s = "check " + step.stream + " has";
            if (step.completed) s += " " + std::to_string(*step.completed) + " packet(s) completed";
            if (step.completed && step.cancelled) s += " and";
            if (step.cancelled) s += " " + std::to_string(*step.cancelled) + " cancelled";
            return s;
        }
    }
    return "?";
}

}  // namespace sim
