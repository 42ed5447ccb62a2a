// rilvex mixer: the mixer's nodes and their values, one node read or set
// through the driver's property handlers.
// rilvex topology: both filters' pins, nodes and connections, the physical
// connections between them, and the whole as a Graphviz graph.
#include "mixer.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "checks.h"
#include "files.h"
#include "mixer/mixtables.h"
#include "sim/inf.h"
#include "sim/mixer.h"
#include "sim/status.h"

// Starts a simulated machine, finds mixer nodes by the text a user types, and reads, sets or draws
// what the driver's filters report. RunMixer and RunTopology both open a Session with Start, work
// through its FilterClient and close with Finish, which can turn a good result into a failure. A
// SET passes through ResolveNode, Settings and ParseValue before it reaches the driver; a value
// read back passes through ChannelValues and FormatValue, whose texts the parsers are written to
// accept again. ApplyMixerSettings reuses the same parsing on a system that its caller owns. The
// topology half turns the same filter descriptions into text, JSON and a Graphviz graph, which
// Render can pipe to dot.
extern char** environ;

namespace tool {

namespace {

using Names = std::map<sim::Guid, std::string>;

// The record sources by mux input (Record Select code + 1), and the mono
// output's sources.
constexpr std::array<const char*, 8> kRecordInputs = {"mic", "cd", "video", "aux", "line", "stereo_mix", "mono_mix",
                                                      "phone"};
// A mux value counts from 1, so here 1 is "mix" and 2 is "mic".
constexpr std::array<const char*, 2> kMonoInputs = {"mix", "mic"};

// Makes a key for loose comparison: "Master Volume", "master-volume" and "MASTER_VOLUME" all
// become "mastervolume". It also drops a minus sign, so it must not be used on text that may hold
// a number. The cast to unsigned char is needed because tolower is undefined for negative char
// values.
std::string Squash(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (c != '_' && c != '-' && c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Unlike Squash this keeps blanks, underscores and signs, which the number parsers and the exact
// name match depend on.
std::string Lower(std::string_view text)
{
    std::string out;
    for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The length test must come first: for a shorter path, size() - 4 would wrap around and substr
// would throw. The extension is compared without regard to case, so "A.INF" counts.
bool IsInf(const std::string& path)
{
    return path.size() >= 4 && Lower(std::string_view(path).substr(path.size() - 4)) == ".inf";
}

// Display names: those an INF registers, from the INF among the settings
// files, else from the driver's own installation data when it is there.
Names LoadNames(const MachineOptions& options)
{
    std::vector<std::string> infs;
    for (const auto& path : options.registryFiles)
        if (IsInf(path)) infs.push_back(path);
#ifdef RILVEX_DEFAULT_INF
    // The built-in path is a fallback only: a single INF among the user's files keeps it from
    // being read.
    if (infs.empty() && std::filesystem::exists(RILVEX_DEFAULT_INF)) infs.push_back(RILVEX_DEFAULT_INF);
#endif
    Names names;
    for (const auto& path : infs) {
        auto parsed = sim::ParseInf(ReadFile(path));
        // An INF that does not parse is reported with its path as a usage error, so the machine is
        // not started with half its names.
        if (auto* e = std::get_if<sim::InfParseError>(&parsed))
            throw UsageError(path + ": " + sim::DescribeInfParseError(*e));
        // When several INFs name the same GUID, the one listed last wins.
        for (auto& [guid, name] : sim::InfMediaCategoryNames(std::get<sim::Inf>(parsed))) names[guid] = name;
    }
    return names;
}

// Looks in the INF names first and falls back to the simulator's standard name for the GUID. An
// empty result means there is nothing to show, and callers test for that before adding brackets or
// quotes.
std::string DisplayName(const Names& names, const std::optional<sim::Guid>& guid)
{
    if (!guid) return "";
    if (auto found = names.find(*guid); found != names.end()) return found->second;
    return std::string(sim::StandardDisplayName(*guid));
}

// Prefers the symbolic name and writes out the GUID's digits only when the simulator knows no
// symbol for it.
std::string GuidText(const sim::Guid& guid)
{
    std::string_view symbol = sim::GuidSymbol(guid);
    return symbol.empty() ? guid.ToString() : std::string(symbol);
}

std::string Status(int32_t status) { return sim::DescribeStatus(status); }

// A started machine with a client on its filters.
struct Session {
    // The client is built on *system, so system is declared first: members are destroyed in
    // reverse order, and the client goes before the machine it uses. In ApplyMixerSettings this
    // pointer stays null because the caller owns the system.
    std::unique_ptr<sim::System> system;
    std::unique_ptr<sim::FilterClient> client;
    sim::FilterDescription topology;
    Names names;
};

// Boots the user's machine; the driver's trace goes to stderr when asked
// for. Throws on a failed start.
Session Start(const MachineOptions& machineOptions, bool trace)
{
    // The callbacks have to be in place before options is moved into the System, or what happens
    // during Boot would not be reported through them.
    sim::Options options;
    std::string error;
    if (!machineOptions.Build(&options, &error)) throw UsageError(error);
    if (trace)
        options.onTrace = [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
    // Findings are printed as they occur; Finish later looks at the collected list to decide the
    // exit status.
    options.onViolation = [](std::string_view v) {
        std::fprintf(stderr, "rilvex: verifier: %.*s\n", static_cast<int>(v.size()), v.data());
    };
    Session session;
    session.names = LoadNames(machineOptions);
    session.system = std::make_unique<sim::System>(std::move(options));
    int32_t status = session.system->Boot();
    if (!NT_SUCCESS(status)) {
        // The I/O log is written here as well because a failed start throws and never reaches
        // Finish, and the log is most useful in just that case.
        if (!machineOptions.ioLog.empty()) WriteFile(machineOptions.ioLog, session.system->AccessLogCsv());
        throw std::runtime_error("start failed: " + Status(status));
    }
    session.client = std::make_unique<sim::FilterClient>(*session.system);
    // The mixer's description is fetched once and kept: ResolveNode, NodeLine and Settings all
    // index into it instead of asking again.
    auto topology = session.client->Describe("Topology");
    if (!topology) throw std::runtime_error("the device has no \"Topology\" filter");
    session.topology = std::move(*topology);
    return session;
}

// Removes the device; a leak or a verifier finding fails the run.
int Finish(Session& session, const MachineOptions& machineOptions, int result)
{
    // The log is taken before Remove, so the file ends with the run itself and does not show
    // accesses made while the device is removed.
    if (!machineOptions.ioLog.empty()) WriteFile(machineOptions.ioLog, session.system->AccessLogCsv());
    uint32_t leaks = session.system->Remove();
    // The findings are read after Remove so that those raised during removal count too. Either
    // kind of problem replaces the caller's result with 1; otherwise that result passes through,
    // including a 1 from a refused SET.
    if (leaks || !session.system->Violations().empty()) {
        std::fprintf(stderr, "rilvex: %u allocation(s) leaked, %zu verifier finding(s)\n", leaks,
                     session.system->Violations().size());
        return 1;
    }
    return result;
}

// MixerArgs calls this for mixer, get and set with the same two targets, so a machine option may
// stand before or after the nested subcommand and ends up in the same place.
void AddMachineOptions(CLI::App& app, MachineOptions& machine, bool& trace)
{
    machine.AddTo(app);
    // Limits each use of these options to one argument. Otherwise `mixer get --set A=B NODE` could
    // take NODE as a second setting. get_option throws for an unknown name, so machine.AddTo must
    // have registered both first.
    for (const char* name : {"--set", "--registry"}) app.get_option(name)->allow_extra_args(false);
    app.add_flag("--trace", trace, "write the driver's trace to stderr");
}

// ---------------------------------------------------------------------------
// Nodes.

const char* EnumeratorName(uint32_t node) { return node < WSS_NODE_COUNT ? MixerNodeName[node] : "?"; }

// Maps a node kind to the property that holds its value. Zero means the node has no value, as for
// a sum, and ChannelValues then sends no request.
uint32_t PropertyOf(sim::NodeKind kind)
{
    switch (kind) {
        case sim::NodeKind::Volume: return sim::kPropVolumeLevel;
        case sim::NodeKind::Mute: return sim::kPropMute;
        case sim::NodeKind::Agc: return sim::kPropAgc;
        case sim::NodeKind::Mux: return sim::kPropMuxSource;
        default: return 0;
    }
}

// An empty span means the mux inputs have no names here; callers then show or accept the bare
// input number. The views refer to constant arrays, so they stay valid after the return.
std::span<const char* const> MuxInputs(uint32_t node)
{
    if (node == WSS_ADC_SELECT) return kRecordInputs;
    if (node == WSS_MONO_SELECT) return kMonoInputs;
    return {};
}

// Values are in units of 1/65536 dB, so -688128 prints as "-10.50 dB".
std::string FormatDb(int32_t value)
{
    // The sentinel is tested first because it would otherwise be printed as an ordinary, very
    // large negative level.
    if (value == sim::kVolumeMinusInfinity) return "-inf dB";
    // Below a hundredth of a dB (the 3D depth's raw values) the unit shows.
    if (value != 0 && value > -656 && value < 656) return std::to_string(value) + "/65536 dB";
    // From 656 units upward two decimals show something other than zero: 656 / 65536 is about
    // 0.01. Smaller values were returned above in raw form, since "0.00 dB" would hide them.
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dB", value / 65536.0);
    return text;
}

// Turns a raw property value into the text the tool prints. The same number reads differently by
// node kind: 1 is "on" for a mute, input one for a mux and 1/65536 dB for a volume. ParseValue
// reads these texts back, so a new format here needs a matching form there.
std::string FormatValue(const sim::FilterNode& node, int32_t value)
{
    switch (node.kind) {
        case sim::NodeKind::Volume:
            // The 3D depth has no dB scale: the node speaks the field's 0 to 15.
            if (node.id == WSS_3D_VOLUME) return "depth " + std::to_string(value);
            return FormatDb(value);
        case sim::NodeKind::Mute:
        case sim::NodeKind::Agc: return value ? "on" : "off";
        case sim::NodeKind::Mux: {
            auto inputs = MuxInputs(node.id);
            // The value is checked against both ends before it is used as an index. On the record
            // mux 5 becomes inputs[4] and prints as "line (5)"; 0 or a number past the list prints
            // alone.
            if (value >= 1 && static_cast<size_t>(value) <= inputs.size())
                return std::string(inputs[static_cast<size_t>(value) - 1]) + " (" + std::to_string(value) + ")";
            return std::to_string(value);
        }
        default: return std::to_string(value);
    }
}

// One channel's value as the driver answers it (channel none: a mux).
struct ChannelValue {
    std::optional<int32_t> channel;
    int32_t status = 0;
    std::optional<int32_t> value;  // none when the GET failed
    std::string text;              // as the tool prints it
};

std::vector<ChannelValue> ChannelValues(const Session& s, const sim::FilterNode& node, int channels)
{
    // A node without a property yields an empty list, which ValueText shows as "-".
    const uint32_t property = PropertyOf(node.kind);
    if (!property) return {};
    // A failed GET does not throw. It becomes an entry without a value whose text is the status in
    // brackets, so one refusing node does not stop the whole list.
    auto read = [&](std::optional<int32_t> channel) {
        auto reply = s.client->Get(node.id, property, channel);
        if (!reply.Ok() || !reply.Long())
            return ChannelValue{channel, reply.status, std::nullopt, std::string("(") + Status(reply.status) + ")"};
        return ChannelValue{channel, reply.status, *reply.Long(), FormatValue(node, *reply.Long())};
    };
    // A mux is asked without a channel, since its selection applies to the node as a whole.
    if (node.kind == sim::NodeKind::Mux) return {read(std::nullopt)};
    // Only a count of exactly 2 reads both sides; with any other count channel 0 alone is asked.
    if (channels == 2) return {read(0), read(1)};
    return {read(0)};
}

// Two values are joined as "left V, right V", the form that SplitChannels takes apart again.
std::string ValueText(const std::vector<ChannelValue>& values)
{
    if (values.empty()) return "-";
    if (values.size() == 2) return "left " + values[0].text + ", right " + values[1].text;
    return values[0].text;
}

// The node's current value on each channel, as the driver answers it.
std::string CurrentValue(const Session& s, const sim::FilterNode& node, int channels)
{
    return ValueText(ChannelValues(s, node, channels));
}

// NODE by id, by enumerator name with or without its prefix in any case
// ('-' for '_' allowed), or by display name. A display name several nodes
// share ("Mic Volume": the microphone's volume, its mono output volume and
// its record gain) names none of them: the enumerator name picks one.
uint32_t ResolveNode(const Session& s, const std::string& text)
{
    const auto& nodes = s.topology.nodes;
    uint32_t id = 0;
    // Text counts as an id only when the number uses all of it. "3d_volume" starts with a digit,
    // but parsing stops at the "d", so it goes on to the name search instead of becoming node 3.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && end == text.data() + text.size()) {
        if (id >= nodes.size())
            throw UsageError("no node " + text + " (the mixer has " + std::to_string(nodes.size()) +
                             ")");
        return id;
    }
    // The enumerator name is tried before display names, so it still picks one node where a
    // display name is shared. "Master-Volume" becomes "master_volume" and is compared both as it
    // is and with "wss_" in front.
    std::string enumerator = Lower(text);
    std::replace(enumerator.begin(), enumerator.end(), '-', '_');
    for (uint32_t i = 0; i < nodes.size(); ++i) {
        std::string name = Lower(EnumeratorName(i));
        if (enumerator == name || "wss_" + enumerator == name) return i;
    }
    // Matches are collected rather than returned at once, because a second one makes the name
    // ambiguous. The test for an empty key keeps input such as "_" from matching nodes that have
    // no display name.
    std::string wanted = Squash(text);
    std::vector<uint32_t> matches;
    for (uint32_t i = 0; i < nodes.size(); ++i)
        if (Squash(DisplayName(s.names, nodes[i].name)) == wanted && !wanted.empty()) matches.push_back(i);
    // Without the display names a squashed enumerator name still finds its
    // node ("mastervolume").
    if (matches.empty())
        for (uint32_t i = 0; i < nodes.size(); ++i) {
            std::string name = Squash(EnumeratorName(i));
            if (wanted == name || "wss" + wanted == name) return i;
        }
    if (matches.size() == 1) return matches[0];
    if (matches.empty()) {
        // The nearest enumerator name, written as it is typed (lower case,
        // without the WSS_ prefix).
        std::vector<std::string> names;
        for (uint32_t i = 0; i < nodes.size(); ++i) {
            std::string name = Lower(EnumeratorName(i));
            names.push_back(name.starts_with("wss_") ? name.substr(4) : name);
        }
        // Nearest may find nothing close enough; the hint is then left out and the message only
        // points to the list.
        const std::string near = Nearest(Lower(text), names);
        throw UsageError("no node '" + text + "' (" + (near.empty() ? "" : "did you mean '" + near + "'? ") +
                         "see 'rilvex mixer' for the list)");
    }
    std::string list;
    for (uint32_t m : matches)
        list += (list.empty() ? "" : ", ") + std::string(EnumeratorName(m));
    throw UsageError("'" + text + "' names several nodes: " + list + "; give the enumerator name or the id");
}

// Cuts white space from both ends. Text of nothing but blanks gives an empty string, because the
// second loop stops where the first one ended.
std::string Trim(std::string_view text)
{
    size_t first = 0, last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    return std::string(text.substr(first, last - first));
}

// The whole string has to be a decimal number that fits in 32 bits; an empty string, trailing
// characters or an overflow give none. from_chars does not skip blanks or take a leading plus, so
// callers trim first.
std::optional<int32_t> ParseInteger(const std::string& t)
{
    int32_t raw = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), raw);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return raw;
}

// dB ("-10dB", "-10.50 dB"), 1/65536 dB ("-655360", "-655360/65536 dB", as
// the tool prints the smallest values) or minus infinity ("-inf dB").
std::optional<int32_t> ParseVolume(const std::string& text)
{
    // Suffixes come off from the right: "-6/65536 dB" loses "db", is trimmed to "-6/65536", then
    // loses "/65536" and is read as the integer -6. The fraction form is therefore raw with or
    // without the dB.
    std::string t = Trim(Lower(text));
    bool db = t.ends_with("db");
    if (db) t.resize(t.size() - 2);
    t = Trim(t);
    // Infinity is picked out before the number parsing, because it stands for a sentinel and the
    // finite check below would refuse it.
    if (t == "-inf" || t == "-infinity") return sim::kVolumeMinusInfinity;
    // from_chars rejects a plus sign, so one is removed here to let "+3dB" through.
    if (!t.empty() && t.front() == '+') t.erase(0, 1);
    if (t.ends_with("/65536")) {
        t.resize(t.size() - 6);
        return ParseInteger(Trim(t));
    }
    if (db) {
        double value = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
        // "-10.5" gives -10.5 * 65536 = -688128. Rounding rather than truncating keeps decimal
        // fractions that have no exact binary form at the nearest unit.
        double raw = std::round(value * 65536.0);
        // Checked while still a double, since converting an out-of-range double to an integer is
        // undefined. -32768 dB is exactly INT32_MIN and passes; +32768 dB is one past INT32_MAX
        // and is refused.
        if (raw < INT32_MIN || raw > INT32_MAX) return std::nullopt;
        return static_cast<int32_t>(raw);
    }
    // Without the dB suffix a number is raw: "-10" means -10/65536 dB, not -10 dB, and "-10.5" is
    // refused because raw values are whole.
    return ParseInteger(t);
}

// What VALUE may be for the node, as its errors name it.
std::string Forms(const sim::FilterNode& node)
{
    // Muxes have no entry here, because ParseValue builds their message from the node's own input
    // list.
    switch (node.kind) {
        case sim::NodeKind::Volume:
            if (node.id == WSS_3D_VOLUME) return "give the depth, 0 to 15 ('depth 8' or '8')";
            return "give dB ('-10dB', '-10.50 dB'), 1/65536 dB ('-655360', '-6/65536 dB') or -inf";
        case sim::NodeKind::Mute: return "on, off, mute or unmute";
        case sim::NodeKind::Agc: return "on or off";
        default: return "";
    }
}

int32_t ParseValue(const sim::FilterNode& node, const std::string& text)
{
    // The squashed form serves the words, such as "Mute" or "stereo-mix". Numbers are read from
    // the original text, because squashing would turn "-6" into "6".
    std::string t = Squash(text);
    const std::string forNode = std::string(" for ") + EnumeratorName(node.id) + ": ";
    switch (node.kind) {
        case sim::NodeKind::Volume: {
            // The depth is a plain number, with or without the word "depth" as FormatValue prints
            // it. Its range is not checked here: a value such as 99 goes to the driver, which
            // answers the SET.
            if (node.id == WSS_3D_VOLUME) {
                std::string depth = Trim(Lower(text));
                if (depth.starts_with("depth")) depth = Trim(depth.substr(5));
                if (auto value = depth == "-inf" ? std::optional<int32_t>(sim::kVolumeMinusInfinity)
                                                 : ParseInteger(depth))
                    return *value;
                throw UsageError("bad depth '" + text + "'" + forNode + Forms(node));
            }
            auto value = ParseVolume(text);
            if (!value) throw UsageError("bad volume '" + text + "'" + forNode + Forms(node));
            return *value;
        }
        // The value is the state of the mute, so "on" means silenced and gives 1, the same as
        // "mute".
        case sim::NodeKind::Mute:
            if (t == "on" || t == "mute" || t == "1" || t == "yes" || t == "true") return 1;
            if (t == "off" || t == "unmute" || t == "0" || t == "no" || t == "false") return 0;
            throw UsageError("bad mute value '" + text + "'" + forNode + Forms(node));
        case sim::NodeKind::Agc:
            if (t == "on" || t == "1" || t == "yes" || t == "true") return 1;
            if (t == "off" || t == "0" || t == "no" || t == "false") return 0;
            throw UsageError("bad value '" + text + "'" + forNode + Forms(node));
        case sim::NodeKind::Mux: {
            auto inputs = MuxInputs(node.id);
            std::string list;
            for (const char* input : inputs) list += (list.empty() ? "" : ", ") + std::string(input);
            // Returns the exception instead of throwing it, so each use below reads as a throw and
            // the message is built only when needed.
            auto bad = [&] {
                return UsageError("bad input '" + text + "'" + forNode + "one of " + list +
                                  ", or the input number (as 'line (5)' or '5')");
            };
            // "line (5)", as the tool prints it: the name and the number must agree.
            std::string name = Trim(text);
            std::optional<int32_t> number;
            // For "line (5)" the bracket is at index 5 of 8 characters, so the number is the 8 - 5
            // - 2 = 1 character after it, and name is cut back to "line".
            if (name.ends_with(")")) {
                const size_t open = name.rfind('(');
                if (open == std::string::npos) throw bad();
                number = ParseInteger(Trim(name.substr(open + 1, name.size() - open - 2)));
                if (!number) throw bad();
                name = Trim(name.substr(0, open));
            }
            t = Squash(name);
            struct Alias {
                const char* alias;
                const char* input;
            };
            // "monomix" depends on the node: the mono output calls that input "mix", while the
            // record mux lists it as "mono_mix". On the record mux the alias leads back to the
            // same key.
            const Alias aliases[] = {{"microphone", "mic"}, {"linein", "line"}, {"stereo", "stereo_mix"},
                                     {"monomix", node.id == WSS_MONO_SELECT ? "mix" : "mono_mix"}};
            for (const auto& a : aliases)
                if (t == a.alias) t = Squash(a.input);
            for (size_t i = 0; i < inputs.size(); ++i)
                if (t == Squash(inputs[i])) {
                    // The position in the list, counted from 1, is the driver's value. "line (4)"
                    // is refused on the record mux because line is 5, so a mistyped pair does not
                    // silently select one of the two.
                    if (number && *number != static_cast<int32_t>(i + 1)) throw bad();
                    return static_cast<int32_t>(i + 1);
                }
            // Bare "(5)" leaves no name and is taken as the number.
            if (number && t.empty()) return *number;
            // A plain "5" is read from name, not from the squashed t, so a minus sign is not lost.
            // A number in front of a bracketed one, as in "5 (5)", is not accepted.
            if (auto n = ParseInteger(name); n && !number) return *n;
            throw bad();
        }
        default: throw UsageError(std::string("node ") + EnumeratorName(node.id) + " has no value to set");
    }
}

// "left V, right V", as the tool prints a node of two channels: each
// channel's value; otherwise none.
std::optional<std::pair<std::string, std::string>> SplitChannels(const std::string& text)
{
    // Both halves must carry their word, left first, or the text is treated as a single value.
    // "left -10.50 dB, right -6.00 dB" gives "-10.50 dB" and "-6.00 dB": the substr calls skip the
    // 4 and 5 letters of the words, and Trim removes the blank after them.
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return std::nullopt;
    const std::string left = Trim(std::string_view(text).substr(0, comma));
    const std::string right = Trim(std::string_view(text).substr(comma + 1));
    if (!Lower(left).starts_with("left ") || !Lower(right).starts_with("right ")) return std::nullopt;
    return std::pair{Trim(std::string_view(left).substr(4)), Trim(std::string_view(right).substr(5))};
}

// Empty text gives none, which Settings takes as every channel of the node.
std::optional<int32_t> ParseChannel(const std::string& text)
{
    std::string t = Lower(text);
    if (t.empty()) return std::nullopt;
    if (t == "left" || t == "l" || t == "0") return 0;
    if (t == "right" || t == "r" || t == "1") return 1;
    int32_t channel = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), channel);
    if (ec == std::errc() && end == text.data() + text.size()) return channel;  // the driver judges it
    throw UsageError("bad channel '" + text + "': left, right, 0 or 1");
}

std::string NodeLine(const Session& s, uint32_t id)
{
    // The id is used as an index, so it must be below nodes.size() and node ids must equal their
    // positions. ResolveNode returns such positions.
    const auto& node = s.topology.nodes[id];
    std::string display = DisplayName(s.names, node.name);
    std::string line = std::to_string(id) + " " + EnumeratorName(id);
    if (!display.empty()) line += " (" + display + ")";
    return line + ": " + CurrentValue(s, node, s.client->Channels(id));
}

// The node's range and step as the driver's basic support answers them
// (for a mux, its inputs); "-" for a node without one.
std::string RangeText(const Session& s, const sim::FilterNode& node)
{
    // The two switch kinds are answered from here without a request to the driver; volumes and
    // muxes are asked.
    if (node.kind == sim::NodeKind::Mute || node.kind == sim::NodeKind::Agc) return "off, on";
    if (node.kind != sim::NodeKind::Volume && node.kind != sim::NodeKind::Mux) return "-";
    const bool mux = node.kind == sim::NodeKind::Mux;
    // 72 is the size of the full answer: 40 for the description, 16 for the members header and 16
    // for one stepped range. A volume is asked on channel 0, and that range stands for the whole
    // node in the output.
    auto reply = s.client->BasicSupport(node.id, PropertyOf(node.kind), 72, mux ? std::nullopt : std::optional<int32_t>(0));
    // The stepped range follows the description (40 bytes) and the members
    // header (16): the step, a reserved word, the minimum and the maximum.
    if (!reply.Ok() || reply.value.size() < 72) return "(" + Status(reply.status) + ")";
    int32_t step = 0, minimum = 0, maximum = 0;
    // The fields start at 56 for the step, 64 for the minimum and 68 for the maximum; the reserved
    // word fills 60 to 63. memcpy is used because a byte buffer promises no alignment for an
    // int32_t.
    std::memcpy(&step, reply.value.data() + 56, 4);
    std::memcpy(&minimum, reply.value.data() + 64, 4);
    std::memcpy(&maximum, reply.value.data() + 68, 4);
    if (mux) return "inputs " + std::to_string(minimum) + " to " + std::to_string(maximum);
    if (node.id == WSS_3D_VOLUME)
        return "depth " + std::to_string(minimum) + " to " + std::to_string(maximum) + ", step " + std::to_string(step);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f to %.2f dB, step %.2f dB", minimum / 65536.0, maximum / 65536.0,
                  step / 65536.0);
    return text;
}

