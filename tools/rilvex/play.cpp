// rilvex play: an audio file through wave pin 0, written back out as the
// codec's DAC received it and as the analog mixer's outputs give it; rilvex
// record: wave pin 1 into an audio file, fed from a file on the codec's
// selected recording input, or wave pin 2 (mono, the mic ADC) fed from a
// file on the selected microphone. Both set mixer nodes through the driver first. Audio files are read
// and written with libsndfile.
#include "play.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <platform/system.h>
#include <platform/wavepci.h>

#include "checks.h"
#include "common/interfaces.h"
#include "mixer.h"
#include "plot.h"
#include "sim/analog.h"
#include "sim/status.h"
#include "sim/stream.h"

namespace tool {

namespace {

constexpr uint64_t kMs = 1'000'000;
// The longest run the options take, and the latest a deferred call may be:
// both leave the virtual clock far from overflowing.
constexpr double kMaxSeconds = 7 * 24 * 3600.0;
constexpr uint64_t kMaxDpcLatencyUs = 60'000'000;

const char* SrcName(ULONG mode)
{
    switch (mode) {
        case NoSrc: return "NoSrc";
        case RequiredSrc: return "RequiredSrc";
        case StandardSrc: return "StandardSrc";
        case FullSrc: return "FullSrc";
        default: return "none";
    }
}

// The rates a stream may have in each SRC mode, in words.
const char* AcceptedRates(ULONG mode)
{
    switch (mode) {
        case RequiredSrc: return "44100 or 48000 Hz";
        case StandardSrc: return "8000, 11025, 16000, 22050, 44100 or 48000 Hz";
        case FullSrc: return "7200 to 48000 Hz";
        default: return "48000 Hz only";
    }
}

std::string SampleFormatName(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return "8-bit PCM";
        case SF_FORMAT_PCM_16: return "16-bit PCM";
        case SF_FORMAT_PCM_24: return "24-bit PCM";
        case SF_FORMAT_PCM_32: return "32-bit PCM";
        case SF_FORMAT_FLOAT: return "32-bit float";
        case SF_FORMAT_DOUBLE: return "64-bit float";
        default: return "a compressed or unusual encoding";
    }
}

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndHandle = std::unique_ptr<SNDFILE, SndCloser>;

// A file cut short is used for what it holds, with a warning that says how
// much its header promised.
SndHandle OpenRead(const std::string& path, SF_INFO* info)
{
    *info = {};
    SndHandle f(sf_open(path.c_str(), SFM_READ, info));
    if (!f) throw UsageError("cannot read '" + path + "': " + sf_strerror(nullptr));
    uint64_t promised = 0;
    if (const uint64_t missing = MissingWavBytes(path, &promised))
        std::fprintf(stderr,
                     "rilvex: warning: '%s' is truncated: its header promises %llu bytes of audio, the file holds "
                     "%llu (%llu missing)\n",
                     path.c_str(), static_cast<unsigned long long>(promised),
                     static_cast<unsigned long long>(promised - missing), static_cast<unsigned long long>(missing));
    return f;
}

// A 16-bit WAV file (stereo unless told), opened once the rate is known.
// Samples are gathered in one block; each full block goes to a writer thread
// of the file's own while the next one fills, so the file system's copy of a
// long output runs beside the simulation instead of after it. Samples come
// from the simulation's callbacks, which no exception may leave: a file that
// cannot be opened or written takes nothing more, Failed() says so, and
// Finish reports why.
class WavOut {
public:
    explicit WavOut(std::string path, int channels = 2)
        : m_path(std::move(path)), m_channels(channels), m_frameBytes(2 * static_cast<size_t>(channels))
    {
    }
    WavOut(const WavOut&) = delete;
    WavOut& operator=(const WavOut&) = delete;
    ~WavOut() { StopWriter(); }
    bool Wanted() const { return !m_path.empty(); }
    bool Failed()
    {
        std::lock_guard lock(m_mutex);
        return !m_error.empty();
    }
    // rateHz() gives the rate, asked only when the file opens.
    template <std::invocable Rate>
    void Write(std::span<const uint8_t> bytes, const Rate& rateHz)
    {
        if (!Wanted() || bytes.empty() || (!m_file && !Open(rateHz()))) return;
        // Whole frames only; a stray byte or sample waits for the rest of its
        // frame.
        size_t i = 0;
        if (m_pendingBytes) {
            while (m_pendingBytes < m_frameBytes && i < bytes.size()) m_pending[m_pendingBytes++] = bytes[i++];
            if (m_pendingBytes < m_frameBytes) return;
            Append(m_pending.data(), m_frameBytes);
            m_pendingBytes = 0;
        }
        const size_t whole = (bytes.size() - i) / m_frameBytes * m_frameBytes;
        Append(bytes.data() + i, whole);
        for (i += whole; i < bytes.size(); ++i) m_pending[m_pendingBytes++] = bytes[i];
    }
    // Whole frames of this file's channel count.
    template <std::invocable Rate>
    void Write(std::span<const int16_t> samples, const Rate& rateHz)
    {
        if (!Wanted() || samples.empty() || (!m_file && !Open(rateHz()))) return;
        for (size_t at = 0; at < samples.size();) {
            const size_t n = std::min(samples.size() - at, kBlockSamples - m_used);
            std::copy_n(samples.data() + at, n, m_buffer.get() + m_used);
            at += n;
            Added(n);
        }
    }
    // An empty file still gets a header, so the output exists.
    void Finish(double rateHz)
    {
        if (Wanted() && !Failed()) Open(rateHz);
        if (m_file) Flush();
        StopWriter();
        m_file.reset();
        std::lock_guard lock(m_mutex);
        if (!m_error.empty()) throw std::runtime_error(m_error);
    }

private:
    static constexpr size_t kBlockSamples = 1 << 18;  // a whole number of frames of any channel count

