// rilvex_pecheck: stamps a kernel image's checksum after the link, and checks
// the image as the platform's loader would see it.
//
//   rilvex_pecheck stamp IMAGE
//   rilvex_pecheck check --arch amd64|x86 --exports DIR [--map MAP] [--skip REASON] IMAGE
//
// check prints every broken rule and exits 1; with the image fine it prints
// its size and imports and exits 0. With --skip and no image (the cross
// compilers are not installed) it prints "SKIP: REASON" and exits 77.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe.h"

namespace {

// Reads the whole file in binary mode, so no byte is translated. The result tells whether the file
// could be opened; an empty file gives true and an empty string.
bool Slurp(const std::filesystem::path& path, std::string& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: rilvex_pecheck stamp IMAGE\n"
                 "       rilvex_pecheck check --arch amd64|x86 --exports DIR [--map MAP] "
                 "[--skip REASON] IMAGE\n");
    return 2;
}

// Works on a copy in memory and writes the file back only once the checksum is in place, so a file
// that is not a PE image keeps its contents.
int Stamp(const std::filesystem::path& path)
{
    std::string text;
    if (!Slurp(path, text)) {
        std::fprintf(stderr, "rilvex_pecheck: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes(text.begin(), text.end());
    if (!pe::StampChecksum(bytes)) {
        std::fprintf(stderr, "rilvex_pecheck: %s is not a PE image\n", path.c_str());
        return 1;
    }
    // Opening with trunc empties the file, so this must come after the read and the successful
    // stamp.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "stamp") return Stamp(args[1]);
    if (args.empty() || args[0] != "check") return Usage();

    std::string arch, exportsDir, mapPath, skip, imagePath;
    for (size_t i = 1; i < args.size(); ++i) {
        // Takes the argument after the option and moves i onto it, so the loop does not see it
        // again: with --arch at 1 and amd64 at 2, i becomes 2 and the next round starts at 3.
        // False when the option is the last argument.
        auto value = [&](std::string& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        if (args[i] == "--arch") {
            if (!value(arch)) return Usage();
        } else if (args[i] == "--exports") {
            if (!value(exportsDir)) return Usage();
        } else if (args[i] == "--map") {
            if (!value(mapPath)) return Usage();
        } else if (args[i] == "--skip") {
            if (!value(skip)) return Usage();
        } else if (imagePath.empty()) {
            imagePath = args[i];
        } else {
            return Usage();
        }
    }
    // The export directory and the image path are required even with --skip.
    if ((arch != "amd64" && arch != "x86") || exportsDir.empty() || imagePath.empty()) return Usage();

    std::string image;
    if (!Slurp(imagePath, image)) {
        // The skip reason counts only when the image cannot be read; an image that is there is
        // checked in full.
        if (!skip.empty()) {
            std::printf("SKIP: %s\n", skip.c_str());
            return 77;
        }
        std::fprintf(stderr, "rilvex_pecheck: cannot read %s\n", imagePath.c_str());
        return 1;
    }

    pe::Expectations expect;
    expect.arch = arch;
    for (const auto& entry : std::filesystem::directory_iterator(exportsDir)) {
        if (entry.path().extension() != ".txt") continue;
        std::string text;
        if (!Slurp(entry.path(), text)) return 1;
        // The module name is the file name without its last extension: hal.dll.txt lists the
        // exports of hal.dll.
        pe::AddExports(expect.exports, entry.path().stem().string(), arch, text);
    }
    if (!mapPath.empty()) {
        std::string map;
        if (!Slurp(mapPath, map)) {
            std::fprintf(stderr, "rilvex_pecheck: cannot read %s\n", mapPath.c_str());
            return 1;
        }
        // On x86 the stdcall symbol carries the size of its arguments, two 4-byte pointers, hence
        // @8; amd64 names have no such suffix.
        expect.map = pe::ReadMap(map, arch == "amd64" ? "DriverEntry" : "DriverEntry@8");
    }

    // A view into image, not a copy: image must stay alive and unchanged until the last use of
    // bytes below.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(image.data()), image.size());
    const std::vector<pe::Finding> findings = pe::Check(bytes, expect);
    for (const pe::Finding& f : findings)
        std::printf("%s: %s: %s\n", imagePath.c_str(), f.rule.c_str(), f.message.c_str());
    if (!findings.empty()) return 1;

    // Dereferencing the optional relies on Check having returned a finding for any bytes that Read
    // rejects.
    const pe::Image im = *pe::Read(bytes).image;
    std::printf("%s: %s image, %zu bytes, native, entry 0x%x, checksum 0x%08x\n", imagePath.c_str(),
                arch.c_str(), image.size(), im.entryPoint, im.checksum);
    // The size printed is the section's size in memory, not its raw size in the file.
    for (const pe::Section& s : im.sections)
        std::printf("  section %-8s %6u bytes, flags 0x%08x\n", s.name.c_str(), s.virtualSize,
                    s.characteristics);
    for (const pe::Import& imp : im.imports)
        std::printf("  import %s!%s\n", imp.dll.c_str(), imp.name.c_str());
    return 0;
}
