/*
 * Judges command-line text and files before a run and words each refusal. The validators return an
 * empty string to accept and a message to refuse, and they leave the text itself as it was. The
 * path and in-memory forms of MissingWavBytes each wrap their source in a read function and pass
 * it to the third form, which walks the chunks. SubcommandError and OptionsBeforeSubcommand work
 * on the whole command line, and SubcommandError asks Nearest for a suggestion.
 */
#include "checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>

namespace tool {

namespace {

std::string Number(double value)
{
    char text[32];
    // %g drops trailing zeros, so a limit of 604800 reads "604800" and not "604800.000000".
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

uint32_t Le32(const unsigned char* p)
{
    // Built byte by byte, so neither the host's byte order nor the alignment of p matters: 10 02
    // 00 00 gives 0x210, or 528. Each byte is widened before its shift, which keeps a high top
    // byte out of a signed int's sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string Names(const std::vector<const CLI::App*>& apps)
{
    std::string out;
    for (const CLI::App* a : apps) out += (out.empty() ? "" : ", ") + a->get_name();
    return out;
}

}  // namespace

CLI::Validator WholeNumber(uint64_t min, uint64_t max, const std::string& unit, const std::string& maxInWords)
{
    const std::string range = "a whole number of " + unit + " from " + std::to_string(min) + " to " +
                              std::to_string(max) + (maxInWords.empty() ? "" : " (" + maxInWords + ")");
    // The lambda captures by value because the validator outlives this call and its reference
    // parameters.
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            uint64_t value = 0;
            // from_chars takes no blanks or sign for an unsigned value and stops at the first
            // character it can't use, so only an end at the text's end means all of it was a
            // number: "12x" stops at the x. A number too large for 64 bits comes back in ec.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
                value > max)
                return "expected " + range + ", got '" + text + "'";
            return {};
        },
        "UINT in " + std::to_string(min) + " to " + std::to_string(max));
}

std::optional<WholeRange> ParseWholeRange(const std::string& text, uint64_t max)
{
    // Writes *out even when the number then proves too large, so the range may be used only after
    // every call has returned true.
    auto whole = [max](std::string_view digits, uint64_t* out) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
        return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && *out <= max;
    };
    // The first colon splits the text. "1:2:3" is refused because its second half, "2:3", stops at
    // the other colon, and ":5" is refused for its empty first half.
    const size_t colon = text.find(':');
    WholeRange range;
    if (colon == std::string::npos) {
        if (!whole(text, &range.low)) return std::nullopt;
        range.high = range.low;
        return range;
    }
    const std::string_view all(text);
    if (!whole(all.substr(0, colon), &range.low) || !whole(all.substr(colon + 1), &range.high) ||
        range.low > range.high)
        return std::nullopt;
    return range;
}

CLI::Validator WholeNumberOrRange(uint64_t max, const std::string& unit, const std::string& maxInWords)
{
    const std::string expected = "expected a whole number of " + unit + " or a range MIN:MAX with MIN <= MAX, from 0 to " +
                                 std::to_string(max) + " (" + maxInWords + ")";
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            // Parses only for the verdict. The option keeps its text, so whoever needs the numbers
            // calls ParseWholeRange with the same max.
            return ParseWholeRange(text, max) ? std::string() : expected + ", got '" + text + "'";
        },
        "N or MIN:MAX");
}

CLI::Validator Seconds(double max, const std::string& maxInWords)
{
    const std::string range = "seconds, more than 0 and at most " + Number(max) + " (" + maxInWords + ")";
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double value = 0;
            // from_chars for a double also accepts "inf" and "nan". NaN compares false with
            // everything, so it would pass both range tests below without isfinite. Exponents such
            // as "1e3" are accepted.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
                value <= 0 || value > max)
                return "expected " + range + ", got '" + text + "'";
            return {};
        },
        "SECONDS up to " + Number(max));
}

