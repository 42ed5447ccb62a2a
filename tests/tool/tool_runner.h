// Runs the rilvex tool as a user would, for the tool's tests.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tooltest {

struct ToolRun {
    int status;
    std::string out;  // stdout and stderr together
};

inline ToolRun Tool(const std::string& args)
{
    std::string command = std::string(RILVEX_TOOL) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    int raw = pclose(pipe);
    // The sanitizer build notes once per process that it cannot follow the
    // virtual processors' context switches; the note names the process, so
    // two runs would differ by it. It is not the tool's output.
    const std::string note = "==WARNING: ASan doesn't fully support makecontext/swapcontext";
    if (size_t at = out.find(note); at != std::string::npos) {
        const size_t begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
        out.erase(begin, out.find('\n', at) + 1 - begin);
    }
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

}  // namespace tooltest
