// Runs the bare-metal guest on QEMU's AC'97 device three times, at the same
// time, and judges the consoles, the audio the device put out and what it
// recorded.
//
// The run with QEMU's null audio backend also records (the wav backend has
// no capture voice): the start with another maker's codec must succeed with
// the traces such a start gives, on resources taken from the PCI function,
// and must read the same as the same start on our simulated machine; every
// stream must run to its end at the rate the guest programmed, with its
// position at its length, interrupts served and no packet lost; removal
// must leave nothing behind.
//
// The run with the wav backend plays the same signals, then the scenarios
// (odd packet sizes, a short and a long stream, a PAUSE, a STOP and a D3 in
// the middle of a stream). Its file is a pipe (QEMU's stdout): the backend
// opens its file again for each stream, which would truncate a regular
// file, so the pipe carries one WAV header and the stream's samples per
// open, the header's sizes unpatched. The files one after the other must
// hold every played signal exactly and back to back, nothing missing, extra
// or changed; a negative control spoils the expected data three ways and
// must see each caught. The guest's settings put Master and PCM Out at
// 0x0000, which QEMU's codec treats as unity gain, so the samples arrive as
// played.
//
// The run with the ALSA backend records from a file, through the ALSA
// library's file plugin, at 48 kHz and at 44.1 kHz: the guest writes every
// recorded byte to its console, and it must be the file's content exactly.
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
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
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

// The streams the guest plays after the rate sweep, in its order.
constexpr std::string_view kScenarios[] = {
    "packets-6000-at-2000", "packets-1000-at-3900", "shorter-than-a-packet", "d3-d0",
    "stop-run", "long", "pause-run", "pause-run-in-the-last",
};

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

// Starts a program, its stdout on stdoutFd when that is not -1, with the
// environment's variables and those given ("NAME=value"); its pid, or -1.
pid_t Spawn(const std::vector<std::string>& command, int stdoutFd = -1, int closeFd = -1,
            const std::vector<std::string>& variables = {})
{
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const auto& v : variables) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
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
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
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

// What QEMU's capture voice is fed: a test signal of its own, raw 16-bit
// stereo, read by the ALSA library's file plugin over a null device. The
// plugin opens the file again with every open of the voice, which the device
// does on every rate write, so each recorded stream starts at the file's
// first byte.
constexpr unsigned kCaptureInputFrames = 48000;
std::vector<int16_t> CaptureInput() { return TestSignal(48000, 99, kCaptureInputFrames); }

// The ALSA configuration QEMU's ALSA backend finds through XDG_CONFIG_HOME:
// capture from the input file, playback into nothing; neither touches a
// sound card.
std::string AlsaConfig(const std::string& input)
{
    return "pcm.rilvex_in {\n"
           "    type file\n"
           "    slave.pcm { type null }\n"
           "    file \"/dev/null\"\n"
           "    infile \"" + input + "\"\n"
           "    format \"raw\"\n"
           "}\n"
           "pcm.rilvex_out {\n"
           "    type null\n"
           "}\n";
}

// The bytes of each recorded stream, from the "data:" lines the guest
// writes before the stream's "record" line.
std::vector<std::vector<uint8_t>> RecordedData(const std::vector<std::string>& lines)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> current;
    for (const auto& l : lines) {
        if (l.starts_with("data: ")) {
            for (size_t i = 6; i + 1 < l.size(); i += 2)
                current.push_back(uint8_t(std::stoi(l.substr(i, 2), nullptr, 16)));
        } else if (l.starts_with("guest: record ")) {
            out.push_back(std::move(current));
            current.clear();
        }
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
    // From the "signal" line before it (playback only).
    bool signal = false;
    unsigned number = 0, index = 0;
    std::string scenario;
    // The mid-stream step: its status, the position when it began, where a
    // STOP's restart queued the stream again from (bytes) and how long it
    // took.
    unsigned action = 0;
    unsigned long long actionPosition = 0, resumedAt = 0;
    double held = 0;
};

