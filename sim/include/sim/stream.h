// The client side of streaming, as a kernel-streaming client sees the "Wave"
// filter: open a stream on a pin with a format, queue packets whose buffers
// live in the machine's physical memory, change the run state, read the
// position, drain. And the device side a test looks at: what the codec's DAC
// received, and what the codec's ADC inputs carry.
//
// Every call runs with its system current; packet completions arrive while
// virtual time runs (System::RunFor, Stream::Drain), in the order the port
// completes them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "sim/system.h"

struct IMiniportWavePciStream;

namespace sim {

// Pins of the wave filter that carry streams.
inline constexpr uint32_t kPinPlayback = 0;
inline constexpr uint32_t kPinCapture = 1;
inline constexpr uint32_t kPinMic = 2;

enum class StreamState : uint32_t { Stop = 0, Acquire = 1, Pause = 2, Run = 3 };

struct PcmFormat {
    uint32_t rate = 48000;
    uint16_t channels = 2;
    uint16_t bits = 16;
    uint16_t formatTag = 1;  // WAVE_FORMAT_PCM
};

// The KSDATAFORMAT followed by a WAVEFORMATEX that a client hands the port
// (FormatSize 82, audio/PCM/WAVEFORMATEX ids). Tests may edit the bytes
// before passing them to the raw overloads below.
std::vector<uint8_t> MakeDataFormat(const PcmFormat& format);

struct StreamOptions {
    // At stop and close the port normally cancels the packets it holds and
    // revokes their mappings; with this set it keeps them (and their
    // mappings) queued instead, as across a power-down of a stopped stream.
    bool keepPacketsOnStop = false;
    // At most this many mappings out at once (0: no limit); GetMapping fails
    // while the limit is reached.
    uint32_t mappingLimit = 0;
    // Byte offset within its page at which each packet's buffer starts, so
    // that mappings split at page boundaries inside a packet.
    uint32_t bufferPageOffset = 0;
    // The port skips its own admission (streaming pin, instance count, data
    // range intersection at open and at SetFormat): the miniport alone
    // decides, so its own refusals can be reached.
    bool bypassPortChecks = false;
    // The port hands out buffers at whatever address they have, not
    // aligned as the miniport's framing asks, so the miniport's own
    // handling of such addresses can be reached.
    bool unalignedBuffers = false;
};

// One finished packet, as the client learns it.
struct PacketResult {
    uint64_t id = 0;
    uint32_t bytes = 0;      // submitted
    uint32_t bytesDone = 0;  // moved by the device (capture: bytes written)
    int32_t status = 0;      // STATUS_SUCCESS, or STATUS_CANCELLED when the port cancelled it
};

// A client that keeps a playback stream fed (Stream::Feed).
struct FeedOptions {
    uint32_t packetBytes = 4096;
    uint32_t queueDepth = 4;  // packets kept submitted
    // Starving on purpose: after every `starveEvery` packets submitted, the
    // client submits nothing for `starveForNs` of virtual time. 0: never.
    uint64_t starveEvery = 0;
    uint64_t starveForNs = 0;
};

class Stream {
public:
    struct OpenResult {
        int32_t status = 0;
        std::unique_ptr<Stream> stream;  // null unless status is a success
    };

    // Opens a stream on the started system's "Wave" subdevice. The port
    // admits the format only if it lies within one of the pin's data ranges
    // (its own intersection, since the miniport leaves that to the port),
    // then asks the miniport for the stream.
    static OpenResult Open(System& system, uint32_t pin, const PcmFormat& format,
                           const StreamOptions& options = {});
    static OpenResult Open(System& system, uint32_t pin, std::span<const uint8_t> dataFormat,
                           const StreamOptions& options = {});

    ~Stream();  // closes
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    uint32_t Pin() const;
    bool Capture() const;

    // The port moves the miniport through the states in between (STOP,
    // ACQUIRE, PAUSE, RUN, in either direction) and stops at the first
    // failure, which is returned; State() then is the last state reached.
    int32_t SetState(StreamState state);
    StreamState State() const;

    int32_t SetFormat(const PcmFormat& format);
    int32_t SetFormat(std::span<const uint8_t> dataFormat);

    // Playback: the bytes are copied into a new buffer in the machine's
    // physical memory and queued. Returns the packet id (from 1 up), or 0
    // when the buffer could not be allocated or the stream is closed.
    uint64_t Submit(std::span<const uint8_t> bytes);
    // Capture: queues an empty buffer of `bytes` bytes for the device to fill.
    uint64_t SubmitCapture(uint32_t bytes);
    // The offset within its page at which the next packets' buffers start
    // (StreamOptions::bufferPageOffset), so packets at different offsets
    // can follow one another.
    void SetBufferPageOffset(uint32_t offset);
    // Cancels the submitted packet `id` in whatever state the stream is:
    // the port revokes its mappings (also those the hardware is using) and
    // completes it STATUS_CANCELLED in order. STATUS_NOT_FOUND when it is
    // no longer queued.
    int32_t Cancel(uint64_t id);

