// The tool's care for the user's files: settings and scenario files read
// with a size cap, outputs that would overwrite an input or each other
// refused before a run, the free space an output needs, and the signals that
// end a long run early with every file it writes finished.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool {

// Settings and scenario files are read whole; one larger than this (or a
// device or FIFO that never ends) is refused.
inline constexpr uint64_t kMaxTextFileBytes = 64ull << 20;
// An audio file read from a pipe or FIFO is held in memory, up to this.
inline constexpr uint64_t kMaxPipedAudioBytes = 1ull << 30;

// A file the command reads or writes, with the option (or argument) that
// names it: {"--out", "x.wav"}. An empty path or "-" (a standard stream) is
// not a file and is left out of the checks.
struct NamedFile {
    std::string option;
    std::string path;
};

// Throws UsageError when an output is one of the inputs or two outputs are
// one file. The files themselves are compared (device and inode), so a
// second name for a file (a link, "./x", a path through another directory)
// is found too; names of files not made yet are compared after resolving
// their directories.
void RefuseOverlaps(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

// Throws UsageError when more than one of the outputs is "-"; with one, the
// standard output is taken for it (StdoutForData).
void RequireOneStdout(const std::vector<NamedFile>& outputs);

// The standard output, for a WAV file written to it: a descriptor of its
// own; from the first call on, what the tool prints goes to the standard
// error instead (or nowhere, with --quiet), so that it cannot mix with the
// audio.
int StdoutForData();

// --quiet and --json: what the tool prints to stdout goes nowhere from now
// on; the standard output itself stays for a WAV file or the JSON.
void SilenceStdout();
// Writes the text to the standard output the tool started with.
void WriteRealStdout(const std::string& text);

// --json: the subcommand ends by writing its figures as one JSON object (the
// text it would print goes nowhere).
bool& JsonOutput();
// --quiet: no summary, no progress, and no trace unless one was asked for.
bool& QuietOutput();

// Throws UsageError when the file system that will hold `path` has less free
// space than `bytes` (what the run will write there, about).
void RequireFreeSpace(const std::string& what, const std::string& path, uint64_t bytes);

// A size readably: "116.1 GB", "512 KB", "20 bytes".
std::string Bytes(uint64_t bytes);

// SIGINT and SIGTERM set a flag a long run looks at, so it stops, finishes
// its files and says how far it got; a second signal ends the tool at once.
void CatchStopSignals();
int StopSignal();  // the signal that asked the run to stop, or 0
const char* SignalName(int signal);

}  // namespace tool
