// rilvex play: an audio file through wave pin 0, written back out as the
// codec's DAC received it and as the analog mixer's outputs give it; rilvex
// record: wave pin 1 into an audio file, fed from a file on the codec's
// selected recording input, or wave pin 2 (mono, the mic ADC) fed from a
// file on the selected microphone. Both set mixer nodes through the driver first. Audio files are read
// and written with libsndfile.
#include "play.h"

#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <concepts>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <platform/system.h>
#include <platform/wavepci.h>

#include "checks.h"
#include "files.h"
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
        case SF_FORMAT_MPEG_LAYER_I:
        case SF_FORMAT_MPEG_LAYER_II:
        case SF_FORMAT_MPEG_LAYER_III: return "MPEG audio";
        case SF_FORMAT_VORBIS: return "Vorbis";
        case SF_FORMAT_OPUS: return "Opus";
        default: return "a compressed or unusual encoding";
    }
}

struct SndCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndHandle = std::unique_ptr<SNDFILE, SndCloser>;

// An audio file that is not a regular file (a FIFO, a pipe, "-" for the
// standard input) cannot be read twice or sought in: it is read whole into
// memory, up to a cap, and decoded from there.
struct MemoryFile {
    std::string bytes;
    sf_count_t at = 0;
};

sf_count_t MemoryLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }
sf_count_t MemorySeek(sf_count_t offset, int whence, void* user)
{
    auto* f = static_cast<MemoryFile*>(user);
    const auto size = static_cast<sf_count_t>(f->bytes.size());
    const sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->at + offset : size + offset;
    f->at = std::clamp<sf_count_t>(to, 0, size);
    return f->at;
}
sf_count_t MemoryRead(void* out, sf_count_t count, void* user)
{
    auto* f = static_cast<MemoryFile*>(user);
    const sf_count_t n = std::clamp<sf_count_t>(static_cast<sf_count_t>(f->bytes.size()) - f->at, 0, count);
    std::memcpy(out, f->bytes.data() + f->at, static_cast<size_t>(n));
    f->at += n;
    return n;
}
sf_count_t MemoryWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t MemoryTell(void* user) { return static_cast<MemoryFile*>(user)->at; }

// An open audio file for reading, with the memory copy it may be read from.
struct AudioIn {
    std::unique_ptr<MemoryFile> memory;
    SndHandle file;
    SNDFILE* get() const { return file.get(); }
};

std::string ReadStream(const std::string& path)
{
    std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!in) throw UsageError("cannot read '" + path + "': " + std::strerror(errno));
    struct Closer {
        std::FILE* file;
        ~Closer()
        {
            if (file != stdin) std::fclose(file);
        }
    } closer{in};
    std::string bytes;
    std::array<char, 1 << 16> piece;
    for (size_t n; (n = std::fread(piece.data(), 1, piece.size(), in)) > 0;) {
        if (bytes.size() + n > kMaxPipedAudioBytes)
            throw UsageError("'" + path + "': more than " + std::to_string(kMaxPipedAudioBytes >> 20) + " MiB" +
                             " from a pipe; audio that is not a regular file is held in memory, up to that size");
        bytes.append(piece.data(), n);
    }
    return bytes;
}

void WarnTruncated(const std::string& path, uint64_t promised, uint64_t missing)
{
    std::fprintf(stderr,
                 "rilvex: warning: '%s' is truncated: its header promises %llu bytes of audio, the file holds "
                 "%llu (%llu missing)\n",
                 path.c_str(), static_cast<unsigned long long>(promised),
                 static_cast<unsigned long long>(promised - missing), static_cast<unsigned long long>(missing));
}