// A node as the list shows it, for --json: the same texts, and each
// channel's raw value (1/65536 dB, 0/1, the mux input) beside its text.
nlohmann::json NodeJson(const Session& s, uint32_t id)
{
    const auto& node = s.topology.nodes[id];
    const int channels = s.client->Channels(id);
    const std::string display = DisplayName(s.names, node.name);
    // The range before the values: the requests go in the order the list
    // has always made them.
    const std::string range = RangeText(s, node);
    const std::vector<ChannelValue> values = ChannelValues(s, node, channels);
    nlohmann::json j{{"id", id},
                     {"node", EnumeratorName(id)},
                     {"name", display.empty() ? nlohmann::json(nullptr) : nlohmann::json(display)},
                     {"kind", std::string(sim::KindName(node.kind))},
                     {"channels", channels ? nlohmann::json(channels) : nlohmann::json(nullptr)},
                     {"range", range},
                     {"value", ValueText(values)},
                     {"values", nlohmann::json::array()}};
    // A mux has a null channel, the first two channels are named and others stay numbers.
    for (const ChannelValue& v : values) {
        nlohmann::json entry{{"channel", !v.channel        ? nlohmann::json(nullptr)
                                         : *v.channel == 0 ? nlohmann::json("left")
                                         : *v.channel == 1 ? nlohmann::json("right")
                                                           : nlohmann::json(*v.channel)},
                             {"text", v.text}};
        // Each entry carries either the raw value or the status of the failed GET, never both, so
        // a reader can tell them apart by the key.
        if (v.value)
            entry["value"] = *v.value;
        else
            entry["status"] = Status(v.status);
        j["values"].push_back(entry);
    }
    return j;
}