    // Whole frames of little-endian samples.
    void Append(const uint8_t* bytes, size_t count)
    {
        for (size_t at = 0; at < count;) {
            const size_t n = std::min((count - at) / 2, kBlockSamples - m_used);
            short* to = m_buffer.get() + m_used;
            if constexpr (std::endian::native == std::endian::little)
                std::memcpy(to, bytes + at, 2 * n);
            else
                for (size_t k = 0; k < n; ++k)
                    to[k] = static_cast<short>(bytes[at + 2 * k] | (bytes[at + 2 * k + 1] << 8));
            at += 2 * n;
            Added(n);
        }
    }

    void Added(size_t samples)
    {
        m_used += samples;
        if (m_used == kBlockSamples) Flush();
    }

    // Hands the block to the writer once it has written the previous one;
    // after a failed write the block is dropped.
    void Flush()
    {
        const size_t used = m_used;
        m_used = 0;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_writingFrames == 0; });
            if (used == 0 || !m_error.empty()) return;
            std::swap(m_buffer, m_writing);
            m_writingFrames = static_cast<sf_count_t>(used / static_cast<size_t>(m_channels));
        }
        m_changed.notify_all();
    }

    void WriteBlocks()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_writingFrames != 0 || m_stop; });
            if (m_writingFrames == 0) return;
            const sf_count_t frames = m_writingFrames;
            lock.unlock();
            const bool written = sf_writef_short(m_file.get(), m_writing.get(), frames) == frames;
            lock.lock();
            if (!written && m_error.empty())
                m_error = "cannot write '" + m_path + "': " + sf_strerror(m_file.get());
            m_writingFrames = 0;
            m_changed.notify_all();
        }
    }

    // Waits for the block being written, then ends the writer.
    void StopWriter()
    {
        if (!m_writer.joinable()) return;
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_writer.join();
    }

    // False, with the reason kept for Finish, when the file cannot be made.
    bool Open(double rateHz)
    {
        if (m_file) return true;
        SF_INFO info{};
        info.samplerate = static_cast<int>(std::lround(rateHz > 0 ? rateHz : 48000));
        info.channels = m_channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        m_file.reset(sf_open(m_path.c_str(), SFM_WRITE, &info));
        if (!m_file) {
            std::lock_guard lock(m_mutex);
            m_error = "cannot write '" + m_path + "': " + sf_strerror(nullptr);
            return false;
        }
        m_buffer = std::make_unique_for_overwrite<short[]>(kBlockSamples);
        m_writing = std::make_unique_for_overwrite<short[]>(kBlockSamples);
        m_writer = std::thread([this] { WriteBlocks(); });
        return true;
    }

    std::string m_path;
    int m_channels;
    size_t m_frameBytes;
    SndHandle m_file;
    std::unique_ptr<short[]> m_buffer;  // kBlockSamples, m_used of them taken
    size_t m_used = 0;
    std::array<uint8_t, 4> m_pending{};  // the start of a frame
    size_t m_pendingBytes = 0;
    // The writer's block and its frames (0: none to write), its first
    // failure and the order to stop, all under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<short[]> m_writing;
    sf_count_t m_writingFrames = 0;
    std::string m_error;
    bool m_stop = false;
    std::thread m_writer;
};