const CLI::Validator WritableFile(
    [](std::string& path) -> std::string {
        const std::string what = "cannot write '" + path + "': ";
        if (path.empty()) return what + "no file name";
        struct stat info {};
        if (stat(path.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) return what + "it is a directory";
            if (access(path.c_str(), W_OK) != 0) return what + std::strerror(errno);
            return {};
        }
        // errno still belongs to the stat above. Only a name that doesn't exist goes on to the
        // directory tests; any other failure is reported as it is.
        if (errno != ENOENT) return what + std::strerror(errno);
        const size_t slash = path.rfind('/');
        // "out.wav" gives ".", "/out.wav" gives "/", and "a/b/out.wav" gives "a/b".
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (stat(dir.c_str(), &info) != 0) return what + "no directory '" + dir + "'";
        if (!S_ISDIR(info.st_mode)) return what + "'" + dir + "' is not a directory";
        // Making a new entry in a directory takes both write and search permission on it.
        if (access(dir.c_str(), W_OK | X_OK) != 0) return what + std::strerror(errno);
        return {};
    },
    "FILE");

const CLI::Validator WavOutput(
    [](std::string& path) -> std::string {
        // Tested first, since WritableFile would take "-" for a file of that name in the current
        // directory.
        if (path == "-") return {};
        std::string copy = path;
        return WritableFile(copy);
    },
    "FILE|-");

const CLI::Validator AudioInput(
    [](std::string& path) -> std::string {
        if (path == "-") return {};
        // A validator receives its string by reference and may change it, so the nested one works
        // on a copy.
        std::string copy = path;
        return CLI::ExistingFile(copy);
    },
    "FILE|-");

uint64_t MissingWavBytes(const std::string& path, uint64_t* promised)
{
    *promised = 0;
    // Opening at the end makes tellg the file's size. A file that can't be opened yields 0, the
    // same answer as a whole file.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return 0;
    const uint64_t size = static_cast<uint64_t>(in.tellg());
    return MissingWavBytes(
        size,
        [&in](uint64_t at, unsigned char* to, size_t n) {
            in.seekg(static_cast<std::streamoff>(at));
            return static_cast<bool>(in.read(reinterpret_cast<char*>(to), static_cast<std::streamsize>(n)));
        },
        promised);
}

uint64_t MissingWavBytes(std::string_view bytes, uint64_t* promised)
{
    *promised = 0;
    return MissingWavBytes(
        bytes.size(),
        [bytes](uint64_t at, unsigned char* to, size_t n) {
            // Written as a subtraction so that a large at + n can't wrap; the first test keeps the
            // subtraction from going below zero. With 20 bytes, reading 8 at 16 fails because only
            // 4 are left.
            if (at > bytes.size() || bytes.size() - at < n) return false;
            std::memcpy(to, bytes.data() + at, n);
            return true;
        },
        promised);
}

// Sets *promised only on reaching a data chunk, so the two forms above clear it first. Example: in
// a file of 1044 bytes with a 16-byte chunk before the data, `at` goes 12, 20, 36, 44. If the data
// chunk claims 2000 bytes, 1000 are held and 1000 are missing.
uint64_t MissingWavBytes(uint64_t size, const std::function<bool(uint64_t, unsigned char*, size_t)>& read,
                         uint64_t* promised)
{
    std::array<unsigned char, 12> riff{};
    if (!read(0, riff.data(), riff.size()) || std::memcmp(riff.data(), "RIFF", 4) != 0 ||
        std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
        return 0;
    // The chunks in order until "data"; each is padded to an even size.
    uint64_t at = riff.size();
    std::array<unsigned char, 8> chunk{};
    // Only a complete chunk header is read, so `at` is at most size after stepping over it and
    // size - at below can't go negative. A chunk that claims to run past the end stops the loop,
    // and the result is 0.
    while (at + chunk.size() <= size) {
        if (!read(at, chunk.data(), chunk.size())) return 0;
        // Held in 64 bits, so adding a length near 4 GiB to the offset doesn't wrap.
        const uint64_t length = Le32(chunk.data() + 4);
        at += chunk.size();
        if (std::memcmp(chunk.data(), "data", 4) == 0) {
            *promised = length;
            const uint64_t held = size - at;
            return length > held ? length - held : 0;
        }
        at += length + (length & 1);
    }
    return 0;
}

void RefuseNegativeUnsigned(CLI::App& app)
{
    // The empty description adds nothing to the type shown in the option's help.
    const CLI::Validator notNegative(
        [](std::string& text) -> std::string {
            // Leading blanks are skipped so that " -5" is refused like "-5". Text with nothing but
            // blanks passes here and is left to the option's own conversion.
            const size_t first = text.find_first_not_of(" \t");
            if (first != std::string::npos && text[first] == '-')
                return "expected a number of 0 or more, got '" + text + "'";
            return {};
        },
        "");
    for (CLI::Option* option : app.get_options())
        if (option->get_type_name().starts_with("UINT")) option->check(notNegative);
    // The filter asks for all the subcommands defined; without one, get_subcommands returns only
    // those met while parsing. The walk sees just what is registered by now, so this call comes
    // after the options are set up.
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) RefuseNegativeUnsigned(*sub);
}

