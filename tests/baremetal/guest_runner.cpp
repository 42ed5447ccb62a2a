// Runs the bare-metal guest on QEMU's AC'97 device three times, at the same
// time, and judges the consoles, the audio the device put out and what it
// recorded.
//
// The run with QEMU's null audio backend also records (the wav backend has
// no capture voice): the start with another maker's codec must succeed with
// the traces such a start gives, on resources taken from the PCI function,
// and must read the same as the same start on our simulated machine; every
// stream must run to its end at the rate the guest programmed, through the
// steps its scenario takes in its middle (PAUSE, STOP, D3), with its
// position where those steps put it, interrupts served, no packet lost and
// no Submit refused, and last as long as its engine moved at that rate;
// removal must leave nothing behind. One scenario queues packets the port
// must refuse, and the guest must report the refusal with its status.
//
// The run with the wav backend plays the same signals, then the scenarios
// (odd packet sizes, a short and a long stream, PAUSE, STOP and D3 in the
// middle of a stream, several of them in one, a STOP before anything
// played). Its file is a pipe (QEMU's stdout): the backend opens its file
// again for each stream, which would truncate a regular file, so the pipe
// carries one WAV header and the stream's samples per open, the header's
// sizes unpatched. The files one after the other must hold every played
// signal exactly and back to back, nothing missing, extra or changed, with
// no more zero frames at a STOP than the driver's stop silence and one
// audio tick; negative controls spoil the expected data or the output in
// the middle of a stream, at its end, around a STOP and a PAUSE and on the
// zero-frame path, and must see each caught. The guest's settings put
// Master and PCM Out at 0x0000, which QEMU's codec treats as unity gain, so
// the samples arrive as played.
//
// The run with the ALSA backend records from a file, through the ALSA
// library's file plugin, on the capture pin (at 48 kHz and 44.1 kHz, longer
// than a second, across PAUSE, STOP and D3) and on the microphone pin: the
// guest writes every recorded byte to its second serial port once each
// stream is closed, and the bytes must continue the file as the
// continuation rule says (CheckRecorded); negative controls spoil the
// recorded bytes and must see each caught. Where QEMU's microphone departs
// from the ICH (two samples a frame), the runner says so and checks what
// holds.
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
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The streams the guest plays after the rate sweep, in its order, with the
// steps each takes in its middle.
struct ScenarioSteps {
    std::string_view name;
    std::vector<std::string_view> steps;
};
const std::vector<ScenarioSteps> kScenarios = {
    {"packets-6000-at-2000", {}},
    {"packets-1000-at-3900", {}},
    {"shorter-than-a-packet", {}},
    {"d3-d0", {"d3"}},
    {"stop-run", {"stop"}},
    {"long", {}},
    {"pause-run", {"pause"}},
    {"pause-run-in-the-last", {"pause"}},
    {"stop-at-0", {"stop"}},
    {"stop-keep", {"stop-keep"}},
    {"pause-d3", {"pause-d3"}},
    {"several-steps", {"pause", "stop", "d3", "pause-d3", "pause"}},
    {"several-kept", {"stop-keep", "pause", "stop-keep", "pause-d3"}},
    {"refused-submit", {}},
};

// What the guest records, in its order: on the capture pin ("record") and
// the microphone pin ("mic").
const std::vector<ScenarioSteps> kCaptures = {
    {"record-48000", {}},
    {"record-44100", {}},
    {"record-long", {}},
    {"record-pause-run", {"pause"}},
    {"record-stop-run", {"stop"}},
    {"record-stop-keep", {"stop-keep"}},
    {"record-d3-d0", {"d3"}},
    {"record-pause-d3", {"pause-d3"}},
    {"mic-48000", {}},
    {"mic-16000", {}},
    {"mic-pause-run", {"pause"}},
    {"mic-odd", {}},
};

