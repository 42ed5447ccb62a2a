// rilvex play and rilvex record: audio files through the wave filter's
// streaming pins on the simulated machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "timeline.h"

namespace tool {

struct PlayArgs {
    MachineOptions machine;
    std::string file;
    std::string out;     // the codec's line output
    std::string dacOut;  // what the codec's DAC received
    std::string headphoneOut;
    std::string monoOut;
    std::vector<std::string> mixer;  // NODE=VALUE, set before the stream starts
    uint32_t packetBytes = 4096;
    std::string dpcLatencyUs = "0";  // N or MIN:MAX microseconds
    uint64_t seed = 1;               // of the random part of the latency
    std::vector<uint64_t> cancelAtMs;  // the client cancels the packet in progress then
    std::string plot;  // PNG of the DAC's samples over time
    bool failOnUnderrun = false;  // exit 1 when the DAC ran without data
    double durationS = 0;         // play only the file's start; 0: all of it
    bool strict = false;          // refuse a file the device cannot play as it is
    bool trace = false;           // the driver's trace on stderr
    TimelineArgs timeline;
    void AddTo(CLI::App& app);
};
int RunPlay(const PlayArgs& args);

struct RecordArgs {
    MachineOptions machine;
    std::string out;
    double durationS = 0;
    std::string input;  // fed to the codec's selected recording input
    std::string source;  // the record mux's input, set through the driver
    std::string pin = "capture";  // "capture" (PCM ADC, stereo) or "mic" (mic ADC, mono)
    std::vector<std::string> mixer;
    uint32_t rate = 48000;
    uint32_t packetBytes = 4096;
    std::string dpcLatencyUs = "0";  // N or MIN:MAX microseconds
    uint64_t seed = 1;               // of the random part of the latency
    std::string plot;  // PNG of the recorded samples over time
    bool failOnOverrun = false;  // exit 1 when the ADC lost frames
    bool trace = false;          // the driver's trace on stderr
    bool strict = false;         // refuse an --input of another rate
    TimelineArgs timeline;
    void AddTo(CLI::App& app);
};
int RunRecord(const RecordArgs& args);

}  // namespace tool
