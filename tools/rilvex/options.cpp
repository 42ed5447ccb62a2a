/*
 * Turns the shared command line options into the simulator's options, and reads and writes whole
 * files for the subcommands. AddTo binds the fields to the command line; once it is parsed, Build
 * checks the texts and fills a sim::Options in one pass, reading settings files through ReadFile.
 * Bad values come back from Build as false with a reason, while a file that cannot be read leaves
 * it as a UsageError, so callers must expect both.
 */
#include "options.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <sstream>
#include <utility>
#include <variant>

#include "checks.h"
#include "files.h"
#include "sim/inf.h"

namespace tool {

namespace {

struct ModelName {
    const char* name;
    machine::CodecModel model;
};
// AddTo's check and Build's lookup both use this table, but the help text and Build's error
// message spell the names out by hand; a new model must be added there too.
constexpr std::array<ModelName, 6> kModels{{
    {"tesmar", machine::CodecModel::Tesmar},
    {"ulkova", machine::CodecModel::Ulkova},
    {"framp", machine::CodecModel::Framp},
    {"ulkova3", machine::CodecModel::Ulkova3},
    {"other", machine::CodecModel::Other},
    {"other-novra", machine::CodecModel::OtherNoVra},
}};

// Takes hex digits with or without 0x, which from_chars itself does not accept. The whole text
// must be digits and the value at most max: with max 0xFFFF, "0x5A13" passes, while "5A1G",
// "12345" and a bare "0x" fail. *out is written only on success.
bool ParseHex(std::string_view text, uint32_t max, uint32_t* out)
{
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    if (text.empty()) return false;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
    *out = value;
    return true;
}

}  // namespace

// CLI11 keeps references to these fields and fills them while parsing, so this object must stay in
// place until then.
void MachineOptions::AddTo(CLI::App& app)
{
    std::vector<std::string> names;
    for (const auto& m : kModels) names.emplace_back(m.name);
    app.add_option("--codec", codec, "codec model: tesmar, ulkova, framp, ulkova3, other, other-novra")
        ->check(CLI::IsMember(names))
        ->capture_default_str();
    app.add_option("--codec-id", codecId, "override the codec's vendor IDs, ID1:ID2 in hex (e.g. 5156:5A13)");
    app.add_flag("--modem", modem, "add a secondary modem codec to the AC-link");
    app.add_option("--registry", registryFiles, "settings file: .reg text (keys relative to the driver key) or an INF (its HKR AddReg lines)")
        ->check(CLI::ExistingFile);
    app.add_option("--set", sets, "one setting, e.g. 'Pelk\\SrcType=hex:04' (repeatable)");
    app.add_option("--debug-mask", debugMask, "initial ulDebugOut, hex (default 5)");
    app.add_option("--io-log", ioLog, "write the register access log to FILE as CSV")->check(WritableFile);
}

// Fills *out step by step, so after a false return it may already hold some of the settings.
bool MachineOptions::Build(sim::Options* out, std::string* error) const
{
    bool known = false;
    for (const auto& m : kModels)
        if (codec == m.name) {
            out->machine.primary.model = m.model;
            known = true;
        }
    if (!known) {
        *error = "codec '" + codec + "': expected tesmar, ulkova, framp, ulkova3, other or other-novra";
        return false;
    }

    // With no override the vendor IDs in *out stay as they were. The missing colon is tested
    // first, because npos + 1 would wrap to 0 and parse the whole text as the second ID.
    if (!codecId.empty()) {
        auto colon = codecId.find(':');
        uint32_t id1 = 0, id2 = 0;
        if (colon == std::string::npos || !ParseHex(std::string_view(codecId).substr(0, colon), 0xFFFF, &id1) ||
            !ParseHex(std::string_view(codecId).substr(colon + 1), 0xFFFF, &id2)) {
            *error = "--codec-id: expected ID1:ID2 in hex, got '" + codecId + "'";
            return false;
        }
        out->machine.primary.vendorId1 = static_cast<uint16_t>(id1);
        out->machine.primary.vendorId2 = static_cast<uint16_t>(id2);
    }
    out->machine.modem = modem;

    if (!debugMask.empty()) {
        uint32_t mask = 0;
        if (!ParseHex(debugMask, 0xFFFFFFFF, &mask)) {
            *error = "--debug-mask: expected a hex number, got '" + debugMask + "'";
            return false;
        }
        out->debugMask = mask;
    }

    std::vector<NamedFile> inputs;
    for (const auto& path : registryFiles) inputs.push_back({"--registry", path});
    RefuseOverlaps(inputs, {{"--io-log", ioLog}});
    for (const auto& path : registryFiles) {
        // An INF gives the HKR settings its device install would write.
        if (path.size() >= 4 && (path.ends_with(".inf") || path.ends_with(".INF"))) {
            auto inf = sim::ParseInf(ReadFile(path));
            // Parsing the INF and picking out its settings can each fail with the same error type;
            // both results land in one variant, so one branch reports either.
            std::variant<std::vector<sim::RegValue>, sim::InfParseError> settings;
            if (auto* e = std::get_if<sim::InfParseError>(&inf)) settings = *e;
            else settings = sim::InfDriverSettings(std::get<sim::Inf>(inf));
            if (auto* e = std::get_if<sim::InfParseError>(&settings)) {
                *error = path + ": " + sim::DescribeInfParseError(*e);
                return false;
            }
            for (auto& v : std::get<std::vector<sim::RegValue>>(settings)) out->registry.push_back(std::move(v));
            continue;
        }
        auto parsed = sim::ParseRegFile(ReadFile(path));
        if (auto* e = std::get_if<sim::RegParseError>(&parsed)) {
            *error = path + ": line " + std::to_string(e->line) + ": " + e->message;
            return false;
        }
        for (auto& v : std::get<sim::RegFile>(parsed).values) out->registry.push_back(std::move(v));
    }
    // These are appended after the entries from all files, in the order given.
    for (const auto& s : sets) {
        auto parsed = sim::ParseRegAssignment(s);
        if (auto* e = std::get_if<sim::RegParseError>(&parsed)) {
            *error = "--set '" + s + "': " + e->message;
            return false;
        }
        out->registry.push_back(std::get<sim::RegValue>(std::move(parsed)));
    }
    return true;
}

std::string ReadFile(const std::string& path)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!in) throw UsageError("cannot read " + path);
    // Read in pieces up to the cap, so a file that never ends (a device, a
    // FIFO) is refused instead of filling the memory.
    std::string text;
    std::array<char, 1 << 16> piece;
    // The size is tested before appending, so text never grows past the cap; a file of exactly
    // that size is accepted.
    for (size_t n; (n = std::fread(piece.data(), 1, piece.size(), in.get())) > 0;) {
        if (text.size() + n > kMaxTextFileBytes)
            throw UsageError(path + ": larger than " + std::to_string(kMaxTextFileBytes >> 20) + " MiB" +
                             "; settings and scenario files are read whole, up to that size");
        text.append(piece.data(), n);
    }
    // fread returns 0 at the end and on an error alike; only ferror tells a partial read from a
    // complete one.
    if (std::ferror(in.get())) throw UsageError("cannot read " + path + ": " + std::strerror(errno));
    return text;
}

void WriteFile(const std::string& path, const std::string& text)
{
    // Replaces what the file held; binary mode keeps line ends as given. A failed open also leaves
    // the stream in a failed state, so the test after the write covers both.
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tool
