// The command line as the tools around it have it: --version, a help
// subcommand, "did you mean" for a mistyped name, a word on options given
// before their subcommand, `--` ending the options, `-` for the standard
// input and output, and a race without a scenario saying why it exits 2.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using tooltest::Tool;
using tooltest::ToolRun;

// A shell command line run as is; stdout alone, or stdout and stderr.
ToolRun Shell(const std::string& command)
{
    // The command goes through the shell, so redirections, pipes and && in it work. popen hands
    // back stdout alone: a caller that wants stderr in `out` writes 2>&1 into the command, and one
    // that wants it gone writes 2>/dev/null.
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer;
    // Reads to the end of the pipe before pclose, so a command with much output is not left
    // blocked on a full pipe. Appending by count keeps zero bytes in the output.
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    // pclose returns a wait status, whose exit code has a meaning only if the shell ended by
    // itself; otherwise the status is -1, which none of the tests expects. For a pipeline the exit
    // code is that of its last command.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// A std::string, so that the tests can build command lines with +. It goes into them unquoted, so
// the path must hold no spaces or other characters special to the shell.
const std::string kTool = RILVEX_TOOL;

// The process ID in the name keeps test processes that run at the same time out of each other's
// files.
fs::path Dir()
{
    // The static's initializer runs once, at the first call, so the directory exists as soon as a
    // test asks for its path, and later calls return the same one.
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("rilvex-cli-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// TearDown runs after the last test. If no test has called Dir(), the call here creates the
// directory just before it is removed.
class Cleanup : public testing::Environment {
public:
    void TearDown() override { fs::remove_all(Dir()); }
};
// The variable exists so that the registration runs during static initialization, before main
// starts the tests. GoogleTest owns the object and deletes it.
const auto* const kCleanup = testing::AddGlobalTestEnvironment(new Cleanup);

TEST(ToolCommandLine, VersionAndHelp)
{
    // Tool() returns error messages in `out` as well, as the tests below rely on, so the check of
    // stdout alone goes through Shell with stderr dropped.
    ToolRun run = Shell(kTool + " --version 2>/dev/null");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "rilvex 1.0.0\n");

    const ToolRun all = Tool("--help"), help = Tool("help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, all.out);
    // The two texts would also be equal if both calls printed the same error; a sentence from the
    // real help rules that out.
    EXPECT_NE(help.out.find("Options follow the subcommand they belong to"), std::string::npos) << help.out;
    for (const char* topic : {"play", "record", "mixer set", "race"}) {
        SCOPED_TRACE(topic);
        const ToolRun direct = Tool(std::string(topic) + " --help"), viaHelp = Tool(std::string("help ") + topic);
        EXPECT_EQ(viaHelp.status, 0);
        EXPECT_EQ(viaHelp.out, direct.out);
        // As above, equality alone is not enough: the usage line shows that the help is the
        // topic's own. "mixer set" covers a topic of two words, a subcommand below a subcommand.
        EXPECT_TRUE(viaHelp.out.find("Usage: rilvex " + std::string(topic)) != std::string::npos) << viaHelp.out;
    }
    run = Tool("help plya");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: help: no subcommand 'plya' (did you mean 'play'?)\n");
}

TEST(ToolCommandLine, AMistypedSubcommandGetsTheNearestName)
{
    // One kind of slip each: swapped letters (plya, recrod), a capital (Info), a name cut short
    // (topo) and a missing letter (rce).
    for (const auto& [typed, meant] : std::vector<std::pair<std::string, std::string>>{
             {"plya", "play"}, {"recrod", "record"}, {"Info", "info"}, {"topo", "topology"}, {"rce", "race"}}) {
        const ToolRun run = Tool(typed);
        EXPECT_EQ(run.status, 2);
        // A search, not a comparison of the whole, because the message goes on with the list of
        // subcommands.
        EXPECT_NE(run.out.find("unknown subcommand '" + typed + "' (did you mean '" + meant + "'?)"), std::string::npos)
            << run.out;
    }
    // Nothing is near this word, so the message must offer no guess at all.
    const ToolRun far = Tool("xyzzy");
    EXPECT_EQ(far.status, 2);
    EXPECT_EQ(far.out.find("did you mean"), std::string::npos) << far.out;
}

TEST(ToolCommandLine, AMistypedNodeGetsTheNearestName)
{
    ToolRun run = Tool("mixer get mastr_volume");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: no node 'mastr_volume' (did you mean 'master_volume'? see 'rilvex mixer' for the list)\n");
    run = Tool("mixer get nonesuch");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: no node 'nonesuch' (see 'rilvex mixer' for the list)\n");
}

TEST(ToolCommandLine, OptionsBeforeTheSubcommandAreShownAfterIt)
{
    // --codec takes a value, so "tesmar" has to move together with its option and must not be read
    // as the subcommand.
    ToolRun run = Tool("--codec tesmar info");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: options follow the subcommand: rilvex info --codec tesmar\n");
    // --modem takes no value: "play" is the subcommand and not the option's argument, and the file
    // name keeps its place ahead of the option in the suggested line.
    run = Tool("--modem play song.wav");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: options follow the subcommand: rilvex play song.wav --modem\n");
}

// Writes a 16-bit stereo file at 48 kHz, 4 bytes a frame, so the byte counts in the tests follow
// from `frames`: 4800 frames are 0.1 s and 19200 bytes. Returns the path as a string, ready to go
// into a command line.
std::string WriteTone(const fs::path& path, sf_count_t frames)
{
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> samples(static_cast<size_t>(2 * frames));
    // A ramp that wraps below 20000 and so fits a short: samples 0, 1 and 2 are 0, 37 and 74, and
    // sample 541 is 20017 - 20000 = 17. The samples are interleaved, left at even indices and
    // right at odd ones.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>((i * 37) % 20000);
    // This call counts frames, not samples, hence `frames` and not samples.size().
    sf_writef_short(f, samples.data(), frames);
    sf_close(f);
    return path.string();
}

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ToolCommandLine, DoubleDashEndsTheOptions)
{
    WriteTone(Dir() / "-dash.wav", 4800);
    // The cd lets the argument itself begin with a dash; a full path would begin with a slash and
    // test nothing. The tool's path therefore has to be valid from this directory too.
    const ToolRun run = Shell("cd " + Dir().string() + " && " + kTool + " play -- -dash.wav 2>&1");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("played:       19200 of 19200 bytes"), std::string::npos) << run.out;
}

TEST(ToolCommandLine, DashIsTheStandardInputAndOutput)
{
    const std::string in = WriteTone(Dir() / "stdin.wav", 9600);
    // A pipe both ways: the summaries go to the standard error.
    ToolRun run = Shell(kTool + " play - --dac-out - < " + in + " 2>/dev/null | " + kTool + " play - --dac-out " +
                        (Dir() / "again.wav").string() + " 2>&1");
    // This is the exit status of the second tool in the pipe. A failure of the first shows only
    // through the bytes the second reports: 9600 frames of 4 bytes are 38400.
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("played:       38400 of 38400 bytes"), std::string::npos) << run.out;
    // libsndfile wants the format field zero when it opens a file for reading, so the structure is
    // cleared first.
    SF_INFO info{};
    SNDFILE* f = sf_open((Dir() / "again.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 48000);
    sf_close(f);
    // Redirected to a file, the standard output gets a whole WAV file, and
    // the summary stays out of it.
    run = Shell(kTool + " record - --duration 0.1 > " + (Dir() / "rec.wav").string() + " 2>/dev/null");
    EXPECT_EQ(run.status, 0);
    // A 44-byte header and 0.1 s at 48000 Hz, which is 4800 frames of 4 bytes: 19244 bytes. A
    // summary line mixed into the output would make the file longer.
    EXPECT_EQ(Slurp(Dir() / "rec.wav").size(), 44u + 4800 * 4);
    run = Tool("play " + in + " --out - --dac-out -");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: --out and --dac-out both write the standard output ('-'); one output at most can\n");
}

TEST(ToolCommandLine, RaceWithoutAScenarioSaysWhyItExitsTwo)
{
    // The order of the redirections matters: stderr is first pointed at the pipe, then stdout is
    // dropped, so `out` holds stderr alone. The other way round both would be dropped.
    const ToolRun run = Shell(kTool + " race 2>&1 >/dev/null");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: race: name the scenario to explore, one of those above (--list lists them and exits 0)\n");
}

// ---- for scripts: --json and --quiet; progress only on a terminal

// stdout alone: the JSON object, and nothing else.
nlohmann::json JsonOf(const std::string& args, int* status)
{
    const ToolRun run = Shell(kTool + " " + args + " 2>/dev/null");
    *status = run.status;
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw. Callers test is_discarded() or go straight to the fields.
    return nlohmann::json::parse(run.out, nullptr, false);
}

TEST(ToolScripts, JsonHasTheFiguresOfTheText)
{
    int status = -1;
    nlohmann::json j = JsonOf("info --json --codec tesmar", &status);
    EXPECT_EQ(status, 0);
    // Has to stop the test here, since indexing a discarded value with a string key throws.
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["start"], "STATUS_SUCCESS (0x00000000)");
    EXPECT_EQ(j["codec"]["type"], "CodecTesmar");
    const std::string text = Tool("info --codec tesmar").out;
    // The text's line is rebuilt from the JSON's name and number, so the two forms of output are
    // checked against each other and not against a fixed mode.
    EXPECT_NE(text.find("SRC mode:     " + j["src_mode"]["name"].get<std::string>() + " (" +
                        std::to_string(j["src_mode"]["value"].get<int>()) + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("codec:        vendor ID " + j["codec"]["vendor_id"].get<std::string>()), std::string::npos);
    EXPECT_EQ(j["subdevices"], nlohmann::json::array({"Topology", "Wave"}));

    j = JsonOf("power D3 D0 --json", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(j["requests"].size(), 2u);
    EXPECT_EQ(j["requests"][0]["request"], "D3");
    EXPECT_EQ(j["requests"][0]["codec_0x26"], "0xFF00") << j.dump();
    EXPECT_EQ(j["requests"][1]["state"], "D0");

    const std::string in = WriteTone(Dir() / "json.wav", 4800);
    j = JsonOf("play " + in + " --json", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(j["played_bytes"], 19200);
    EXPECT_EQ(j["underrun_frames"], 0);
    EXPECT_EQ(j["format"]["rate_hz"], 48000);

    j = JsonOf("record " + (Dir() / "json-rec.wav").string() + " --duration 0.1 --json", &status);
    EXPECT_EQ(status, 0);
    // 0.1 s at 48000 Hz and 4 bytes a frame: 4800 * 4 = 19200.
    EXPECT_EQ(j["recorded_bytes"], 19200);
    EXPECT_EQ(j["overrun_frames"], 0);

    j = JsonOf("run " SOURCE_DIR "/examples/play-exact.toml --json", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(j["passed"], true);
    bool exact = false;
    // Looks through the details of every step, so the check does not depend on which step of the
    // example reports the exact bytes.
    for (const auto& step : j["steps"])
        for (const auto& d : step["details"]) exact = exact || d == "96000 bytes exact";
    EXPECT_TRUE(exact) << j.dump(1);
}

// The text's line of each node, split at its columns' widths.
std::map<unsigned, std::string> MixerRows(const std::string& text)
{
    // Each line is kept whole under the node ID it starts with. A repeated ID would overwrite the
    // earlier line and show up as a difference in the count of nodes.
    std::map<unsigned, std::string> rows;
    std::istringstream in(text);
    std::string line;
    // The header has to be skipped: std::stoul throws on a line that does not begin with a number.
    std::getline(in, line);  // the header
    while (std::getline(in, line)) rows[static_cast<unsigned>(std::stoul(line))] = line;
    return rows;
}

TEST(ToolScripts, MixerAndTopologyJsonHaveTheFiguresOfTheText)
{
    int status = -1;
    // The list: every node the text shows, with the text's columns.
    nlohmann::json j = JsonOf("mixer --json", &status);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(j.is_discarded());
    const auto rows = MixerRows(Tool("mixer").out);
    ASSERT_EQ(j["nodes"].size(), rows.size());
    // These record that the list held a node with two values and a mux whose single value has no
    // channel. Without them the loop could pass on a list that lacks either form.
    bool sawStereo = false, sawMux = false;
    for (const auto& node : j["nodes"]) {
        const unsigned id = node["id"].get<unsigned>();
        char line[512];
        // Rebuilds the text's row from the JSON, with "-" where the JSON has null. The widths are
        // minimums, left-aligned: ID 22 becomes "22 " and one more space, and a name longer than
        // its column pushes the rest along. The temporary strings last until the call ends, so
        // their c_str() pointers are valid in it.
        std::snprintf(line, sizeof line, "%-3u %-26s %-22s %-7s %-3s %-33s %s", id,
                      node["node"].get<std::string>().c_str(),
                      node["name"].is_null() ? "-" : node["name"].get<std::string>().c_str(),
                      node["kind"].get<std::string>().c_str(),
                      node["channels"].is_null() ? "-" : std::to_string(node["channels"].get<int>()).c_str(),
                      node["range"].get<std::string>().c_str(), node["value"].get<std::string>().c_str());
        // Ends the test on an unknown ID, because rows.at() below would throw.
        ASSERT_TRUE(rows.count(id)) << id;
        EXPECT_EQ(rows.at(id), line);
        sawStereo = sawStereo || node["values"].size() == 2;
        sawMux = sawMux || (node["kind"] == "mux" && node["values"].size() == 1 && node["values"][0]["channel"].is_null());
    }
    EXPECT_TRUE(sawStereo && sawMux) << j.dump(1);

    // get: the node's line, and each channel's raw value.
    j = JsonOf("mixer get master_volume --json", &status);
    EXPECT_EQ(status, 0);
    const std::string line = Tool("mixer get master_volume").out;
    EXPECT_EQ(line, std::to_string(j["node"]["id"].get<int>()) + " " + j["node"]["node"].get<std::string>() + " (" +
                        j["node"]["name"].get<std::string>() + "): " + j["node"]["value"].get<std::string>() + "\n");
    ASSERT_EQ(j["node"]["values"].size(), 2u) << j.dump(1);
    EXPECT_EQ(j["node"]["values"][0]["channel"], "left");
    EXPECT_EQ(j["node"]["values"][0]["value"], 0);
    EXPECT_EQ(j["node"]["values"][0]["text"], "0.00 dB");

    // set: the nodes as they are after it, in the order set.
    j = JsonOf("mixer set master_volume=-12dB master_mute=on --json", &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(j["nodes"].size(), 2u) << j.dump(1);
    EXPECT_EQ(j["nodes"][0]["node"], "WSS_MASTER_VOLUME") << j.dump(1);
    // Raw volumes count 1/65536 dB, so -12 dB is -786432. Index 1 is the right channel: a value
    // set without a channel name reaches both.
    EXPECT_EQ(j["nodes"][0]["values"][1]["value"], -12 * 65536);
    EXPECT_EQ(j["nodes"][0]["values"][1]["text"], "-12.00 dB");
    EXPECT_EQ(j["nodes"][1]["value"], "left on, right on");
    // contains() and not [], which on a non-const object would add the missing key.
    EXPECT_FALSE(j.contains("refused"));

    // topology: the filters' pins, nodes and connections and the counts of
    // the text's last line.
    j = JsonOf("topology --json", &status);
    EXPECT_EQ(status, 0);
    ASSERT_FALSE(j.is_discarded());
    const std::string text = Tool("topology").out;
    ASSERT_EQ(j["filters"].size(), 2u);
    // Built up to the form "connections: Topology N, Wave N, physical N, total N" from the JSON's
    // own counts. The filters must therefore come in the same order in both outputs.
    std::string counts = "connections:";
    for (const auto& f : j["filters"]) {
        const std::string name = f["subdevice"].get<std::string>();
        // Here the counts are the lengths of the JSON's arrays, so a pin, node or connection left
        // out of an array shows up against the text.
        EXPECT_NE(text.find(name + ": " + std::to_string(f["pins"].size()) + " pins, " +
                            std::to_string(f["nodes"].size()) + " nodes, " + std::to_string(f["connections"].size()) +
                            " connections\n"),
                  std::string::npos)
            << name;
        counts += " " + name + " " + std::to_string(j["connection_counts"][name].get<int>()) + ",";
    }
    counts += " physical " + std::to_string(j["connection_counts"]["physical"].get<int>()) + ", total " +
              std::to_string(j["connection_counts"]["total"].get<int>()) + "\n";
    EXPECT_NE(text.find(counts), std::string::npos) << counts << text;
    ASSERT_FALSE(j["physical_connections"].empty());
    const auto& p = j["physical_connections"][0];
    EXPECT_NE(text.find("  " + p["from"].get<std::string>() + " pin " + std::to_string(p["from_pin"].get<int>()) +
                        " -> " + p["to"].get<std::string>() + " pin " + std::to_string(p["to_pin"].get<int>())),
              std::string::npos);
    // A pin's line: "    ID in   NAME (GUID), category GUID".
    const auto& pin = j["filters"][0]["pins"][0];
    // The ID is right-aligned to six characters: five spaces before 0 to 9, four before 10 to 99.
    // "in " is padded to the width of "out".
    std::string pinLine = (pin["id"].get<int>() < 10 ? "     " : "    ") + std::to_string(pin["id"].get<int>()) + " " +
                          (pin["direction"] == "in" ? "in " : "out") + "  " +
                          (pin["name"].is_null() ? "-" : pin["name"].get<std::string>());
    if (!pin["name_guid"].is_null()) pinLine += " (" + pin["name_guid"].get<std::string>() + ")";
    pinLine += ", category " + pin["category"].get<std::string>();
    EXPECT_NE(text.find(pinLine), std::string::npos) << pinLine;
}

TEST(ToolScripts, QuietPrintsNothingButErrors)
{
    const std::string in = WriteTone(Dir() / "quiet.wav", 4800);
    // The list's element type is deduced, which needs elements of one type; hence std::string
    // around the plain literals beside the concatenated ones.
    for (const std::string& args : {std::string("info -q"), std::string("power D3 D0 --quiet"), "play " + in + " -q",
                                    std::string("run " SOURCE_DIR "/examples/play-exact.toml -q")}) {
        SCOPED_TRACE(args);
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
    }
    const ToolRun failing = Tool("play " + (Dir() / "none.wav").string() + " -q");
    EXPECT_EQ(failing.status, 2);
    EXPECT_NE(failing.out.find("rilvex: FILE: File does not exist"), std::string::npos);
    // A WAV asked for on stdout still goes there.
    const ToolRun data = Shell(kTool + " record - --duration 0.05 -q | wc -c");
    // 0.05 s is 2400 frames or 9600 bytes, plus the 44-byte header. wc counts what comes through
    // the pipe, so any extra text on stdout would raise the number.
    EXPECT_EQ(data.out, "9644\n");
}

TEST(ToolScripts, RaceProgressGoesOnlyToATerminal)
{
    if (system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to make a terminal";
    // script runs the command on a pseudo-terminal. Its -e passes on the command's exit status,
    // which the check below needs, -q drops script's own messages, and the typescript goes to
    // /dev/null.
    const ToolRun terminal = Shell("script -qec '" + kTool + " race position --seeds 20' /dev/null");
    EXPECT_EQ(terminal.status, 0) << terminal.out;
    // The carriage return shows that the progress line is redrawn in place.
    EXPECT_NE(terminal.out.find("\rexplored 20 of 20 seeds"), std::string::npos) << terminal.out;
    const ToolRun pipe = Tool("race position --seeds 20");
    EXPECT_EQ(pipe.out.find("explored"), std::string::npos) << pipe.out;
}

// ---- a test signal of the tool's own

TEST(ToolTone, WritesTheSineAskedFor)
{
    const std::string path = (Dir() / "tone.wav").string();
    ToolRun run = Tool("tone " + path + " --freq 1000 --seconds 0.5 --rate 16000 --channels 1 --level -6");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, path + ": 1000 Hz at -6 dBFS for 0.5 s, 16000 Hz, 16 bits, 1 channel\n");
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples(static_cast<size_t>(info.frames));
    sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    // 0.5 s at 16000 Hz, one channel, so frames and samples are the same number here.
    EXPECT_EQ(info.frames, 8000);
    // 16 samples a period, a quarter period at the peak: 32767 at -6 dBFS.
    EXPECT_EQ(samples[0], 0);
    // 1000 Hz at 16000 Hz puts the peak at sample 4 and the trough at sample 12. -6 dB is a factor
    // of 10^(-6/20) = 0.50119, and 32767 times that is 16422.
    EXPECT_EQ(samples[4], 16422);
    EXPECT_EQ(samples[12], -16422);
    run = Tool("tone " + path + " --freq 9000 --rate 16000");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: --freq 9000 Hz is not below half the rate (8000 Hz at --rate 16000)\n");
}

// ---- options on both sides, and the trace on stderr

TEST(ToolCommandLine, TheTraceGoesToStderrOnEverySubcommand)
{
    const std::string in = WriteTone(Dir() / "trace.wav", 4800);
    const std::string kLine = "rilvex Entry: Entering rilvex.sys!";
    // info, power and spdif get no --trace and are still expected to write the trace; the other
    // four are given the option.
    for (const std::string& args :
         {std::string("info"), std::string("power D3 D0"), std::string("spdif on"), "play " + in + " --trace",
          "record " + (Dir() / "trace-rec.wav").string() + " --duration 0.05 --trace",
          std::string("run " SOURCE_DIR "/examples/play-exact.toml --trace"), std::string("mixer --trace")}) {
        SCOPED_TRACE(args);
        // Each command runs twice, once for each stream, so that the trace can be shown to be
        // absent from stdout and present on stderr.
        const ToolRun out = Shell(kTool + " " + args + " 2>/dev/null");
        const ToolRun err = Shell(kTool + " " + args + " 2>&1 >/dev/null");
        EXPECT_EQ(out.status, 0) << out.out;
        EXPECT_EQ(out.out.find(kLine), std::string::npos) << out.out;
        EXPECT_NE(err.out.find(kLine), std::string::npos) << err.out;
    }
}

TEST(ToolCommandLine, PlayTakesADurationAndRecordThePacketSizeAndLatency)
{
    const std::string in = WriteTone(Dir() / "long.wav", 48000);
    ToolRun run = Tool("play " + in + " --duration 0.25");
    EXPECT_EQ(run.status, 0) << run.out;
    // The file holds 1 s, 192000 bytes. 0.25 s is 12000 frames or 48000 bytes, and the total in
    // the summary is cut to the duration as well.
    EXPECT_NE(run.out.find("played:       48000 of 48000 bytes"), std::string::npos) << run.out;
    // A packet of 1920 bytes is 10 ms: a tenth of a second completes ten.
    const std::string rec = (Dir() / "packets.wav").string();
    run = Tool("record " + rec + " --duration 0.1 --packet-bytes 1920 --dpc-latency-us 3000");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("recorded:     19200 bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("overrun:      0 frames lost"), std::string::npos) << run.out;
    // 1922 / 4 is 480.5 frames, so the size is refused as a usage error.
    run = Tool("record " + rec + " --duration 0.1 --packet-bytes 1922");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "rilvex: --packet-bytes 1922 is not a whole number of 4-byte frames (16-bit stereo)\n");
}

TEST(ToolCommandLine, TheMixerOptionNamesAChannelAndMixerSetTakesSeveralNodes)
{
    const std::string in = WriteTone(Dir() / "mix.wav", 4800), line = (Dir() / "mix-line.wav").string();
    ToolRun run = Tool("play " + in + " --out " + line + " --mixer master_volume:left=-inf");
    ASSERT_EQ(run.status, 0) << run.out;
    SF_INFO info{};
    SNDFILE* f = sf_open(line.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> samples(static_cast<size_t>(info.frames * 2));
    sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    // leftSilent holds only if each left sample is zero, while one nonzero right sample is enough
    // for rightHeard. With no samples at all leftSilent would stay true, but rightHeard would stay
    // false and fail the test.
    bool leftSilent = true, rightHeard = false;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        leftSilent = leftSilent && samples[i] == 0;
        rightHeard = rightHeard || samples[i + 1] != 0;
    }
    EXPECT_TRUE(leftSilent);
    EXPECT_TRUE(rightHeard);

    // Values on the volume's 1.5 dB steps, so each reads back as set.
    run = Tool("mixer set master_volume=-9dB master_volume:left=-21dB pcm_out_mute=on");
    EXPECT_EQ(run.status, 0) << run.out;
    // One line for each assignment, in the order given, with the node as it stood after that
    // assignment. The second changes the left channel only, so the right keeps the -9 dB of the
    // first; the mute names no channel and sets both.
    EXPECT_EQ(run.out,
              "22 WSS_MASTER_VOLUME (Master Volume): left -9.00 dB, right -9.00 dB\n"
              "22 WSS_MASTER_VOLUME (Master Volume): left -21.00 dB, right -9.00 dB\n"
              "1 WSS_PCM_OUT_MUTE (Wave Mute): left on, right on\n");
}

}  // namespace
