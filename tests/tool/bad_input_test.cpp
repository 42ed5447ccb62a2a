// Bad input to the tool, as a careless or hostile user gives it: every case
// ends with one line on stderr and its exit status (2 for a usage error, in
// which case nothing has run), never a crash, a hang, a silent success or
// garbage. Input that can still be used is used, with a warning.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files the cases name, in a directory of this run.
class Files : public testing::Environment {
public:
    static fs::path Dir() { return fs::temp_directory_path() / ("rilvex-bad-input-" + std::to_string(getpid())); }

    void SetUp() override
    {
        fs::create_directories(Dir());
        // 0.05 s of 48 kHz stereo: 9600 bytes of audio.
        std::string audio(9600, '\0');
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7);
        Write("tone.wav", Wav(audio, audio.size()));
        // The header promises twice what follows it.
        Write("truncated.wav", Wav(audio, 2 * audio.size()));
        Write("empty.wav", Wav("", 0));
        // 6 s: more than two of the output's blocks.
        std::string six(6 * 192000, '\0');
        for (size_t i = 0; i < six.size(); ++i) six[i] = static_cast<char>(i * 13);
        Write("six.wav", Wav(six, six.size()));
        std::string deep = "k";
        for (int i = 1; i < 150'000; ++i) deep += "\\k";
        Write("deep.reg", "REGEDIT4\n[" + deep + "]\n\"A\"=hex:01\n");
    }
    void TearDown() override { fs::remove_all(Dir()); }

private:
    static std::string Le(uint32_t v, int bytes)
    {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    }
    // A 16-bit stereo 48 kHz WAV whose data chunk says `promised` bytes.
    static std::string Wav(const std::string& audio, size_t promised)
    {
        return "RIFF" + Le(static_cast<uint32_t>(36 + promised), 4) + "WAVEfmt " + Le(16, 4) + Le(1, 2) + Le(2, 2) +
               Le(48000, 4) + Le(192000, 4) + Le(4, 2) + Le(16, 2) + "data" + Le(static_cast<uint32_t>(promised), 4) +
               audio;
    }
    static void Write(const std::string& name, const std::string& bytes) { std::ofstream(Dir() / name, std::ios::binary) << bytes; }
};
const auto* const kFiles = testing::AddGlobalTestEnvironment(new Files);

// Runs the tool with `args`, in which every "@" stands for the directory of
// the case files, after the shell commands of `prefix`.
Outcome Tool(std::string args, const std::string& prefix = "")
{
    for (size_t at; (at = args.find('@')) != std::string::npos;) args.replace(at, 1, Files::Dir().string());
    const fs::path err = Files::Dir() / "stderr.txt";
    const std::string command = prefix + "exec " + RILVEX_TOOL + " " + args + " 2>" + err.string();
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    const int raw = pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out, Slurp(err)};
}

struct Case {
    const char* name;
    const char* args;
    int status;
    const char* line;    // all of stderr, without its newline
    const char* output;  // something stdout shows; nullptr: it stays empty
};

const std::string kWeek = "more than 0 and at most 604800 (a week)";
const std::string kLatency =
    "expected a whole number of microseconds or a range MIN:MAX with MIN <= MAX, from 0 to 60000000 (a minute), got ";

class BadInput : public testing::TestWithParam<Case> {};

TEST_P(BadInput, OneLineAndItsExitStatus)
{
    const Case& c = GetParam();
    const Outcome run = Tool(c.args);
    EXPECT_EQ(run.status, c.status) << run.err << run.out;
    std::string expected = c.line;
    for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, Files::Dir().string());
    EXPECT_EQ(run.err, expected + "\n");
    if (c.output)
        EXPECT_NE(run.out.find(c.output), std::string::npos) << run.out;
    else
        EXPECT_EQ(run.out, "");
}

const std::string kDurationRange = "rilvex: --duration: expected seconds, " + kWeek + ", got ";
const std::string kNaN = kDurationRange + "'nan'";
const std::string kInf = kDurationRange + "'inf'";
const std::string kHuge = kDurationRange + "'1e30'";
const std::string kNegative = kDurationRange + "'-1'";
const std::string kLatencyMax = "rilvex: --dpc-latency-us: " + kLatency + "'18446744073709551615'";
const std::string kLatencyOverflow = "rilvex: --dpc-latency-us: " + kLatency + "'18446744073709552'";
const std::string kLatencyNegative = "rilvex: --dpc-latency-us: " + kLatency + "'-1'";
const std::string kLatencyReversed = "rilvex: --dpc-latency-us: " + kLatency + "'7000:500'";
const std::string kLatencyOpen = "rilvex: --dpc-latency-us: " + kLatency + "'500:'";
const std::string kLongSetting = "Pelk\\" + std::string(256, 'n') + "\\A=hex:01";
const std::string kLongSet = "info --set '" + kLongSetting + "'";
const std::string kLongSetRefused = "rilvex: --set '" + kLongSetting + "': key name '" + std::string(24, 'n') +
                                    "...' has 256 characters; the registry allows 255";

