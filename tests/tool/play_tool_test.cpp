// rilvex play and rilvex record as a user runs them: files in and out,
// refusals with a reason, what the summary says.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Plays and records generated WAV files with the tool, then checks its exit status, its summary
// and the samples in the files it wrote. WriteTone makes an input, Tool runs a command line and
// returns a ToolRun, and Read loads a result for comparison with the source. Path notes the names
// it hands out in the list held by Made, which the tests share and Cleanup deletes from disk after
// the last one. Samples are interleaved 16-bit values throughout, so a stereo frame is two samples
// or 4 bytes.
struct ToolRun {
    int status;
    std::string out;
};

// The arguments are pasted into a shell command, so values with blanks or backslashes need quotes
// of their own. Joining stderr to stdout lets the tests find refusals and summaries in the same
// string.
ToolRun Tool(const std::string& args)
{
    std::string command = std::string(RILVEX_TOOL) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    // Closing comes after the read loop has met the end of output; closing earlier could cut off a
    // tool that is still writing. The result is a wait status, not yet an exit code.
    int raw = pclose(pipe);
    // An exit with 2 gives 2; a command ended by a signal gives -1, which matches no status the
    // tests expect.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// Files of this run, removed when the tests are over.
std::vector<std::string>& Made()
{
    // Built on the first call, so the list exists whichever caller comes first.
    static std::vector<std::string> paths;
    return paths;
}

std::string Path(const std::string& name)
{
    // The name is noted before the file exists, so a test that stops at a failed ASSERT still has
    // its files removed.
    Made().push_back(
        (std::filesystem::temp_directory_path() / ("rilvex-play-" + std::to_string(getpid()) + "-" + name)).string());
    // Returned by value: a later push_back may move the strings, and a reference into the list
    // would dangle.
    return Made().back();
}

// A global environment's TearDown runs once, after all tests, so files may be shared or rewritten
// until then.
class Cleanup : public testing::Environment {
public:
    void TearDown() override
    {
        // A name may be listed twice or its file never written; remove then returns false and the
        // loop goes on.
        for (const auto& p : Made()) std::filesystem::remove(p);
    }
};
// The variable exists so that registration happens during static initialisation, ahead of the test
// run. GoogleTest owns the object and deletes it.
const auto* const kCleanup = testing::AddGlobalTestEnvironment(new Cleanup);

// The zero defaults are what Read returns for a file it can't open, so a missing output shows up
// as a wrong rate or size.
struct Audio {
    int rate = 0;
    int channels = 0;
    std::vector<short> samples;
};

// A tone with a different offset on each channel, so a swap shows.
std::string WriteTone(const std::string& name, int rate, int channels, int seconds10ths, int format = SF_FORMAT_PCM_16)
{
    const std::string path = Path(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> samples;
    // The length is in tenths of a second: 44100 * 5 / 10 = 22050 frames, or 88200 bytes in 16-bit
    // stereo. The offset of 7 on the second channel also means that no stereo frame is zero on
    // both sides, which NonSilentFrames relies on: frame 0 is (0, 7).
    for (int i = 0; i < rate * seconds10ths / 10; ++i)
        for (int c = 0; c < channels; ++c)
            samples.push_back(static_cast<short>(9000 * std::sin(i * 0.05) + 7 * c + (i & 3)));
    // The writef call counts frames, hence the division by the channel count.
    sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
    return path;
}

Audio Read(const std::string& path)
{
    // libsndfile wants the format field zero when it opens a WAV file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    Audio a;
    if (!f) return a;
    a.rate = info.samplerate;
    a.channels = info.channels;
    a.samples.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_short(f, a.samples.data(), info.frames);
    sf_close(f);
    return a;
}

// What the DAC received: the file whole, then only the zeros sent after its
// end, before the stream stopped.
void ExpectFileThenZeros(const std::vector<short>& file, const std::vector<short>& received)
{
    // ASSERT leaves this helper, not the calling test. It has to come first, because the two
    // checks below read file.size() samples into `received`.
    ASSERT_GE(received.size(), file.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), received.begin()));
    EXPECT_TRUE(std::all_of(received.begin() + ptrdiff_t(file.size()), received.end(), [](short v) { return v == 0; }));
}

