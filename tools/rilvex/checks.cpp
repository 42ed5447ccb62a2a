#include "checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

namespace tool {

namespace {

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

uint32_t Le32(const unsigned char* p)
{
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
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            uint64_t value = 0;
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
    auto whole = [max](std::string_view digits, uint64_t* out) {
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
        return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && *out <= max;
    };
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
        if (errno != ENOENT) return what + std::strerror(errno);
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (stat(dir.c_str(), &info) != 0) return what + "no directory '" + dir + "'";
        if (!S_ISDIR(info.st_mode)) return what + "'" + dir + "' is not a directory";
        if (access(dir.c_str(), W_OK | X_OK) != 0) return what + std::strerror(errno);
        return {};
    },
    "FILE");

uint64_t MissingWavBytes(const std::string& path, uint64_t* promised)
{
    *promised = 0;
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
            if (at > bytes.size() || bytes.size() - at < n) return false;
            std::memcpy(to, bytes.data() + at, n);
            return true;
        },
        promised);
}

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
    while (at + chunk.size() <= size) {
        if (!read(at, chunk.data(), chunk.size())) return 0;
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
    const CLI::Validator notNegative(
        [](std::string& text) -> std::string {
            const size_t first = text.find_first_not_of(" \t");
            if (first != std::string::npos && text[first] == '-')
                return "expected a number of 0 or more, got '" + text + "'";
            return {};
        },
        "");
    for (CLI::Option* option : app.get_options())
        if (option->get_type_name().starts_with("UINT")) option->check(notNegative);
    for (CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) RefuseNegativeUnsigned(*sub);
}

std::string SubcommandError(const CLI::App& app, const CLI::ParseError& error)
{
    const CLI::App* current = &app;
    for (auto chosen = current->get_subcommands(); !chosen.empty(); chosen = current->get_subcommands())
        current = chosen.front();
    const auto all = current->get_subcommands([](const CLI::App*) { return true; });
    if (all.empty() || (!dynamic_cast<const CLI::RequiredError*>(&error) &&
                        !dynamic_cast<const CLI::ExtrasError*>(&error)))
        return {};
    // "mixer: " below the top level; the caller names the tool itself.
    std::string command;
    for (const CLI::App* a = current; a->get_parent(); a = a->get_parent())
        command = a->get_name() + (command.empty() ? ": " : " " + command);
    const auto remaining = current->remaining();
    if (!remaining.empty() && !remaining.front().starts_with("-"))
        return command + "unknown subcommand '" + remaining.front() + "'; the subcommands are " + Names(all);
    if (dynamic_cast<const CLI::RequiredError*>(&error))
        return command + "a subcommand is required: " + Names(all);
    return {};
}

}  // namespace tool
