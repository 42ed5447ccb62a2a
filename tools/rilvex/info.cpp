// rilvex info: start the device and say what the driver found.
#include "commands.h"

#include <cstdio>

#include <platform/system.h>

#include "common/interfaces.h"
#include "sim/status.h"

namespace tool {

namespace {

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

const char* VariantName(unsigned variant)
{
    static const char* const names[] = {"Tesmar", "Ulkova", "Framp", "Ulkova"};
    return variant < 4 ? names[variant] : nullptr;
}

std::string Narrow(const WCHAR* s)
{
    std::string out;
    for (; s && *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

}  // namespace

std::string SubdeviceName(plat::System& platform, PUNKNOWN port)
{
    for (ULONG i = 0; i < platform.SubdeviceCount(); ++i)
        if (platform.Subdevice(i).port == port) return Narrow(platform.Subdevice(i).name);
    return "?";
}

void PrintDeviceSummary(sim::System& system, std::FILE* out)
{
    CODECCONFIGURATION config{};
    USHORT id1 = 0, id2 = 0;
    IPelk* pelk = system.Pelk();
    system.Enter([&] {
        pelk->GetCodecConfiguration(&config);
        pelk->PeekPelk(62, &id1);
        pelk->PeekPelk(63, &id2);
    });
    bool makers = id1 == 0x5156 && (id2 & 0xFF00) == 0x5A00 && VariantName(Variant(id2));
    std::fprintf(out, "codec:        vendor ID %04X:%04X, %s (%lu)", id1, id2, CodecTypeName(config.ulCodecType),
                 static_cast<unsigned long>(config.ulCodecType));
    if (makers) std::fprintf(out, ", variant %u (%s)", Variant(id2), VariantName(Variant(id2)));
    std::fprintf(out, "\n");
    std::fprintf(out, "codecs:       %s\n",
                 config.bDualCodec ? "dual (audio and modem)" : (config.bSingleCodec ? "single audio codec" : "?"));
    std::fprintf(out, "SRC mode:     %s (%lu)\n", SrcModeName(config.ulSrcMode), static_cast<unsigned long>(config.ulSrcMode));
    std::fprintf(out, "aggressive power management: %s\n", config.bAggressivePowerManagement ? "on" : "off");

    plat::System& platform = system.Platform();
    std::fprintf(out, "subdevices:  ");
    for (ULONG i = 0; i < platform.SubdeviceCount(); ++i)
        std::fprintf(out, " \"%s\"", Narrow(platform.Subdevice(i).name).c_str());
    std::fprintf(out, "\n");
    std::fprintf(out, "physical connections:%s\n", platform.ConnectionCount() ? "" : " none");
    for (ULONG i = 0; i < platform.ConnectionCount(); ++i) {
        const auto& c = platform.Connection(i);
        std::fprintf(out, "  %s pin %lu -> %s pin %lu\n", SubdeviceName(platform, c.fromPort).c_str(),
                     static_cast<unsigned long>(c.fromPin), SubdeviceName(platform, c.toPort).c_str(),
                     static_cast<unsigned long>(c.toPin));
    }
}

int RunInfo(const MachineOptions& machineOptions)
{
    sim::Options options;
    std::string error;
    if (!machineOptions.Build(&options, &error)) throw UsageError(error);
    // The trace on stderr, as every subcommand has it: stdout holds what
    // the run found.
    options.onTrace = [](std::string_view line) {
        std::fflush(stdout);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    options.onViolation = [](std::string_view v) {
        std::fprintf(stderr, "rilvex: verifier: %.*s\n", static_cast<int>(v.size()), v.data());
    };

    sim::System system(std::move(options));
    int32_t status = system.Boot();
    if (!machineOptions.ioLog.empty()) WriteFile(machineOptions.ioLog, system.AccessLogCsv());

    std::printf("start:        %s\n", sim::DescribeStatus(status).c_str());
    std::printf("virtual time: %.6f s\n", static_cast<double>(system.NowNs()) / 1e9);
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "rilvex: start failed: %s\n", sim::DescribeStatus(status).c_str());
        return 1;
    }
    PrintDeviceSummary(system, stdout);
    uint32_t leaks = system.Remove();
    if (leaks || !system.Violations().empty()) {
        std::fprintf(stderr, "rilvex: %u allocation(s) leaked, %zu verifier finding(s)\n", leaks,
                     system.Violations().size());
        return 1;
    }
    return 0;
}

}  // namespace tool