TEST(ToolPlay, TheDacReceivesTheFileExactlyAtTheCodecsOwnRate)
{
    const std::string in = WriteTone("in44.wav", 44100, 2, 5);
    const std::string dac = Path("dac44.wav");
    ToolRun run = Tool("play " + in + " --dac-out " + dac + " --packet-bytes 6000");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("format:       44100 Hz, 16 bits, 2 channels"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SRC mode:     FullSrc (4)"), std::string::npos);
    EXPECT_NE(run.out.find("played:       88200 of 88200 bytes"), std::string::npos);
    EXPECT_NE(run.out.find("position:     88200 bytes"), std::string::npos);
    EXPECT_NE(run.out.find("underrun:     none"), std::string::npos);
    const Audio original = Read(in), received = Read(dac);
    // The divisor 557 makes the DAC run at 24576000 / 557 Hz; the summary
    // says so, and the file's header keeps the stream's rate.
    EXPECT_NE(run.out.find("the DAC ran at 44122.08 Hz"), std::string::npos) << run.out;
    EXPECT_EQ(received.rate, 44100);
    ExpectFileThenZeros(original.samples, received.samples);
}

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a user compares with cmp: the DAC's file is the played file byte for
// byte (header included, for a file with a plain 44-byte header), and every
// output has the file's rate in its header and its number of frames, at
// every rate, without the silence the stop plays out.
class ToolPlayOutputs : public testing::TestWithParam<int> {};

TEST_P(ToolPlayOutputs, CompareEqualToTheFileWithCmp)
{
    const int rate = GetParam();
    const std::string in = WriteTone("cmp" + std::to_string(rate) + ".wav", rate, 2, 10);
    const std::string dac = Path("cmp-dac.wav"), line = Path("cmp-line.wav"), mono = Path("cmp-mono.wav");
    ToolRun run = Tool("play " + in + " --dac-out " + dac + " --out " + line + " --mono-out " + mono);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(Bytes(dac), Bytes(in));
    for (const std::string& out : {line, mono}) {
        const Audio a = Read(out);
        EXPECT_EQ(a.rate, rate) << out;
        EXPECT_EQ(a.samples.size() / static_cast<size_t>(a.channels), static_cast<size_t>(rate)) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ToolPlayOutputs, testing::Values(48000, 44100, 22050, 8000));

// The stereo frames of a recording that are not silent: what is left of a
// DAC's file once the fill it was sent in the gaps is taken out.
std::vector<short> NonSilentFrames(const std::vector<short>& samples)
{
    std::vector<short> kept;
    // A frame stays if either sample is non-zero, so a zero crossing on one channel is not taken
    // for fill. The bound i + 1 keeps an odd last sample from being read as a pair.
    for (size_t i = 0; i + 1 < samples.size(); i += 2)
        if (samples[i] || samples[i + 1]) {
            kept.push_back(samples[i]);
            kept.push_back(samples[i + 1]);
        }
    return kept;
}

TEST(ToolPlay, LateServiceUnderrunsButLosesNothing)
{
    const std::string in = WriteTone("late.wav", 48000, 2, 5);
    const std::string dac = Path("late-dac.wav");
    const std::string line = Path("late-line.wav");
    // A packet of 1000 bytes is 250 frames, about 5.2 ms at 48000 Hz, while service comes 100 ms
    // late.
    ToolRun run = Tool("play " + in + " --dac-out " + dac + " --out " + line +
                       " --packet-bytes 1000 --dpc-latency-us 100000");
    ASSERT_EQ(run.status, 0) << run.out;
    const size_t at = run.out.find("underrun:     ");
    ASSERT_NE(at, std::string::npos) << run.out;
    // The label with its five blanks is 14 characters long. stoull reads the digits and stops at
    // the text after them; the word "none" would make it throw and fail the test.
    const unsigned long long gapFrames = std::stoull(run.out.substr(at + 14));
    EXPECT_GT(gapFrames, 0u) << run.out;
    EXPECT_NE(run.out.find("played:       96000 of 96000 bytes"), std::string::npos) << run.out;
    // The DAC's file holds the gaps too, as the zeros the DAC was sent.
    const Audio original = Read(in), received = Read(dac);
    // Each gap frame is two samples. The comparison is not for equality, since further zeros may
    // follow the end of the file.
    EXPECT_GE(received.samples.size(), original.samples.size() + 2 * gapFrames);
    // Both sides go through the filter, so what remains must agree in value, order and number.
    EXPECT_EQ(NonSilentFrames(received.samples), NonSilentFrames(original.samples)) << "nothing lost or repeated";
    EXPECT_GT(Read(line).samples.size(), original.samples.size()) << "the line went on through the gaps";
}

// The four files play writes, named after `stem`, and the options that
// ask for them.
struct PlayFiles {
    // Building one of these notes all four names for removal, whether or not a run writes them.
    std::string dac, line, phone, mono;
    explicit PlayFiles(const std::string& stem)
        : dac(Path(stem + "-dac.wav")), line(Path(stem + "-line.wav")), phone(Path(stem + "-hp.wav")),
          mono(Path(stem + "-mono.wav"))
    {
    }
    // Begins with a blank so that it can follow the input's name directly.
    std::string Options() const
    {
        return " --dac-out " + dac + " --out " + line + " --headphone-out " + phone + " --mono-out " + mono;
    }
};

// Outputs longer than the blocks the files are written in: every file
// whole, at 0 dB the line and headphone outputs the file's samples, the
// mono one the mean of each frame (a half rounded to even).
TEST(ToolPlay, LongOutputsReachTheirFilesWhole)
{
    const std::string in = WriteTone("long.wav", 48000, 2, 60);
    const PlayFiles files("long");
    ToolRun run = Tool("play " + in + files.Options() + " --packet-bytes 12000");
    ASSERT_EQ(run.status, 0) << run.out;
    const Audio original = Read(in);
    // Guards the comparisons below: an empty original would match an output of nothing but zeros.
    // 48000 * 60 / 10 = 288000 frames.
    ASSERT_EQ(original.samples.size(), 2u * 288000);
    ExpectFileThenZeros(original.samples, Read(files.dac).samples);
    ExpectFileThenZeros(original.samples, Read(files.line).samples);
    ExpectFileThenZeros(original.samples, Read(files.phone).samples);
    std::vector<short> means;
    // Dividing by 2.0 keeps the half for nearbyint. Frame 0 is (0, 7), mean 3.5, which becomes 4;
    // a mean of 2.5 would become 2.
    for (size_t i = 0; i < original.samples.size(); i += 2)
        means.push_back(static_cast<short>(std::nearbyint((original.samples[i] + original.samples[i + 1]) / 2.0)));
    const Audio monoOut = Read(files.mono);
    EXPECT_EQ(monoOut.channels, 1);
    ExpectFileThenZeros(means, monoOut.samples);
}

TEST(ToolPlay, APacketSizeOfNoWholeFramesIsRefused)
{
    const std::string in = WriteTone("frames.wav", 48000, 2, 1);
    // 4097 is 1024 frames of 4 bytes and one byte over.
    ToolRun run = Tool("play " + in + " --packet-bytes 4097");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("--packet-bytes 4097 is not a whole number of 4-byte frames"), std::string::npos)
        << run.out;
    // A single newline: the reason stands alone, with no usage text after it.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

TEST(ToolPlay, CancellingThePacketInProgressLeavesTheRestWhole)
{
    const std::string in = WriteTone("cancel.wav", 48000, 2, 5);
    ToolRun run = Tool("play " + in + " --packet-bytes 9600 --cancel-at 120");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("cancelled:    1 packet(s)"), std::string::npos) << run.out;
    // The file is ten packets of 9600 bytes, and the cancelled one counts for nothing even though
    // it had begun: 96000 - 9600 = 86400.
    EXPECT_NE(run.out.find("played:       86400 of 96000 bytes"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("verifier"), std::string::npos) << run.out;
}

// A latency range: each deferred call late by a random amount in it, the
// same for the same seed; whatever the gaps, the DAC gets all of the file, in
// order, between the fill.
TEST(ToolPlay, RandomLatencyInARangeFollowsItsSeed)
{
    const std::string in = WriteTone("random-late.wav", 48000, 2, 5);
    const Audio original = Read(in);
    // Returns the summary's underrun line, or an empty string if there is none. The checks inside
    // are EXPECT because ASSERT can't be used in a function that returns a value. A repeated seed
    // writes over its own DAC file, which has been compared by then.
    auto underrun = [&](const std::string& seed) {
        const std::string dac = Path("random-late-dac-" + seed + ".wav");
        ToolRun run = Tool("play " + in + " --dac-out " + dac + " --packet-bytes 1000 --dpc-latency-us 50000:150000 --seed " +
                           seed);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("played:       96000 of 96000 bytes"), std::string::npos) << run.out;
        EXPECT_EQ(NonSilentFrames(Read(dac).samples), NonSilentFrames(original.samples)) << "seed " << seed;
        const size_t at = run.out.find("underrun:");
        return at == std::string::npos ? std::string() : run.out.substr(at, run.out.find('\n', at) - at);
    };
    const std::string first = underrun("1");
    // Shows that there was an underrun at all; otherwise two equal lines would prove nothing about
    // the seed.
    EXPECT_NE(first.find("frames without data"), std::string::npos) << first;
    EXPECT_EQ(underrun("1"), first);
    EXPECT_NE(underrun("2"), first);
}

// With --strict, what the device cannot play as it is is refused, as
// before conversion came.
TEST(ToolPlay, WithStrictFilesTheDeviceCannotTakeAreRefusedWithWhatItAccepts)
{
    struct Case {
        std::string file;
        std::string options;
        std::string reason;
    } cases[] = {
        {WriteTone("mono.wav", 48000, 1, 1), "", "1 channel(s) of 16-bit PCM; this device plays 16-bit stereo PCM"},
        {WriteTone("u8.wav", 48000, 2, 1, SF_FORMAT_PCM_U8), "", "2 channel(s) of 8-bit PCM"},
        {WriteTone("r32.wav", 32000, 2, 1), "--set 'Pelk\\SrcType=hex:02'",
         "32000 Hz is not accepted with RequiredSrc; this device plays 16-bit stereo PCM at 44100 or 48000 Hz"},
        {WriteTone("r44.wav", 44100, 2, 1), "--set 'Pelk\\SrcType=hex:01'", "at 48000 Hz only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ToolRun run = Tool("play " + c.file + " --strict " + c.options);
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_NE(run.out.find(c.reason), std::string::npos) << run.out;
    }
}

// The level in dBFS and the frequency (from the zero crossings) of a
// stereo file's left channel.
struct Tone {
    double db = -200;
    double hz = 0;
    int rate = 0;
    size_t frames = 0;
};
Tone Measure(const std::string& path)
{
    const Audio a = Read(path);
    Tone t;
    t.rate = a.rate;
    if (a.channels < 1 || a.samples.empty()) return t;
    t.frames = a.samples.size() / static_cast<size_t>(a.channels);
    double sum = 0;
    int crossings = 0;
    for (size_t i = 0; i < t.frames; ++i) {
        const double v = a.samples[i * static_cast<size_t>(a.channels)];
        sum += v * v;
        if (i && (a.samples[(i - 1) * static_cast<size_t>(a.channels)] < 0) != (v < 0)) ++crossings;
    }
    t.db = 10 * std::log10(sum / static_cast<double>(t.frames) / (32768.0 * 32768.0));
    t.hz = crossings / 2.0 / (static_cast<double>(t.frames) / a.rate);
    return t;
}

// A sine of 441 Hz at half scale in any format libsndfile writes.
std::string WriteSine(const std::string& name, int rate, int channels, int format)
{
    const std::string path = Path(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return "";
    std::vector<float> samples;
    for (int i = 0; i < rate; ++i)
        for (int c = 0; c < channels; ++c)
            samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 441.0 * i / rate)));
    sf_writef_float(f, samples.data(), rate);
    sf_close(f);
    return path;
}