bool ShowProgress() { return isatty(fileno(stderr)) != 0; }

sim::Options BuildOptions(const MachineOptions& machine)
{
    sim::Options options;
    std::string error;
    if (!machine.Build(&options, &error)) throw UsageError(error);
    options.onViolation = [](std::string_view v) {
        std::fprintf(stderr, "rilvex: verifier: %.*s\n", static_cast<int>(v.size()), v.data());
    };
    return options;
}

// Boots the machine; a failed start is exit status 1 with the status.
bool Boot(sim::System& system, ULONG* srcMode)
{
    const int32_t status = system.Boot();
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "rilvex: start failed: %s\n", sim::DescribeStatus(status).c_str());
        return false;
    }
    CODECCONFIGURATION config{};
    IPelk* pelk = system.Pelk();
    system.Enter([&] { pelk->GetCodecConfiguration(&config); });
    *srcMode = config.ulSrcMode;
    return true;
}

// A refused stream: the format or rate the device cannot take is a usage
// error naming what it accepts; anything else is the driver's failure.
void Refused(int32_t status, const std::string& what, uint32_t rate, ULONG mode, bool capture,
             bool micAdc = false)
{
    if (status == STATUS_NO_MATCH || status == STATUS_INVALID_PARAMETER)
        throw UsageError(what + ": " + std::to_string(rate) + " Hz is not accepted with " + SrcName(mode) +
                         "; this device " + (capture ? "records" : "plays") +
                         (micAdc ? " 16-bit mono PCM from the microphone at " : " 16-bit stereo PCM at ") +
                         (micAdc && mode == FullSrc ? "8000 to 48000 Hz" : AcceptedRates(mode)) +
                         (micAdc && mode != NoSrc ? " (48000 Hz only on a codec without variable-rate mic)" : ""));
    throw std::runtime_error("the driver refused the stream: " + sim::DescribeStatus(status));
}

// The run loop looks at its stream after every `grain` of virtual time. A
// look at which nothing can have happened since the previous one (no
// interrupt the device may raise, no deferred call due, no client timer in
// between) finds what that one found, so each step runs to the first look at
// or after the next such event, and never past the first one at or after the
// limit. The driver sees the same accesses at the same times and every
// sample stays the same; only how often the loop wakes changes. A step stays
// one look long where that is not known: the first one and the one after a
// client timer ran (what the client's calls queued is delivered at the next
// stop), and while the primary codec is not ready (the converters' rates then
// change with time alone, which the next catch-up sees).
class Steps {
public:
    Steps(sim::System& system, uint64_t grainNs, uint64_t limitNs, bool everyLook, std::vector<uint64_t> timersNs = {})
        : m_system(system), m_grain(grainNs), m_limitAt(system.NowNs() + limitNs), m_everyLook(everyLook),
          m_timers(std::move(timersNs))
    {
        std::sort(m_timers.begin(), m_timers.end());
    }

