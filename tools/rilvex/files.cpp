/*
 * Keeps a run from damaging files or mixing its output streams, and lets a signal stop it in an
 * orderly way. RefuseOverlaps reduces each path to an Identity and compares them. StdoutForData
 * and SilenceStdout both save the original descriptor through RealStdout before they point fd 1
 * elsewhere, and g_silenced tells the other functions that fd 1 now leads nowhere. JsonOutput has
 * to be set before RequireOneStdout, which reads it. The signal handler only stores a number,
 * which StopSignal hands to the run.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "options.h"

namespace tool {

namespace {

// What identifies a file: its device and inode where it exists, otherwise
// its resolved name.
struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string resolved;
    bool operator==(const Identity& other) const
    {
        if (exists != other.exists) return false;
        // Inode numbers are unique only within one device, so both must match.
        return exists ? device == other.device && inode == other.inode : resolved == other.resolved;
    }
};

std::optional<Identity> Identify(const std::string& path)
{
    if (path.empty() || path == "-") return std::nullopt;
    Identity id;
    struct stat info {};
    // stat follows symbolic links, so a link gets the identity of its target.
    if (stat(path.c_str(), &info) == 0) {
        id.exists = true;
        id.device = info.st_dev;
        id.inode = info.st_ino;
        return id;
    }
    std::error_code error;
    // Made absolute first, since a relative path of which nothing exists would stay relative.
    // weakly_canonical then resolves the part that exists and tidies the rest, so "./x.wav" and
    // "sub/../x.wav" come out equal.
    id.resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).string();
    if (error) id.resolved = path;
    return id;
}

// volatile sig_atomic_t is a type that a signal handler may write while the main code reads it.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int signal) { g_stopSignal = signal; }

}  // namespace

void RefuseOverlaps(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs)
{
    // Holds pointers into the two argument vectors, which outlive it.
    std::vector<std::pair<const NamedFile*, Identity>> seen;
    for (const NamedFile& in : inputs)
        if (auto id = Identify(in.path)) seen.emplace_back(&in, *id);
    // Entries below this index are inputs. It counts `seen` rather than `inputs` because standard
    // streams were left out. Inputs aren't compared with each other, so one file may be read
    // twice.
    const size_t inputCount = seen.size();
    for (const NamedFile& out : outputs) {
        const auto id = Identify(out.path);
        if (!id) continue;
        for (size_t i = 0; i < seen.size(); ++i) {
            if (!(seen[i].second == *id)) continue;
            const NamedFile& other = *seen[i].first;
            const std::string same = other.path == out.path ? "" : " ('" + other.path + "')";
            if (i < inputCount)
                throw UsageError(out.option + " '" + out.path + "' is the input " + other.option + same +
                                 ": writing it would destroy the input");
            throw UsageError(other.option + " and " + out.option + " both write '" + out.path + "'" + same +
                             ": give each output a file of its own");
        }
        // Added only after its own comparison, so an output never meets itself and each pair of
        // outputs is compared once.
        seen.emplace_back(&out, *id);
    }
}

void RequireOneStdout(const std::vector<NamedFile>& outputs)
{
    const NamedFile* first = nullptr;
    for (const NamedFile& out : outputs) {
        if (out.path != "-") continue;
        if (first)
            throw UsageError(first->option + " and " + out.option +
                             " both write the standard output ('-'); one output at most can");
        first = &out;
    }
    if (first && JsonOutput())
        throw UsageError("--json and " + first->option + " '-' would both write the standard output; give " +
                         first->option + " a file");
    // Done last, so a refused command line leaves fd 1 as it was.
    if (first) StdoutForData();
}

namespace {

// The standard output the tool started with, kept once either of the two
// below takes fd 1 for something else.
int RealStdout()
{
    // Runs once, and must do so while fd 1 is still the original; a later dup would copy the
    // replacement. The flush sends text printed so far to where it was meant to go.
    static const int fd = [] {
        std::fflush(stdout);
        return dup(STDOUT_FILENO);
    }();
    return fd;
}

bool g_silenced = false;

}  // namespace

int StdoutForData()
{
    static const int data = [] {
        const int fd = RealStdout();
        // After SilenceStdout, fd 1 already leads nowhere and has to stay so; otherwise printed
        // text moves to the standard error.
        if (!g_silenced) dup2(STDERR_FILENO, STDOUT_FILENO);
        return fd;
    }();
    return data;
}

void SilenceStdout()
{
    if (g_silenced) return;
    // Called for its effect: it saves the original before fd 1 is replaced below.
    RealStdout();
    // RealStdout flushes only on its first call. Text printed since then is still buffered and
    // would be lost to /dev/null.
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    g_silenced = true;
}

// Returns a reference, so a caller can set the flag as well as read it.
bool& QuietOutput()
{
    static bool quiet = false;
    return quiet;
}

bool& JsonOutput()
{
    static bool json = false;
    return json;
}

void WriteRealStdout(const std::string& text)
{
    std::fflush(stdout);
    const int fd = g_silenced ? RealStdout() : STDOUT_FILENO;
    // write may take only part of the text, as a pipe can, so `at` advances by what was accepted.
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
}

std::string Bytes(uint64_t bytes)
{
    char text[32];
    // Units are decimal: 512000 is "512 KB" and 116100000000 is "116.1 GB".
    if (bytes < 1000) std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    else if (bytes < 1'000'000) std::snprintf(text, sizeof text, "%.0f KB", bytes / 1e3);
    else if (bytes < 1'000'000'000) std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    else std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
    return text;
}

void RequireFreeSpace(const std::string& what, const std::string& path, uint64_t bytes)
{
    if (path.empty() || path == "-") return;
    // An existing regular file's own blocks are freed when it is rewritten.
    uint64_t reclaimed = 0;
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return;  // a device or FIFO holds nothing
        // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 of them
        // are 4096 bytes. A sparse file gives back only what it really occupies.
        reclaimed = static_cast<uint64_t>(info.st_blocks) * 512;
    }
    const std::filesystem::path p(path);
    // The file may not exist yet, so its directory is asked; a bare name means the current one.
    const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) != 0) return;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize. It is widened
    // before the multiplication so that large disks don't overflow.
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize + reclaimed;
    if (bytes > free)
        throw UsageError(what + " '" + path + "' would take about " + Bytes(bytes) + "; its file system has " +
                         Bytes(free) + " free");
}

void CatchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // The second signal finds the default action back and ends the tool.
    action.sa_flags = SA_RESETHAND;
    // SA_RESTART isn't among the flags, so a blocking system call can return early with EINTR when
    // a signal arrives.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int StopSignal() { return g_stopSignal; }

const char* SignalName(int signal)
{
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}

}  // namespace tool
