// Checks of the tool's input before a run: numbers in a range the run can
// carry, output files that can be written, audio files that hold what their
// header promises. Every refusal is one line that names what is accepted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace tool {

// A whole decimal number from min to max (no sign, no fraction); `unit`
// names what is counted ("microseconds"), `maxInWords` may say max readably.
CLI::Validator WholeNumber(uint64_t min, uint64_t max, const std::string& unit, const std::string& maxInWords = "");

// A whole number N or a range MIN:MAX of them, each from 0 to max; an N is
// the range N:N.
struct WholeRange {
    uint64_t low = 0;
    uint64_t high = 0;
};
std::optional<WholeRange> ParseWholeRange(const std::string& text, uint64_t max);
CLI::Validator WholeNumberOrRange(uint64_t max, const std::string& unit, const std::string& maxInWords);

// A finite number of seconds, more than 0 and at most max; `maxInWords`
// says max readably ("a week").
CLI::Validator Seconds(double max, const std::string& maxInWords);

// A file the run will write: an existing file that may be written, or a new
// name in a directory that exists and may be written.
extern const CLI::Validator WritableFile;
// A WAV file the run will write, or "-": the standard output (the summary
// then goes to the standard error).
extern const CLI::Validator WavOutput;
// An audio file to read, or "-": the standard input.
extern const CLI::Validator AudioInput;

// How many bytes of audio a WAV file's data chunk promises beyond the end
// of the file (0 for a whole file or one that is not a RIFF WAV).
uint64_t MissingWavBytes(const std::string& path, uint64_t* promised);
uint64_t MissingWavBytes(std::string_view bytes, uint64_t* promised);  // a file read into memory
// The same on a file of `size` bytes that read(at, to, n) reads from.
uint64_t MissingWavBytes(uint64_t size, const std::function<bool(uint64_t, unsigned char*, size_t)>& read,
                         uint64_t* promised);

// Every unsigned option of `app` and its subcommands refuses a negative
// number, which the option parser would otherwise take modulo 2^64.
void RefuseNegativeUnsigned(CLI::App& app);

// The one-line message for a command line that names no subcommand, or
// one that does not exist, at the level of `app`; empty when the error is
// another one.
std::string SubcommandError(const CLI::App& app, const CLI::ParseError& error);

// The candidate closest to a mistyped word, or "" when none is close.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// "options follow the subcommand: rilvex info --codec tesmar" for a command
// line that gives options before the subcommand; "" otherwise.
std::string OptionsBeforeSubcommand(const CLI::App& app, int argc, const char* const* argv);

}  // namespace tool