INSTANTIATE_TEST_SUITE_P(
    Tool, BadInput,
    testing::Values(
        // Numbers the run cannot carry.
        Case{"DurationNaN", "record @/r.wav --duration nan", 2, kNaN.c_str(), nullptr},
        Case{"DurationInfinite", "record @/r.wav --duration inf", 2, kInf.c_str(), nullptr},
        Case{"DurationWhoseLimitOverflows", "record @/r.wav --duration 1e30", 2, kHuge.c_str(), nullptr},
        Case{"DurationNegative", "record @/r.wav --duration -1", 2, kNegative.c_str(), nullptr},
        Case{"DurationBelowOneFrame", "record @/r.wav --duration 1e-6", 2,
             "rilvex: --duration: 1e-06 s is less than one frame at 48000 Hz", nullptr},
        Case{"DpcLatencyAtTheLimitOfItsType", "play @/tone.wav --dpc-latency-us 18446744073709551615", 2,
             kLatencyMax.c_str(), nullptr},
        Case{"DpcLatencyWhoseNanosecondsOverflow", "play @/tone.wav --dpc-latency-us 18446744073709552", 2,
             kLatencyOverflow.c_str(), nullptr},
        Case{"DpcLatencyNegative", "play @/tone.wav --dpc-latency-us -1", 2, kLatencyNegative.c_str(), nullptr},
        Case{"DpcLatencyRangeReversed", "play @/tone.wav --dpc-latency-us 7000:500", 2, kLatencyReversed.c_str(),
             nullptr},
        Case{"DpcLatencyRangeOpen", "play @/tone.wav --dpc-latency-us 500:", 2, kLatencyOpen.c_str(), nullptr},
        Case{"PacketBytesNotWholeFrames", "play @/tone.wav --packet-bytes 5", 2,
             "rilvex: --packet-bytes 5 is not a whole number of 4-byte frames (16-bit stereo)", nullptr},
        Case{"CancelTimeNegative", "play @/tone.wav --cancel-at -5", 2,
             "rilvex: --cancel-at: expected a number of 0 or more, got '-5'", nullptr},
        Case{"RateNegative", "record @/r.wav --duration 1 --rate -1", 2,
             "rilvex: --rate: expected a whole number of Hz from 0 to 4294967295, got '-1'", nullptr},
        Case{"PowerStateNegative", "power -1", 2, "rilvex: power: expected D0 to D3 or a number, got '-1'", nullptr},
        // Audio files: what there is plays.
        Case{"TruncatedWav", "play @/truncated.wav", 0,
             "rilvex: warning: '@/truncated.wav' is truncated: its header promises 19200 bytes of audio, the file "
             "holds 9600 (9600 missing)",
             "played:       9600 of 9600 bytes"},
        // Output files are checked before anything runs.
        Case{"IoLogInAMissingDirectory", "info --io-log @/none/io.csv", 2,
             "rilvex: --io-log: cannot write '@/none/io.csv': no directory '@/none'", nullptr},
        Case{"PlayOutputIsADirectory", "play @/tone.wav --dac-out @", 2,
             "rilvex: --dac-out: cannot write '@': it is a directory", nullptr},
        Case{"OutputOnAFullDevice", "play @/tone.wav --dac-out /dev/full", 1,
             "rilvex: cannot write '/dev/full': System error : No space left on device.", nullptr},
        Case{"RecordingInAMissingDirectory", "record @/none/r.wav --duration 1", 2,
             "rilvex: OUT: cannot write '@/none/r.wav': no directory '@/none'", nullptr},
        Case{"PictureInAMissingDirectory", "topology --svg @/none/t.svg", 2,
             "rilvex: --svg: cannot write '@/none/t.svg': no directory '@/none'", nullptr},
        // Settings beyond what a registry holds.
        Case{"SettingsKeyNestedTooDeep", "info --registry @/deep.reg", 2,
             "rilvex: @/deep.reg: line 2: key nested deeper than the registry's 512 levels", nullptr},
        Case{"SettingsKeyNameTooLong", kLongSet.c_str(), 2, kLongSetRefused.c_str(), nullptr},
        // Subcommands.
        Case{"UnknownSubcommand", "plya song.wav", 2,
             "rilvex: unknown subcommand 'plya' (did you mean 'play'?); the subcommands are info, power, spdif, mixer, topology, "
             "play, record, run, race, tone, help",
             nullptr},
        Case{"NoSubcommand", "", 2,
             "rilvex: a subcommand is required: info, power, spdif, mixer, topology, play, record, run, race, tone, help", nullptr},
        Case{"UnknownMixerSubcommand", "mixer sett master_volume 0dB", 2,
             "rilvex: mixer: unknown subcommand 'sett' (did you mean 'set'?); the subcommands are get, set", nullptr}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An output the file system stops taking on the way (here the process's file
// size limit, 100 KiB, with the signal it raises ignored) ends the run with
// one line and status 1, whichever output or subcommand it is.
TEST(OutputCutShort, TheRunEndsWithTheReason)
{
    for (const char* args : {"play @/six.wav --out @/cut.wav", "play @/six.wav --dac-out @/cut.wav",
                             "play @/six.wav --mono-out @/cut.wav", "record @/cut.wav --duration 6"}) {
        SCOPED_TRACE(args);
        fs::remove(Files::Dir() / "cut.wav");
        const Outcome run = Tool(args, "trap '' XFSZ; ulimit -f 200; ");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "rilvex: cannot write '" + (Files::Dir() / "cut.wav").string() +
                               "': System error : File too large.\n");
        EXPECT_EQ(run.out, "");
    }
}

// An empty file is no error: nothing plays, and the run says so.
TEST(EmptyInput, AnEmptyWavPlaysNothing)
{
    const Outcome run = Tool("play @/empty.wav");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("played:       0 of 0 bytes"), std::string::npos) << run.out;
}

}  // namespace