void ListNodes(const Session& s, nlohmann::json& json)
{
    std::printf("%-3s %-26s %-22s %-7s %-3s %-33s %s\n", "id", "node", "name", "kind", "ch", "range", "value");
    for (const auto& node : s.topology.nodes) {
        // The printed row is taken from the JSON object, so the table and --json cannot disagree
        // and the driver is asked only once per node.
        const nlohmann::json j = NodeJson(s, node.id);
        std::printf("%-3u %-26s %-22s %-7s %-3s %-33s %s\n", node.id, j["node"].get<std::string>().c_str(),
                    j["name"].is_null() ? "-" : j["name"].get<std::string>().c_str(),
                    j["kind"].get<std::string>().c_str(),
                    j["channels"].is_null() ? "-" : std::to_string(j["channels"].get<int>()).c_str(),
                    j["range"].get<std::string>().c_str(), j["value"].get<std::string>().c_str());
        json["nodes"].push_back(j);
    }
}

// The node's SETs, channel and value: VALUE to each channel asked for (all
// of the node's by default), or each channel its own from "left V, right V".
std::vector<std::pair<std::optional<int32_t>, int32_t>> Settings(const Session& s, uint32_t id,
                                                                 const std::string& valueText,
                                                                 const std::string& channelText)
{
    const auto& node = s.topology.nodes[id];
    // The channel is parsed before the value, so a bad channel is reported first when both are
    // wrong.
    std::optional<int32_t> channel = ParseChannel(channelText);
    if (node.kind == sim::NodeKind::Mux) {
        if (channel) throw UsageError(std::string(EnumeratorName(id)) + " is a mux: it has no channels");
        return {{std::nullopt, ParseValue(node, valueText)}};
    }
    // Tried before ParseValue, which would refuse the comma. A sum is kept out so that it falls
    // through to ParseValue and gets the message that it has no value to set.
    if (auto split = SplitChannels(valueText); split && node.kind != sim::NodeKind::Sum) {
        if (channel) throw UsageError("give either 'left V, right V' or one value and a channel");
        if (s.client->Channels(id) != 2)
            throw UsageError(std::string(EnumeratorName(id)) + " has one channel: give one value");
        return {{0, ParseValue(node, split->first)}, {1, ParseValue(node, split->second)}};
    }
    const int32_t value = ParseValue(node, valueText);
    // The channel number is not compared with the node's channel count here; the driver accepts or
    // refuses it.
    if (channel) return {{channel, value}};
    // Without a channel the same value goes to both sides of a two-channel node, left first; other
    // nodes get one SET on channel 0.
    std::vector<std::pair<std::optional<int32_t>, int32_t>> settings = {{0, value}};
    if (s.client->Channels(id) == 2) settings.push_back({1, value});
    return settings;
}