struct Conversion {
    const char* name;
    int rate;
    int channels;
    int format;
    const char* says;  // on stderr
    int streamRate;
};

class ToolPlayConverts : public testing::TestWithParam<Conversion> {};

// What the device cannot play as it is plays converted, as aplay through
// plughw does: the DAC receives the sine at its level and pitch, and a line
// says what was converted.
TEST_P(ToolPlayConverts, AndTheDacReceivesTheSameSine)
{
    const Conversion& c = GetParam();
    const std::string in = WriteSine(std::string(c.name) + ".in", c.rate, c.channels, c.format);
    ASSERT_FALSE(in.empty());
    const std::string dac = Path(std::string(c.name) + "-dac.wav");
    const ToolRun run = Tool("play " + in + " --dac-out " + dac);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("rilvex: converting '" + in + "': " + c.says + " (--strict refuses instead)"),
              std::string::npos)
        << run.out;
    const Tone t = Measure(dac);
    EXPECT_EQ(t.rate, c.streamRate);
    EXPECT_NEAR(t.db, -9.03, 0.3);
    EXPECT_NEAR(t.hz, 441, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ToolPlayConverts,
    testing::Values(Conversion{"Mono", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, "1 channel to 2", 48000},
                    Conversion{"Unsigned8", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "8-bit PCM to 16-bit PCM", 48000},
                    Conversion{"Pcm24", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_24, "24-bit PCM to 16-bit PCM", 44100},
                    Conversion{"Pcm32", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_32, "32-bit PCM to 16-bit PCM", 48000},
                    Conversion{"Float", 48000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "32-bit float to 16-bit PCM", 48000},
                    Conversion{"Mp3", 44100, 2, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, "MPEG audio to 16-bit PCM",
                               44100},
                    Conversion{"Rate96k", 96000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                               "96000 Hz to 48000 Hz (FullSrc does not take 96000 Hz)", 48000}),
    [](const testing::TestParamInfo<Conversion>& info) { return std::string(info.param.name); });

