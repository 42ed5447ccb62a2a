// rilvex info: start the device and say what the driver found.
#include "commands.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include <platform/system.h>

#include "common/interfaces.h"
#include "files.h"
#include "sim/status.h"

namespace tool {

namespace {

// An unknown type gives "?"; DeviceSummary stores the number beside the name, so it can still be
// told apart.
const char* CodecTypeName(ULONG type)
{
    switch (type) {
        case CodecUnknown: return "CodecUnknown";
        case CodecTesmar: return "CodecTesmar";
        case CodecUlkova: return "CodecUlkova";
        default: return "?";
    }
}

const char* SrcModeName(ULONG mode)
{
    switch (mode) {
        case NoSrc: return "NoSrc";
        case RequiredSrc: return "RequiredSrc";
        case StandardSrc: return "StandardSrc";
        case FullSrc: return "FullSrc";
        default: return "none";
    }
}

// The maker's variant number from Vendor ID2's low byte: bits 7..4 give bits
// 3..0, bit 3 gives bit 4.
unsigned Variant(uint16_t id2) { return ((id2 >> 4) & 0xF) | ((id2 & 0x8) << 1); }

// Returns null from 4 up, and DeviceSummary then leaves the variant out. Two numbers share the
// name "Ulkova", so the name alone doesn't identify the variant.
const char* VariantName(unsigned variant)
{
    static const char* const names[] = {"Tesmar", "Ulkova", "Framp", "Ulkova"};
    return variant < 4 ? names[variant] : nullptr;
}

std::string Narrow(const WCHAR* s)
{
    std::string out;
    // A null string gives an empty result. Each unit outside ASCII becomes "?", which keeps the
    // text valid UTF-8 for the JSON.
    for (; s && *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

}  // namespace

// Finds the port by comparing pointers, so it must be the same interface pointer that the
// subdevice was registered with. A port that matches none gives "?".
std::string SubdeviceName(plat::System& platform, PUNKNOWN port)
{
    for (ULONG i = 0; i < platform.SubdeviceCount(); ++i)
        if (platform.Subdevice(i).port == port) return Narrow(platform.Subdevice(i).name);
    return "?";
}

nlohmann::json DeviceSummary(sim::System& system)
{
    // Zeroed, like the two IDs below, so that whatever the driver calls don't fill in reads as 0.
    CODECCONFIGURATION config{};
    USHORT id1 = 0, id2 = 0;
    IPelk* pelk = system.Pelk();
    // The driver is called inside Enter, and the lambda stores its results in the locals above
    // through references.
    system.Enter([&] {
        pelk->GetCodecConfiguration(&config);
        pelk->PeekPelk(62, &id1);
        pelk->PeekPelk(63, &id2);
    });
    char vendor[16];
    std::snprintf(vendor, sizeof vendor, "%04X:%04X", id1, id2);
    nlohmann::json j;
    j["codec"] = {{"vendor_id", vendor},
                  {"type", CodecTypeName(config.ulCodecType)},
                  {"type_value", config.ulCodecType}};
    // The high byte of id2 must match as well, since the low byte carries the variant. 0x5A10
    // gives variant 1, "Ulkova". 0x5A28 gives 2 from the high bits plus 16 from bit 3, so 18,
    // which has no name and adds no variant fields.
    if (id1 == 0x5156 && (id2 & 0xFF00) == 0x5A00 && VariantName(Variant(id2))) {
        j["codec"]["variant"] = Variant(id2);
        j["codec"]["variant_name"] = VariantName(Variant(id2));
    }
    // The dual flag is tested first, so it wins if both are set.
    j["codecs"] = config.bDualCodec ? "dual (audio and modem)" : (config.bSingleCodec ? "single audio codec" : "?");
    j["src_mode"] = {{"name", SrcModeName(config.ulSrcMode)}, {"value", config.ulSrcMode}};
    // The comparison makes this a JSON true or false, which PrintDeviceSummary reads back as a
    // bool, rather than a number.
    j["aggressive_power_management"] = config.bAggressivePowerManagement != 0;
    plat::System& platform = system.Platform();
    // Created as an array up front, so that a device with no subdevices gives [] and not null.
    j["subdevices"] = nlohmann::json::array();
    for (ULONG i = 0; i < platform.SubdeviceCount(); ++i) j["subdevices"].push_back(Narrow(platform.Subdevice(i).name));
    j["physical_connections"] = nlohmann::json::array();
    for (ULONG i = 0; i < platform.ConnectionCount(); ++i) {
        const auto& c = platform.Connection(i);
        j["physical_connections"].push_back({{"from", SubdeviceName(platform, c.fromPort)},
                                             {"from_pin", c.fromPin},
                                             {"to", SubdeviceName(platform, c.toPort)},
                                             {"to_pin", c.toPin}});
    }
    return j;
}

void PrintDeviceSummary(sim::System& system, std::FILE* out)
{
    // Prints from the same JSON that --json writes, so the two can't disagree. A field renamed or
    // given another type in DeviceSummary must be changed here too, because get throws on a type
    // mismatch.
    const nlohmann::json j = DeviceSummary(system);
    const auto text = [](const nlohmann::json& v) { return v.get<std::string>(); };
    std::fprintf(out, "codec:        vendor ID %s, %s (%lu)", text(j["codec"]["vendor_id"]).c_str(),
                 text(j["codec"]["type"]).c_str(), j["codec"]["type_value"].get<unsigned long>());
    // The variant fields are optional, and reading a missing key of a const JSON object with [] is
    // undefined, so this test has to come first.
    if (j["codec"].contains("variant"))
        std::fprintf(out, ", variant %u (%s)", j["codec"]["variant"].get<unsigned>(),
                     text(j["codec"]["variant_name"]).c_str());
    std::fprintf(out, "\n");
    std::fprintf(out, "codecs:       %s\n", text(j["codecs"]).c_str());
    std::fprintf(out, "SRC mode:     %s (%lu)\n", text(j["src_mode"]["name"]).c_str(),
                 j["src_mode"]["value"].get<unsigned long>());
    std::fprintf(out, "aggressive power management: %s\n", j["aggressive_power_management"].get<bool>() ? "on" : "off");
    std::fprintf(out, "subdevices:  ");
    for (const auto& name : j["subdevices"]) std::fprintf(out, " \"%s\"", text(name).c_str());
    std::fprintf(out, "\n");
    // With no connections, " none" ends this line and the loop below prints nothing.
    std::fprintf(out, "physical connections:%s\n", j["physical_connections"].empty() ? " none" : "");
    for (const auto& c : j["physical_connections"])
        std::fprintf(out, "  %s pin %lu -> %s pin %lu\n", text(c["from"]).c_str(), c["from_pin"].get<unsigned long>(),
                     text(c["to"]).c_str(), c["to_pin"].get<unsigned long>());
}

int RunInfo(const MachineOptions& machineOptions)
{
    sim::Options options;
    std::string error;
    if (!machineOptions.Build(&options, &error)) throw UsageError(error);
    // The trace on stderr, as every subcommand has it: stdout holds what
    // the run found.
    if (!QuietOutput())
        options.onTrace = [](std::string_view line) {
            // stdout is buffered and stderr isn't; flushing first keeps trace lines and printed
            // text in order when both go to one terminal.
            std::fflush(stdout);
            // A string_view needn't end in a null character, so its length is passed as the
            // precision.
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
    // Set even with --quiet, so verifier messages are still shown.
    options.onViolation = [](std::string_view v) {
        std::fprintf(stderr, "rilvex: verifier: %.*s\n", static_cast<int>(v.size()), v.data());
    };

    // Takes the options over by move, so both callbacks must be in place by now and `options`
    // isn't used again.
    sim::System system(std::move(options));
    int32_t status = system.Boot();
    // Written before the status is looked at, so a failed start leaves its access log too.
    if (!machineOptions.ioLog.empty()) WriteFile(machineOptions.ioLog, system.AccessLogCsv());

    std::printf("start:        %s\n", sim::DescribeStatus(status).c_str());
    // Simulated time in nanoseconds, shown in seconds: 1500000 prints as 0.001500.
    std::printf("virtual time: %.6f s\n", static_cast<double>(system.NowNs()) / 1e9);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "rilvex: start failed: %s\n", sim::DescribeStatus(status).c_str());
        return 1;
    }
    PrintDeviceSummary(system, stdout);
    // Builds the summary afresh and adds the two figures that belong to the run, not the device.
    // WriteRealStdout still reaches the original output when printed text has been silenced.
    if (JsonOutput()) {
        nlohmann::json j = DeviceSummary(system);
        j["start"] = sim::DescribeStatus(status);
        j["virtual_time_s"] = static_cast<double>(system.NowNs()) / 1e9;
        WriteRealStdout(j.dump(2) + "\n");
    }
    uint32_t leaks = system.Remove();
    // Read after Remove, so that findings made during removal count as well. A leak or a finding
    // makes the exit code 1 even though the device started.
    if (leaks || !system.Violations().empty()) {
        std::fprintf(stderr, "rilvex: %u allocation(s) leaked, %zu verifier finding(s)\n", leaks,
                     system.Violations().size());
        return 1;
    }
    return 0;
}

}  // namespace tool