// Sets the node and prints it; for --json, adds the node as it is now to
// json["nodes"], or what the driver refused to json["refused"].
int SetNode(const Session& s, uint32_t id, const std::string& valueText, const std::string& channelText,
            nlohmann::json& json)
{
    const auto& node = s.topology.nodes[id];
    uint32_t property = PropertyOf(node.kind);
    // Settings parses the complete list before the first SET is sent, so in "left -6dB, right x"
    // the bad right value leaves the left channel untouched.
    for (const auto& [c, value] : Settings(s, id, valueText, channelText)) {
        // Remembers how long the trace was, so that on a refusal only the lines added by this SET
        // are shown.
        size_t traced = s.system->Trace().size();
        auto reply = s.client->Set(id, property, c, value);
        if (!reply.Ok()) {
            std::string which = !c ? "" : *c == 0 ? " left" : *c == 1 ? " right" : " channel " + std::to_string(*c);
            std::fprintf(stderr, "rilvex: set %s%s: %s\n", EnumeratorName(id), which.c_str(),
                         Status(reply.status).c_str());
            // What the driver said about it.
            const auto& trace = s.system->Trace();
            nlohmann::json refused{{"id", id}, {"node", EnumeratorName(id)}, {"status", Status(reply.status)},
                                   {"trace", nlohmann::json::array()}};
            if (c) refused["channel"] = *c == 0 ? nlohmann::json("left") : *c == 1 ? nlohmann::json("right")
                                                                                   : nlohmann::json(*c);
            for (size_t i = traced; i < trace.size(); ++i) {
                std::fprintf(stderr, "  %s\n", trace[i].c_str());
                refused["trace"].push_back(trace[i]);
            }
            json["refused"] = refused;
            // The first refusal ends the loop. A left channel that was already accepted keeps its
            // new value while the right one is reported as refused.
            return 1;
        }
    }
    // The node is read again rather than echoing the request, so the output shows what the driver
    // now answers for it.
    if (JsonOutput())
        json["nodes"].push_back(NodeJson(s, id));  // the text goes nowhere
    else
        std::printf("%s\n", NodeLine(s, id).c_str());
    return 0;
}

