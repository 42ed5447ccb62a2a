// Runs the bare-metal guest on QEMU's AC'97 device and judges its console:
// the start with another maker's codec must succeed with the traces such a
// start gives, on resources taken from the PCI function, and must read the
// same as the same start on our simulated machine; removal must leave
// nothing behind. Exits 77 (skipped) when QEMU or the 32-bit toolchain is
// missing.
//
//   guest_runner --cmake CMAKE --build-dir DIR --guest GUEST.elf --settings SETTINGS.reg
//                --log SERIAL.log --guest-built 0|1
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/interfaces.h"
#include "sim/regfile.h"
#include "sim/system.h"

extern "C" char** environ;

namespace {

constexpr int kSkip = 77;
constexpr int kGuestSuccess = 33;  // isa-debug-exit: (0x10 << 1) | 1
constexpr const char* kQemuTimeoutSeconds = "90";

// The lines a start with another maker's codec and the override gives, in
// order: the provisional SRC choice, the override, the single codec, the
// final SRC choice.
constexpr std::string_view kStartLines[] = {
    "rilvex Hw: Using standard SRC.",
    "rilvex Hw: Vendor specific registers will be disabled!",
    "rilvex Hw: Single audio codec configuration.",
    "rilvex Hw: Audio codec only detected.",
    "rilvex Hw: Using standard SRC.",
    "rilvex Entry: Start device completed successfully!",
};

std::map<std::string, std::string> ParseArgs(int argc, char** argv)
{
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    return args;
}

std::string FindInPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        auto candidate = std::filesystem::path(dir) / program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return {};
}

// Runs a program to its end; its exit status, or -1 when it could not run or
// was killed.
int Run(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines with the prefix, without it.
std::vector<std::string> Tagged(const std::vector<std::string>& lines, std::string_view prefix)
{
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(prefix))
            out.push_back(l.substr(prefix.size()));
    return out;
}

const std::string* FindStarting(const std::vector<std::string>& lines, std::string_view start)
{
    for (const auto& l : lines)
        if (l.starts_with(start))
            return &l;
    return nullptr;
}

std::string Hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The trace lines that name the resources differ between two machines by
// design; they are checked against the PCI function instead.
bool NamesResources(const std::string& line)
{
    return line.find("    Port 0x") != std::string::npos ||
           line.find("    IRQ  0x") != std::string::npos;
}

struct SimStart {
    int32_t status = 0;
    std::vector<std::string> trace;
    CODECCONFIGURATION config{};
    double seconds = 0;
};

// The same start on the simulated machine: another maker's codec with
// variable-rate audio, the guest's settings.
SimStart StartOnSimulatedMachine(const std::vector<sim::RegValue>& settings)
{
    sim::Options options;
    options.machine.primary.model = machine::CodecModel::Other;
    options.registry = settings;
    sim::System system(options);
    SimStart out;
    out.status = system.Boot();
    out.seconds = static_cast<double>(system.NowNs()) / 1e9;
    if (IPelk* pelk = system.Pelk())
        system.Enter([&] { pelk->GetCodecConfiguration(&out.config); });
    system.Remove();
    out.trace = system.Trace();
    return out;
}

class Verdict {
public:
    void Check(bool ok, const std::string& what)
    {
        if (!ok) {
            std::printf("FAILED: %s\n", what.c_str());
            ++m_failures;
        }
    }
    int Failures() const { return m_failures; }

private:
    int m_failures = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    auto args = ParseArgs(argc, argv);
    if (args["--guest-built"] != "1") {
        std::printf(
            "SKIP: the guest is not built: the compiler cannot make 32-bit freestanding "
            "code (install g++-multilib, then configure again)\n");
        return kSkip;
    }
    std::string qemu = FindInPath("qemu-system-i386");
    if (qemu.empty()) {
        std::printf("SKIP: qemu-system-i386 is not installed (Debian package qemu-system-x86)\n");
        return kSkip;
    }

    if (Run({args["--cmake"], "--build", args["--build-dir"], "--target", "rilvex_guest"}) != 0) {
        std::printf("FAILED: the guest did not build\n");
        return 1;
    }

    std::ifstream regFile(args["--settings"], std::ios::binary);
    std::string regText{std::istreambuf_iterator<char>(regFile), std::istreambuf_iterator<char>()};
    auto parsed = sim::ParseRegFile(regText);
    if (!std::holds_alternative<sim::RegFile>(parsed)) {
        std::printf("FAILED: %s does not parse\n", args["--settings"].c_str());
        return 1;
    }
    const auto& settings = std::get<sim::RegFile>(parsed).values;

    const std::string log = args["--log"];
    std::filesystem::remove(log);
    auto started = std::chrono::steady_clock::now();
    int status = Run({"timeout",
                      "-k",
                      "5",
                      kQemuTimeoutSeconds,
                      qemu,
                      "-nodefaults",
                      "-no-reboot",
                      "-kernel",
                      args["--guest"],
                      "-audiodev",
                      "none,id=snd0",
                      "-device",
                      "AC97,audiodev=snd0",
                      "-device",
                      "isa-debug-exit,iobase=0xf4,iosize=0x04",
                      "-display",
                      "none",
                      "-monitor",
                      "none",
                      "-serial",
                      "file:" + log,
                      "-icount",
                      "shift=0,sleep=off"});
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    auto lines = ReadLines(log);
    auto guest = Tagged(lines, "guest: ");
    auto trace = Tagged(lines, "trace: ");
    auto verifier = Tagged(lines, "verifier: ");
    for (const auto& l : lines) std::printf("| %s\n", l.c_str());
    std::printf("QEMU exit status %d, wall time %.2f s\n", status, wall);

