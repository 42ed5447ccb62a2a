// rilvex tone OUT.wav: a test signal to play or feed to a recording input, so
// that the examples need no file from elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace tool {

struct ToneArgs {
    std::string out;
    double freqHz = 1000;
    double seconds = 1;
    uint32_t rate = 48000;
    uint32_t channels = 2;
    double levelDbfs = -6;  // the sine's peak
    void AddTo(CLI::App& app);
};
int RunTone(const ToneArgs& args);

}  // namespace tool
