// The tool never loses a user's file or hides a failure: an output that is
// an input, or two outputs on one file, are refused before the run with the
// input left as it was; a signal ends a long run with every file's header
// finished and a word of how far it got; outputs are checked before the run;
// a run that would fill the disk, an input that never ends and a file cut
// short on the way are each named; underruns fail a run that asks for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using tooltest::Tool;
using tooltest::ToolRun;

std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of this test program's own, removed at the end.
class Dir : public testing::Environment {
public:
    static fs::path Path() { return fs::temp_directory_path() / ("rilvex-files-" + std::to_string(getpid())); }
    void SetUp() override { fs::create_directories(Path()); }
    void TearDown() override { fs::remove_all(Path()); }
};
const auto* const kDir = testing::AddGlobalTestEnvironment(new Dir);

std::string P(const std::string& name) { return (Dir::Path() / name).string(); }

// A 16-bit stereo tone of `frames` frames.
std::string WriteTone(const std::string& name, int rate, sf_count_t frames)
{
    const std::string path = P(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> block(2 * 4096);
    for (sf_count_t at = 0; at < frames;) {
        const sf_count_t n = std::min<sf_count_t>(4096, frames - at);
        for (sf_count_t i = 0; i < n; ++i)
            block[2 * i] = block[2 * i + 1] = static_cast<short>(8000 * std::sin(0.05 * static_cast<double>(at + i)));
        sf_writef_short(f, block.data(), n);
        at += n;
    }
    sf_close(f);
    return path;
}

// The WAV's data chunk size as its header says, and the bytes after the
// 44-byte header the file really holds.
struct WavSizes {
    uint32_t header = 0;
    uint64_t held = 0;
};
WavSizes Sizes(const std::string& path)
{
    const std::string bytes = Slurp(path);
    WavSizes s;
    if (bytes.size() < 44) return s;
    for (int i = 0; i < 4; ++i) s.header |= uint32_t{static_cast<unsigned char>(bytes[40 + i])} << (8 * i);
    s.held = bytes.size() - 44;
    return s;
}

// ---- outputs that would overwrite an input or each other

struct Overlap {
    const char* name;
    const char* args;  // @ is the directory; in.wav, set.reg and s.toml exist
    const char* victim;  // the file that must stay as it was
    const char* message;
};

class OutputOverlap : public testing::TestWithParam<Overlap> {};

TEST_P(OutputOverlap, IsRefusedBeforeTheRunAndTheInputStays)
{
    WriteTone("in.wav", 48000, 4800);
    { std::ofstream(P("set.reg")) << "REGEDIT4\n[Pelk]\n\"SrcType\"=hex:04\n"; }
    fs::copy_file(SOURCE_DIR "/examples/play-exact.toml", P("s.toml"), fs::copy_options::overwrite_existing);
    fs::create_directories(P("sub"));
    fs::remove(P("link.wav"));
    fs::create_symlink(P("in.wav"), P("link.wav"));
    const std::string before = Slurp(P(GetParam().victim));
    std::string args = GetParam().args, message = GetParam().message;
    for (std::string* s : {&args, &message})
        for (size_t at; (at = s->find('@')) != std::string::npos;) s->replace(at, 1, Dir::Path().string());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.out, message + "\n");
    EXPECT_EQ(Slurp(P(GetParam().victim)), before) << "the input was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Refused, OutputOverlap,
    testing::Values(
        Overlap{"PlayOutIsTheInput", "play @/in.wav --out @/in.wav", "in.wav",
                "rilvex: --out '@/in.wav' is the input FILE: writing it would destroy the input"},
        Overlap{"DacOutThroughALink", "play @/in.wav --dac-out @/link.wav", "in.wav",
                "rilvex: --dac-out '@/link.wav' is the input FILE ('@/in.wav'): writing it would destroy the input"},
        Overlap{"IoLogIsTheInputByAnotherName", "play @/in.wav --io-log @/sub/../in.wav", "in.wav",
                "rilvex: --io-log '@/sub/../in.wav' is the input FILE ('@/in.wav'): writing it would destroy the "
                "input"},
        Overlap{"RecordOverItsInput", "record @/in.wav --duration 0.1 --input @//in.wav", "in.wav",
                "rilvex: OUT '@/in.wav' is the input --input ('@//in.wav'): writing it would destroy the input"},
        Overlap{"TwoOutputsOnOneNewFile", "play @/in.wav --out @/new.wav --mono-out @/./new.wav", "in.wav",
                "rilvex: --out and --mono-out both write '@/./new.wav' ('@/new.wav'): give each output a file of "
                "its own"},
        Overlap{"IoLogOverTheSettings", "info --registry @/set.reg --io-log @/set.reg", "set.reg",
                "rilvex: --io-log '@/set.reg' is the input --registry: writing it would destroy the input"},
        Overlap{"TimelineOverTheScenario", "run @/s.toml --timeline @/s.toml", "s.toml",
                "rilvex: --timeline '@/s.toml' is the input SCENARIO: writing it would destroy the input"},
        Overlap{"PlotOverTheInput", "play @/in.wav --plot @/link.wav", "in.wav",
                "rilvex: --plot '@/link.wav' is the input FILE ('@/in.wav'): writing it would destroy the input"}),
    [](const testing::TestParamInfo<Overlap>& info) { return std::string(info.param.name); });

