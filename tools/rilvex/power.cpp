// rilvex power: a sequence of device power requests on a started device.
// rilvex spdif: the S/PDIF output of the maker's codec switched on or off.
#include "commands.h"

#include <charconv>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include <platform/system.h>

#include "files.h"
#include "sim/status.h"

namespace tool {

namespace {

// "D0" to "D3" in either case, or a raw state value in decimal.
bool ParseState(const std::string& text, uint32_t* state)
{
    // D0 to D3 become 1 to 4, one more than the digit, while a raw number passes through
    // unchanged; so "D0" and "1" make the same request, and "0" is reachable only as a raw number.
    if (text.size() == 2 && (text[0] == 'D' || text[0] == 'd') && text[1] >= '0' &&
        text[1] <= '3') {
        *state = static_cast<uint32_t>(text[1] - '0') + 1;
        return true;
    }
    // The whole text has to be the number: "5x" stops before the end and is refused, as are an
    // empty text, a sign and a value that does not fit 32 bits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *state);
    return ec == std::errc() && end == text.data() + text.size();
}

// Boots a system on the user's machine; the trace goes to stderr as it is
// written. Returns null after saying why on stderr.
std::unique_ptr<sim::System> Boot(const MachineOptions& machineOptions, bool modemInD3)
{
    sim::Options options;
    std::string error;
    // A bad option is thrown and not returned as null, so that null keeps one meaning for the
    // callers: the start failed and its status has been printed.
    if (!machineOptions.Build(&options, &error))
        throw UsageError(error);
    // The power state changes are worth seeing unless the user chose a mask.
    if (!options.debugMask)
        options.debugMask = 0x01000005;
    options.machine.modemInD3 = modemInD3;
    if (!QuietOutput())
        options.onTrace = [](std::string_view line) {
            // What was printed so far is flushed first, so that on a terminal the trace line
            // appears after the results that precede it.
            std::fflush(stdout);
            // A string_view carries no terminating zero, so its length goes along as the
            // precision.
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
    options.onViolation = [](std::string_view v) {
        std::fprintf(stderr, "rilvex: verifier: %.*s\n", static_cast<int>(v.size()), v.data());
    };
    auto system = std::make_unique<sim::System>(std::move(options));
    int32_t status = system->Boot();
    std::printf("start:        %s\n", sim::DescribeStatus(status).c_str());
    if (!NT_SUCCESS(status)) {
        // The callers return at once on null and never reach Finish, so the access log of a failed
        // start has to be written here.
        if (!machineOptions.ioLog.empty())
            WriteFile(machineOptions.ioLog, system->AccessLogCsv());
        std::fprintf(stderr, "rilvex: start failed: %s\n", sim::DescribeStatus(status).c_str());
        return nullptr;
    }
    return system;
}

// Removes the device; a leak or a verifier finding fails the run.
int Finish(sim::System& system, const MachineOptions& machineOptions, int result)
{
    // The log is written ahead of the removal, so it ends with the last request. The findings are
    // read after Remove and so include those the removal itself brings up.
    if (!machineOptions.ioLog.empty())
        WriteFile(machineOptions.ioLog, system.AccessLogCsv());
    uint32_t leaks = system.Remove();
    // Either kind of finding overrides `result`: a run whose requests all succeeded still exits 1
    // when one allocation is left over.
    if (leaks || !system.Violations().empty()) {
        std::fprintf(stderr, "rilvex: %u allocation(s) leaked, %zu verifier finding(s)\n", leaks,
                     system.Violations().size());
        return 1;
    }
    return result;
}

// The repeatable machine options take one value each, so that the
// positional arguments after them stay positional.
void AddMachineOptions(CLI::App& app, MachineOptions& machine)
{
    machine.AddTo(app);
    // This needs the options to be registered already, because get_option throws for a name the
    // app does not have; hence the call to AddTo first.
    for (const char* name : {"--set", "--registry"}) app.get_option(name)->allow_extra_args(false);
    app.get_option("--debug-mask")
        ->description("initial ulDebugOut, hex (default 1000005: 5 and the power states)");
}

}  // namespace

void PowerArgs::AddTo(CLI::App& app)
{
    AddMachineOptions(app, machine);
    app.add_flag("--modem-d3", modemInD3,
                 "the modem side is in D3 (GLOB_STA MD3 set) when the device starts");
    // This option gathers the positional arguments, so in "--set a=1 D3 D0" the limit of one value
    // per --set is what leaves D3 and D0 to it.
    app.add_option("states", states,
                   "requests in order: D0 D1 D2 D3, or a raw state value such as 0 or 5")
        ->required();
    timeline.AddTo(app);
}

void SpdifArgs::AddTo(CLI::App& app)
{
    AddMachineOptions(app, machine);
    app.add_flag("--modem-d3", modemInD3,
                 "the modem side is in D3 (GLOB_STA MD3 set) when the device starts");
    app.add_option("setting", setting, "on or off")
        ->required()
        ->check(CLI::IsMember({"on", "off"}));
}

int RunPower(const PowerArgs& args)
{
    // The whole list is parsed before the system boots, so a mistyped last request is reported
    // without the earlier ones having run.
    std::vector<uint32_t> states;
    for (const auto& text : args.states) {
        uint32_t state = 0;
        if (!ParseState(text, &state))
            throw UsageError("power: expected D0 to D3 or a number, got '" + text + "'");
        states.push_back(state);
    }
    auto system = Boot(args.machine, args.modemInD3);
    if (!system)
        return 1;
    // Started once the boot is over, so the start itself lies before it. It is declared after the
    // system and therefore destroyed before it.
    const std::unique_ptr<sim::Timeline> timeline = args.timeline.Start(*system);

    int result = 0;
    nlohmann::json requests = nlohmann::json::array();
    for (uint32_t state : states) {
        int32_t status = system->RequestPower(state);
        // A refused request ends the sequence, because the later ones assume the state it should
        // have reached. The loop is left by break, not return, so that the timeline, the JSON and
        // Finish still follow.
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "rilvex: power %s refused: %s\n",
                         sim::PowerStateName(state).c_str(), sim::DescribeStatus(status).c_str());
            requests.push_back({{"request", sim::PowerStateName(state)}, {"status", sim::DescribeStatus(status)}});
            result = 1;
            break;
        }
        const sim::PowerView v = system->PowerStatus();
        // "0x" with four digits and the terminating zero takes 7 bytes, with eight digits 11.
        char reg26[8], globCnt[12];
        std::snprintf(reg26, sizeof reg26, "0x%04X", v.powerDown);
        std::snprintf(globCnt, sizeof globCnt, "0x%08X", v.globalControl);
        // The registers go into the JSON as hex strings, since JSON has no hex numbers, and the
        // flags as 0 or 1, the way the text line below shows them.
        requests.push_back({{"request", sim::PowerStateName(state)},
                            {"status", sim::DescribeStatus(status)},
                            {"state", sim::PowerStateName(v.driverState)},
                            {"codec_0x26", reg26},
                            {"glob_cnt", globCnt},
                            {"ad3", static_cast<int>(v.ad3)},
                            {"md3", static_cast<int>(v.md3)},
                            {"m_bAccessNotAllowed", static_cast<int>(v.accessNotAllowed)},
                            {"virtual_time_s", static_cast<double>(system->NowNs()) / 1e9}});
        std::printf(
            "%s: state %s, 0x26 0x%04X, GLOB_CNT 0x%08X, AD3 %d, MD3 %d, m_bAccessNotAllowed %d, "
            "%.6f s\n",
            sim::PowerStateName(state).c_str(), sim::PowerStateName(v.driverState).c_str(),
            v.powerDown, v.globalControl, v.ad3, v.md3, v.accessNotAllowed,
            static_cast<double>(system->NowNs()) / 1e9);
    }
    args.timeline.Write(timeline.get());
    if (JsonOutput()) WriteRealStdout(nlohmann::json{{"start", sim::DescribeStatus(0)}, {"requests", requests}}.dump(2) + "\n");
    return Finish(*system, args.machine, result);
}

int RunSpdif(const SpdifArgs& args)
{
    auto system = Boot(args.machine, args.modemInD3);
    if (!system)
        return 1;
    // The option's IsMember check admits two words, so whatever is not "on" here is "off".
    const bool on = args.setting == "on";
    int32_t status = system->SetSpdif(on);
    std::printf("%s: %s\n", on ? "TurnOnSPDIF" : "TurnOffSPDIF",
                sim::DescribeStatus(status).c_str());
    // Read back from the codec whether or not the call succeeded, so the line shows what the
    // register holds and not what was asked for.
    std::printf("0x68: 0x%04X\n", system->Machine().CodecRegister(0, 0x68));
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "rilvex: spdif %s failed: %s\n", args.setting.c_str(),
                     sim::DescribeStatus(status).c_str());
    }
    // A failed switch still goes through Finish, so the device is removed and leaks are counted on
    // that path too.
    return Finish(*system, args.machine, NT_SUCCESS(status) ? 0 : 1);
}

}  // namespace tool