    Verdict verdict;
    verdict.Check(status == kGuestSuccess,
                  "QEMU exit status " + std::to_string(status) + ", expected " +
                      std::to_string(kGuestSuccess) +
                      " (the guest's success; 35 is its failure, 124 the time-out)");
    verdict.Check(FindStarting(guest, "PASS") && !FindStarting(guest, "FAIL"),
                  "the guest reports a failed step");
    verdict.Check(verifier.empty(), "the verifier reported findings");

    // Under -icount shift=0 one instruction is one nanosecond of guest time
    // and the time-stamp counter follows that clock: the PIT calibration
    // must find 1 GHz.
    unsigned long long tscHz = 0;
    unsigned spins = 0;
    if (const auto* l = FindStarting(guest, "time-stamp counter "))
        std::sscanf(l->c_str(), "time-stamp counter %llu Hz, spin loop %u", &tscHz, &spins);
    verdict.Check(tscHz > 995'000'000 && tscHz < 1'005'000'000,
                  "the counter calibrates to " + std::to_string(tscHz) + " Hz, not 1 GHz");

    // The resource list is what the PCI function was given.
    unsigned bar0 = 0, bar0Length = 0, bar1 = 0, bar1Length = 0, line = 0, pin = 0;
    if (const auto* l = FindStarting(guest, "bar0 "))
        std::sscanf(l->c_str(),
                    "bar0 io 0x%X length 0x%X, bar1 io 0x%X length 0x%X, interrupt line %u pin %u",
                    &bar0, &bar0Length, &bar1, &bar1Length, &line, &pin);
    verdict.Check(bar0 && bar0Length == 0x400 && bar1 && bar1Length == 0x100 && line && pin == 1,
                  "the PCI function's BARs and interrupt are not those of QEMU's AC97");
    auto has = [&](const std::string& text) {
        return std::find(trace.begin(), trace.end(), text) != trace.end();
    };
    verdict.Check(has("rilvex Hw:     Port " + Hex(bar0) + " for the Codec") &&
                      has("rilvex Hw:     Port " + Hex(bar1) + " for the ICH") &&
                      has("rilvex Hw:     IRQ  " + Hex(line)),
                  "the driver was not started on BAR0, BAR1 and the interrupt line");

    size_t next = 0;
    for (auto expected : kStartLines) {
        while (next < trace.size() && trace[next] != expected) ++next;
        verdict.Check(next < trace.size(),
                      "missing or out of order: \"" + std::string(expected) + "\"");
        if (next < trace.size())
            ++next;
    }

    // The simulated machine with the same kind of codec must give the same
    // driver trace and configuration.
    SimStart simStart = StartOnSimulatedMachine(settings);
    verdict.Check(simStart.status == 0, "the start on the simulated machine failed");
    std::vector<std::string> guestTrace, simTrace;
    for (const auto& l : trace)
        if (!NamesResources(l))
            guestTrace.push_back(l);
    for (const auto& l : simStart.trace)
        if (!NamesResources(l))
            simTrace.push_back(l);
    verdict.Check(guestTrace == simTrace,
                  "the driver's trace differs from its trace on the simulated machine");
    if (guestTrace != simTrace)
        for (const auto& l : simTrace) std::printf("sim | %s\n", l.c_str());

    unsigned type = 99, src = 99, aggressive = 99;
    char codecs[16] = {};
    if (const auto* l = FindStarting(guest, "codec "))
        std::sscanf(l->c_str(),
                    "codec %*X:%*X type %u, %15s codec, SRC mode %u, aggressive power %u", &type,
                    codecs, &src, &aggressive);
    verdict.Check(type == simStart.config.ulCodecType && src == simStart.config.ulSrcMode &&
                      std::string(codecs) == (simStart.config.bSingleCodec ? "single" : "dual") &&
                      aggressive == simStart.config.bAggressivePowerManagement,
                  "the codec configuration differs from the one on the simulated machine");

    // The wait for a secondary codec runs on the guest's calibrated clock.
    double startSeconds = 0;
    if (const auto* l = FindStarting(guest, "StartDevice "))
        std::sscanf(l->c_str(), "StartDevice %*s in %lf", &startSeconds);
    std::printf("start: %.6f s on the guest, %.6f s on the simulated machine\n", startSeconds,
                simStart.seconds);
    verdict.Check(startSeconds >= 1.0 && startSeconds < 1.1,
                  "the start did not take the driver's 1 s wait for a secondary codec");

    verdict.Check(FindStarting(guest, "RemoveDevice leaks 0") != nullptr,
                  "the removal left pool behind");

    std::printf("%s\n", verdict.Failures() ? "guest run FAILED" : "guest run passed");
    return verdict.Failures() ? 1 : 0;
}