// The packets the port refuses: 2 bytes into a page where the driver's
// framing asks for 4-byte alignment.
constexpr std::string_view kRefusedScenario = "refused-submit";
constexpr unsigned kMisaligned = 0x80000002;  // STATUS_DATATYPE_MISALIGNMENT
// A microphone stream of an odd number of samples, which QEMU never
// completes: its mic-in engine moves 4 bytes a frame, two 16-bit samples,
// where the ICH's moves one.
constexpr std::string_view kOddMicScenario = "mic-odd";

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
                                     const std::string& log, const std::string& data = {})
{
    std::vector<std::string> command = {
        "timeout", "-k", "5", kQemuTimeoutSeconds, qemu, "-nodefaults", "-no-reboot",
        "-kernel", guest, "-append", append, "-audiodev", audiodev, "-device",
        "AC97,audiodev=snd0", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-display", "none", "-monitor", "none", "-serial", "file:" + log, "-icount",
        "shift=0,sleep=off"};
    if (!data.empty()) {
        command.push_back("-serial");
        command.push_back("file:" + data);
    }
    return command;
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

// What QEMU's capture voices are fed: a test signal of its own, raw 16-bit
// stereo, 10 s at 48 kHz, read by the ALSA library's file plugin over a null
// device. The plugin opens the file again with every open of a voice, which
// the device does when a rate write changes the voice's rate; otherwise a
// voice reads on where it stopped. The microphone's voice is one of its own
// and reads the same file as 16-bit mono.
constexpr unsigned kCaptureInputFrames = 480000;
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

// The bytes of each recorded stream: the guest writes them to its second
// serial port, one stream after the other, and their count to the console
// ("data N bytes") before the stream's report.
std::vector<std::vector<uint8_t>> RecordedData(const std::vector<std::string>& guest,
                                               const std::vector<uint8_t>& data)
{
    std::vector<std::vector<uint8_t>> out;
    size_t at = 0;
    for (const auto& l : guest) {
        unsigned long long n = 0;
        if (std::sscanf(l.c_str(), "data %llu bytes", &n) != 1)
            continue;
        const size_t end = std::min(data.size(), at + size_t(n));
        out.emplace_back(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(end));
        at = end;
    }
    return out;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One mid-stream step as the guest reports it: its kind, its first failure,
// the port's position when it began, the completed bytes then, the stream
// byte the position counts from afterwards, where a STOP queued again from,
// and how long it held.
struct StepLine {
    std::string kind;
    unsigned status = 0;
    unsigned long long position = 0, done = 0, base = 0, requeued = 0;
    double held = 0;
};

struct StreamLine {
    std::string what;  // play, record or mic
    unsigned rate = 0, channels = 0;
    unsigned long long frames = 0, packets = 0, cancelled = 0, shortPackets = 0, bytes = 0,
                       total = 0, position = 0, interrupts = 0, submitAt = 0, base = 0;
    unsigned rateRegister = 0, submit = 0, stepCount = 0, failure = 0;
    double seconds = 0, held = 0;
    bool finished = false;
    bool parsed = false;
    // From the "signal" (playback) or "capture" line before it.
    bool signal = false;
    unsigned number = 0, index = 0;
    std::string scenario;
    std::vector<StepLine> steps;
    unsigned FrameBytes() const { return 2 * channels; }
};

// "<what> rate R channels C frames F: open ... run ..., finished in S s,
// packets ...", each with the "signal N rate R index I frames F scenario
// NAME ..." or "capture N rate R frames F scenario NAME ..." line the guest
// writes before it and the "step" lines after it.
std::vector<StreamLine> StreamLines(const std::vector<std::string>& guest, std::string_view what)
{
    std::vector<StreamLine> out;
    const std::string format = std::string(what) +
                               " rate %u channels %u frames %llu: open %*s run %*s %n";
    StreamLine next;
    bool mine = false;  // the last stream line was one of these
    for (const auto& l : guest) {
        char scenario[64] = {};
        if (std::sscanf(l.c_str(), "signal %u rate %*u index %u frames %*u scenario %63s",
                        &next.number, &next.index, scenario) == 3 ||
            std::sscanf(l.c_str(), "capture %u rate %*u frames %*u scenario %63s", &next.number,
                        scenario) == 2) {
            next.signal = true;
            next.scenario = scenario;
            continue;
        }
        char kind[32] = {};
        StepLine step;
        if (std::sscanf(l.c_str(),
                        "step %*u %31[^:]: status 0x%X, position %llu, done %llu, base %llu, "
                        "requeued %llu, held %lf s",
                        kind, &step.status, &step.position, &step.done, &step.base,
                        &step.requeued, &step.held) == 7) {
            step.kind = kind;
            if (mine)
                out.back().steps.push_back(step);
            continue;
        }
        if (l.starts_with("submit refused "))
            continue;
        StreamLine s = std::exchange(next, {});
        int at = -1;
        mine = false;
        if (std::sscanf(l.c_str(), format.c_str(), &s.rate, &s.channels, &s.frames, &at) < 3 ||
            at < 0)
            continue;
        mine = true;
        s.what = what;
        s.finished = l.compare(size_t(at), 9, "finished ") == 0;
        const char* rest = std::strstr(l.c_str(), " in ");
        s.parsed = rest &&
                   std::sscanf(rest,
                               " in %lf s, packets %llu (cancelled %llu, short %llu), bytes %llu "
                               "of %llu, position %llu, interrupts %llu, rate register %u, "
                               "submit 0x%X at %llu, steps %u, first failure 0x%X, base %llu, "
                               "held %lf s",
                               &s.seconds, &s.packets, &s.cancelled, &s.shortPackets, &s.bytes,
                               &s.total, &s.position, &s.interrupts, &s.rateRegister, &s.submit,
                               &s.submitAt, &s.stepCount, &s.failure, &s.base, &s.held) == 15;
        out.push_back(s);
    }
    return out;
}

// The capture pin's and the microphone's streams, in the guest's order.
std::vector<StreamLine> CaptureLines(const std::vector<std::string>& guest)
{
    auto out = StreamLines(guest, "record");
    auto mic = StreamLines(guest, "mic");
    out.insert(out.end(), mic.begin(), mic.end());
    std::stable_sort(out.begin(), out.end(),
                     [](const StreamLine& a, const StreamLine& b) { return a.number < b.number; });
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

// The driver's stop silence: its 32-byte buffer, 8 stereo frames.
constexpr size_t kStopSilenceFrames = 8;
// The audio timer's period the runs use, and the guest's own step.
constexpr double kTickSeconds = 0.001, kStepSeconds = 0.0005;

// What one played stream must have put into the output: its samples, where
// it stopped (samples; the driver's stop may play its silence there, up to
// the silence descriptor and one audio tick of zero frames) and where it
// paused or went to D3 (nothing may differ there).
struct ExpectedStream {
    std::string name;
    std::string scenario;
    std::vector<int16_t> samples;
    std::vector<size_t> stops;
    std::vector<size_t> marks;
    size_t maxSilenceFrames = kStopSilenceFrames;
};

struct Comparison {
    std::vector<std::string> differences;
    std::vector<std::string> notes;  // silence at the stops
};

// The streams must follow each other in the output exactly: each stream's
// samples start where the previous one's ended, and nothing follows the
// last. A difference is described as frames missing, frames extra or a
// frame changed, found by looking for the next 16 frames on either side,
// and the comparison goes on from there. Zero frames are taken only at a
// stream's stops, and no more of them than its bound.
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
                const std::string where = stream.name + " at its frame " + frame(i);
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
        size_t from = 0;
        for (size_t stop : stream.stops) {
            part(from, stop);
            size_t zeros = 0;
            while (at + 1 < out.size() && out[at] == 0 && out[at + 1] == 0 &&
                   !equalAt(e, stop, at, std::min(kWindow, e.size() - stop))) {
                at += 2;
                ++zeros;
            }
            result.notes.push_back(stream.name + ": " + std::to_string(zeros) +
                                   " frames of silence at the stop, at its frame " + frame(stop));
            if (zeros > stream.maxSilenceFrames)
                into.push_back(stream.name + " at its frame " + frame(stop) + ": " +
                               std::to_string(zeros) + " frames of silence at the stop, more " +
                               "than the " + std::to_string(stream.maxSilenceFrames) +
                               " the stop's silence and one audio tick allow");
            from = stop;
        }
        part(from, e.size());
    }
    if (at < out.size())
        result.differences.push_back(frames(out.size() - at) +
                                     " in the output after the last stream");
    return result;
}

using Samples = std::vector<int16_t>;

void FlipAt(Samples& v, size_t i) { v[i] ^= 0x0100; }
void DropAt(Samples& v, size_t i) { v.erase(v.begin() + ptrdiff_t(i), v.begin() + ptrdiff_t(i + 2)); }
void DoubleAt(Samples& v, size_t i)
{
    Samples frame(v.begin() + ptrdiff_t(i), v.begin() + ptrdiff_t(i + 2));
    v.insert(v.begin() + ptrdiff_t(i), frame.begin(), frame.end());
}

// Where in the output the stream's samples from `from` on are found (the
// first 32 of them), or out.size().
size_t FindInOutput(const ExpectedStream& e, size_t from, const Samples& out)
{
    const size_t n = std::min<size_t>(32, e.samples.size() - from);
    auto it = std::search(out.begin(), out.end(), e.samples.begin() + ptrdiff_t(from),
                          e.samples.begin() + ptrdiff_t(from + n));
    return size_t(it - out.begin());
}

// The check must catch what it is there for: a bit flipped, a frame dropped
// and a frame doubled in the middle of a stream, at a stream's end (one
// followed by another, and the last), on either side of a STOP and at a
// PAUSE; zero frames beyond the bound at a STOP (one in the middle, one at
// position 0 and a stream's second), zero frames at a PAUSE, a frame lost
// after a stream's second STOP, a stop expected a frame late, and a stop's
// silence where no stop is expected. Each spoils the expected
// samples or the output; empty when every spoil is caught.
std::vector<std::string> NegativeControl(const std::vector<ExpectedStream>& streams,
                                         const Samples& out)
{
    auto find = [&](std::string_view scenario) -> long {
        for (size_t i = 0; i < streams.size(); ++i)
            if (streams[i].scenario == scenario)
                return long(i);
        return -1;
    };
    const long first = streams.empty() ? -1 : 0;
    const long last = long(streams.size()) - 1;
    const long stopped = find("stop-run");
    const long stoppedAt0 = find("stop-at-0");
    const long paused = find("pause-run");
    const long twice = find("several-kept");
    if (first < 0 || stopped < 0 || stoppedAt0 < 0 || paused < 0 || twice < 0 ||
        streams[size_t(stopped)].stops.empty() || streams[size_t(stoppedAt0)].stops.empty() ||
        streams[size_t(paused)].marks.empty() || streams[size_t(twice)].stops.size() < 2)
        return {"no streams to spoil: the stop, the stop at 0, the pause and two stops in one "
                "stream are needed"};
    using Spoil = std::function<void(std::vector<ExpectedStream>&, Samples&)>;
    struct Case {
        std::string what;
        long victim;
        Spoil spoil;
    };
    const size_t stop = streams[size_t(stopped)].stops.front();
    const size_t stopAt0 = streams[size_t(stoppedAt0)].stops.front();
    const size_t mark = streams[size_t(paused)].marks.front();
    const size_t secondStop = streams[size_t(twice)].stops[1];
    const size_t middle = streams[size_t(first)].samples.size() / 4 * 2;
    auto endOf = [&](long s) { return streams[size_t(s)].samples.size() - 2; };
    auto inSamples = [](long s, std::function<void(Samples&)> f) -> Spoil {
        return [s, f](std::vector<ExpectedStream>& e, Samples&) { f(e[size_t(s)].samples); };
    };
    auto zerosInOutput = [](long s, size_t at, size_t frames) -> Spoil {
        return [s, at, frames](std::vector<ExpectedStream>& e, Samples& o) {
            const size_t where = FindInOutput(e[size_t(s)], at, o);
            if (where < o.size())
                o.insert(o.begin() + ptrdiff_t(where), 2 * frames, int16_t{0});
        };
    };
    const size_t endFirst = endOf(first), endLast = endOf(last);
    const std::vector<Case> cases = {
        {"a flipped bit in the middle", first, inSamples(first, [=](Samples& v) { FlipAt(v, middle); })},
        {"a dropped frame in the middle", first, inSamples(first, [=](Samples& v) { DropAt(v, middle); })},
        {"a doubled frame in the middle", first, inSamples(first, [=](Samples& v) { DoubleAt(v, middle); })},
        {"a flipped bit in the last frame", first, inSamples(first, [=](Samples& v) { FlipAt(v, endFirst + 1); })},
        {"the last frame dropped", first, inSamples(first, [=](Samples& v) { DropAt(v, endFirst); })},
        {"the last frame doubled", first, inSamples(first, [=](Samples& v) { DoubleAt(v, endFirst); })},
        {"a flipped bit in the last frame", last, inSamples(last, [=](Samples& v) { FlipAt(v, endLast); })},
        {"the last frame dropped", last, inSamples(last, [=](Samples& v) { DropAt(v, endLast); })},
        {"the last frame doubled", last, inSamples(last, [=](Samples& v) { DoubleAt(v, endLast); })},
        {"a flipped bit in the frame before the stop", stopped,
         inSamples(stopped, [=](Samples& v) { FlipAt(v, stop - 2); })},
        {"a flipped bit in the frame after the stop", stopped,
         inSamples(stopped, [=](Samples& v) { FlipAt(v, stop); })},
        {"the frame after the stop dropped", stopped,
         inSamples(stopped, [=](Samples& v) { DropAt(v, stop); })},
        {"the frame before the stop doubled", stopped,
         inSamples(stopped, [=](Samples& v) { DoubleAt(v, stop - 2); })},
        {"a flipped bit in the frame at the pause", paused,
         inSamples(paused, [=](Samples& v) { FlipAt(v, mark); })},
        {"the frame at the pause dropped", paused,
         inSamples(paused, [=](Samples& v) { DropAt(v, mark); })},
        {"the frame at the pause doubled", paused,
         inSamples(paused, [=](Samples& v) { DoubleAt(v, mark); })},
        {"500 zero frames more at the stop", stopped, zerosInOutput(stopped, stop, 500)},
        {"500 zero frames more at the stop at position 0", stoppedAt0,
         zerosInOutput(stoppedAt0, stopAt0, 500)},
        {"8 zero frames at the pause", paused, zerosInOutput(paused, mark, kStopSilenceFrames)},
        {"500 zero frames more at the second stop", twice, zerosInOutput(twice, secondStop, 500)},
        {"the frame after the second stop dropped", twice,
         inSamples(twice, [=](Samples& v) { DropAt(v, secondStop); })},
        {"the stop expected a frame late", stopped,
         [=](std::vector<ExpectedStream>& e, Samples&) { e[size_t(stopped)].stops.front() += 2; }},
        {"the stop not expected", stopped,
         [=](std::vector<ExpectedStream>& e, Samples&) { e[size_t(stopped)].stops.clear(); }},
    };
    std::vector<std::string> missed;
    for (const auto& c : cases) {
        auto spoilt = streams;
        Samples output = out;
        c.spoil(spoilt, output);
        const std::string what = c.what + " in " + streams[size_t(c.victim)].name;
        const auto found = CompareBackToBack(spoilt, output).differences;
        if (found.empty())
            missed.push_back(what);
        else
            std::printf("negative control: %s is caught: %s\n", what.c_str(),
                        found.front().c_str());
    }
    return missed;
}

// One recorded stream for the continuation rule: its bytes, the voice it
// came through (the capture pin's or the microphone's) and its report.
struct RecordedStream {
    std::string name;
    std::string voice;
    const StreamLine* line = nullptr;
    std::vector<uint8_t> bytes;
};

// Every recorded byte must be the input's, in order, with a break only
// where a step explains it. A voice reads on where its last stream stopped,
// unless the stream's rate differs from that one's (the device opens the
// voice again and the input starts over). A PAUSE and a STOP that keeps the
// packets lose nothing; a STOP that cancels them loses what the engine
// moved into them (the position at the pause less what the completed
// packets carry), and the rest follows that gap; after a D3 the stream
// continues or, when the way back to D0 opened the voice again, starts
// over. A stream must carry its length, except the one QEMU never
// completes, which is not looked at.
std::vector<std::string> CheckRecorded(const std::vector<RecordedStream>& streams,
                                       const std::vector<uint8_t>& input,
                                       std::vector<std::string>* notes)
{
    constexpr size_t kAfterPrevious = SIZE_MAX;
    std::vector<std::string> differences;
    struct Voice {
        bool known = false;
        unsigned rate = 0;
        size_t end = 0;
    };
    std::map<std::string, Voice> voices;
    for (const auto& rs : streams) {
        const StreamLine& st = *rs.line;
        Voice& voice = voices[rs.voice];
        if (st.scenario == kOddMicScenario) {
            voice.known = false;
            continue;
        }
        if (rs.bytes.size() != st.total) {
            differences.push_back(rs.name + ": " + std::to_string(rs.bytes.size()) +
                                  " bytes recorded of " + std::to_string(st.total));
            voice.known = false;
            continue;
        }
        // Where each part begins in the recording, where in the input it
        // may begin, and what was lost before it.
        struct Part {
            size_t from;
            std::vector<size_t> starts;
            size_t skip = 0;
        };
        std::vector<Part> parts;
        const bool reopened = !voice.known || voice.rate != st.rate;
        parts.push_back({0, {reopened ? size_t{0} : voice.end}});
        unsigned long long base = 0;
        for (const auto& step : st.steps) {
            const unsigned long long engine = base + step.position;
            if (step.kind == "stop") {
                parts.push_back({size_t(step.requeued), {kAfterPrevious},
                                 size_t(engine - step.requeued)});
                base = step.requeued;
            } else if (step.kind == "stop-keep") {
                base = engine;
            } else if (step.kind == "d3" || step.kind == "pause-d3") {
                parts.push_back({size_t(engine), {kAfterPrevious, 0}});
            }
        }
        std::string text = rs.name + ": " + std::to_string(rs.bytes.size()) +
                           " bytes, the input's";
        size_t previousEnd = 0;
        bool ok = true;
        for (size_t p = 0; p < parts.size() && ok; ++p) {
            const size_t from = parts[p].from;
            const size_t to = p + 1 < parts.size() ? parts[p + 1].from : rs.bytes.size();
            if (to < from || to > rs.bytes.size()) {
                differences.push_back(rs.name + ": its steps do not fit its " +
                                      std::to_string(rs.bytes.size()) + " bytes");
                ok = false;
                break;
            }
            bool matched = false;
            size_t bestSame = 0, bestStart = 0;
            for (size_t start : parts[p].starts) {
                if (start == kAfterPrevious)
                    start = previousEnd + parts[p].skip;
                size_t same = 0;
                while (from + same < to && start + same < input.size() &&
                       rs.bytes[from + same] == input[start + same])
                    ++same;
                if (from + same == to) {
                    matched = true;
                    text += std::string(p ? ", then" : "") + " [" + std::to_string(start) +
                            ", " + std::to_string(start + to - from) + ")";
                    if (parts[p].skip)
                        text += " after the " + std::to_string(parts[p].skip) +
                                " bytes lost at the stop";
                    previousEnd = start + to - from;
                    break;
                }
                if (same >= bestSame) {
                    bestSame = same;
                    bestStart = start;
                }
            }
            if (!matched) {
                differences.push_back(
                    rs.name + ": its byte " + std::to_string(from + bestSame) +
                    " is not the input's byte " + std::to_string(bestStart + bestSame) +
                    (from ? " (after the step at its byte " + std::to_string(from) + ")"
                          : std::string()) +
                    ": it does not continue the input as the rule says");
                ok = false;
            }
        }
        voice.known = ok;
        voice.rate = st.rate;
        voice.end = previousEnd;
        if (ok && notes)
            notes->push_back(text + " exactly");
    }
    return differences;
}

// The continuation rule must catch a flipped bit, a dropped and a doubled
// frame in the middle of a stream and at its end, 10 ms lost where no step
// is, a STOP's loss that is not there, a frame lost at a PAUSE, and a stream
// that starts over though its voice was not opened again.
std::vector<std::string> RecordedNegativeControl(const std::vector<RecordedStream>& streams,
                                                 const std::vector<uint8_t>& input)
{
    auto find = [&](std::string_view scenario) -> long {
        for (size_t i = 0; i < streams.size(); ++i)
            if (streams[i].line->scenario == scenario)
                return long(i);
        return -1;
    };
    const long longOne = find("record-long"), first = find("record-48000"),
               stopped = find("record-stop-run"), paused = find("record-pause-run"),
               mic = find("mic-48000");
    if (longOne < 0 || first < 0 || stopped < 0 || paused < 0 || mic < 0 ||
        streams[size_t(stopped)].line->steps.empty() ||
        streams[size_t(paused)].line->steps.empty() ||
        streams[size_t(stopped)].bytes.size() < 64)
        return {"no recorded streams to spoil"};
    using Bytes = std::vector<uint8_t>;
    const size_t middle = streams[size_t(longOne)].bytes.size() / 8 * 4;
    const size_t kept = size_t(streams[size_t(stopped)].line->steps.front().requeued);
    const size_t pausedAt = size_t(streams[size_t(paused)].line->steps.front().position);
    // Where the stopped stream's first part begins in the input.
    const auto& stoppedBytes = streams[size_t(stopped)].bytes;
    const size_t stoppedStart = size_t(
        std::search(input.begin(), input.end(), stoppedBytes.begin(), stoppedBytes.begin() + 64) -
        input.begin());
    struct Case {
        std::string what;
        long victim;
        std::function<void(Bytes&)> spoil;
    };
    const std::vector<Case> cases = {
        {"a flipped bit in the middle", longOne, [=](Bytes& b) { b[middle] ^= 0x10; }},
        {"a dropped frame in the middle", longOne,
         [=](Bytes& b) { b.erase(b.begin() + ptrdiff_t(middle), b.begin() + ptrdiff_t(middle + 4)); }},
        {"a doubled frame in the middle", longOne,
         [=](Bytes& b) {
             const Bytes f(b.begin() + ptrdiff_t(middle), b.begin() + ptrdiff_t(middle + 4));
             b.insert(b.begin() + ptrdiff_t(middle), f.begin(), f.end());
         }},
        {"10 ms lost in the middle, the length kept", longOne,
         [&, middle](Bytes& b) {
             // The input's bytes after the stream's last one make up the length.
             const auto it = std::search(input.begin(), input.end(), b.end() - 64, b.end());
             const size_t after = size_t(it - input.begin()) + 64;
             b.erase(b.begin() + ptrdiff_t(middle), b.begin() + ptrdiff_t(middle + 1920));
             if (after + 1920 <= input.size())
                 b.insert(b.end(), input.begin() + ptrdiff_t(after),
                          input.begin() + ptrdiff_t(after + 1920));
         }},
        {"a flipped bit in the last frame", first, [](Bytes& b) { b[b.size() - 1] ^= 0x01; }},
        {"the last frame dropped", first, [](Bytes& b) { b.resize(b.size() - 4); }},
        {"the last frame doubled", first,
         [](Bytes& b) {
             const Bytes f(b.end() - 4, b.end());
             b.insert(b.end(), f.begin(), f.end());
         }},
        {"nothing lost at the stop", stopped,
         [&, kept, stoppedStart](Bytes& b) {
             if (stoppedStart + b.size() <= input.size())
                 std::copy(input.begin() + ptrdiff_t(stoppedStart + kept),
                           input.begin() + ptrdiff_t(stoppedStart + b.size()),
                           b.begin() + ptrdiff_t(kept));
         }},
        {"the frame at the pause dropped", paused,
         [=](Bytes& b) {
             b.erase(b.begin() + ptrdiff_t(pausedAt), b.begin() + ptrdiff_t(pausedAt + 4));
             b.insert(b.end(), 4, uint8_t{0});
         }},
        {"the input's start where the voice reads on", paused,
         [&](Bytes& b) { std::copy(input.begin(), input.begin() + ptrdiff_t(b.size()), b.begin()); }},
        {"a flipped bit in the middle", mic, [](Bytes& b) { b[b.size() / 2] ^= 0x80; }},
    };
    std::vector<std::string> missed;
    for (const auto& c : cases) {
        auto spoilt = streams;
        c.spoil(spoilt[size_t(c.victim)].bytes);
        const std::string what = c.what + " of " + streams[size_t(c.victim)].name;
        const auto found = CheckRecorded(spoilt, input, nullptr);
        if (found.empty())
            missed.push_back(what);
        else
            std::printf("negative control: %s is caught: %s\n", what.c_str(),
                        found.front().c_str());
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
    const std::string captureData = log + ".capture-data";
    const std::string alsaHome = log + ".alsa";
    const std::string captureInput = alsaHome + "/capture-input.raw";
    std::filesystem::remove(log);
    std::filesystem::remove(wavLog);
    std::filesystem::remove(captureLog);
    std::filesystem::remove(captureData);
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
                                         "capture", captureLog, captureData),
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
    // refused. A stream paced by the null backend lasts what its engine
    // moved at the programmed rate, besides the time its mid-stream steps
    // held it, to within a fifth, one audio tick and one of the guest's
    // steps (the last packets may complete a tick early or late).
    const std::vector<unsigned> admitted = {8000, 11025, 16000, 22050, 44100, 48000};
    verdict.Check(FindStarting(guest, "play rate 32000 refused") != nullptr,
                  "32000 Hz was not refused in the standard SRC mode");
    double audioSeconds = 0;
    std::vector<std::string> departures;
    auto judge = [&](const StreamLine& st, bool paced) {
        const std::string name = st.what + " at " + std::to_string(st.rate) + " Hz" +
                                 (st.signal ? " (" + st.scenario + ")" : "");
        audioSeconds += double(st.frames) / st.rate;
        verdict.Check(st.parsed, name + ": the report line does not read");
        verdict.Check(st.total == st.frames * st.FrameBytes() &&
                          st.channels == (st.what == "mic" ? 1u : 2u),
                      name + ": " + std::to_string(st.frames) + " frames of " +
                          std::to_string(st.channels) + " channels are not its " +
                          std::to_string(st.total) + " bytes");
        verdict.Check(st.rateRegister == st.rate, name + ": the codec's rate register reads " +
                                                      std::to_string(st.rateRegister));
        if (st.scenario == kRefusedScenario) {
            // The client must say that the port refused its packets, with
            // the status, and nothing may have played.
            verdict.Check(st.submit == kMisaligned && !st.finished && st.packets == 0 &&
                              st.position == 0,
                          name + ": the refused packets were not reported with " +
                              Hex(kMisaligned) + " (submit " + Hex(st.submit) + ")");
            return;
        }
        verdict.Check(st.submit == 0, name + ": Submit refused with " + Hex(st.submit) +
                                          " at byte " + std::to_string(st.submitAt));
        if (st.scenario == kOddMicScenario) {
            // QEMU's mic-in engine moves two samples at a time: the last
            // one of an odd count never arrives, the stream never ends.
            verdict.Check(!st.finished && st.position + 2 == st.total,
                          name + ": expected QEMU to move all but the last sample and never "
                                 "finish; position " +
                              std::to_string(st.position) + " of " + std::to_string(st.total));
            if (paced)
                departures.push_back(name + ": " + std::to_string(st.frames) +
                                     " samples; the engine moved " +
                                     std::to_string(st.position) + " of " +
                                     std::to_string(st.total) +
                                     " bytes and stopped, the stream never finished");
            return;
        }
        // The steps the scenario asks for, in order, each of them done; the
        // position counts from the last STOP; a STOP that cancels gives the
        // queued packets back, and the guest queued the rest again from what
        // it kept (a player: up to the position; a recorder: the completed
        // packets).
        const auto& table = st.what == "play" ? kScenarios : kCaptures;
        std::vector<std::string_view> wanted;
        for (const auto& s : table)
            if (s.name == st.scenario)
                wanted = s.steps;
        std::vector<std::string_view> kinds;
        unsigned long long base = 0, moved = 0;
        bool requeued = false, consistent = true;
        unsigned shortAllowed = 0;
        for (const auto& step : st.steps) {
            kinds.push_back(step.kind);
            verdict.Check(step.status == 0, name + ": the " + step.kind + " step failed with " +
                                                Hex(step.status));
            const unsigned long long engine = base + step.position;
            if (step.kind == "stop") {
                requeued = true;
                consistent &= st.what == "play" ? step.requeued == engine
                                                : step.requeued >= base && step.requeued <= engine;
                base = step.requeued;
                moved += step.position;
                shortAllowed += 4;
            } else if (step.kind == "stop-keep") {
                base = engine;
                moved += step.position;
                shortAllowed += 4;
            } else if (step.kind != "d3") {
                ++shortAllowed;
            }
            consistent &= step.base == base;
        }
        moved += st.position;
        if (st.what == "play")
            shortAllowed = 0;
        verdict.Check(kinds == wanted && st.stepCount == st.steps.size(),
                      name + ": the steps taken are not the scenario's");
        verdict.Check(consistent && st.base == base,
                      name + ": the steps' positions do not add up to where it restarted");
        verdict.Check(st.finished && st.failure == 0 && st.shortPackets <= shortAllowed &&
                          (requeued ? st.cancelled > 0 : st.cancelled == 0 && st.bytes == st.total) &&
                          st.position == st.total - base,
                      name + ": the stream did not run whole to its length (position " +
                          std::to_string(st.position) + ", short " +
                          std::to_string(st.shortPackets) + ")");
        // One interrupt may serve several descriptors.
        verdict.Check(st.interrupts > 0 && st.packets > 0, name + ": no interrupt served");
        if (!paced)
            return;
        // QEMU's mic-in engine moves 4 bytes a frame, two 16-bit samples,
        // where the ICH's moves one: a mono stream lasts half its length.
        const double frameBytes = st.what == "mic" ? 4 : st.FrameBytes();
        const double expected = double(moved) / frameBytes / st.rate;
        const double played = st.seconds - st.held;
        verdict.Check(std::abs(played - expected) <= 0.2 * expected + kTickSeconds + kStepSeconds,
                      name + ": took " + std::to_string(played) + " s, not " +
                          std::to_string(expected) + " s");
        if (st.what == "mic")
            departures.push_back(name + ": " + std::to_string(st.frames) + " samples in " +
                                 std::to_string(played) + " s, " +
                                 std::to_string(double(st.frames) / st.rate) +
                                 " s at one sample a frame");
    };
    auto scenarioNames = [](const std::vector<ScenarioSteps>& table) {
        std::vector<std::string> names;
        for (const auto& s : table) names.emplace_back(s.name);
        return names;
    };
    for (auto* run : {&guest, &wavGuest}) {
        std::vector<unsigned> rates;
        std::vector<std::string> scenarios;
        for (const auto& st : StreamLines(*run, "play")) {
            if (st.scenario == "rates" || !st.signal)
                rates.push_back(st.rate);
            else
                scenarios.push_back(st.scenario);
            judge(st, run == &guest);
        }
        verdict.Check(rates == admitted, "the guest did not play every admitted rate once");
        verdict.Check(scenarios == scenarioNames(kScenarios),
                      "the guest did not play every scenario once");
    }
    verdict.Check(FindStarting(guest, "submit refused 0x80000002 for the packet at byte 0") &&
                      FindStarting(wavGuest, "submit refused 0x80000002 for the packet at byte 0"),
                  "the refused Submit was not reported on its own line");
    for (auto* run : {&guest, &captureGuest}) {
        std::vector<std::string> scenarios;
        for (const auto& st : CaptureLines(*run)) {
            scenarios.push_back(st.scenario);
            judge(st, run == &guest);
        }
        verdict.Check(scenarios == scenarioNames(kCaptures),
                      "the guest did not record every capture scenario once");
    }
    verdict.Check(FindStarting(guest, "power D3 0x00000000") && FindStarting(guest, "power D0 0x00000000"),
                  "no D3 and back to D0 between two streams");
    for (const auto& d : departures)
        std::printf("QEMU departs from the ICH on the microphone: %s\n", d.c_str());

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
        if (st.scenario == kRefusedScenario)
            continue;
        ExpectedStream e;
        e.name = "signal " + std::to_string(st.number) + " (" + st.scenario + ", " +
                 std::to_string(st.rate) + " Hz, " + std::to_string(st.frames) + " frames)";
        e.scenario = st.scenario;
        e.samples = TestSignal(st.rate, st.index, unsigned(st.frames));
        e.maxSilenceFrames = kStopSilenceFrames + size_t(std::ceil(st.rate * kTickSeconds));
        unsigned long long base = 0;
        for (const auto& step : st.steps) {
            const size_t at = size_t((base + step.position) / 2);
            if (step.kind == "stop" || step.kind == "stop-keep") {
                e.stops.push_back(at);
                base += step.position;
            } else {
                e.marks.push_back(at);
            }
        }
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

    // What the device recorded is what it was fed, as the continuation rule
    // has it, through the capture pin and the microphone, across PAUSE,
    // STOP and D3.
    {
        const auto samples = CaptureInput();
        std::vector<uint8_t> input;
        for (int16_t v : samples) {
            input.push_back(uint8_t(v & 0xFF));
            input.push_back(uint8_t((v >> 8) & 0xFF));
        }
        auto recorded = RecordedData(captureGuest, ReadBytes(captureData));
        const auto streams = CaptureLines(captureGuest);
        verdict.Check(recorded.size() == streams.size(), "recorded data without its stream");
        std::vector<RecordedStream> all;
        for (size_t i = 0; i < recorded.size() && i < streams.size(); ++i)
            all.push_back({streams[i].what + " at " + std::to_string(streams[i].rate) + " Hz (" +
                               streams[i].scenario + ")",
                           streams[i].what, &streams[i], std::move(recorded[i])});
        std::vector<std::string> notes;
        for (const auto& d : CheckRecorded(all, input, &notes)) verdict.Check(false, d);
        for (const auto& n : notes) std::printf("%s\n", n.c_str());
        for (const auto& m : RecordedNegativeControl(all, input))
            verdict.Check(false, "the continuation rule does not notice " + m);
    }
    std::printf("audio carried: %.2f s over the three runs\n", audioSeconds);

    std::printf("%s\n", verdict.Failures() ? "guest run FAILED" : "guest run passed");
    return verdict.Failures() ? 1 : 0;
}