// A recording input of another rate is heard at its own pitch: a 441 Hz
// sine at 48 kHz recorded at 8 kHz stays 441 Hz (it came back at 73.5 Hz).
TEST(ToolRecord, AnInputOfAnotherRateKeepsItsPitch)
{
    const std::string in = WriteSine("input48.wav", 48000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const std::string out = Path("take8.wav");
    ToolRun run = Tool("record " + out + " --rate 8000 --duration 0.5 --source line --input " + in);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("rilvex: converting --input '" + in + "': 48000 Hz to 8000 Hz"), std::string::npos) << run.out;
    const Tone t = Measure(out);
    EXPECT_EQ(t.rate, 8000);
    EXPECT_NEAR(t.hz, 441, 5);
    run = Tool("record " + out + " --rate 8000 --duration 0.5 --input " + in + " --strict");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.out.find("--input " + in + " is 48000 Hz; the recording runs at 8000 Hz (--strict)"), std::string::npos)
        << run.out;
}

TEST(ToolRecord, TheSelectedInputArrivesInTheFile)
{
    const std::string in = WriteTone("source.wav", 48000, 2, 5);
    const std::string out = Path("recorded.wav");
    ToolRun run = Tool("record " + out + " --duration 0.25 --input " + in);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("recorded:     48000 bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("overrun:      0 frames lost"), std::string::npos);
    EXPECT_NE(run.out.find("source:       mic, a mono input: one signal on both channels"), std::string::npos)
        << run.out;
    const Audio source = Read(in), recorded = Read(out);
    EXPECT_EQ(recorded.rate, 48000);
    ASSERT_EQ(recorded.samples.size(), 24000u);
    // The microphone, the source after the start, is a mono input: the
    // file's left channel on both.
    for (size_t i = 0; i + 1 < recorded.samples.size(); i += 2) {
        ASSERT_EQ(recorded.samples[i], source.samples[i]) << i;
        ASSERT_EQ(recorded.samples[i + 1], source.samples[i]) << i;
    }

    run = Tool("record " + out + " --duration 0.1 --rate 22050 --set 'Pelk\\SrcType=hex:02'");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("22050 Hz is not accepted with RequiredSrc"), std::string::npos) << run.out;
}

