// rilvex_facts: compares the header-agreement table of our headers with the
// one the published headers give.
//
//   rilvex_facts print IMAGE                    the published table
//   rilvex_facts compare OURS_PROGRAM IMAGE [--skip REASON]
//
// compare runs the program built against our headers, reads the table out of
// the image built against the published ones, and prints every fact on which
// they differ or that one side lacks; exit 1 then, 0 when they agree. With
// --skip and no image it prints "SKIP: REASON" and exits 77.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pe.h"

namespace {

bool ReadImage(const std::string& path, std::vector<std::string>& lines)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    lines = pe::ReadFacts(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
    if (!error.empty()) {
        std::fprintf(stderr, "rilvex_facts: %s: %s\n", path.c_str(), error.c_str());
        lines.clear();
    }
    return true;
}

// "kind name value" keyed by "kind name".
std::map<std::string, std::string> Index(const std::vector<std::string>& lines)
{
    std::map<std::string, std::string> out;
    for (const std::string& line : lines) {
        const size_t last = line.rfind(' ');
        if (last == std::string::npos) continue;
        out[line.substr(0, last)] = line.substr(last + 1);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "print") {
        std::vector<std::string> lines;
        if (!ReadImage(args[1], lines) || lines.empty()) return 1;
        for (const std::string& l : lines) std::printf("%s\n", l.c_str());
        return 0;
    }
    if ((args.size() != 3 && args.size() != 5) || args[0] != "compare" ||
        (args.size() == 5 && args[3] != "--skip")) {
        std::fprintf(stderr, "usage: rilvex_facts print IMAGE\n"
                             "       rilvex_facts compare OURS_PROGRAM IMAGE [--skip REASON]\n");
        return 2;
    }
    std::vector<std::string> published;
    if (!ReadImage(args[2], published)) {
        if (args.size() == 5 && !args[4].empty()) {
            std::printf("SKIP: %s\n", args[4].c_str());
            return 77;
        }
        std::fprintf(stderr, "rilvex_facts: cannot read %s\n", args[2].c_str());
        return 1;
    }
    if (published.empty()) return 1;

    std::vector<std::string> ours;
    FILE* program = popen(args[1].c_str(), "r");
    if (!program) {
        std::fprintf(stderr, "rilvex_facts: cannot run %s\n", args[1].c_str());
        return 1;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, program)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        ours.push_back(line);
    }
    if (pclose(program) != 0 || ours.empty()) {
        std::fprintf(stderr, "rilvex_facts: %s failed\n", args[1].c_str());
        return 1;
    }

    const auto a = Index(ours);
    const auto b = Index(published);
    int differences = 0;
    for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end()) {
            std::printf("only in ours: %s %s\n", key.c_str(), value.c_str());
            ++differences;
        } else if (it->second != value) {
            std::printf("differs: %s: ours %s, published %s\n", key.c_str(), value.c_str(),
                        it->second.c_str());
            ++differences;
        }
    }
    for (const auto& [key, value] : b)
        if (!a.contains(key)) {
            std::printf("only in the published headers: %s %s\n", key.c_str(), value.c_str());
            ++differences;
        }
    std::printf("%zu facts compared, %d differ\n", a.size(), differences);
    return differences ? 1 : 0;
}