std::string SubcommandError(const CLI::App& app, const CLI::ParseError& error)
{
    const CLI::App* current = &app;
    // Follows the subcommands already recognised down to the deepest, where the word is missing or
    // wrong.
    for (auto chosen = current->get_subcommands(); !chosen.empty(); chosen = current->get_subcommands())
        current = chosen.front();
    const auto all = current->get_subcommands([](const CLI::App*) { return true; });
    // CLI11 raises RequiredError for a missing option too; a level without subcommands therefore
    // yields no message.
    if (all.empty() || (!dynamic_cast<const CLI::RequiredError*>(&error) &&
                        !dynamic_cast<const CLI::ExtrasError*>(&error)))
        return {};
    // "mixer: " below the top level; the caller names the tool itself.
    std::string command;
    // Climbs towards the root and puts each name in front: for `b` under `a` it builds "b: ", then
    // "a b: ". The root has no parent, so its name stays out.
    for (const CLI::App* a = current; a->get_parent(); a = a->get_parent())
        command = a->get_name() + (command.empty() ? ": " : " " + command);
    const auto remaining = current->remaining();
    // A leftover word that starts with "-" is an option, not a mistyped subcommand. It falls
    // through to the "required" message or to an empty result.
    if (!remaining.empty() && !remaining.front().starts_with("-")) {
        std::vector<std::string> names;
        for (const CLI::App* a : all) names.push_back(a->get_name());
        const std::string near = Nearest(remaining.front(), names);
        return command + "unknown subcommand '" + remaining.front() + "'" +
               (near.empty() ? "" : " (did you mean '" + near + "'?)") + "; the subcommands are " + Names(all);
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error))
        return command + "a subcommand is required: " + Names(all);
    return {};
}

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates)
{
    // Edit distance, case ignored; a close one is at most a third of the
    // word's letters away (two at most), or the word starts a candidate.
    const auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string a = lower(word);
    std::string best;
    // One more than the distance allowed, because the test below is a strict "less than". Four
    // letters allow 1 edit, so this starts at 2; six or more allow 2, so it starts at 3. On a tie
    // the earlier candidate stays.
    size_t bestDistance = std::min<size_t>(2, std::max<size_t>(1, a.size() / 3)) + 1;
    for (const std::string& candidate : candidates) {
        const std::string b = lower(candidate);
        if (a == b) return candidate;
        // Damerau-Levenshtein: two letters swapped are one edit.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j) {
                // d[i][j] is the cost of turning the first i letters of a into the first j of b:
                // drop a letter, add one, or replace one, which is free when they match.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
                // "ifno" against "info" costs 1 here, where two replacements would cost 2.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        size_t distance = d[a.size()][b.size()];
        // "pow" is 2 edits from "power", over the limit of 1 for three letters, but counts as 1
        // because it starts the candidate. Shorter words get no such help, as they start too many
        // names.
        if (a.size() >= 3 && b.starts_with(a)) distance = std::min<size_t>(distance, 1);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

std::string OptionsBeforeSubcommand(const CLI::App& app, int argc, const char* const* argv)
{
    if (argc < 3 || argv[1][0] != '-') return {};
    const std::string first = argv[1];
    // These are complete without a subcommand, so their place in front is right.
    if (first == "--help" || first == "-h" || first == "--version" || first == "--") return {};
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return {};
        bool isSubcommand = false;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            isSubcommand = isSubcommand || sub->get_name() == word;
        if (!isSubcommand) continue;
        std::string options, rest;
        for (int k = 1; k < i; ++k) options += std::string(" ") + argv[k];
        for (int k = i + 1; k < argc; ++k) rest += std::string(" ") + argv[k];
        // The words after the subcommand keep their place and the early options go last: "--codec
        // tesmar info --json" becomes "rilvex info --json --codec tesmar".
        return "options follow the subcommand: rilvex " + word + rest + options;
    }
    return {};
}

}  // namespace tool