    uint64_t Next()
    {
        const uint64_t now = m_system.NowNs();
        bool oneLook = m_everyLook || m_first;
        m_first = false;
        for (; m_timer < m_timers.size() && m_timers[m_timer] <= now; ++m_timer) oneLook = true;
        uint64_t event = m_timer < m_timers.size() ? m_timers[m_timer] : UINT64_MAX;
        if (!oneLook) {
            // One reference captured: the call fits in the std::function
            // without an allocation.
            struct Look {
                sim::System& system;
                uint64_t now;
                bool ready = false;
                uint64_t event = UINT64_MAX;
            } look{m_system, now};
            m_system.Enter([&look] {
                look.ready = look.system.Machine().CodecReady(0, look.now);
                look.event = look.system.Platform().NextEventNs();
            });
            oneLook = !look.ready;
            event = std::min(event, look.event);
        }
        if (oneLook || event <= now + m_grain || m_limitAt <= now + m_grain) return m_grain;
        const uint64_t looks = std::min((event - now - 1) / m_grain, (m_limitAt - now - 1) / m_grain) + 1;
        return looks * m_grain;
    }

private:
    sim::System& m_system;
    uint64_t m_grain;
    uint64_t m_limitAt;
    bool m_everyLook;
    std::vector<uint64_t> m_timers;
    size_t m_timer = 0;
    bool m_first = true;
};

int Finish(sim::System& system)
{
    const uint32_t leaks = system.Remove();
    if (leaks || !system.Violations().empty()) {
        std::fprintf(stderr, "rilvex: %u allocation(s) leaked, %zu verifier finding(s)\n", leaks,
                     system.Violations().size());
        return 1;
    }
    return 0;
}

}  // namespace

void PlayArgs::AddTo(CLI::App& app)
{
    machine.AddTo(app);
    app.add_option("FILE", file, "audio file to play (16-bit stereo PCM)")->required()->check(CLI::ExistingFile);
    app.add_option("--out", out, "write the codec's line output (after the analog mixer) to this WAV file")
        ->check(WritableFile);
    app.add_option("--dac-out", dacOut, "write what the codec's DAC received to this WAV file")
        ->check(WritableFile);
    app.add_option("--headphone-out", headphoneOut, "write the codec's headphone output to this WAV file")
        ->check(WritableFile);
    app.add_option("--mono-out", monoOut, "write the codec's mono output to this (one-channel) WAV file")
        ->check(WritableFile);
    app.add_option("--mixer", mixer, "NODE=VALUE: set a mixer node through the driver before playing (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--packet-bytes", packetBytes, "bytes per packet the client queues")
        ->check(CLI::Range(4u, 1u << 20))
        ->capture_default_str();
    app.add_option("--dpc-latency-us", dpcLatencyUs,
                   "run every deferred service this many microseconds late, or MIN:MAX: late by a random amount "
                   "in that range")
        ->check(WholeNumberOrRange(kMaxDpcLatencyUs, "microseconds", "a minute"))
        ->capture_default_str();
    app.add_option("--cancel-at", cancelAtMs,
                   "MS: the client cancels the packet in progress this many milliseconds after the start "
                   "(repeatable)")
        ->allow_extra_args(false);
    app.add_option("--seed", seed, "seed of the random DPC latency")->capture_default_str();
    app.add_option("--plot", plot, "draw the DAC's samples over time, underruns marked, into this PNG file");
    timeline.AddTo(app);
}