// ---------------------------------------------------------------------------
// Topology.

std::string PinText(const Session& s, const sim::FilterPin& pin)
{
    std::string name = pin.name ? DisplayName(s.names, pin.name) : "";
    // "in " is padded to the width of "out" so that the names line up.
    std::string text = std::string(pin.input ? "in " : "out") + "  " + (name.empty() ? "-" : name);
    if (pin.name) text += " (" + GuidText(*pin.name) + ")";
    return text + ", category " + GuidText(pin.category);
}

std::string NodeText(const Session& s, const sim::FilterDescription& f, const sim::FilterNode& node)
{
    std::string text = std::string(sim::KindName(node.kind));
    // Enumerator names describe the mixer's nodes only; for another filter the same id would pick
    // an unrelated name.
    if (f.subdevice == "Topology") text += std::string(" ") + EnumeratorName(node.id);
    if (node.kind == sim::NodeKind::Other) text += " " + GuidText(node.type);
    std::string display = DisplayName(s.names, node.name);
    if (!display.empty()) text += " \"" + display + "\"";
    return text;
}

std::string EndText(const sim::FilterDescription& f, uint32_t node, uint32_t pin, bool from)
{
    // kFilterNode marks an end that sits on the filter's own pin rather than on a node. For a node
    // the number is shown on the receiving end only: "node 3 -> node 4 input 2".
    if (node == sim::kFilterNode) return "pin " + std::to_string(pin);
    std::string text = "node " + std::to_string(node);
    if (f.subdevice == "Topology") text += std::string(" ") + EnumeratorName(node);
    if (!from) text += " input " + std::to_string(pin);
    return text;
}