// A file cut short is used for what it holds, with a warning that says how
// much its header promised.
AudioIn OpenRead(const std::string& path, SF_INFO* info)
{
    *info = {};
    AudioIn in;
    uint64_t promised = 0, missing = 0;
    struct stat st {};
    if (path == "-" || (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        in.memory = std::make_unique<MemoryFile>();
        in.memory->bytes = ReadStream(path);
        static SF_VIRTUAL_IO io{MemoryLength, MemorySeek, MemoryRead, MemoryWrite, MemoryTell};
        in.file.reset(sf_open_virtual(&io, SFM_READ, info, in.memory.get()));
        if (!in.file) throw UsageError("cannot read '" + path + "': " + sf_strerror(nullptr));
        missing = MissingWavBytes(std::string_view(in.memory->bytes), &promised);
        // A stream's header may promise all it can (all ones) or nothing.
        if (promised >= 0xFFFFFFF0u || promised == 0) missing = 0;
    } else {
        in.file.reset(sf_open(path.c_str(), SFM_READ, info));
        if (!in.file) throw UsageError("cannot read '" + path + "': " + sf_strerror(nullptr));
        missing = MissingWavBytes(path, &promised);
    }
    if (missing) WarnTruncated(path, promised, missing);
    return in;
}

// An audio file as 16-bit stereo little-endian samples at a stream's rate,
// whatever the file holds: libsndfile decodes it and converts its samples
// (8, 24 and 32 bits, float, MP3, ...), a mono file gives both sides its
// channel, a file of more channels its first two, and libsamplerate changes
// the rate where the stream's differs from the file's.
class Converter {
public:
    Converter(SNDFILE* file, int channels, double fileRate, double streamRate, uint64_t maxFileFrames)
        : m_file(file), m_channels(channels), m_ratio(streamRate / fileRate), m_left(maxFileFrames)
    {
        if (m_ratio != 1.0) {
            int error = 0;
            m_src = src_new(SRC_SINC_MEDIUM_QUALITY, 2, &error);
            if (!m_src) throw std::runtime_error(std::string("cannot convert the rate: ") + src_strerror(error));
        }
    }
    ~Converter()
    {
        if (m_src) src_delete(m_src);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    uint64_t FramesRead() const { return m_framesRead; }

    // Fills out with whole frames; fewer (0 at the end) when the file ends.
    size_t Fill(std::span<uint8_t> out)
    {
        size_t done = 0;
        while (done + 4 <= out.size()) {
            if (m_at == m_ready.size() / 2) {
                m_ready.clear();
                m_at = 0;
                if (!Produce()) break;
                continue;
            }
            const size_t frames = std::min(m_ready.size() / 2 - m_at, (out.size() - done) / 4);
            for (size_t i = 0; i < 2 * frames; ++i) {
                const float v = std::clamp(m_ready[2 * m_at + i], -1.0f, 1.0f);
                const auto sample = static_cast<int16_t>(std::clamp<long>(std::lround(v * 32768.0f), -32768, 32767));
                out[done + 2 * i] = static_cast<uint8_t>(sample & 0xFF);
                out[done + 2 * i + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
            }
            m_at += frames;
            done += 4 * frames;
        }
        return done;
    }

private:
    static constexpr sf_count_t kFrames = 4096;

    // Reads the next block as stereo float and converts its rate; false at
    // the end.
    bool Produce()
    {
        std::vector<float> stereo;
        if (!m_ended) {
            std::vector<float> block(static_cast<size_t>(kFrames * m_channels));
            const sf_count_t want = static_cast<sf_count_t>(std::min<uint64_t>(m_left, kFrames));
            const sf_count_t n = want > 0 ? sf_readf_float(m_file, block.data(), want) : 0;
            if (n <= 0) m_ended = true;
            m_framesRead += static_cast<uint64_t>(std::max<sf_count_t>(n, 0));
            m_left -= static_cast<uint64_t>(std::max<sf_count_t>(n, 0));
            for (sf_count_t i = 0; i < n; ++i) {
                const float* frame = block.data() + i * m_channels;
                stereo.push_back(frame[0]);
                stereo.push_back(m_channels == 1 ? frame[0] : frame[1]);
            }
        }
        if (!m_src) {
            m_ready = std::move(stereo);
            return !m_ready.empty();
        }
        if (m_flushed) return false;
        const size_t inFrames = stereo.size() / 2;
        m_ready.resize(2 * (static_cast<size_t>(static_cast<double>(inFrames) * m_ratio) + 64));
        size_t used = 0;
        size_t made = 0;
        // The resampler may take part of the input and keep state; it is
        // fed until all of it is used (and, at the end, until it is empty).
        for (;;) {
            SRC_DATA data{};
            data.data_in = stereo.data() + 2 * used;
            data.input_frames = static_cast<long>(inFrames - used);
            if (m_ready.size() / 2 - made < 64) m_ready.resize(m_ready.size() + 2 * 4096);
            data.data_out = m_ready.data() + 2 * made;
            data.output_frames = static_cast<long>(m_ready.size() / 2 - made);
            data.src_ratio = m_ratio;
            data.end_of_input = m_ended ? 1 : 0;
            if (const int error = src_process(m_src, &data))
                throw std::runtime_error(std::string("cannot convert the rate: ") + src_strerror(error));
            used += static_cast<size_t>(data.input_frames_used);
            made += static_cast<size_t>(data.output_frames_gen);
            if (used == inFrames && (!m_ended || data.output_frames_gen == 0)) break;
        }
        if (m_ended) m_flushed = true;
        m_ready.resize(2 * made);
        return !m_ready.empty() || !m_ended;
    }

    SNDFILE* m_file;
    int m_channels;
    double m_ratio;
    uint64_t m_left;
    SRC_STATE* m_src = nullptr;
    std::vector<float> m_ready;  // stereo frames converted, from m_at on
    size_t m_at = 0;
    uint64_t m_framesRead = 0;
    bool m_ended = false;
    bool m_flushed = false;
};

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
    // A run that ends on an error still leaves a file whose header counts
    // what was written.
    ~WavOut()
    {
        if (m_file) Flush();
        StopWriter();
        m_file.reset();
    }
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

    // Cuts the finished file to its first `frames` frames (a longer file
    // only), its header counting them.
    void Truncate(uint64_t frames)
    {
        if (!Wanted() || m_path == "-") return;
        SF_INFO info{};
        SndHandle f(sf_open(m_path.c_str(), SFM_RDWR, &info));
        if (!f) return;  // a stream that cannot be reopened (a FIFO) keeps what it got
        auto count = static_cast<sf_count_t>(frames);
        if (info.frames > count && sf_command(f.get(), SFC_FILE_TRUNCATE, &count, sizeof count) != 0)
            throw std::runtime_error("cannot write '" + m_path + "': " + sf_strerror(f.get()));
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

    // The standard output: a WAV file as any other where it can seek (a
    // file it was redirected to); on a pipe, which cannot go back to finish
    // the header, a header whose sizes say "as long as the stream" (all
    // ones, as streaming recorders write it) and then the samples.
    static SNDFILE* OpenStdout(SF_INFO* info)
    {
        const int fd = StdoutForData();
        if (lseek(fd, 0, SEEK_CUR) >= 0) return sf_open_fd(fd, SFM_WRITE, info, SF_FALSE);
        std::array<uint8_t, 44> header{};
        const auto put = [&header](size_t at, uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) header[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        };
        const auto rate = static_cast<uint32_t>(info->samplerate), channels = static_cast<uint32_t>(info->channels);
        std::memcpy(header.data(), "RIFF", 4);
        put(4, 0xFFFFFFFF, 4);
        std::memcpy(header.data() + 8, "WAVEfmt ", 8);
        put(16, 16, 4);
        put(20, 1, 2);  // PCM
        put(22, channels, 2);
        put(24, rate, 4);
        put(28, rate * channels * 2, 4);
        put(32, channels * 2, 2);
        put(34, 16, 2);
        std::memcpy(header.data() + 36, "data", 4);
        put(40, 0xFFFFFFFF, 4);
        if (write(fd, header.data(), header.size()) != static_cast<ssize_t>(header.size())) return nullptr;
        info->format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
        return sf_open_fd(fd, SFM_WRITE, info, SF_FALSE);
    }

    // False, with the reason kept for Finish, when the file cannot be made.
    bool Open(double rateHz)
    {
        if (m_file) return true;
        SF_INFO info{};
        info.samplerate = static_cast<int>(std::lround(rateHz > 0 ? rateHz : 48000));
        info.channels = m_channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        if (m_path == "-") {
            m_file.reset(OpenStdout(&info));
        } else {
            m_file.reset(sf_open(m_path.c_str(), SFM_WRITE, &info));
        }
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

bool ShowProgress() { return !QuietOutput() && isatty(fileno(stderr)) != 0; }

sim::Options BuildOptions(const MachineOptions& machine, bool trace)
{
    sim::Options options;
    std::string error;
    if (!machine.Build(&options, &error)) throw UsageError(error);
    if (trace && !QuietOutput())
        options.onTrace = [](std::string_view line) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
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

// Play and record run their deferred calls late the same way.
void AddLatencyOptions(CLI::App& app, std::string& dpcLatencyUs, uint64_t& seed)
{
    app.add_option("--dpc-latency-us", dpcLatencyUs,
                   "run every deferred service this many microseconds late, or MIN:MAX: late by a random amount "
                   "in that range")
        ->check(WholeNumberOrRange(kMaxDpcLatencyUs, "microseconds", "a minute"))
        ->capture_default_str();
    app.add_option("--seed", seed, "seed of the random DPC latency")->capture_default_str();
}

}  // namespace

void PlayArgs::AddTo(CLI::App& app)
{
    machine.AddTo(app);
    app.add_option("FILE", file,
                   "audio file to play: WAV, FLAC, MP3, ... (libsndfile); what is not 16-bit stereo PCM at a rate the "
                   "SRC mode takes is converted, and the conversion said on stderr")
        ->required()
        ->check(AudioInput);
    app.footer(
        "Each output is a 16-bit WAV file at the stream's rate (the file's), one frame for each frame the DAC "
        "took, from the stream's first frame to its last: without an underrun --dac-out holds the file's samples "
        "exactly, and a WAV file written with a 44-byte header compares equal to it with cmp. The DAC's own rate, "
        "which its clock divides to, is in the summary.");
    app.add_option("--out", out,
                   "write the codec's line output, after the analog mixer's volumes and mutes, to this WAV file "
                   "(stereo)")
        ->check(WavOutput);
    app.add_option("--dac-out", dacOut,
                   "write what the codec's DAC received to this WAV file (stereo): the stream's samples, and the "
                   "silence of an underrun where one fell")
        ->check(WavOutput);
    app.add_option("--headphone-out", headphoneOut,
                   "write the codec's headphone output, after its own volume, to this WAV file (stereo)")
        ->check(WavOutput);
    app.add_option("--mono-out", monoOut, "write the codec's mono output to this WAV file (one channel)")
        ->check(WavOutput);
    app.add_option("--mixer", mixer, "NODE=VALUE or NODE:CHANNEL=VALUE: set a mixer node (or one channel of it) through the driver "
                   "before playing (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--packet-bytes", packetBytes, "bytes per packet the client queues")
        ->check(CLI::Range(4u, 1u << 20))
        ->capture_default_str();
    AddLatencyOptions(app, dpcLatencyUs, seed);
    app.add_option("--cancel-at", cancelAtMs,
                   "MS: the client cancels the packet in progress this many milliseconds after the start "
                   "(repeatable)")
        ->allow_extra_args(false);
    app.add_option("--duration", durationS, "play only the file's first SECONDS (default: all of it)")
        ->check(Seconds(kMaxSeconds, "a week"));
    app.add_flag("--trace", trace, "write the driver's trace to stderr as it is written");
    app.add_option("--plot", plot, "draw the DAC's samples over time, underruns marked, into this picture: SVG for a name ending in .svg, "
                   "PNG otherwise")
        ->check(WritableFile);
    app.add_flag("--strict", strict,
                 "refuse a file the device cannot play as it is (not 16-bit stereo PCM, or a rate the SRC mode does "
                 "not take) instead of converting it");
    app.add_flag("--fail-on-underrun", failOnUnderrun,
                 "exit 1 when the DAC ran without data between samples (an underrun); the files are still written");
    timeline.AddTo(app);
}

int RunPlay(const PlayArgs& args)
{
    if (args.packetBytes % 4)
        throw UsageError("--packet-bytes " + std::to_string(args.packetBytes) +
                         " is not a whole number of 4-byte frames (16-bit stereo)");
    std::vector<NamedFile> inputs{{"FILE", args.file}};
    for (const auto& r : args.machine.registryFiles) inputs.push_back({"--registry", r});
    RefuseOverlaps(inputs, {{"--out", args.out},
                            {"--dac-out", args.dacOut},
                            {"--headphone-out", args.headphoneOut},
                            {"--mono-out", args.monoOut},
                            {"--io-log", args.machine.ioLog},
                            {"--plot", args.plot},
                            {"--timeline", args.timeline.path}});
    RequireOneStdout({{"--out", args.out}, {"--dac-out", args.dacOut}, {"--headphone-out", args.headphoneOut},
                      {"--mono-out", args.monoOut}});
    SF_INFO info;
    AudioIn in = OpenRead(args.file, &info);
    // Each output holds about as many frames as the file (the DAC's rate is
    // within a few hundredths of the stream's), plus the stop's silence.
    // --duration plays the file's start.
    const auto fileFrames = static_cast<uint64_t>(std::max<sf_count_t>(info.frames, 0));
    const uint64_t playFrames =
        args.durationS > 0 ? std::min<uint64_t>(fileFrames, static_cast<uint64_t>(std::llround(args.durationS * info.samplerate)))
                           : fileFrames;
    const uint64_t outputBytes = playFrames * 4 + (1u << 20);
    RequireFreeSpace("--out", args.out, outputBytes);
    RequireFreeSpace("--dac-out", args.dacOut, outputBytes);
    RequireFreeSpace("--headphone-out", args.headphoneOut, outputBytes);
    RequireFreeSpace("--mono-out", args.monoOut, outputBytes / 2);
    // What the device plays as it is; anything else is converted, or with
    // --strict refused.
    const bool asItIs = info.channels == 2 && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    if (!asItIs && args.strict)
        throw UsageError(args.file + ": " + std::to_string(info.channels) + " channel(s) of " +
                         SampleFormatName(info.format) + "; this device plays 16-bit stereo PCM (--strict)");
    if (info.channels < 1) throw UsageError(args.file + ": no channel");
    const auto fileRate = static_cast<uint32_t>(info.samplerate);
    uint32_t rate = fileRate;  // the stream's

    sim::System system(BuildOptions(args.machine, args.trace));
    ULONG mode = 0;
    if (!Boot(system, &mode)) return 1;
    // The log would grow with the stream; only an asked-for one is kept.
    system.Machine().Log().Enable(!args.machine.ioLog.empty());
    const WholeRange latency = *ParseWholeRange(args.dpcLatencyUs, kMaxDpcLatencyUs);
    system.SetDpcLatency(latency.low * 1000, (latency.high - latency.low) * 1000, args.seed);
    const std::unique_ptr<sim::Timeline> timeline = args.timeline.Start(system);

    ApplyMixerSettings(system, args.machine, args.mixer);

    auto open = sim::Stream::Open(system, sim::kPinPlayback, {rate});
    // A rate the device does not take is converted to 48000 Hz, which it
    // takes in every mode (unless --strict).
    if (!open.stream && !args.strict &&
        (open.status == STATUS_NO_MATCH || open.status == STATUS_INVALID_PARAMETER)) {
        rate = 48000;
        open = sim::Stream::Open(system, sim::kPinPlayback, {rate});
    }
    if (!open.stream) Refused(open.status, args.file, fileRate, mode, false);
    sim::Stream& stream = *open.stream;
    std::unique_ptr<Converter> converter;
    if (!asItIs || rate != fileRate) {
        converter = std::make_unique<Converter>(in.get(), info.channels, fileRate, rate, playFrames);
        std::string what;
        if (info.channels != 2)
            what += std::to_string(info.channels) + (info.channels == 1 ? " channel to 2" : " channels to their first 2");
        if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16)
            what += (what.empty() ? "" : ", ") + SampleFormatName(info.format) + " to 16-bit PCM";
        if (rate != fileRate)
            what += (what.empty() ? "" : ", ") + std::to_string(fileRate) + " Hz to " + std::to_string(rate) +
                    " Hz (" + SrcName(mode) + " does not take " + std::to_string(fileRate) + " Hz)";
        std::fprintf(stderr, "rilvex: converting '%s': %s (--strict refuses instead)\n", args.file.c_str(),
                     what.c_str());
    }

    WavOut line(args.out), headphone(args.headphoneOut), mono(args.monoOut, 1), dac(args.dacOut);
    // The analog outputs' blocks straight to their files.
    struct OutputFiles final : sim::AnalogListener {
        double rate;
        std::array<WavOut*, 3> files;
        OutputFiles(double hz, std::array<WavOut*, 3> to) : rate(hz), files(to) {}
        void Frames(sim::AnalogOutput output, std::span<const int16_t> samples) override
        {
            files[static_cast<size_t>(output)]->Write(samples, [this] { return rate; });
        }
    } outputFiles(rate, {&line, &headphone, &mono});
    std::vector<sim::AnalogOutput> outputs;
    if (line.Wanted()) outputs.push_back(sim::AnalogOutput::Line);
    if (headphone.Wanted()) outputs.push_back(sim::AnalogOutput::Headphone);
    if (mono.Wanted()) outputs.push_back(sim::AnalogOutput::Mono);
    if (!outputs.empty()) system.Analog().Listen(&outputFiles, outputs);
    uint64_t pendingFill = 0, underrunFrames = 0;
    // The DAC's frames so far, and up to the end of the last data: the
    // outputs end there, as long as the file, without the silence the stop
    // plays out.
    uint64_t dacFrames = 0, dacFramesToLastData = 0;
    std::vector<uint8_t> pendingFillBytes;
    bool started = false;
    Plot plot(args.plot);
    system.Dac().OnSamples([&](std::span<const uint8_t> bytes, bool fill) {
        plot.Add(bytes, fill);
        // The DAC's file gets what the DAC was sent, fill included, so a
        // gap shows in it. Its header, like the other outputs', gives the
        // stream's rate (the file's), whatever the DAC's clock divides to.
        // Fill waits until data follows it (then it is an underrun's gap), so
        // the file ends with the last data even where it cannot be cut
        // afterwards (a pipe); a long gap goes out as it grows.
        dacFrames += bytes.size() / 4;
        if (fill) {
            pendingFillBytes.insert(pendingFillBytes.end(), bytes.begin(), bytes.end());
            if (started && pendingFillBytes.size() >= (1u << 20)) {
                dac.Write(pendingFillBytes, [&] { return static_cast<double>(rate); });
                pendingFillBytes.clear();
            }
        } else {
            if (started && !pendingFillBytes.empty()) dac.Write(pendingFillBytes, [&] { return static_cast<double>(rate); });
            pendingFillBytes.clear();
            dac.Write(bytes, [&] { return static_cast<double>(rate); });
            dacFramesToLastData = dacFrames;
        }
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
    uint64_t framesRead = 0;
    // With a rate converted, the frames the stream gets (about).
    const uint64_t streamFrames =
        rate == fileRate ? playFrames : static_cast<uint64_t>(std::llround(static_cast<double>(playFrames) * rate / fileRate));
    const uint64_t totalBytes = streamFrames * 4;
    uint64_t fedBytes = 0;
    if (converter)
        stream.Feed(
            [&](std::span<uint8_t> out) {
                const size_t done = converter->Fill(out.first(static_cast<size_t>(
                    std::min<uint64_t>(out.size(), totalBytes - std::min(totalBytes, fedBytes)))));
                fedBytes += done;
                return done;
            },
            {.packetBytes = args.packetBytes, .queueDepth = 8});
    else
    stream.Feed(
        [&](std::span<uint8_t> out) {
            size_t done = 0;
            const size_t wanted = static_cast<size_t>(std::min<uint64_t>(out.size(), totalBytes - fedBytes));
            while (done < wanted) {
                if (blockAt == blockHave) {
                    const sf_count_t n = sf_readf_short(in.get(), block.data(), kReadFrames);
                    if (n <= 0) break;
                    framesRead += static_cast<uint64_t>(n);
                    blockHave = static_cast<size_t>(n) * 4;
                    blockAt = 0;
                    if constexpr (std::endian::native != std::endian::little) {
                        for (size_t i = 0; i < 2 * static_cast<size_t>(n); ++i) {
                            blockBytes[2 * i] = static_cast<uint8_t>(block[i] & 0xFF);
                            blockBytes[2 * i + 1] = static_cast<uint8_t>((block[i] >> 8) & 0xFF);
                        }
                    }
                }
                const size_t n = std::min(wanted - done, blockHave - blockAt);
                std::memcpy(out.data() + done, blockData + blockAt, n);
                done += n;
                blockAt += n;
            }
            fedBytes += done;
            return done;
        },
        {.packetBytes = args.packetBytes, .queueDepth = 8});

    if (timeline) timeline->Mark("stream run", "stream");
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
    const double seconds = static_cast<double>(playFrames) / fileRate;
    const uint64_t limitNs = static_cast<uint64_t>(seconds * 2e9) + 10'000 * kMs;
    const uint64_t start = system.NowNs();
    const bool progress = ShowProgress();
    Steps steps(system, progress ? 50 * kMs : kMs, limitNs, false, std::move(cancelsNs));
    const auto outputFailed = [&] { return line.Failed() || headphone.Failed() || mono.Failed() || dac.Failed(); };
    CatchStopSignals();
    while ((stream.Feeding() || stream.Outstanding()) && system.NowNs() - start < limitNs && !outputFailed() &&
           !StopSignal()) {
        system.RunFor(steps.Next());
        // Nothing here looks the trace up; kept whole it would grow with the
        // run (a full debug mask writes hundreds of megabytes an hour).
        system.ClearTrace();
        if (progress)
            std::fprintf(stderr, "\rplaying: %.1f s of %.1f s", static_cast<double>(stream.CompletedBytes()) / (4.0 * rate),
                         seconds);
    }
    if (progress) std::fprintf(stderr, "\n");
    const bool complete = !stream.Feeding() && !stream.Outstanding();
    const uint64_t position = stream.Position();
    if (timeline) timeline->Mark("stream stop", "stream");
    stream.SetState(sim::StreamState::Stop);
    system.RunFor(2 * kMs);  // the silence the stop plays out
    stream.Close();
    system.Dac().OnSamples(nullptr);
    system.Analog().Listen(nullptr);
    for (WavOut* out : {&line, &headphone, &mono, &dac}) {
        out->Finish(rate);
        out->Truncate(dacFramesToLastData);
    }
    plot.Write("rilvex play " + args.file + ": what the DAC received", system.Dac().RateHz());
    args.timeline.Write(timeline.get());

    // A converted rate gives about the frames asked for; once the file has
    // been fed whole, what it gave is the whole.
    const uint64_t wholeBytes = rate != fileRate && complete ? fedBytes : totalBytes;
    std::printf("format:       %u Hz, 16 bits, 2 channels\n", rate);
    std::printf("SRC mode:     %s (%lu); the DAC ran at %.2f Hz\n", SrcName(mode), static_cast<unsigned long>(mode),
                system.Dac().RateHz());
    std::printf("played:       %llu of %llu bytes\n", static_cast<unsigned long long>(stream.CompletedBytes()),
                static_cast<unsigned long long>(wholeBytes));
    std::printf("position:     %llu bytes\n", static_cast<unsigned long long>(position));
    std::printf("interrupts:   %llu\n", static_cast<unsigned long long>(system.InterruptsTaken()));
    if (!args.cancelAtMs.empty())
        std::printf("cancelled:    %llu packet(s)\n", static_cast<unsigned long long>(stream.CancelledPackets()));
    if (underrunFrames)
        std::printf("underrun:     %llu frames without data\n", static_cast<unsigned long long>(underrunFrames));
    else
        std::printf("underrun:     none\n");
    if (JsonOutput()) {
        nlohmann::json j{{"format", {{"rate_hz", rate}, {"bits", 16}, {"channels", 2}}},
                         {"src_mode", {{"name", SrcName(mode)}, {"value", mode}}},
                         {"dac_rate_hz", system.Dac().RateHz()},
                         {"played_bytes", stream.CompletedBytes()},
                         {"total_bytes", wholeBytes},
                         {"position_bytes", position},
                         {"interrupts", system.InterruptsTaken()},
                         {"underrun_frames", underrunFrames},
                         {"complete", complete}};
        if (!args.cancelAtMs.empty()) j["cancelled_packets"] = stream.CancelledPackets();
        WriteRealStdout(j.dump(2) + "\n");
    }
    if (!args.machine.ioLog.empty()) WriteFile(args.machine.ioLog, system.AccessLogCsv());
    if (const int signal = StopSignal()) {
        std::fprintf(stderr, "rilvex: stopped by %s after %.1f s of %.1f s played; the output files hold what was "
                     "played until then\n",
                     SignalName(signal), static_cast<double>(stream.CompletedBytes()) / (4.0 * rate), seconds);
        Finish(system);
        return 128 + signal;
    }
    if (converter) framesRead = converter->FramesRead();
    if (framesRead < playFrames)
        std::fprintf(stderr,
                     "rilvex: warning: '%s' ended after %llu of the %lld frames its header promised: the file was cut "
                     "short while it played\n",
                     args.file.c_str(), static_cast<unsigned long long>(framesRead),
                     static_cast<long long>(info.frames));
    if (!complete) {
        std::fprintf(stderr, "rilvex: playback did not finish in %.1f s of virtual time\n", limitNs / 1e9);
        Finish(system);
        return 1;
    }
    const int result = Finish(system);
    if (underrunFrames && args.failOnUnderrun) {
        std::fprintf(stderr, "rilvex: the DAC ran %llu frames without data (--fail-on-underrun)\n",
                     static_cast<unsigned long long>(underrunFrames));
        return 1;
    }
    return result;
}

void RecordArgs::AddTo(CLI::App& app)
{
    machine.AddTo(app);
    app.add_option("OUT", out, "WAV file to write (16-bit PCM: stereo, or mono with --pin mic)")
        ->required()
        ->check(WavOutput);
    app.add_option("--duration", durationS, "seconds to record")->required()->check(Seconds(kMaxSeconds, "a week"));
    app.add_option("--input", input,
                   "audio file fed to the codec's selected recording input (with --pin mic: the selected microphone)")
        ->check(AudioInput);
    app.add_option("--pin", pin,
                   "capture: wave pin 1, the PCM ADC behind the record mux (stereo); mic: wave pin 2, the mic ADC, "
                   "which takes the microphone after its boost and select (mono)")
        ->check(CLI::IsMember({"capture", "mic"}))
        ->capture_default_str();
    app.add_option("--rate", rate, "sampling rate of the stream")
        ->check(WholeNumber(0, UINT32_MAX, "Hz"))
        ->capture_default_str();
    app.add_option("--source", source, "the recording source, set through the driver's record mux (line, cd, mic, ...)");
    app.add_option("--packet-bytes", packetBytes, "bytes per packet the client queues")
        ->check(CLI::Range(2u, 1u << 20))
        ->capture_default_str();
    AddLatencyOptions(app, dpcLatencyUs, seed);
    app.add_flag("--trace", trace, "write the driver's trace to stderr as it is written");
    app.add_option("--mixer", mixer, "NODE=VALUE or NODE:CHANNEL=VALUE: set a mixer node (or one channel of it) through the driver "
                   "before recording (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--plot", plot, "draw the recorded samples over time, lost frames marked, into this picture: SVG for a name ending "
                   "in .svg, PNG otherwise")
        ->check(WritableFile);
    app.add_flag("--strict", strict,
                 "refuse an --input whose rate is not the recording's instead of converting it");
    app.add_flag("--fail-on-overrun", failOnOverrun,
                 "exit 1 when the ADC lost frames the driver did not take in time (an overrun); the file is still "
                 "written");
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
    if (args.packetBytes % (2 * channels))
        throw UsageError("--packet-bytes " + std::to_string(args.packetBytes) + " is not a whole number of " +
                         std::to_string(2 * channels) + "-byte frames (16-bit " + (mic ? "mono)" : "stereo)"));
    RequireOneStdout({{"OUT", args.out}});
    std::vector<NamedFile> inputs{{"--input", args.input}};
    for (const auto& r : args.machine.registryFiles) inputs.push_back({"--registry", r});
    RefuseOverlaps(inputs, {{"OUT", args.out},
                            {"--io-log", args.machine.ioLog},
                            {"--plot", args.plot},
                            {"--timeline", args.timeline.path}});
    RequireFreeSpace("OUT", args.out,
                     static_cast<uint64_t>(std::llround(args.durationS * args.rate)) * 2 * channels + 44);
    std::vector<int16_t> source;
    if (!args.input.empty()) {
        SF_INFO info;
        AudioIn in = OpenRead(args.input, &info);
        if (info.channels < 1 || (info.channels > 2 && args.strict))
            throw UsageError(args.input + ": " + std::to_string(info.channels) +
                             " channels; the recording input takes mono or stereo");
        if (info.samplerate != static_cast<int>(args.rate) && args.strict)
            throw UsageError("--input " + args.input + " is " + std::to_string(info.samplerate) +
                             " Hz; the recording runs at " + std::to_string(args.rate) + " Hz (--strict)");
        // The first two channels (a mono file's one on both sides), in any
        // sample format libsndfile reads.
        const int right = std::min(info.channels, 2) - 1;
        std::vector<short> frames(static_cast<size_t>(info.channels) * 4096);
        for (sf_count_t n; (n = sf_readf_short(in.get(), frames.data(), 4096)) > 0;)
            for (sf_count_t i = 0; i < n; ++i) {
                source.push_back(frames[static_cast<size_t>(i * info.channels)]);
                source.push_back(frames[static_cast<size_t>(i * info.channels + right)]);
            }
        // The input carries the file at its own pitch: a file of another
        // rate is converted to the recording's.
        std::string what;
        if (info.channels > 2) what = std::to_string(info.channels) + " channels to their first 2";
        if (info.samplerate != static_cast<int>(args.rate) && !source.empty()) {
            std::vector<float> in(source.size()), out(static_cast<size_t>(
                                                     static_cast<double>(source.size()) * args.rate / info.samplerate) +
                                                 64);
            src_short_to_float_array(source.data(), in.data(), static_cast<int>(in.size()));
            SRC_DATA data{};
            data.data_in = in.data();
            data.input_frames = static_cast<long>(in.size() / 2);
            data.data_out = out.data();
            data.output_frames = static_cast<long>(out.size() / 2);
            data.src_ratio = static_cast<double>(args.rate) / info.samplerate;
            if (const int error = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 2))
                throw std::runtime_error(std::string("cannot convert the rate of --input: ") + src_strerror(error));
            source.resize(2 * static_cast<size_t>(data.output_frames_gen));
            src_float_to_short_array(out.data(), source.data(), static_cast<int>(source.size()));
            what += (what.empty() ? "" : ", ") + std::to_string(info.samplerate) + " Hz to " +
                    std::to_string(args.rate) + " Hz";
        }
        if (!what.empty())
            std::fprintf(stderr, "rilvex: converting --input '%s': %s (--strict refuses instead)\n",
                         args.input.c_str(), what.c_str());
    }

    sim::System system(BuildOptions(args.machine, args.trace));
    ULONG mode = 0;
    if (!Boot(system, &mode)) return 1;
    system.Machine().Log().Enable(!args.machine.ioLog.empty());
    const WholeRange latency = *ParseWholeRange(args.dpcLatencyUs, kMaxDpcLatencyUs);
    system.SetDpcLatency(latency.low * 1000, (latency.high - latency.low) * 1000, args.seed);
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
    stream.FeedCapture(frames * 2 * channels, {.packetBytes = args.packetBytes, .queueDepth = 4});
    if (timeline) timeline->Mark("stream run", "stream");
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
    CatchStopSignals();
    while ((stream.Feeding() || stream.Outstanding()) && system.NowNs() - start < limitNs && !out.Failed() &&
           !StopSignal()) {
        system.RunFor(steps.Next());
        system.ClearTrace();  // looked up by nothing here; it would grow with the run
        take();
        if (progress)
            std::fprintf(stderr, "\rrecording: %.1f s of %.1f s",
                         static_cast<double>(stream.CompletedBytes()) / (2.0 * channels * args.rate), args.durationS);
    }
    if (progress) std::fprintf(stderr, "\n");
    const bool complete = !stream.Feeding() && !stream.Outstanding();
    const uint64_t position = stream.Position();
    const double adcHz = system.Machine().ConverterRate(mic ? machine::Box::MicIn : machine::Box::PcmIn).Hz();
    if (timeline) timeline->Mark("stream stop", "stream");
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
    if (JsonOutput())
        WriteRealStdout(nlohmann::json{{"format", {{"rate_hz", args.rate}, {"bits", 16}, {"channels", channels}}},
                                       {"pin", mic ? "mic" : "capture"},
                                       {"src_mode", {{"name", SrcName(mode)}, {"value", mode}}},
                                       {"adc_rate_hz", adcHz},
                                       {"recorded_bytes", stream.CompletedBytes()},
                                       {"position_bytes", position},
                                       {"interrupts", system.InterruptsTaken()},
                                       {"overrun_frames", system.Adc().DroppedFrames()},
                                       {"complete", complete}}
                            .dump(2) +
                        "\n");
    if (!args.machine.ioLog.empty()) WriteFile(args.machine.ioLog, system.AccessLogCsv());
    if (const int signal = StopSignal()) {
        std::fprintf(stderr, "rilvex: stopped by %s after %.1f s of %.1f s recorded; '%s' holds what was recorded "
                     "until then\n",
                     SignalName(signal), static_cast<double>(stream.CompletedBytes()) / (2.0 * channels * args.rate),
                     args.durationS, args.out.c_str());
        Finish(system);
        return 128 + signal;
    }
    const uint64_t lost = system.Adc().DroppedFrames();
    if (lost && args.failOnOverrun)
        std::fprintf(stderr, "rilvex: the ADC lost %llu frames (--fail-on-overrun)\n",
                     static_cast<unsigned long long>(lost));
    if (!complete) {
        std::fprintf(stderr, "rilvex: recording did not finish in %.1f s of virtual time\n", limitNs / 1e9);
        Finish(system);
        return 1;
    }
    const int result = Finish(system);
    return lost && args.failOnOverrun ? 1 : result;
}

}  // namespace tool