// RMS level of one channel of interleaved samples, in dB relative to an amplitude of 1: a constant
// 100 gives 10 * log10(10000) = 40. The tests use differences between two levels, so the reference
// cancels out.
double LevelDb(const std::vector<short>& samples, int channels, int channel)
{
    double sum = 0;
    size_t n = 0;
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += static_cast<size_t>(channels), ++n)
        sum += static_cast<double>(samples[i]) * samples[i];
    // An empty or silent channel gives minus infinity instead of a division by zero or the
    // logarithm of zero.
    return n && sum > 0 ? 10 * std::log10(sum / static_cast<double>(n)) : -INFINITY;
}

TEST(ToolPlay, MixerSettingsAreHeardOnTheOutputs)
{
    const std::string in = WriteTone("mixer.wav", 48000, 2, 2);
    const PlayFiles files("mixer");
    ToolRun run = Tool("play " + in + files.Options() + " --mixer master_volume=-10dB --mixer 'Master Mute=off'");
    ASSERT_EQ(run.status, 0) << run.out;
    const Audio d = Read(files.dac), l = Read(files.line), h = Read(files.phone), m = Read(files.mono);
    ExpectFileThenZeros(Read(in).samples, d.samples);  // the DAC's samples stay raw
    ASSERT_EQ(l.channels, 2);
    ASSERT_EQ(m.channels, 1);
    EXPECT_EQ(h.samples, d.samples) << "the headphone output is at 0 dB";
    // The line output drops by 10.5 dB, not the 10 asked for: AC97 master volume moves in steps of
    // 1.5 dB, and seven of them make 10.5. LevelDb averages over the whole file, so trailing zeros
    // count on both sides.
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(LevelDb(d.samples, 2, c) - LevelDb(l.samples, 2, c), 10.5, 0.01);
    // Allows the mono output to be at most 1 dB below the DAC, which a master volume cut of 10.5
    // dB acting on it would exceed.
    EXPECT_GT(LevelDb(m.samples, 1, 0), LevelDb(d.samples, 2, 0) - 1);

    run = Tool("play " + in + " --mixer master_volume");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("give NODE=VALUE"), std::string::npos) << run.out;
    run = Tool("play " + in + " --mixer nosuch=1");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("no node 'nosuch'"), std::string::npos) << run.out;
}