int RunPlay(const PlayArgs& args)
{
    if (args.packetBytes % 4)
        throw UsageError("--packet-bytes " + std::to_string(args.packetBytes) +
                         " is not a whole number of 4-byte frames (16-bit stereo)");
    SF_INFO info;
    SndHandle in = OpenRead(args.file, &info);
    if (info.channels != 2 || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
        throw UsageError(args.file + ": " + std::to_string(info.channels) + " channel(s) of " +
                         SampleFormatName(info.format) + "; this device plays 16-bit stereo PCM");
    const auto rate = static_cast<uint32_t>(info.samplerate);

    sim::System system(BuildOptions(args.machine));
    ULONG mode = 0;
    if (!Boot(system, &mode)) return 1;
    // The log would grow with the stream; only an asked-for one is kept.
    system.Machine().Log().Enable(!args.machine.ioLog.empty());
    const WholeRange latency = *ParseWholeRange(args.dpcLatencyUs, kMaxDpcLatencyUs);
    system.SetDpcLatency(latency.low * 1000, (latency.high - latency.low) * 1000, args.seed);
    const std::unique_ptr<sim::Timeline> timeline = args.timeline.Start(system);

    ApplyMixerSettings(system, args.machine, args.mixer);

    auto open = sim::Stream::Open(system, sim::kPinPlayback, {rate});
    if (!open.stream) Refused(open.status, args.file, rate, mode, false);
    sim::Stream& stream = *open.stream;

    WavOut line(args.out), headphone(args.headphoneOut), mono(args.monoOut, 1), dac(args.dacOut);
    // The analog outputs' blocks straight to their files.
    struct OutputFiles final : sim::AnalogListener {
        const sim::DacTap& dac;
        std::array<WavOut*, 3> files;
        OutputFiles(const sim::DacTap& tap, std::array<WavOut*, 3> to) : dac(tap), files(to) {}
        void Frames(sim::AnalogOutput output, std::span<const int16_t> samples) override
        {
            files[static_cast<size_t>(output)]->Write(samples, [this] { return dac.RateHz(); });
        }
    } outputFiles(system.Dac(), {&line, &headphone, &mono});
    std::vector<sim::AnalogOutput> outputs;
    if (line.Wanted()) outputs.push_back(sim::AnalogOutput::Line);
    if (headphone.Wanted()) outputs.push_back(sim::AnalogOutput::Headphone);
    if (mono.Wanted()) outputs.push_back(sim::AnalogOutput::Mono);
    if (!outputs.empty()) system.Analog().Listen(&outputFiles, outputs);
    uint64_t pendingFill = 0, underrunFrames = 0;
    bool started = false;
    Plot plot(args.plot);
    system.Dac().OnSamples([&](std::span<const uint8_t> bytes, bool fill) {
        plot.Add(bytes, fill);
        // The DAC's file gets what the DAC was sent, fill included, so a
        // gap shows in it.
        dac.Write(bytes, [&] { return system.Dac().RateHz(); });
        if (fill) {
            if (started) pendingFill += bytes.size() / 4;
            return;
        }
        started = true;
        underrunFrames += pendingFill;
        pendingFill = 0;
    });

    // The file's samples as little-endian bytes, in whatever pieces the
    // packets ask for, read from the file in large blocks. On a
    // little-endian host the block's bytes already are that.
    constexpr sf_count_t kReadFrames = 1 << 16;
    std::vector<short> block(2 * kReadFrames);
    std::vector<uint8_t> blockBytes(std::endian::native == std::endian::little ? 0 : 4 * kReadFrames);
    const uint8_t* blockData = std::endian::native == std::endian::little
                                   ? reinterpret_cast<const uint8_t*>(block.data())
                                   : blockBytes.data();
    size_t blockHave = 0, blockAt = 0;
    const uint64_t totalBytes = static_cast<uint64_t>(info.frames) * 4;
    stream.Feed(
        [&](std::span<uint8_t> out) {
            size_t done = 0;
            while (done < out.size()) {
                if (blockAt == blockHave) {
                    const sf_count_t n = sf_readf_short(in.get(), block.data(), kReadFrames);
                    if (n <= 0) break;
                    blockHave = static_cast<size_t>(n) * 4;
                    blockAt = 0;
                    if constexpr (std::endian::native != std::endian::little) {
                        for (size_t i = 0; i < 2 * static_cast<size_t>(n); ++i) {
                            blockBytes[2 * i] = static_cast<uint8_t>(block[i] & 0xFF);
                            blockBytes[2 * i + 1] = static_cast<uint8_t>((block[i] >> 8) & 0xFF);
                        }
                    }
                }
                const size_t n = std::min(out.size() - done, blockHave - blockAt);
                std::memcpy(out.data() + done, blockData + blockAt, n);
                done += n;
                blockAt += n;
            }
            return done;
        },
        {.packetBytes = args.packetBytes, .queueDepth = 8});

    int32_t status = stream.SetState(sim::StreamState::Run);
    if (!NT_SUCCESS(status)) throw std::runtime_error("the stream did not start: " + sim::DescribeStatus(status));
    // The client cancels the packet in progress (the oldest one queued;
    // packets complete in order) at the times asked for.
    std::vector<uint64_t> cancelsNs;
    for (uint64_t ms : args.cancelAtMs) {
        cancelsNs.push_back(system.NowNs() + ms * kMs);
        system.ScheduleAt(cancelsNs.back(), [&stream] {
            stream.Cancel(stream.CompletedPackets() + stream.CancelledPackets() + 1);
        });
    }
    const double seconds = static_cast<double>(info.frames) / rate;
    const uint64_t limitNs = static_cast<uint64_t>(seconds * 2e9) + 10'000 * kMs;
    const uint64_t start = system.NowNs();
    const bool progress = ShowProgress();
    Steps steps(system, progress ? 50 * kMs : kMs, limitNs, false, std::move(cancelsNs));
    const auto outputFailed = [&] { return line.Failed() || headphone.Failed() || mono.Failed() || dac.Failed(); };
    while ((stream.Feeding() || stream.Outstanding()) && system.NowNs() - start < limitNs && !outputFailed()) {
        system.RunFor(steps.Next());
        if (progress)
            std::fprintf(stderr, "\rplaying: %.1f s of %.1f s", static_cast<double>(stream.CompletedBytes()) / (4.0 * rate),
                         seconds);
    }
    if (progress) std::fprintf(stderr, "\n");
    const bool complete = !stream.Feeding() && !stream.Outstanding();
    const uint64_t position = stream.Position();
    stream.SetState(sim::StreamState::Stop);
    system.RunFor(2 * kMs);  // the silence the stop plays out
    stream.Close();
    system.Dac().OnSamples(nullptr);
    system.Analog().Listen(nullptr);
    for (WavOut* out : {&line, &headphone, &mono, &dac}) out->Finish(system.Dac().RateHz());
    plot.Write("rilvex play " + args.file + ": what the DAC received", system.Dac().RateHz());
    args.timeline.Write(timeline.get());

    std::printf("format:       %u Hz, 16 bits, 2 channels\n", rate);
    std::printf("SRC mode:     %s (%lu); the DAC ran at %.2f Hz\n", SrcName(mode), static_cast<unsigned long>(mode),
                system.Dac().RateHz());
    std::printf("played:       %llu of %llu bytes\n", static_cast<unsigned long long>(stream.CompletedBytes()),
                static_cast<unsigned long long>(totalBytes));
    std::printf("position:     %llu bytes\n", static_cast<unsigned long long>(position));
    std::printf("interrupts:   %llu\n", static_cast<unsigned long long>(system.InterruptsTaken()));
    if (!args.cancelAtMs.empty())
        std::printf("cancelled:    %llu packet(s)\n", static_cast<unsigned long long>(stream.CancelledPackets()));
    if (underrunFrames)
        std::printf("underrun:     %llu frames without data\n", static_cast<unsigned long long>(underrunFrames));
    else
        std::printf("underrun:     none\n");
    if (!args.machine.ioLog.empty()) WriteFile(args.machine.ioLog, system.AccessLogCsv());
    if (!complete) {
        std::fprintf(stderr, "rilvex: playback did not finish in %.1f s of virtual time\n", limitNs / 1e9);
        Finish(system);
        return 1;
    }
    return Finish(system);
}

void RecordArgs::AddTo(CLI::App& app)
{
    machine.AddTo(app);
    app.add_option("OUT", out, "WAV file to write (16-bit PCM: stereo, or mono with --pin mic)")
        ->required()
        ->check(WritableFile);
    app.add_option("--duration", durationS, "seconds to record")->required()->check(Seconds(kMaxSeconds, "a week"));
    app.add_option("--input", input,
                   "audio file fed to the codec's selected recording input (with --pin mic: the selected microphone)")
        ->check(CLI::ExistingFile);
    app.add_option("--pin", pin,
                   "capture: wave pin 1, the PCM ADC behind the record mux (stereo); mic: wave pin 2, the mic ADC, "
                   "which takes the microphone after its boost and select (mono)")
        ->check(CLI::IsMember({"capture", "mic"}))
        ->capture_default_str();
    app.add_option("--rate", rate, "sampling rate of the stream")
        ->check(WholeNumber(0, UINT32_MAX, "Hz"))
        ->capture_default_str();
    app.add_option("--source", source, "the recording source, set through the driver's record mux (line, cd, mic, ...)");
    app.add_option("--mixer", mixer, "NODE=VALUE: set a mixer node through the driver before recording (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--plot", plot, "draw the recorded samples over time, lost frames marked, into this PNG file");
    timeline.AddTo(app);
}

int RunRecord(const RecordArgs& args)
{
    const bool mic = args.pin == "mic";
    const unsigned channels = mic ? 1 : 2;
    if (mic && !args.source.empty())
        throw UsageError("--source picks the PCM ADC's record mux input; the mic ADC (--pin mic) always takes the "
                         "microphone");
    if (args.rate && std::llround(args.durationS * args.rate) < 1) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", args.durationS);
        throw UsageError(std::string("--duration: ") + seconds + " s is less than one frame at " +
                         std::to_string(args.rate) + " Hz");
    }
    std::vector<int16_t> source;
    if (!args.input.empty()) {
        SF_INFO info;
        SndHandle in = OpenRead(args.input, &info);
        if (info.channels < 1 || info.channels > 2)
            throw UsageError(args.input + ": " + std::to_string(info.channels) +
                             " channels; the recording input takes mono or stereo");
        std::vector<short> frames(static_cast<size_t>(info.channels) * 4096);
        for (sf_count_t n; (n = sf_readf_short(in.get(), frames.data(), 4096)) > 0;)
            for (sf_count_t i = 0; i < n; ++i) {
                source.push_back(frames[static_cast<size_t>(i * info.channels)]);
                source.push_back(frames[static_cast<size_t>(i * info.channels + info.channels - 1)]);
            }
    }

    sim::System system(BuildOptions(args.machine));
    ULONG mode = 0;
    if (!Boot(system, &mode)) return 1;
    system.Machine().Log().Enable(!args.machine.ioLog.empty());
    const std::unique_ptr<sim::Timeline> timeline = args.timeline.Start(system);
    std::vector<std::string> settings;
    if (!args.source.empty()) settings.push_back("WSS_ADC_SELECT=" + args.source);
    settings.insert(settings.end(), args.mixer.begin(), args.mixer.end());
    ApplyMixerSettings(system, args.machine, settings);
    if (!source.empty() && mic) {
        // The microphone General Purpose bit 8 selects.
        const bool second = system.Machine().CodecRegister(0, 0x20) & 0x0100;
        system.Analog().SetSamples(second ? sim::AnalogInput::Mic2 : sim::AnalogInput::Mic1, source);
    } else if (!source.empty()) {
        // Both sides' selections get the signal (one source when they agree).
        const uint16_t select = system.Machine().CodecRegister(0, 0x1A);
        const auto left = static_cast<sim::RecordInput>((select >> 8) & 7);
        const auto right = static_cast<sim::RecordInput>(select & 7);
        system.Adc().SetSamples(left, source);
        if (right != left) system.Adc().SetSamples(right, source);
    }

    // What is recorded, as the codec's selections stand at the start: the
    // microphone the General Purpose bit 8 picks, or each side's Record
    // Select source; the microphone, the mono mix and the phone are mono.
    std::string recordedSource;
    {
        static const char* const kSources[] = {"mic", "cd", "video", "aux", "line", "stereo_mix", "mono_mix", "phone"};
        if (mic) {
            recordedSource = (system.Machine().CodecRegister(0, 0x20) & 0x0100) ? "microphone 2" : "microphone 1";
        } else {
            const uint16_t select = system.Machine().CodecRegister(0, 0x1A);
            const unsigned left = (select >> 8) & 7, right = select & 7;
            if (left != right)
                recordedSource = std::string("left ") + kSources[left] + ", right " + kSources[right];
            else if (left == 0 || left == 6 || left == 7)
                recordedSource = std::string(kSources[left]) + ", a mono input: one signal on both channels";
            else
                recordedSource = kSources[left];
        }
    }

    auto open = sim::Stream::Open(system, mic ? sim::kPinMic : sim::kPinCapture,
                                  {args.rate, static_cast<uint16_t>(channels)});
    if (!open.stream) Refused(open.status, "--rate", args.rate, mode, true, mic);
    sim::Stream& stream = *open.stream;

    WavOut out(args.out, static_cast<int>(channels));
    const auto frames = static_cast<uint64_t>(std::llround(args.durationS * args.rate));
    stream.FeedCapture(frames * 2 * channels, {.packetBytes = 4096, .queueDepth = 4});
    int32_t status = stream.SetState(sim::StreamState::Run);
    if (!NT_SUCCESS(status)) throw std::runtime_error("the stream did not start: " + sim::DescribeStatus(status));
    const uint64_t limitNs = static_cast<uint64_t>(args.durationS * 2e9) + 10'000 * kMs;
    const uint64_t start = system.NowNs();
    const bool progress = ShowProgress();
    Plot plot(args.plot, channels);
    uint64_t dropped = system.Adc().DroppedFrames();
    const auto take = [&] {
        const std::vector<uint8_t> bytes = stream.TakeCaptured();
        out.Write(bytes, [&] { return static_cast<double>(args.rate); });
        plot.Add(bytes);
        plot.MarkLost(system.Adc().DroppedFrames() - dropped);
        dropped = system.Adc().DroppedFrames();
    };
    // The plot marks lost frames where they fall between the pieces taken,
    // so with one it takes them at every look.
    Steps steps(system, progress ? 50 * kMs : kMs, limitNs, !args.plot.empty());
    while ((stream.Feeding() || stream.Outstanding()) && system.NowNs() - start < limitNs && !out.Failed()) {
        system.RunFor(steps.Next());
        take();
        if (progress)
            std::fprintf(stderr, "\rrecording: %.1f s of %.1f s",
                         static_cast<double>(stream.CompletedBytes()) / (2.0 * channels * args.rate), args.durationS);
    }
    if (progress) std::fprintf(stderr, "\n");
    const bool complete = !stream.Feeding() && !stream.Outstanding();
    const uint64_t position = stream.Position();
    const double adcHz = system.Machine().ConverterRate(mic ? machine::Box::MicIn : machine::Box::PcmIn).Hz();
    stream.SetState(sim::StreamState::Stop);
    stream.Close();
    take();
    out.Finish(args.rate);
    plot.Write("rilvex record " + args.out, args.rate);
    args.timeline.Write(timeline.get());

    std::printf("format:       %u Hz, 16 bits, %u channel%s\n", args.rate, channels, mic ? " (mic ADC)" : "s");
    std::printf("SRC mode:     %s (%lu)\n", SrcName(mode), static_cast<unsigned long>(mode));
    std::printf("ADC rate:     %g Hz (%s)\n", adcHz, mic ? "the mic ADC" : "the PCM ADC");
    std::printf("source:       %s\n", recordedSource.c_str());
    std::printf("recorded:     %llu bytes\n", static_cast<unsigned long long>(stream.CompletedBytes()));
    std::printf("position:     %llu bytes\n", static_cast<unsigned long long>(position));
    std::printf("interrupts:   %llu\n", static_cast<unsigned long long>(system.InterruptsTaken()));
    std::printf("overrun:      %llu frames lost\n", static_cast<unsigned long long>(system.Adc().DroppedFrames()));
    if (!args.machine.ioLog.empty()) WriteFile(args.machine.ioLog, system.AccessLogCsv());
    if (!complete) {
        std::fprintf(stderr, "rilvex: recording did not finish in %.1f s of virtual time\n", limitNs / 1e9);
        Finish(system);
        return 1;
    }
    return Finish(system);
}

}  // namespace tool