    // The stream's position in bytes, through the miniport's GetPosition.
    int32_t GetPosition(uint64_t* bytes);
    uint64_t Position();  // ~0 when GetPosition fails

    // Packets submitted and not yet completed or cancelled.
    size_t Outstanding() const;
    uint64_t CompletedPackets() const;  // with success
    uint64_t CancelledPackets() const;
    uint64_t CompletedBytes() const;    // bytesDone summed over completed packets
    // Called for every packet the port finishes, with the buffer's content
    // (bytesDone bytes), before the buffer is freed.
    void OnPacket(std::function<void(const PacketResult&, std::span<const uint8_t>)> callback);
    // Capture: the bytes of every packet finished so far, in order, taken out
    // of the stream (so a long capture need not keep them all).
    std::vector<uint8_t> TakeCaptured();

    // Mappings the port has handed out and not had back.
    uint32_t MappingsOut() const;
    // The miniport's stream (borrowed; null once closed), for calls a test
    // makes directly, inside System::Enter.
    IMiniportWavePciStream* Miniport() const;

    // Keeps the stream fed from `source`, which fills each new packet and
    // returns how many bytes it wrote (fewer than asked: the last packet; 0:
    // the end). Packets are submitted now and whenever one completes (or a
    // starvation pause ends), while virtual time runs.
    void Feed(std::function<size_t(std::span<uint8_t>)> source, const FeedOptions& options = {});
    void Feed(std::vector<uint8_t> data, const FeedOptions& options = {});
    // Capture: keeps `queueDepth` empty packets of `packetBytes` queued until
    // `totalBytes` have been asked for.
    void FeedCapture(uint64_t totalBytes, const FeedOptions& options = {});
    bool Feeding() const;  // the feed has more to submit

    // Runs virtual time in steps of stepNs until nothing is outstanding and
    // the feed has ended; false when timeoutNs passed first.
    bool Drain(uint64_t timeoutNs = 60'000'000'000ull, uint64_t stepNs = 1'000'000);

    // Closes the stream: the port stops it (passing the states in between),
    // cancels or keeps its packets as the options say, and releases the
    // miniport's stream. Further calls fail or do nothing.
    void Close();
    bool Open() const;

    struct Impl;

private:
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Hash of a byte sequence, the one DacTap keeps (xor and multiply over
// 64-bit words in sixteen lanes, folded through a full mix; independent of
// how the sequence is cut into pieces, and of the host's vector unit).
uint64_t HashBytes(std::span<const uint8_t> bytes);
namespace internal {
// The same without the vector instructions HashBytes may pick at run time.
uint64_t PortableHashBytes(std::span<const uint8_t> bytes);
}  // namespace internal

// What the codec's DAC received, counted from the system's start. Keeps no
// samples unless asked, so long runs stay in constant memory.
class DacTap {
public:
    // Bytes the engine read from memory and sent to the DAC, in order.
    uint64_t Bytes() const;
    uint64_t Hash() const;  // HashBytes of those bytes
    // Frames sent while the engine ran without data (after the last valid
    // buffer, or on an underrun), and how many of those were not zeros.
    uint64_t FillFrames() const;
    uint64_t NonZeroFillFrames() const;
    // The rate the DAC runs at now (for the maker's full SRC mode the rate
    // its divisor gives, so not always a whole number).
    double RateHz() const;

    // From now on keeps up to maxBytes of the data bytes (fill frames too,
    // as zeros or repeated samples, when includeFill). 0 stops keeping.
    void Capture(size_t maxBytes, bool includeFill = false);
    const std::vector<uint8_t>& Captured() const;
    void ClearCaptured();
    // Every piece the DAC receives, as it arrives: data, or fill rendered
    // as the samples the DAC was sent (zeros or the last ones again).
    void OnSamples(std::function<void(std::span<const uint8_t> bytes, bool fill)> callback);

    struct Impl;
    explicit DacTap(std::unique_ptr<Impl> impl);
    ~DacTap();
    Impl& Internal() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// The codec's analog inputs as the ADCs sample them: the PCM-in ADC takes
// the inputs selected in the record select register (left and right
// separately), the Mic-in ADC takes the microphone. An input with no source
// is silent. The record gain and the microphone's boost apply (at 0 dB the
// samples pass unchanged), and the output mix hears the same signal
// (sim/analog.h has every input, the mixes are the mixer's own).
enum class RecordInput : uint8_t { Mic = 0, Cd, Video, Aux, Line, StereoMix, MonoMix, Phone };

class AdcInputs {
public:
    // A sine of `hz` with the given peak, the same on both channels.
    void SetTone(RecordInput input, double hz, int16_t peak);
    // Interleaved stereo samples, played once (then silence) or looped.
    void SetSamples(RecordInput input, std::vector<int16_t> stereo, bool loop = false);
    void Clear(RecordInput input);
    // Frames the ADCs produced while an engine ran with nowhere to put them.
    uint64_t DroppedFrames() const;

    struct Impl;
    explicit AdcInputs(std::unique_ptr<Impl> impl);
    ~AdcInputs();
    Impl& Internal() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace sim