// The mic ADC records the microphone into a mono file, at its own rate,
// with the boost the mixer sets; the record mux is not its business.
TEST(ToolRecord, TheMicPinRecordsTheMicrophoneInMono)
{
    const std::string in = WriteTone("mic-source.wav", 16000, 2, 7);
    const std::string out = Path("mic-recorded.wav");
    ToolRun run = Tool("record " + out + " --pin mic --rate 16000 --duration 0.25 --input " + in);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("format:       16000 Hz, 16 bits, 1 channel (mic ADC)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("ADC rate:     16000 Hz (the mic ADC)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("source:       microphone 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("recorded:     8000 bytes"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("overrun:      0 frames lost"), std::string::npos);
    const Audio source = Read(in), recorded = Read(out);
    EXPECT_EQ(recorded.rate, 16000);
    ASSERT_EQ(recorded.channels, 1);
    ASSERT_EQ(recorded.samples.size(), 4000u);
    for (size_t i = 0; i < recorded.samples.size(); ++i) ASSERT_EQ(recorded.samples[i], source.samples[2 * i]) << i;

    // At the input's own rate, so that its samples arrive unconverted.
    run = Tool("record " + out + " --pin mic --rate 16000 --duration 0.1 --input " + in + " --mixer mic_boost=on");
    ASSERT_EQ(run.status, 0) << run.out;
    const Audio boosted = Read(out);
    ASSERT_EQ(boosted.samples.size(), 1600u);
    // 20 dB is ten times, clipped to 16 bits.
    for (size_t i = 0; i < boosted.samples.size(); ++i)
        ASSERT_EQ(boosted.samples[i], std::clamp(source.samples[2 * i] * 10, -32768, 32767)) << i;

    run = Tool("record " + out + " --pin mic --duration 0.1 --source cd");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("the mic ADC (--pin mic) always takes the microphone"), std::string::npos) << run.out;
    run = Tool("record " + out + " --pin mic --duration 0.1 --rate 44100 --set 'Pelk\\SrcType=hex:01'");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("records 16-bit mono PCM from the microphone at 48000 Hz only"), std::string::npos)
        << run.out;
}

