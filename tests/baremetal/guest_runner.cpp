// Runs the bare-metal guest on QEMU's AC'97 device twice, at the same time,
// and judges both consoles and the audio the device put out.
//
// The run with QEMU's null audio backend also records (the wav backend has
// no capture voice): the start with another maker's codec must succeed with
// the traces such a start gives, on resources taken from the PCI function,
// and must read the same as the same start on our simulated machine; every
// stream must run to its end at the rate the guest programmed, with its
// position at its length, interrupts served and no packet lost; removal
// must leave nothing behind.
//
// The run with the wav backend plays the same signals. Its file is a pipe
// (QEMU's stdout): the backend opens its file again for each stream, which
// would truncate a regular file, so the pipe carries one WAV header and the
// stream's samples per stream, the header's sizes unpatched. Every signal
// the guest reports must appear in it sample-exactly and in order. The
// guest's settings put Master and PCM Out at 0x0000, which QEMU's codec
// treats as unity gain, so the samples arrive as played.
//
// Exits 77 (skipped) when QEMU or the 32-bit toolchain is missing.
//
//   guest_runner --cmake CMAKE --build-dir DIR --guest GUEST.elf --settings SETTINGS.reg
//                --log SERIAL.log --guest-built 0|1
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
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

// Starts a program, its stdout on stdoutFd when that is not -1; its pid, or
// -1.
pid_t Spawn(const std::vector<std::string>& command, int stdoutFd = -1, int closeFd = -1)
{
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (closeFd >= 0)
        posix_spawn_file_actions_addclose(&actions, closeFd);
    pid_t pid;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// The program's exit status, or -1 when it did not run or was killed.
int Wait(pid_t pid)
{
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& command) { return Wait(Spawn(command)); }

// QEMU on the guest, bounded by a time-out, the console on COM1 into log.
std::vector<std::string> QemuCommand(const std::string& qemu, const std::string& guest,
                                     const std::string& audiodev, const std::string& append,
                                     const std::string& log)
{
    return {"timeout", "-k", "5", kQemuTimeoutSeconds, qemu, "-nodefaults", "-no-reboot",
            "-kernel", guest, "-append", append, "-audiodev", audiodev, "-device",
            "AC97,audiodev=snd0", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-display", "none", "-monitor", "none", "-serial", "file:" + log, "-icount",
            "shift=0,sleep=off"};
}

// One stream's audio as QEMU's wav backend wrote it.
struct WavPiece {
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned bits = 0;
    std::vector<int16_t> samples;
};

// Splits the backend's output into its WAV files: a 44-byte canonical
// header (RIFF, WAVE, a 16-byte fmt chunk, data) and samples up to the next
// header. The sizes in the headers are not used: on a pipe the backend
// cannot go back to write them.
std::vector<WavPiece> SplitWav(const std::vector<uint8_t>& bytes)
{
    auto isHeader = [&](size_t at) {
        return at + 44 <= bytes.size() && std::memcmp(&bytes[at], "RIFF", 4) == 0 &&
               std::memcmp(&bytes[at + 8], "WAVEfmt ", 8) == 0 &&
               std::memcmp(&bytes[at + 36], "data", 4) == 0;
    };
    auto u16 = [&](size_t at) { return unsigned(bytes[at] | bytes[at + 1] << 8); };
    std::vector<WavPiece> pieces;
    size_t at = 0;
    while (isHeader(at)) {
        WavPiece piece;
        piece.channels = u16(at + 22);
        piece.rate = u16(at + 24) | u16(at + 26) << 16;
        piece.bits = u16(at + 34);
        size_t end = at + 44;
        while (end < bytes.size() && !isHeader(end)) ++end;
        for (size_t i = at + 44; i + 1 < end; i += 2)
            piece.samples.push_back(static_cast<int16_t>(u16(i)));
        pieces.push_back(std::move(piece));
        at = end;
    }
    return pieces;
}

// The guest's test signal: a 32-bit xorshift seeded from the rate and the
// stream's number among those at that rate, the top half of each state.
std::vector<int16_t> TestSignal(uint32_t rate, uint32_t index, uint32_t frames)
{
    uint32_t state = 0x9E3779B9u ^ rate ^ (index * 0x01000193u);
    std::vector<int16_t> out(2 * size_t{frames});
    for (auto& s : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        s = static_cast<int16_t>(state >> 16);
    }
    return out;
}

struct StreamLine {
    unsigned rate = 0;
    unsigned long long frames = 0, packets = 0, cancelled = 0, shortPackets = 0, bytes = 0,
                       total = 0, position = 0, interrupts = 0;
    unsigned rateRegister = 0;
    double seconds = 0;
    bool finished = false;
};

// "<what> rate R frames F: open ... run ..., finished in S s, packets ..."
std::vector<StreamLine> StreamLines(const std::vector<std::string>& guest, std::string_view what)
{
    std::vector<StreamLine> out;
    const std::string format = std::string(what) +
                               " rate %u frames %llu: open %*s run %*s %n";
    for (const auto& l : guest) {
        StreamLine s;
        int at = -1;
        if (std::sscanf(l.c_str(), format.c_str(), &s.rate, &s.frames, &at) < 2 || at < 0)
            continue;
        s.finished = l.compare(size_t(at), 9, "finished ") == 0;
        const char* rest = std::strstr(l.c_str(), " in ");
        if (!rest ||
            std::sscanf(rest,
                        " in %lf s, packets %llu (cancelled %llu, short %llu), bytes %llu of %llu, "
                        "position %llu, interrupts %llu, rate register %u",
                        &s.seconds, &s.packets, &s.cancelled, &s.shortPackets, &s.bytes, &s.total,
                        &s.position, &s.interrupts, &s.rateRegister) != 9)
            s.finished = false;
        out.push_back(s);
    }
    return out;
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
    const std::string wavLog = log + ".wav-run";
    std::filesystem::remove(log);
    std::filesystem::remove(wavLog);
    auto started = std::chrono::steady_clock::now();
    // The null backend paces the engines at the programmed rates and has a
    // capture voice; 1 ms audio timer ticks for both runs.
    pid_t nullRun = Spawn(QemuCommand(qemu, args["--guest"], "none,id=snd0,timer-period=1000",
                                      "record", log));
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        std::printf("FAILED: no pipe for the wav backend\n");
        return 1;
    }
    pid_t wavRun = Spawn(QemuCommand(qemu, args["--guest"],
                                     "wav,id=snd0,path=/dev/stdout,out.mixing-engine=off,"
                                     "timer-period=1000",
                                     "play", wavLog),
                         pipeFds[1], pipeFds[0]);
    close(pipeFds[1]);
    std::vector<uint8_t> wavBytes;
    std::array<uint8_t, 65536> chunk;
    for (ssize_t n; (n = read(pipeFds[0], chunk.data(), chunk.size())) > 0;)
        wavBytes.insert(wavBytes.end(), chunk.begin(), chunk.begin() + n);
    close(pipeFds[0]);
    int wavStatus = Wait(wavRun);
    int status = Wait(nullRun);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    auto lines = ReadLines(log);
    auto guest = Tagged(lines, "guest: ");
    auto trace = Tagged(lines, "trace: ");
    auto verifier = Tagged(lines, "verifier: ");
    for (const auto& l : lines) std::printf("| %s\n", l.c_str());
    auto wavLines = ReadLines(wavLog);
    auto wavGuest = Tagged(wavLines, "guest: ");
    for (const auto& l : wavGuest) std::printf("wav run | %s\n", l.c_str());
    std::printf("QEMU exit status %d (null backend), %d (wav backend), wall time of both runs %.2f s\n",
                status, wavStatus, wall);

    Verdict verdict;
    verdict.Check(status == kGuestSuccess,
                  "QEMU exit status " + std::to_string(status) + ", expected " +
                      std::to_string(kGuestSuccess) +
                      " (the guest's success; 35 is its failure, 124 the time-out)");
    verdict.Check(FindStarting(guest, "PASS") && !FindStarting(guest, "FAIL"),
                  "the guest reports a failed step");
    verdict.Check(verifier.empty(), "the verifier reported findings");
    verdict.Check(wavStatus == kGuestSuccess && FindStarting(wavGuest, "PASS") &&
                      Tagged(wavLines, "verifier: ").empty(),
                  "the run with the wav backend failed: QEMU exit status " +
                      std::to_string(wavStatus));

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
    // The start's lines, up to its last one: what the streams and the power
    // cycle trace afterwards is judged by the streams' own checks.
    auto startOf = [](const std::vector<std::string>& from) {
        std::vector<std::string> out;
        for (const auto& l : from) {
            if (!NamesResources(l))
                out.push_back(l);
            if (l == kStartLines[std::size(kStartLines) - 1])
                break;
        }
        return out;
    };
    std::vector<std::string> guestTrace = startOf(trace), simTrace = startOf(simStart.trace);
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

    verdict.Check(FindStarting(guest, "RemoveDevice leaks 0") != nullptr &&
                      FindStarting(wavGuest, "RemoveDevice leaks 0") != nullptr,
                  "the removal left pool behind");

    // The rates the standard SRC mode admits, in the guest's order; 32000 is
    // refused. A stream paced by the null backend lasts its length at the
    // programmed rate (to within the last packets the engine fetches ahead).
    const std::vector<unsigned> admitted = {8000, 11025, 16000, 22050, 44100, 48000};
    verdict.Check(FindStarting(guest, "play rate 32000 refused") != nullptr,
                  "32000 Hz was not refused in the standard SRC mode");
    double audioSeconds = 0;
    for (auto [run, what] : {std::pair{&guest, "play"}, std::pair{&wavGuest, "play"},
                             std::pair{&guest, "record"}}) {
        auto streams = StreamLines(*run, what);
        std::vector<unsigned> rates;
        for (const auto& st : streams) {
            rates.push_back(st.rate);
            audioSeconds += double(st.frames) / st.rate;
            const std::string name = std::string(what) + " at " + std::to_string(st.rate) + " Hz";
            verdict.Check(st.finished && st.cancelled == 0 && st.shortPackets == 0 &&
                              st.bytes == st.frames * 4 && st.total == st.bytes &&
                              st.position == st.bytes,
                          name + ": the stream did not run whole to its length");
            verdict.Check(st.interrupts >= st.packets && st.packets > 0,
                          name + ": fewer interrupts than packets");
            verdict.Check(st.rateRegister == st.rate, name + ": the codec's rate register reads " +
                                                          std::to_string(st.rateRegister));
            const double expected = double(st.frames) / st.rate;
            if (run == &guest)
                verdict.Check(st.seconds > 0.8 * expected && st.seconds < 1.2 * expected,
                              name + ": took " + std::to_string(st.seconds) + " s, not " +
                                  std::to_string(expected) + " s");
        }
        if (std::string_view(what) == "play")
            verdict.Check(rates == admitted, "the guest did not play every admitted rate once");
        else
            verdict.Check(rates.size() == 1, "the guest did not record once");
    }
    verdict.Check(FindStarting(guest, "power D3 0x00000000") && FindStarting(guest, "power D0 0x00000000"),
                  "no D3 and back to D0 between two streams");

    // Sample-exact and in order: each signal where the previous one ended or
    // later, whole inside one of the backend's files.
    auto pieces = SplitWav(wavBytes);
    std::printf("wav backend: %zu bytes, %zu files\n", wavBytes.size(), pieces.size());
    size_t piece = 0, from = 0, found = 0;
    std::vector<std::string> signals;
    for (const auto& l : wavGuest)
        if (l.starts_with("signal "))
            signals.push_back(l);
    for (const auto& l : signals) {
        unsigned number = 0, rate = 0, index = 0;
        unsigned long long frames = 0;
        if (std::sscanf(l.c_str(), "signal %u rate %u index %u frames %llu", &number, &rate, &index,
                        &frames) != 4)
            continue;
        const auto expected = TestSignal(rate, index, unsigned(frames));
        bool hit = false;
        for (; piece < pieces.size() && !hit; ++piece, from = 0) {
            const auto& p = pieces[piece];
            if (p.channels != 2 || p.bits != 16)
                continue;
            auto at = std::search(p.samples.begin() + ptrdiff_t(from), p.samples.end(),
                                  expected.begin(), expected.end());
            if (at != p.samples.end()) {
                hit = true;
                std::printf("signal %u (%u Hz, %llu frames) exact in file %zu (header %u Hz) at "
                            "frame %td\n",
                            number, rate, frames, piece, p.rate, (at - p.samples.begin()) / 2);
                from = size_t(at - p.samples.begin()) + expected.size();
                break;
            }
        }
        verdict.Check(hit, "signal " + std::to_string(number) + " at " + std::to_string(rate) +
                               " Hz is not in the wav output sample-exactly after the one before");
        found += hit;
    }
    verdict.Check(signals.size() == admitted.size() && found == signals.size(),
                  "not every played signal was found in the wav output");
    std::printf("audio carried: %.2f s over both runs\n", audioSeconds);

    std::printf("%s\n", verdict.Failures() ? "guest run FAILED" : "guest run passed");
    return verdict.Failures() ? 1 : 0;
}