// ---- a signal during a long run

// The tool in the background, its output in a file, and its resource use
// once it has ended.
struct Background {
    pid_t pid = -1;
    std::string log;
    explicit Background(const std::string& args, const std::string& logName)
    {
        log = P(logName);
        pid = fork();
        if (pid == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/bin/sh", "sh", "-c", ("exec " + std::string(RILVEX_TOOL) + " " + args).c_str(), nullptr);
            _exit(127);
        }
    }
    // The exit status (128 + N for a death by signal N) and the peak memory.
    int Wait(long* maxRssKb = nullptr)
    {
        int raw = 0;
        rusage use{};
        wait4(pid, &raw, 0, &use);
        if (maxRssKb) *maxRssKb = use.ru_maxrss;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
};

// Waits (in real time: this is another process) until the file holds more
// than `bytes`.
bool GrowsPast(const std::string& path, uintmax_t bytes)
{
    for (int i = 0; i < 20000; ++i) {
        std::error_code e;
        if (fs::file_size(path, e) > bytes && !e) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
}

struct StopCase {
    const char* name;
    int signal;
    const char* signalName;
};
class StoppedRun : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedRun, FinishesTheWavHeaderAndSaysHowFarItGot)
{
    // A week of mono 8 kHz: longer than the test waits.
    const std::string out = P(std::string("stopped-") + GetParam().name + ".wav");
    Background tool("record " + out + " --duration 604800 --pin mic --rate 8000", "stopped.log");
    ASSERT_TRUE(GrowsPast(out, 44));
    kill(tool.pid, GetParam().signal);
    const int status = tool.Wait();
    const std::string log = Slurp(tool.log);
    if (log.find("would take about") != std::string::npos) GTEST_SKIP() << log;
    EXPECT_EQ(status, 128 + GetParam().signal) << log;
    EXPECT_NE(log.find(std::string("rilvex: stopped by ") + GetParam().signalName + " after "), std::string::npos)
        << log;
    EXPECT_NE(log.find(" s of 604800.0 s recorded; '" + out + "' holds what was recorded until then"),
              std::string::npos)
        << log;
    const WavSizes sizes = Sizes(out);
    EXPECT_GT(sizes.held, 0u);
    EXPECT_EQ(sizes.header, sizes.held) << "the header does not count the samples the file holds";
    fs::remove(out);
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedRun,
                         testing::Values(StopCase{"Int", SIGINT, "SIGINT"}, StopCase{"Term", SIGTERM, "SIGTERM"}),
                         [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// ---- every output checked before the run

TEST(OutputsCheckedFirst, ATimelineOrPlotThatCannotBeWrittenStopsTheRunBeforeItStarts)
{
    const std::string in = WriteTone("first.wav", 48000, 4800);
    for (const std::string& args :
         {std::string("run " SOURCE_DIR "/examples/play-exact.toml --timeline /nonexistent/t.json"),
          "play " + in + " --plot /nonexistent/p.png", "record " + P("r.wav") + " --duration 0.1 --plot /nonexistent/p.png",
          std::string("power D3 D0 --timeline /nonexistent/t.json")}) {
        SCOPED_TRACE(args);
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.out.find("cannot write '/nonexistent/"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("passed"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("start:"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("format:"), std::string::npos) << run.out;
    }
}

// ---- bounds

TEST(Bounds, ARecordingLargerThanTheFreeSpaceIsRefusedWithTheFigures)
{
    // A week of 48 kHz stereo is 116 GB; the memory file system holds less.
    struct statvfs fs {};
    if (statvfs("/dev/shm", &fs) != 0 || static_cast<double>(fs.f_bavail) * fs.f_frsize > 100e9)
        GTEST_SKIP() << "no /dev/shm smaller than the recording";
    // Should the check ever let the run start, the file stops at 64 MB
    // instead of filling the machine's memory, and goes.
    const std::string week = "/dev/shm/rilvex-week-" + std::to_string(getpid()) + ".wav";
    rlimit was{};
    getrlimit(RLIMIT_FSIZE, &was);
    rlimit capped = was;
    capped.rlim_cur = 64u << 20;
    setrlimit(RLIMIT_FSIZE, &capped);
    const ToolRun run = Tool("record " + week + " --duration 604800");
    setrlimit(RLIMIT_FSIZE, &was);
    std::error_code gone;
    fs::remove(week, gone);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("rilvex: OUT '/dev/shm/rilvex-week-"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(".wav' would take about 116.1 GB; its file system has "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("format:"), std::string::npos) << run.out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(Bounds, AFullDebugMaskDoesNotKeepTheWholeTraceInMemory)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the tool's peak memory under AddressSanitizer holds the freed lines in its quarantine";
    // The run's peak memory grows by what the trace keeps: ten minutes of a
    // full mask wrote about 60 MB of lines.
    Background shortRun("record /dev/null --duration 1 --debug-mask FFFFFFFF", "short.log");
    long shortKb = 0, longKb = 0;
    ASSERT_EQ(shortRun.Wait(&shortKb), 0) << Slurp(shortRun.log);
    Background longRun("record /dev/null --duration 600 --debug-mask FFFFFFFF", "long.log");
    ASSERT_EQ(longRun.Wait(&longKb), 0) << Slurp(longRun.log);
    EXPECT_LT(longKb - shortKb, 20 * 1024) << "short run " << shortKb << " KB, long run " << longKb << " KB";
}

// run answers its trace checks as the lines arrive: ten minutes of a full
// mask keep no lines, and the checks still see the start's lines and what
// came later. The capture itself is kept (the checks read it), so the run
// with the mask is measured against the same run without it.
TEST(Bounds, AScenarioWithAFullDebugMaskDoesNotKeepTheWholeTraceInMemory)
{
    if (kAddressSanitizer)
        GTEST_SKIP() << "the tool's peak memory under AddressSanitizer holds the freed lines in its quarantine";
    const std::string steps =
        "[[step]]\ndo = \"open\"\nstream = \"take\"\npin = \"capture\"\nrate = 8000\nseconds = 600\n\n"
        "[[step]]\ndo = \"state\"\nstream = \"take\"\nto = \"run\"\n\n"
        "[[step]]\ndo = \"wait\"\nms = 600500\n\n"
        "[[step]]\ncheck = \"trace\"\ncontains = \"Ulkova codec detected.\"\n\n"
        "[[step]]\ncheck = \"trace\"\ncontains = \"no line says this\"\nabsent = true\n";
    { std::ofstream(P("masked.toml")) << "[start]\ncodec = \"ulkova\"\ndebug_mask = \"FFFFFFFF\"\n\n" << steps; }
    { std::ofstream(P("plain.toml")) << "[start]\ncodec = \"ulkova\"\n\n" << steps; }
    long plainKb = 0, maskedKb = 0;
    Background plain("run " + P("plain.toml"), "plain.log");
    ASSERT_EQ(plain.Wait(&plainKb), 0) << Slurp(plain.log);
    Background masked("run " + P("masked.toml"), "masked.log");
    ASSERT_EQ(masked.Wait(&maskedKb), 0) << Slurp(masked.log);
    EXPECT_NE(Slurp(masked.log).find("all 5 steps passed"), std::string::npos) << Slurp(masked.log);
    EXPECT_LT(maskedKb - plainKb, 20 * 1024) << "without the mask " << plainKb << " KB, with it " << maskedKb << " KB";

    // The trace checks see the lines of every step, the start's as well.
    std::string later = "[start]\ncodec = \"ulkova\"\ndebug_mask = \"FFFFFFFF\"\n\n"
                        "[[step]]\ncheck = \"trace\"\ncontains = \"Entering D3\"\nabsent = true\n\n"
                        "[[step]]\ndo = \"power\"\nstate = \"D3\"\n\n"
                        "[[step]]\ncheck = \"trace\"\ncontains = \"Entering D3\"\n\n"
                        "[[step]]\ncheck = \"trace\"\ncontains = \"Ulkova codec detected.\"\nabsent = true\n";
    { std::ofstream(P("later.toml")) << later; }
    const ToolRun run = Tool("run " + P("later.toml"));
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("later.toml:18: failed: the trace has \"Ulkova codec detected.\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("later.toml:5: failed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("later.toml:14: failed"), std::string::npos) << run.out;
}

TEST(Bounds, ASettingsOrScenarioFileThatNeverEndsIsRefused)
{
    for (const char* args : {"info --registry /dev/zero", "run /dev/zero"}) {
        SCOPED_TRACE(args);
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out,
                  "rilvex: /dev/zero: larger than 64 MiB; settings and scenario files are read whole, up to that "
                  "size\n");
    }
}

// The writer of a FIFO, in a thread: the WAV's bytes, or only the first
// `cut` of them.
void FeedFifo(const std::string& fifo, const std::string& bytes)
{
    std::ofstream(fifo, std::ios::binary) << bytes;
}

TEST(Bounds, AFifoPlaysAsTheFileWould)
{
    const std::string in = WriteTone("fifo-source.wav", 48000, 9600);
    const std::string fifo = P("in.fifo"), dac = P("fifo-dac.wav");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer(FeedFifo, fifo, Slurp(in));
    const ToolRun run = Tool("play " + fifo + " --dac-out " + dac);
    writer.join();
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("played:       38400 of 38400 bytes"), std::string::npos) << run.out;
}

TEST(Bounds, AFifoCutShortIsPlayedWithAWarning)
{
    const std::string in = WriteTone("fifo-cut.wav", 48000, 9600);
    const std::string fifo = P("cut.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer(FeedFifo, fifo, Slurp(in).substr(0, 44 + 20000));
    const ToolRun run = Tool("play " + fifo);
    writer.join();
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("rilvex: warning: '" + fifo +
                           "' is truncated: its header promises 38400 bytes of audio, the file holds 20000 (18400 "
                           "missing)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("played:       20000 of 20000 bytes"), std::string::npos) << run.out;
}

TEST(Bounds, AFileCutShortWhileItPlaysEndsWithAWarning)
{
    // Ten minutes at 8 kHz; the tool is held still once its first output
    // block is out, the file is cut to a tenth, and the run goes on.
    const std::string in = WriteTone("long.wav", 8000, 8000 * 600), dac = P("long-dac.wav");
    Background tool("play " + in + " --dac-out " + dac, "cut.log");
    ASSERT_TRUE(GrowsPast(dac, 44));
    kill(tool.pid, SIGSTOP);
    fs::resize_file(in, 44 + 8000 * 60 * 4);
    kill(tool.pid, SIGCONT);
    const int status = tool.Wait();
    const std::string log = Slurp(tool.log);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("rilvex: warning: '" + in + "' ended after "), std::string::npos) << log;
    EXPECT_NE(log.find(" of the 4800000 frames its header promised: the file was cut short while it played"),
              std::string::npos)
        << log;
}

// ---- underruns and overruns

TEST(Underrun, FailsTheRunOnlyWhenAskedTo)
{
    const std::string in = WriteTone("late.wav", 48000, 24000);
    // Eight packets of 1024 bytes hold 43 ms: a service 100 ms late comes
    // after the DAC has played them.
    const ToolRun plain = Tool("play " + in + " --packet-bytes 1024 --dpc-latency-us 100000");
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_NE(plain.out.find("frames without data"), std::string::npos) << plain.out;
    const ToolRun failing = Tool("play " + in + " --packet-bytes 1024 --dpc-latency-us 100000 --fail-on-underrun");
    EXPECT_EQ(failing.status, 1) << failing.out;
    EXPECT_NE(failing.out.find(" frames without data (--fail-on-underrun)"), std::string::npos) << failing.out;
    const ToolRun onTime = Tool("play " + in + " --fail-on-underrun");
    EXPECT_EQ(onTime.status, 0) << onTime.out;
}

TEST(Underrun, AnOverrunFailsARecordingThatAsks)
{
    const ToolRun late = Tool("record " + P("late-rec.wav") +
                              " --duration 0.5 --packet-bytes 2048 --dpc-latency-us 60000 --fail-on-overrun");
    EXPECT_EQ(late.status, 1) << late.out;
    EXPECT_NE(late.out.find(" frames (--fail-on-overrun)"), std::string::npos) << late.out;
    const ToolRun onTime = Tool("record " + P("ontime-rec.wav") + " --duration 0.5 --fail-on-overrun");
    EXPECT_EQ(onTime.status, 0) << onTime.out;
}

TEST(Underrun, TheScenarioCheckFindsLateDeferredCallsThatExactMisses)
{
    const std::string steps =
        "[[step]]\ndo = \"open\"\nstream = \"tone\"\npin = \"playback\"\nrate = 48000\n"
        "tone = { hz = 1000, peak = 16384, seconds = 0.5 }\n\n"
        "[[step]]\ndo = \"state\"\nstream = \"tone\"\nto = \"run\"\n\n"
        "[[step]]\ndo = \"wait\"\nuntil = \"drained\"\nstream = \"tone\"\n\n"
        "[[step]]\ncheck = \"exact\"\nstream = \"tone\"\n\n"
        "[[step]]\ncheck = \"no_underrun\"\nstream = \"tone\"\n";
    { std::ofstream(P("late.toml")) << "[start]\ndpc_latency_us = 100000\n\n" << steps; }
    { std::ofstream(P("ontime.toml")) << "[start]\ndpc_latency_us = 0\n\n" << steps; }
    const ToolRun late = Tool("run " + P("late.toml"));
    EXPECT_EQ(late.status, 1) << late.out;
    EXPECT_NE(late.out.find("96000 bytes exact"), std::string::npos) << late.out;
    EXPECT_NE(late.out.find("late.toml:25: failed: the DAC ran "), std::string::npos) << late.out;
    EXPECT_NE(late.out.find(" frames without data between tone's samples (an underrun)"), std::string::npos)
        << late.out;
    const ToolRun onTime = Tool("run " + P("ontime.toml"));
    EXPECT_EQ(onTime.status, 0) << onTime.out;
    EXPECT_NE(onTime.out.find("line 25: check tone had no underrun\n               no underrun\n"), std::string::npos)
        << onTime.out;
}

}  // namespace