TEST(ToolRecord, TheSourceOptionSetsTheRecordMux)
{
    const std::string in = WriteTone("cd.wav", 48000, 2, 3);
    const std::string out = Path("cd-recorded.wav");
    ToolRun run = Tool("record " + out + " --duration 0.1 --source cd --input " + in + " --mixer cd_in_volume=3dB");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("source:       cd\n"), std::string::npos) << run.out;
    const Audio source = Read(in), recorded = Read(out);
    ASSERT_EQ(recorded.samples.size(), 9600u);
    const std::vector<short> head(source.samples.begin(), source.samples.begin() + 9600);
    EXPECT_NEAR(LevelDb(recorded.samples, 2, 0) - LevelDb(head, 2, 0), 3.0, 0.01);
    run = Tool("record " + out + " --duration 0.1 --source tape");
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.out.find("bad input 'tape'"), std::string::npos) << run.out;
}

// Deferred calls later than a packet lasts: the recording still holds what
// was asked and ends; where the four packets queued hold less audio than one
// late call, the frames the ADC lost are reported. (It went on recording
// until the time limit and ended with "did not finish".)
TEST(ToolRecord, LateDeferredCallsRecordWhatWasAskedAndEnd)
{
    struct Case {
        const char* options;
        bool overrun;
    };
    for (const Case& c : {Case{"--packet-bytes 512 --dpc-latency-us 5000", false},
                          Case{"--packet-bytes 128 --dpc-latency-us 2000", false},
                          Case{"--packet-bytes 1024 --dpc-latency-us 10000", false},
                          Case{"--packet-bytes 128 --dpc-latency-us 5000", true},
                          Case{"--packet-bytes 512 --dpc-latency-us 20000", true}}) {
        SCOPED_TRACE(c.options);
        const std::string out = Path("late.wav");
        const ToolRun run = Tool("record " + out + " --duration 0.5 " + c.options);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out.find("did not finish"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("recorded:     96000 bytes"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("overrun:      0 frames lost") == std::string::npos, c.overrun) << run.out;
        EXPECT_EQ(Read(out).samples.size(), 48000u);
    }
}

}  // namespace