// "<what> rate R frames F: open ... run ..., finished in S s, packets ...",
// each with the "signal N rate R index I frames F scenario NAME ..." line
// the guest writes before a playback stream's.
std::vector<StreamLine> StreamLines(const std::vector<std::string>& guest, std::string_view what)
{
    std::vector<StreamLine> out;
    const std::string format = std::string(what) +
                               " rate %u frames %llu: open %*s run %*s %n";
    StreamLine next;
    for (const auto& l : guest) {
        char scenario[64] = {};
        if (std::sscanf(l.c_str(), "signal %u rate %*u index %u frames %*u scenario %63s",
                        &next.number, &next.index, scenario) == 3) {
            next.signal = true;
            next.scenario = scenario;
            continue;
        }
        StreamLine s = std::exchange(next, {});
        int at = -1;
        if (std::sscanf(l.c_str(), format.c_str(), &s.rate, &s.frames, &at) < 2 || at < 0)
            continue;
        s.finished = l.compare(size_t(at), 9, "finished ") == 0;
        const char* rest = std::strstr(l.c_str(), " in ");
        if (!rest ||
            std::sscanf(rest,
                        " in %lf s, packets %llu (cancelled %llu, short %llu), bytes %llu of %llu, "
                        "position %llu, interrupts %llu, rate register %u, action 0x%X at %llu, "
                        "resumed at %llu, held %lf s",
                        &s.seconds, &s.packets, &s.cancelled, &s.shortPackets, &s.bytes, &s.total,
                        &s.position, &s.interrupts, &s.rateRegister, &s.action,
                        &s.actionPosition, &s.resumedAt, &s.held) != 13)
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

// What one played stream must have put into the output: its samples and,
// for a stream stopped and queued again, the sample where the engine
// stopped; the driver's stop may play silence there (zero frames).
struct ExpectedStream {
    std::string name;
    std::vector<int16_t> samples;
    size_t gapAt = 0;  // samples; 0: no gap
};

struct Comparison {
    std::vector<std::string> differences;
    std::vector<std::string> notes;  // silence at the stops
};

// The streams must follow each other in the output exactly: each stream's
// samples start where the previous one's ended, and nothing follows the
// last. A difference is described as frames missing, frames extra or a
// frame changed, found by looking for the next 16 frames on either side,
// and the comparison goes on from there.
Comparison CompareBackToBack(const std::vector<ExpectedStream>& streams,
                             const std::vector<int16_t>& out)
{
    constexpr size_t kWindow = 32;          // samples looked for on a resync
    constexpr size_t kSearch = 2 * 48000;   // samples searched ahead
    constexpr size_t kMaxDifferences = 4;   // per stream
    Comparison result;
    size_t at = 0;
    auto frame = [](size_t samples) { return std::to_string(samples / 2); };
    auto frames = [](size_t samples) {
        return std::to_string(samples / 2) + (samples / 2 == 1 ? " frame" : " frames");
    };
    auto equalAt = [&](const std::vector<int16_t>& e, size_t from, size_t outAt, size_t n) {
        return outAt + n <= out.size() && from + n <= e.size() &&
               std::equal(e.begin() + ptrdiff_t(from), e.begin() + ptrdiff_t(from + n),
                          out.begin() + ptrdiff_t(outAt));
    };
    for (const auto& stream : streams) {
        auto& into = result.differences;
        const auto& e = stream.samples;
        size_t differences = 0;
        auto part = [&](size_t from, size_t to) {
            size_t i = from;
            while (i < to && differences < kMaxDifferences) {
                size_t n = to - i;
                auto [ei, oi] = std::mismatch(e.begin() + ptrdiff_t(i), e.begin() + ptrdiff_t(to),
                                              out.begin() + ptrdiff_t(std::min(at, out.size())),
                                              out.end());
                size_t same = size_t(ei - (e.begin() + ptrdiff_t(i))) & ~size_t{1};
                if (same == n) {
                    at += n;
                    return;
                }
                i += same;
                at += same;
                ++differences;
                const std::string where = stream.name + " at its frame " + frame(i - from);
                if (at >= out.size()) {
                    into.push_back(where + ": the output ends; " + frames(to - i) +
                                   " missing");
                    return;
                }
                const size_t window = std::min(kWindow, out.size() - at);
                bool found = false;
                for (size_t d = 2; !found && i + d + window <= to && d <= kSearch; d += 2)
                    if (equalAt(e, i + d, at, window)) {
                        into.push_back(where + ": " + frames(d) + " missing");
                        i += d;
                        found = true;
                    }
                for (size_t d = 2; !found && d <= kSearch && i + std::min(kWindow, to - i) <= to;
                     d += 2)
                    if (equalAt(e, i, at + d, std::min(kWindow, to - i))) {
                        into.push_back(where + ": " + frames(d) + " extra");
                        at += d;
                        found = true;
                    }
                if (!found) {
                    char text[96];
                    std::snprintf(text, sizeof text, ": %d %d expected, %d %d played", e[i],
                                  i + 1 < e.size() ? e[i + 1] : 0, out[at],
                                  at + 1 < out.size() ? out[at + 1] : 0);
                    into.push_back(where + text);
                    i += 2;
                    at += 2;
                }
            }
            if (i < to)
                at += to - i;
        };
        if (stream.gapAt) {
            part(0, stream.gapAt);
            size_t zeros = 0;
            while (at + 1 < out.size() && out[at] == 0 && out[at + 1] == 0 &&
                   !equalAt(e, stream.gapAt, at, std::min(kWindow, e.size() - stream.gapAt))) {
                at += 2;
                ++zeros;
            }
            result.notes.push_back(stream.name + ": " + std::to_string(zeros) +
                                   " frames of silence at the stop, at its frame " +
                                   frame(stream.gapAt));
            part(stream.gapAt, e.size());
        } else {
            part(0, e.size());
        }
    }
    if (at < out.size())
        result.differences.push_back(frames(out.size() - at) +
                                     " in the output after the last stream");
    return result;
}

// The check must catch what it is there for: one bit flipped, one frame
// dropped and one frame doubled in one stream's expected samples each make
// an exact output differ. Empty when all three are caught.
std::vector<std::string> NegativeControl(const std::vector<ExpectedStream>& streams,
                                         const std::vector<int16_t>& out)
{
    std::vector<std::string> missed;
    const size_t victim = 0;
    if (streams.empty())
        return {"no stream to spoil"};
    const size_t middle = streams[victim].samples.size() / 4 * 2;
    const std::pair<const char*, void (*)(std::vector<int16_t>&, size_t)> spoils[] = {
        {"a flipped bit", [](std::vector<int16_t>& v, size_t i) { v[i] ^= 0x0100; }},
        {"a dropped frame",
         [](std::vector<int16_t>& v, size_t i) { v.erase(v.begin() + ptrdiff_t(i), v.begin() + ptrdiff_t(i + 2)); }},
        {"a doubled frame",
         [](std::vector<int16_t>& v, size_t i) {
             v.insert(v.begin() + ptrdiff_t(i), v.begin() + ptrdiff_t(i), v.begin() + ptrdiff_t(i + 2));
         }},
    };
    for (const auto& [what, spoil] : spoils) {
        auto spoilt = streams;
        spoil(spoilt[victim].samples, middle);
        if (CompareBackToBack(spoilt, out).differences.empty())
            missed.push_back(std::string(what) + " in " + streams[victim].name);
        else
            std::printf("negative control: %s in %s is caught: %s\n", what,
                        streams[victim].name.c_str(),
                        CompareBackToBack(spoilt, out).differences.front().c_str());
    }
    return missed;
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
    const std::string captureLog = log + ".capture-run";
    const std::string alsaHome = log + ".alsa";
    const std::string captureInput = alsaHome + "/capture-input.raw";
    std::filesystem::remove(log);
    std::filesystem::remove(wavLog);
    std::filesystem::remove(captureLog);
    std::filesystem::create_directories(alsaHome + "/alsa");
    {
        std::ofstream(alsaHome + "/alsa/asoundrc") << AlsaConfig(std::filesystem::absolute(captureInput).string());
        const auto input = CaptureInput();
        std::ofstream in(captureInput, std::ios::binary);
        for (int16_t v : input) in.put(char(v & 0xFF)).put(char((v >> 8) & 0xFF));
    }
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
    // The ALSA backend records what the input file holds.
    pid_t captureRun = Spawn(QemuCommand(qemu, args["--guest"],
                                         "alsa,id=snd0,in.dev=rilvex_in,out.dev=rilvex_out,"
                                         "in.mixing-engine=off,out.mixing-engine=off,"
                                         "in.try-poll=off,out.try-poll=off,timer-period=1000",
                                         "capture", captureLog),
                             -1, -1,
                             {"XDG_CONFIG_HOME=" + std::filesystem::absolute(alsaHome).string()});
    std::vector<uint8_t> wavBytes;
    std::array<uint8_t, 65536> chunk;
    for (ssize_t n; (n = read(pipeFds[0], chunk.data(), chunk.size())) > 0;)
        wavBytes.insert(wavBytes.end(), chunk.begin(), chunk.begin() + n);
    close(pipeFds[0]);
    int wavStatus = Wait(wavRun);
    int status = Wait(nullRun);
    int captureStatus = Wait(captureRun);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    auto lines = ReadLines(log);
    auto guest = Tagged(lines, "guest: ");
    auto trace = Tagged(lines, "trace: ");
    auto verifier = Tagged(lines, "verifier: ");
    for (const auto& l : lines) std::printf("| %s\n", l.c_str());
    auto wavLines = ReadLines(wavLog);
    auto wavGuest = Tagged(wavLines, "guest: ");
    for (const auto& l : wavGuest) std::printf("wav run | %s\n", l.c_str());
    auto captureLines = ReadLines(captureLog);
    auto captureGuest = Tagged(captureLines, "guest: ");
    for (const auto& l : captureGuest) std::printf("capture run | %s\n", l.c_str());
    std::printf("QEMU exit status %d (null backend), %d (wav backend), %d (ALSA backend), wall "
                "time of the three runs %.2f s\n",
                status, wavStatus, captureStatus, wall);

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
    verdict.Check(captureStatus == kGuestSuccess && FindStarting(captureGuest, "PASS") &&
                      Tagged(captureLines, "verifier: ").empty(),
                  "the run with the ALSA backend failed: QEMU exit status " +
                      std::to_string(captureStatus));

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
    // programmed rate, besides the time its mid-stream step took, to within
    // a fifth, one audio tick and one of the guest's steps (the last
    // packets may complete a tick early or late).
    const std::vector<unsigned> admitted = {8000, 11025, 16000, 22050, 44100, 48000};
    verdict.Check(FindStarting(guest, "play rate 32000 refused") != nullptr,
                  "32000 Hz was not refused in the standard SRC mode");
    constexpr double kTickSeconds = 0.001, kStepSeconds = 0.0005;
    double audioSeconds = 0;
    const std::vector<unsigned> captureRates = {48000, 44100};
    for (auto [run, what] : {std::pair{&guest, "play"}, std::pair{&wavGuest, "play"},
                             std::pair{&guest, "record"}, std::pair{&captureGuest, "record"}}) {
        auto streams = StreamLines(*run, what);
        std::vector<unsigned> rates;
        std::vector<std::string> scenarios;
        for (const auto& st : streams) {
            if (st.scenario == "rates" || !st.signal)
                rates.push_back(st.rate);
            else
                scenarios.push_back(st.scenario);
            audioSeconds += double(st.frames) / st.rate;
            const std::string name = std::string(what) + " at " + std::to_string(st.rate) +
                                     " Hz" + (st.signal ? " (" + st.scenario + ")" : "");
            // A stop gives back what is queued, cancelled, and starts the
            // position again from 0; the guest queued the rest again.
            const bool restarted = st.resumedAt != 0;
            verdict.Check(st.finished && st.action == 0 && st.shortPackets == 0 &&
                              st.total == st.frames * 4 &&
                              (restarted ? st.cancelled > 0 && st.actionPosition == st.resumedAt
                                         : st.cancelled == 0 && st.bytes == st.total) &&
                              st.position == st.total - st.resumedAt,
                          name + ": the stream did not run whole to its length");
            // One interrupt may serve several descriptors.
            verdict.Check(st.interrupts > 0 && st.packets > 0, name + ": no interrupt served");
            verdict.Check(st.rateRegister == st.rate, name + ": the codec's rate register reads " +
                                                          std::to_string(st.rateRegister));
            const double expected = double(st.frames) / st.rate;
            const double played = st.seconds - st.held;
            if (run == &guest)
                verdict.Check(std::abs(played - expected) <=
                                  0.2 * expected + kTickSeconds + kStepSeconds,
                              name + ": took " + std::to_string(played) + " s, not " +
                                  std::to_string(expected) + " s");
        }
        if (std::string_view(what) == "play") {
            verdict.Check(rates == admitted, "the guest did not play every admitted rate once");
            verdict.Check(scenarios == std::vector<std::string>(std::begin(kScenarios),
                                                                std::end(kScenarios)),
                          "the guest did not play every scenario once");
        } else if (run == &guest) {
            verdict.Check(rates.size() == 1, "the guest did not record once");
        } else {
            verdict.Check(rates == captureRates,
                          "the capture run did not record at 48000 and 44100 Hz");
        }
    }
    verdict.Check(FindStarting(guest, "power D3 0x00000000") && FindStarting(guest, "power D0 0x00000000"),
                  "no D3 and back to D0 between two streams");

    // Exact and back to back: the backend's files, one after the other,
    // hold every played signal in order and nothing else.
    auto pieces = SplitWav(wavBytes);
    std::vector<int16_t> output;
    for (const auto& p : pieces) {
        verdict.Check(p.channels == 2 && p.bits == 16, "a wav file is not 16-bit stereo");
        output.insert(output.end(), p.samples.begin(), p.samples.end());
    }
    std::printf("wav backend: %zu bytes, %zu files, %zu frames\n", wavBytes.size(), pieces.size(),
                output.size() / 2);
    std::vector<ExpectedStream> expected;
    for (const auto& st : StreamLines(wavGuest, "play")) {
        ExpectedStream e;
        e.name = "signal " + std::to_string(st.number) + " (" + st.scenario + ", " +
                 std::to_string(st.rate) + " Hz, " + std::to_string(st.frames) + " frames)";
        e.samples = TestSignal(st.rate, st.index, unsigned(st.frames));
        e.gapAt = size_t(st.resumedAt / 2);
        expected.push_back(std::move(e));
    }
    verdict.Check(!expected.empty(), "the wav run played nothing");
    const Comparison comparison = CompareBackToBack(expected, output);
    for (const auto& n : comparison.notes) std::printf("%s\n", n.c_str());
    for (const auto& d : comparison.differences) verdict.Check(false, d);
    if (comparison.differences.empty())
        std::printf("exact and back to back: %zu streams, %zu frames in the output\n",
                    expected.size(), output.size() / 2);
    for (const auto& m : NegativeControl(expected, output))
        verdict.Check(false, "the exact check does not notice " + m);

    // What the device recorded is what it was fed, from the input's first
    // byte, at 48 kHz and at a rate that needs variable-rate audio.
    {
        const auto input = CaptureInput();
        const auto recorded = RecordedData(captureLines);
        const auto streams = StreamLines(captureGuest, "record");
        verdict.Check(recorded.size() == streams.size(), "recorded data without its stream");
        for (size_t i = 0; i < recorded.size() && i < streams.size(); ++i) {
            const auto& r = recorded[i];
            const std::string name = "capture at " + std::to_string(streams[i].rate) + " Hz";
            const auto* in = reinterpret_cast<const uint8_t*>(input.data());
            const size_t inBytes = input.size() * 2;
            size_t same = 0;
            while (same < r.size() && same < inBytes && r[same] == in[same]) ++same;
            verdict.Check(r.size() == streams[i].total && same == r.size(),
                          name + ": " + std::to_string(r.size()) + " bytes recorded, equal to the "
                          "input for the first " + std::to_string(same));
            if (same == r.size())
                std::printf("%s: %zu bytes recorded, the input's first %zu bytes exactly\n",
                            name.c_str(), r.size(), r.size());
        }
    }
    std::printf("audio carried: %.2f s over the three runs\n", audioSeconds);

    std::printf("%s\n", verdict.Failures() ? "guest run FAILED" : "guest run passed");
    return verdict.Failures() ? 1 : 0;
}