void PrintFilter(const Session& s, const sim::FilterDescription& f)
{
    std::printf("%s: %zu pins, %zu nodes, %zu connections\n", f.subdevice.c_str(), f.pins.size(), f.nodes.size(),
                f.connections.size());
    std::printf("  pins:\n");
    for (const auto& pin : f.pins)
        std::printf("    %2u %s%s\n", pin.id, PinText(s, pin).c_str(), f.PinConnected(pin.id) ? "" : "  [unconnected]");
    std::printf("  nodes:\n");
    for (const auto& node : f.nodes)
        std::printf("    %2u %s%s\n", node.id, NodeText(s, f, node).c_str(),
                    f.NodeConnected(node.id) ? "" : "  [unconnected]");
    std::printf("  connections:\n");
    for (const auto& c : f.connections)
        std::printf("    %s -> %s\n", EndText(f, c.fromNode, c.fromPin, true).c_str(),
                    EndText(f, c.toNode, c.toPin, false).c_str());
}

// --json: what the text shows, filter by filter, then the physical
// connections and the counts of the last line.
nlohmann::json TopologyJson(const Session& s, const std::vector<sim::FilterDescription>& filters,
                            const std::vector<sim::PhysicalConnection>& physical)
{
    const auto optionalName = [&](const std::optional<sim::Guid>& guid) {
        const std::string name = DisplayName(s.names, guid);
        return name.empty() ? nlohmann::json(nullptr) : nlohmann::json(name);
    };
    const auto end = [](uint32_t node, uint32_t pin) {
        return node == sim::kFilterNode ? nlohmann::json{{"pin", pin}} : nlohmann::json{{"node", node}, {"input", pin}};
    };
    nlohmann::json j{{"filters", nlohmann::json::array()}, {"physical_connections", nlohmann::json::array()}};
    nlohmann::json counts = nlohmann::json::object();
    // The total starts with the physical connections and grows by each filter's own, the same sum
    // that RunTopology prints in its last line.
    size_t total = physical.size();
    for (const auto& f : filters) {
        nlohmann::json filter{{"subdevice", f.subdevice},
                              {"pins", nlohmann::json::array()},
                              {"nodes", nlohmann::json::array()},
                              {"connections", nlohmann::json::array()}};
        for (const auto& pin : f.pins)
            filter["pins"].push_back({{"id", pin.id},
                                      {"direction", pin.input ? "in" : "out"},
                                      {"name", optionalName(pin.name)},
                                      {"name_guid", pin.name ? nlohmann::json(GuidText(*pin.name)) : nlohmann::json(nullptr)},
                                      {"category", GuidText(pin.category)},
                                      {"connected", f.PinConnected(pin.id)}});
        for (const auto& node : f.nodes) {
            nlohmann::json entry{{"id", node.id},
                                 {"kind", std::string(sim::KindName(node.kind))},
                                 {"name", optionalName(node.name)},
                                 {"connected", f.NodeConnected(node.id)}};
            if (f.subdevice == "Topology") entry["node"] = EnumeratorName(node.id);
            if (node.kind == sim::NodeKind::Other) entry["type"] = GuidText(node.type);
            filter["nodes"].push_back(entry);
        }
        for (const auto& c : f.connections) {
            nlohmann::json from = end(c.fromNode, c.fromPin);
            if (c.fromNode != sim::kFilterNode) {
                from.erase("input");  // a node's output has no number in the text
                if (f.subdevice == "Topology") from["name"] = EnumeratorName(c.fromNode);
            }
            nlohmann::json to = end(c.toNode, c.toPin);
            if (c.toNode != sim::kFilterNode && f.subdevice == "Topology") to["name"] = EnumeratorName(c.toNode);
            filter["connections"].push_back({{"from", from}, {"to", to}});
        }
        // Filter counts are keyed by subdevice name and share the object with "physical" and
        // "total", which are added after the loop.
        counts[f.subdevice] = f.connections.size();
        total += f.connections.size();
        j["filters"].push_back(filter);
    }
    for (const auto& p : physical)
        j["physical_connections"].push_back(
            {{"from", p.fromSubdevice}, {"from_pin", p.fromPin}, {"to", p.toSubdevice}, {"to_pin", p.toPin}});
    counts["physical"] = physical.size();
    counts["total"] = total;
    j["connection_counts"] = counts;
    return j;
}

// Escapes the two characters that matter inside a quoted DOT string. Labels are joined with "\\n"
// after this step; escaping the joined text would double that backslash and print it instead of
// breaking the line.
std::string DotEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The name includes the subdevice and the kind, since each filter numbers its pins and nodes on
// its own. Pin 0 and node 0 of "Topology" become "Topology/pin0" and "Topology/node0".
std::string DotId(const std::string& subdevice, bool pin, uint32_t id)
{
    return "\"" + DotEscape(subdevice) + (pin ? "/pin" : "/node") + std::to_string(id) + "\"";
}

// Needed for the table labels, which Graphviz reads as markup. Working character by character
// keeps the ampersands it writes from being escaped again.
std::string HtmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Muxes and sums have numbered inputs; each gets a port of its own, so the
// numbers stand beside the node instead of piling up under the arrowheads.
bool HasInputPorts(const sim::FilterNode& node)
{
    return node.kind == sim::NodeKind::Mux || node.kind == sim::NodeKind::Sum;
}

// The input numbers the filter's connections use on a node, in order.
std::vector<uint32_t> InputsUsed(const sim::FilterDescription& f, uint32_t node)
{
    // Two connections into the same input give one entry, because each entry becomes a table port
    // and a port name should occur once per node.
    std::vector<uint32_t> inputs;
    for (const auto& c : f.connections)
        if (c.toNode == node && std::find(inputs.begin(), inputs.end(), c.toPin) == inputs.end())
            inputs.push_back(c.toPin);
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

// A table: one cell per input (its number, and for the mixer's muxes the
// input's name) beside a cell with the node's own label lines.
std::string PortedLabel(const sim::FilterDescription& f, const sim::FilterNode& node,
                        const std::vector<std::string>& lines)
{
    const auto inputs = InputsUsed(f, node.id);
    const auto names = f.subdevice == "Topology" ? MuxInputs(node.id) : std::span<const char* const>{};
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) body += (i ? "<BR/>" : "") + HtmlEscape(lines[i]);
    std::string label = "<<TABLE BORDER=\"0\" CELLBORDER=\"1\" CELLSPACING=\"0\" CELLPADDING=\"3\">";
    // The body cell is otherwise added by the first input row, so a node without inputs needs this
    // form or its label would be lost.
    if (inputs.empty()) return label + "<TR><TD>" + body + "</TD></TR></TABLE>>";
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string text = std::to_string(inputs[i]);
        // Input numbers count from 1 and the names from 0, so input 5 takes names[4]. Inputs
        // without a name keep the bare number.
        if (inputs[i] >= 1 && inputs[i] <= names.size()) text += " " + std::string(names[inputs[i] - 1]);
        // The port is called "in" plus the number; Dot ends its edges on the same name, so the two
        // must change together.
        label += "<TR><TD PORT=\"in" + std::to_string(inputs[i]) + "\" ALIGN=\"LEFT\">" + HtmlEscape(text) + "</TD>";
        // The node's own text stands once, in the first row, and spans as many rows as there are
        // inputs.
        if (i == 0) label += "<TD ROWSPAN=\"" + std::to_string(inputs.size()) + "\">" + body + "</TD>";
        label += "</TR>";
    }
    return label + "</TABLE>>";
}

std::string Dot(const Session& s, const std::vector<sim::FilterDescription>& filters,
                const std::vector<sim::PhysicalConnection>& physical)
{
    std::ostringstream dot;
    dot << "digraph rilvex {\n  rankdir=LR;\n  node [fontname=\"Helvetica\", fontsize=10];\n"
        << "  edge [fontname=\"Helvetica\", fontsize=8];\n";
    for (size_t i = 0; i < filters.size(); ++i) {
        const auto& f = filters[i];
        // Graphviz draws a box around a subgraph only when its name starts with "cluster", so the
        // prefix has to stay.
        dot << "  subgraph \"cluster_" << DotEscape(f.subdevice) << "\" {\n    label=\"" << DotEscape(f.subdevice)
            << " (" << f.connections.size() << " connections)\";\n";
        for (const auto& pin : f.pins) {
            std::string name = pin.name ? DisplayName(s.names, pin.name) : "";
            dot << "    " << DotId(f.subdevice, true, pin.id) << " [shape=box, label=\"pin " << pin.id
                << (pin.input ? " in" : " out") << (name.empty() ? "" : "\\n" + DotEscape(name)) << "\"";
            if (!f.PinConnected(pin.id)) dot << ", style=dashed, color=gray, fontcolor=gray";
            dot << "];\n";
        }
        for (const auto& node : f.nodes) {
            std::vector<std::string> lines = {std::to_string(node.id) + " " + std::string(sim::KindName(node.kind))};
            if (f.subdevice == "Topology") lines.push_back(EnumeratorName(node.id));
            std::string display = DisplayName(s.names, node.name);
            if (!display.empty()) lines.push_back(display);
            dot << "    " << DotId(f.subdevice, false, node.id);
            if (HasInputPorts(node)) {
                // The label is an HTML-like one in angle brackets, so it is written without
                // quotes; shape=plain leaves the table itself as the node's outline.
                dot << " [shape=plain, label=" << PortedLabel(f, node, lines);
            } else {
                std::string label;
                for (const auto& line : lines) label += (label.empty() ? "" : "\\n") + DotEscape(line);
                dot << " [shape=ellipse, label=\"" << label << "\"";
            }
            if (!f.NodeConnected(node.id)) dot << ", style=dashed, color=gray, fontcolor=gray";
            dot << "];\n";
        }
        for (const auto& c : f.connections) {
            const bool toNode = c.toNode != sim::kFilterNode;
            dot << "    "
                << DotId(f.subdevice, c.fromNode == sim::kFilterNode,
                         c.fromNode == sim::kFilterNode ? c.fromPin : c.fromNode)
                << " -> " << DotId(f.subdevice, !toNode, toNode ? c.toNode : c.toPin);
            // toNode is part of the test, so an edge that ends on a pin finds no target and gets
            // neither a port nor a number.
            auto target = std::find_if(f.nodes.begin(), f.nodes.end(),
                                       [&](const sim::FilterNode& n) { return toNode && n.id == c.toNode; });
            // An edge into a mux or sum ends on the west side of its port, for example ":in5:w".
            // Other nodes have no ports, and their input number is written at the arrowhead only
            // when it is not 1.
            if (target != f.nodes.end() && HasInputPorts(*target))
                dot << ":in" << c.toPin << ":w";
            else if (toNode && c.toPin != 1)
                dot << " [headlabel=\"" << c.toPin << "\"]";
            dot << ";\n";
        }
        dot << "  }\n";
    }
    // These edges join pins of different filters, so they are written outside the clusters, after
    // both ends have been declared in them.
    for (const auto& p : physical)
        dot << "  " << DotId(p.fromSubdevice, true, p.fromPin) << " -> " << DotId(p.toSubdevice, true, p.toPin)
            << " [style=bold, color=blue];\n";
    dot << "}\n";
    return dot.str();
}

// Runs Graphviz's dot on the graph; a one-line reason when it cannot.
void Render(const std::string& graph, const std::string& format, const std::string& path)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error("cannot run Graphviz: no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    // The child must not keep a copy of the write end. While it held one, dot would never see the
    // end of its input and would wait for ever.
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    std::string typeArg = "-T" + format;
    std::string outArg = "-o" + path;
    // argv points into typeArg and outArg, so both strings have to live until posix_spawnp has
    // returned.
    char* argv[] = {const_cast<char*>("dot"), typeArg.data(), outArg.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself and looks "dot" up on PATH.
    int spawned = posix_spawnp(&pid, "dot", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's read end closed, a dot that exits early makes write fail; with it open, a
    // graph larger than the pipe's buffer could block here.
    close(pipeFds[0]);
    if (spawned != 0) {
        close(pipeFds[1]);
        throw std::runtime_error("Graphviz is not installed (no 'dot' on PATH); --dot FILE writes the graph itself");
    }
    // A dot that stops reading must not end the tool with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    // A pipe may take less than it is offered, so the loop continues from what was written. An
    // error leaves written short, which the check at the end reports.
    while (written < graph.size()) {
        ssize_t n = write(pipeFds[1], graph.data() + written, graph.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // Closing comes before waitpid: dot reads until the end of its input, so waiting first would
    // leave both processes waiting for each other.
    close(pipeFds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Success needs the whole graph delivered, a normal exit and status 0; a dot ended by a signal
    // fails the second test.
    if (written < graph.size() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("Graphviz could not render " + path);
}

}  // namespace

void ApplyMixerSettings(sim::System& system, const MachineOptions& options, const std::vector<std::string>& settings)
{
    // Returns before the INF files are read and a client is opened, so a run without --mixer
    // settings sends the driver nothing from here.
    if (settings.empty()) return;
    // The session borrows the caller's running system through the client and leaves s.system null.
    // ResolveNode and Settings do without that pointer; SetNode reads the trace through it, so it
    // cannot be called here.
    Session s;
    s.names = LoadNames(options);
    s.client = std::make_unique<sim::FilterClient>(system);
    auto topology = s.client->Describe("Topology");
    if (!topology) throw std::runtime_error("the device has no \"Topology\" filter");
    s.topology = std::move(*topology);
    for (const std::string& setting : settings) {
        // Split at the first "=", with text required on both sides. "master_volume:left=-10dB"
        // gives the node "master_volume", the channel "left" and the value "-10dB".
        const size_t eq = setting.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == setting.size())
            throw UsageError("--mixer '" + setting +
                             "': give NODE=VALUE or NODE:CHANNEL=VALUE (master_volume=-10dB, "
                             "master_volume:left=-10dB)");
        // NODE:CHANNEL names one channel of the node.
        std::string nodeText = setting.substr(0, eq), channelText;
        if (const size_t colon = nodeText.find(':'); colon != std::string::npos) {
            channelText = nodeText.substr(colon + 1);
            nodeText.resize(colon);
        }
        const uint32_t id = ResolveNode(s, nodeText);
        const auto& node = s.topology.nodes[id];
        // Settings take effect in the order given, so a later one for the same node overrides an
        // earlier one. A refusal throws at once and leaves the earlier ones in place.
        for (const auto& [c, value] : Settings(s, id, setting.substr(eq + 1), channelText)) {
            auto reply = s.client->Set(id, PropertyOf(node.kind), c, value);
            if (!reply.Ok())
                throw std::runtime_error("--mixer " + setting + ": the driver refused it: " + Status(reply.status));
        }
    }
}

void MixerArgs::AddTo(CLI::App& app)
{
    AddMachineOptions(app, machine, trace);
    // The App pointer is kept because RunMixer asks it whether get was the subcommand parsed. get
    // and set both fill the same node field, which works because at most one of them can be given.
    get = app.add_subcommand("get", "print one node's value");
    get->add_option("node", node, "node id, enumerator name (master_volume) or display name")->required();
    AddMachineOptions(*get, machine, trace);
    set = app.add_subcommand("set", "set a node through the driver and print it: set NODE VALUE [CHANNEL], or "
                                    "several: set NODE=VALUE NODE:CHANNEL=VALUE ...");
    set->add_option("node", node, "node id, enumerator name (master_volume) or display name")->required();
    // VALUE and CHANNEL are read from what is left, in order, so that a value
    // such as -inf, which looks like an option, is taken as the value.
    set->allow_extras();
    set->footer("VALUE: -10dB, raw 1/65536 dB, -inf, depth 8, on/off/mute/unmute, or an input name (line);\n"
                "       what 'mixer get' prints, also 'left -10.50 dB, right -6.00 dB'\n"
                "CHANNEL: left or right (default: every channel of the node)");
    AddMachineOptions(*set, machine, trace);
    // Zero is allowed because plain `rilvex mixer` lists the nodes.
    app.require_subcommand(0, 1);
}

int RunMixer(const MixerArgs& args)
{
    Session s = Start(args.machine, args.trace);
    int result = 0;
    // --json: {"nodes": [...]} for the list and for what set set (with
    // "refused" when the driver refused one), {"node": {...}} for get.
    nlohmann::json json{{"nodes", nlohmann::json::array()}};
    // Captures result by reference, so it uses the value at the time of the call. The JSON is
    // written before Finish, so it appears even when a SET was refused or removal finds a leak.
    const auto finish = [&] {
        if (JsonOutput()) WriteRealStdout(json.dump(2) + "\n");
        return Finish(s, args.machine, result);
    };
    if (*args.get) {
        const uint32_t id = ResolveNode(s, args.node);
        if (JsonOutput())
            json = nlohmann::json{{"node", NodeJson(s, id)}};  // the text goes nowhere
        else
            std::printf("%s\n", NodeLine(s, id).c_str());
    } else if (*args.set) {
        // The extras that CLI11 did not match, in the order typed: VALUE and CHANNEL, or the
        // further NODE=VALUE words.
        std::vector<std::string> words = args.set->remaining();
        // An "=" in the first word selects the form with several settings. CLI11 has already taken
        // that word as the node, so it is put back at the front.
        if (args.node.find('=') != std::string::npos) {
            // set NODE=VALUE [NODE=VALUE ...], each NODE may be NODE:CHANNEL.
            words.insert(words.begin(), args.node);
            for (const std::string& word : words) {
                const size_t eq = word.find('=');
                if (eq == std::string::npos || eq == 0 || eq + 1 == word.size())
                    throw UsageError("set: give NODE VALUE [CHANNEL], or NODE=VALUE ... (each NODE may be "
                                     "NODE:CHANNEL), not '" + word + "'");
                std::string nodeText = word.substr(0, eq), channelText;
                if (const size_t colon = nodeText.find(':'); colon != std::string::npos) {
                    channelText = nodeText.substr(colon + 1);
                    nodeText.resize(colon);
                }
                // Each word is resolved and set before the next one is looked at, so words ahead
                // of a refused one have already taken effect.
                result = SetNode(s, ResolveNode(s, nodeText), word.substr(eq + 1), channelText, json);
                if (result) break;
            }
            return finish();
        }
        if (words.empty()) throw UsageError("set: a VALUE is required");
        if (words.size() > 2) throw UsageError("set: unexpected '" + words[2] + "'");
        result = SetNode(s, ResolveNode(s, args.node), words[0], words.size() > 1 ? words[1] : "", json);
    } else {
        ListNodes(s, json);
    }
    return finish();
}

void TopologyArgs::AddTo(CLI::App& app)
{
    AddMachineOptions(app, machine, trace);
    app.add_option("--dot", dot, "write the topology as a Graphviz graph to FILE")->check(WritableFile);
    auto* svgOption =
        app.add_option("--svg", svg, "render the graph to an SVG FILE (needs Graphviz)")->check(WritableFile);
    auto* pngOption =
        app.add_option("--png", png, "render the graph to a PNG FILE (needs Graphviz)")->check(WritableFile);
    // The exclusion means one run renders at most one image; --dot can be combined with either.
    svgOption->excludes(pngOption);
}

int RunTopology(const TopologyArgs& args)
{
    Session s = Start(args.machine, args.trace);
    std::vector<sim::FilterDescription> filters;
    // A subdevice that cannot be described is left out of the list, and so out of the text, the
    // JSON and the graph alike.
    for (const auto& name : s.client->Subdevices())
        if (auto f = s.client->Describe(name)) filters.push_back(std::move(*f));
    auto physical = s.client->PhysicalConnections();

    size_t total = physical.size();
    for (const auto& f : filters) {
        PrintFilter(s, f);
        total += f.connections.size();
    }
    std::printf("physical connections: %zu\n", physical.size());
    for (const auto& p : physical)
        std::printf("  %s pin %u -> %s pin %u\n", p.fromSubdevice.c_str(), p.fromPin, p.toSubdevice.c_str(), p.toPin);
    std::printf("connections:");
    for (const auto& f : filters) std::printf(" %s %zu,", f.subdevice.c_str(), f.connections.size());
    std::printf(" physical %zu, total %zu\n", physical.size(), total);

    if (JsonOutput()) WriteRealStdout(TopologyJson(s, filters, physical).dump(2) + "\n");

    // The graph is built from the descriptions already fetched, so the picture matches the printed
    // text. --dot needs only this string, while the two image formats pass it on to Graphviz.
    std::string graph = Dot(s, filters, physical);
    if (!args.dot.empty()) WriteFile(args.dot, graph);
    if (!args.svg.empty()) Render(graph, "svg", args.svg);
    if (!args.png.empty()) Render(graph, "png", args.png);
    return Finish(s, args.machine, 0);
}

}  // namespace tool
