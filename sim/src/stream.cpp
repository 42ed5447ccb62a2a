#include "sim/stream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define RILVEX_HASH_AVX2 1
#else
#define RILVEX_HASH_AVX2 0
#endif

#include <platform/host.h>
#include <platform/system.h>
#include <platform/wavepci.h>

#include "sim/analog.h"
#include "stream_internal.h"

namespace sim {

// --- Formats and hashing --------------------------------------------------

std::vector<uint8_t> MakeDataFormat(const PcmFormat& format)
{
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat.FormatSize = sizeof f;
    f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    f.WaveFormatEx.wFormatTag = format.formatTag;
    f.WaveFormatEx.nChannels = format.channels;
    f.WaveFormatEx.nSamplesPerSec = format.rate;
    f.WaveFormatEx.wBitsPerSample = format.bits;
    f.WaveFormatEx.nBlockAlign = static_cast<USHORT>(uint32_t{format.channels} * format.bits / 8);
    f.WaveFormatEx.nAvgBytesPerSec = format.rate * f.WaveFormatEx.nBlockAlign;
    f.DataFormat.SampleSize = f.WaveFormatEx.nBlockAlign;
    std::vector<uint8_t> bytes(sizeof f);
    std::memcpy(bytes.data(), &f, sizeof f);
    return bytes;
}

namespace {

// A bijection whose every output bit depends on every input bit.
constexpr uint64_t Avalanche(uint64_t h)
{
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

// The stream as little-endian 64-bit words in sixteen lanes (word k goes to
// lane k mod 16, so each 128-byte block puts one word into every lane): a
// lane takes its word by xor and then a multiply by an odd 32-bit constant.
// Both steps can be undone, so a change confined to one lane always shows. The
// multiplier fits 32 bits so that four lanes need no 64-bit vector multiply:
// with AVX2 the host does them in six instructions for four words, and the
// value is the same with or without it. Bytes short of a whole block wait in
// the hash until it fills; Value() takes them as the block would have (the
// last few zero-padded into their word), then folds the lanes and the length
// through a full 64-bit mix each, so a difference in one lane's top bits
// cannot cancel one in another's. The result does not depend on how the bytes
// arrive.
class StreamHash {
public:
    // Without vector instructions when not `vector` (for the tests to compare).
    explicit StreamHash(bool vector = true) : m_vector(vector && HostHasAvx2()) {}

    // Out of line, so its callers keep no registers for it and the DAC's
    // piece handler ends in it, as this ends in the block function.
    [[gnu::noinline]] void Add(const uint8_t* p, size_t left)
    {
        m_length += left;
        if (m_heldBytes || left % kBlock) [[unlikely]]
            return AddUneven(p, left);
        Blocks(p, left / kBlock);
    }

    uint64_t Length() const { return m_length; }

    uint64_t Value() const
    {
        auto lanes = m_lanes;
        for (size_t at = 0, k = 0; at < m_heldBytes; at += 8, ++k) {
            uint64_t word = 0;
            for (size_t i = 0; i < 8 && at + i < m_heldBytes; ++i) word |= uint64_t{m_held[at + i]} << (8 * i);
            lanes[k] = (lanes[k] ^ word) * kMultiplier;
        }
        uint64_t h = 0;
        for (uint64_t lane : lanes) h = Avalanche(h ^ lane);
        return Avalanche(h ^ m_length);
    }

private:
    static constexpr size_t kLanes = 16;
    static constexpr size_t kBlock = 8 * kLanes;
    static constexpr uint64_t kMultiplier = 0x9E3779B1u;

    static uint64_t Word(const uint8_t* p)
    {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        return word;
    }

    // Whole blocks into the lanes: eight lanes at a time, so they stay in
    // registers, and two blocks a turn, so the loop's own work counts half.
    [[gnu::noinline]] static void BlocksPortable(uint64_t* lanes, const uint8_t* p, size_t blocks)
    {
        for (size_t g = 0; g < kLanes; g += 8) {
            uint64_t h0 = lanes[g], h1 = lanes[g + 1], h2 = lanes[g + 2], h3 = lanes[g + 3], h4 = lanes[g + 4],
                     h5 = lanes[g + 5], h6 = lanes[g + 6], h7 = lanes[g + 7];
            auto block = [&](const uint8_t* q) {
                h0 = (h0 ^ Word(q)) * kMultiplier, h1 = (h1 ^ Word(q + 8)) * kMultiplier;
                h2 = (h2 ^ Word(q + 16)) * kMultiplier, h3 = (h3 ^ Word(q + 24)) * kMultiplier;
                h4 = (h4 ^ Word(q + 32)) * kMultiplier, h5 = (h5 ^ Word(q + 40)) * kMultiplier;
                h6 = (h6 ^ Word(q + 48)) * kMultiplier, h7 = (h7 ^ Word(q + 56)) * kMultiplier;
            };
            const uint8_t* q = p + 8 * g;
            for (const uint8_t* const end = q + (blocks & ~size_t{1}) * kBlock; q != end; q += 2 * kBlock) {
                block(q);
                block(q + kBlock);
            }
            if (blocks & 1)
                block(q);
            lanes[g] = h0, lanes[g + 1] = h1, lanes[g + 2] = h2, lanes[g + 3] = h3, lanes[g + 4] = h4;
            lanes[g + 5] = h5, lanes[g + 6] = h6, lanes[g + 7] = h7;
        }
    }

#if RILVEX_HASH_AVX2
    // Four lanes' words in: the product's low half from the low 32 bits of
    // each lane, the high 32 bits' product shifted up onto it.
    [[gnu::target("avx2"), gnu::always_inline]] static __m256i Step(__m256i lanes, const uint8_t* p, __m256i k)
    {
        const __m256i x = _mm256_xor_si256(lanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(x, 32), k);
        return _mm256_add_epi64(_mm256_mul_epu32(x, k), _mm256_slli_epi64(high, 32));
    }
    // A block's sixteen words into the lanes.
    [[gnu::target("avx2"), gnu::always_inline]] static void Block(__m256i (&h)[4], const uint8_t* p, __m256i k)
    {
        h[0] = Step(h[0], p, k), h[1] = Step(h[1], p + 32, k);
        h[2] = Step(h[2], p + 64, k), h[3] = Step(h[3], p + 96, k);
    }
    [[gnu::target("avx2"), gnu::noinline]] static void BlocksAvx2(uint64_t* lanes, const uint8_t* p,
                                                                       size_t blocks)
    {
        auto* v = reinterpret_cast<__m256i*>(lanes);
        __m256i h[4] = {_mm256_loadu_si256(v), _mm256_loadu_si256(v + 1), _mm256_loadu_si256(v + 2),
                        _mm256_loadu_si256(v + 3)};
        const __m256i k = _mm256_set1_epi64x(kMultiplier);
        // Four blocks a turn, so the loop's own work counts a quarter.
        for (const uint8_t* const end = p + (blocks & ~size_t{3}) * kBlock; p != end; p += 4 * kBlock) {
            Block(h, p, k), Block(h, p + kBlock, k), Block(h, p + 2 * kBlock, k), Block(h, p + 3 * kBlock, k);
        }
        if (blocks & 2) {
            Block(h, p, k), Block(h, p + kBlock, k);
            p += 2 * kBlock;
        }
        if (blocks & 1)
            Block(h, p, k);
        _mm256_storeu_si256(v, h[0]), _mm256_storeu_si256(v + 1, h[1]);
        _mm256_storeu_si256(v + 2, h[2]), _mm256_storeu_si256(v + 3, h[3]);
    }
#endif

    // A piece after one that ended within a block completes that first; one
    // that ends within a block leaves the start of it held.
    [[gnu::noinline]] void AddUneven(const uint8_t* p, size_t left)
    {
        if (m_heldBytes) {
            const size_t n = std::min(kBlock - m_heldBytes, left);
            std::memcpy(m_held.data() + m_heldBytes, p, n);
            m_heldBytes += n;
            p += n;
            left -= n;
            if (m_heldBytes < kBlock)
                return;
            m_heldBytes = 0;
            Blocks(m_held.data(), 1);
        }
        const size_t blocks = left / kBlock;
        if (const size_t rest = left % kBlock) {
            std::memcpy(m_held.data(), p + blocks * kBlock, rest);
            m_heldBytes = rest;
        }
        Blocks(p, blocks);
    }
    static bool HostHasAvx2()
    {
#if RILVEX_HASH_AVX2
        return __builtin_cpu_supports("avx2");
#else
        return false;
#endif
    }
    void Blocks(const uint8_t* p, size_t blocks)
    {
#if RILVEX_HASH_AVX2
        if (m_vector)
            return BlocksAvx2(m_lanes.data(), p, blocks);
#endif
        BlocksPortable(m_lanes.data(), p, blocks);
    }

    static constexpr std::array<uint64_t, kLanes> kStart = [] {
        std::array<uint64_t, kLanes> lanes{};
        for (size_t i = 0; i < kLanes; ++i) lanes[i] = Avalanche(0xCBF29CE484222325ull + i);
        return lanes;
    }();
    alignas(32) std::array<uint64_t, kLanes> m_lanes = kStart;
    std::array<uint8_t, kBlock> m_held;  // the start of a block, m_heldBytes long
    size_t m_heldBytes = 0;
    uint64_t m_length = 0;
    bool m_vector;
};

}  // namespace

uint64_t HashBytes(std::span<const uint8_t> bytes)
{
    StreamHash h;
    h.Add(bytes.data(), bytes.size());
    return h.Value();
}

namespace internal {

uint64_t PortableHashBytes(std::span<const uint8_t> bytes)
{
    StreamHash h(false);
    h.Add(bytes.data(), bytes.size());
    return h.Value();
}

}  // namespace internal

// --- DAC tap --------------------------------------------------------------

struct DacTap::Impl final : machine::DacSink {
    StreamHash hash;  // its length is the bytes sent
    uint64_t fillSamples = 0;
    uint64_t nonZeroFillSamples = 0;
    uint64_t samples = 0;  // data and fill, for the channel of the next one
    std::array<int16_t, 2> last{};
    machine::Rate rate{48'000, 1};
    size_t captureLimit = 0;
    bool captureFill = false;
    std::vector<uint8_t> captured;
    std::function<void(std::span<const uint8_t>, bool)> onSamples;
    bool observed = false;  // captureLimit or onSamples: a piece goes further than the hash

    void Keep(std::span<const uint8_t> data)
    {
        const size_t room = captureLimit > captured.size() ? captureLimit - captured.size() : 0;
        const size_t n = std::min(room, data.size());
        captured.insert(captured.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    }

    void Data(std::span<const uint8_t> data) override
    {
        // A later fill repeats each channel's last sample: only the final
        // two samples of the piece matter.
        const size_t count = data.size() / 2;
        if (count >= 2) {
            // The last two samples fall on the two channels: the first of
            // them on channel 1 when the count so far, this piece's included,
            // is odd.
            const size_t channel = (samples + count) & 1;
            if constexpr (std::endian::native == std::endian::little) {
                uint32_t pair;
                std::memcpy(&pair, data.data() + 2 * (count - 2), 4);
                pair = std::rotl(pair, static_cast<int>(16 * channel));
                std::memcpy(last.data(), &pair, 4);
            } else {
                last[channel] = At(data, count - 2);
                last[channel ^ 1] = At(data, count - 1);
            }
        } else if (count == 1) {
            last[samples & 1] = At(data, 0);
        }
        samples += count;
        if (observed) [[unlikely]]
            return Observed(data);
        hash.Add(data.data(), data.size());
    }

    static int16_t At(std::span<const uint8_t> data, size_t k)
    {
        return static_cast<int16_t>(data[2 * k] | (data[2 * k + 1] << 8));
    }

    // Out of line, so the usual piece keeps no registers for it.
    [[gnu::noinline]] void Observed(std::span<const uint8_t> data)
    {
        hash.Add(data.data(), data.size());
        if (captureLimit)
            Keep(data);
        if (onSamples)
            onSamples(data, false);
    }

    void Fill(uint64_t count, bool repeatLast) override
    {
        fillSamples += count;
        if (repeatLast && (last[0] || last[1]))
            nonZeroFillSamples += count;
        if ((captureLimit && captureFill) || onSamples) {
            // Rendered in pieces, so a long fill costs no more memory.
            std::array<uint8_t, 4096> piece;
            for (uint64_t done = 0; done < count;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(count - done, piece.size() / 2));
                for (size_t i = 0; i < n; ++i) {
                    const int16_t v = repeatLast ? last[(samples + done + i) & 1] : int16_t{0};
                    piece[2 * i] = static_cast<uint8_t>(v & 0xFF);
                    piece[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
                }
                const std::span<const uint8_t> bytes{piece.data(), 2 * n};
                if (captureLimit && captureFill)
                    Keep(bytes);
                if (onSamples)
                    onSamples(bytes, true);
                done += n;
            }
        }
        samples += count;
    }

    void RateChanged(const machine::Rate& r) override
    {
        if (r.num)
            rate = r;
    }
};

DacTap::DacTap(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
DacTap::~DacTap() = default;
uint64_t DacTap::Bytes() const { return m_impl->hash.Length(); }
uint64_t DacTap::Hash() const { return m_impl->hash.Value(); }
uint64_t DacTap::FillFrames() const { return m_impl->fillSamples / 2; }
uint64_t DacTap::NonZeroFillFrames() const { return m_impl->nonZeroFillSamples / 2; }
double DacTap::RateHz() const { return m_impl->rate.Hz(); }
void DacTap::Capture(size_t maxBytes, bool includeFill)
{
    m_impl->captureLimit = maxBytes;
    m_impl->captureFill = includeFill;
    m_impl->observed = m_impl->captureLimit || m_impl->onSamples;
}
const std::vector<uint8_t>& DacTap::Captured() const { return m_impl->captured; }
void DacTap::ClearCaptured() { m_impl->captured.clear(); }
void DacTap::OnSamples(std::function<void(std::span<const uint8_t>, bool)> callback)
{
    m_impl->onSamples = std::move(callback);
    m_impl->observed = m_impl->captureLimit || m_impl->onSamples;
}

// --- ADC inputs -----------------------------------------------------------

namespace {

// The analog input a record select code names; none for the two mixes.
std::optional<AnalogInput> InputOf(RecordInput input)
{
    switch (input) {
        case RecordInput::Mic: return AnalogInput::Mic1;
        case RecordInput::Cd: return AnalogInput::Cd;
        case RecordInput::Video: return AnalogInput::Video;
        case RecordInput::Aux: return AnalogInput::Aux;
        case RecordInput::Line: return AnalogInput::Line;
        case RecordInput::Phone: return AnalogInput::Phone;
        default: return std::nullopt;
    }
}

}  // namespace

struct AdcInputs::Impl {
    Impl(machine::Ich& machine, AnalogPorts& analog) : ich(machine), ports(analog) {}
    machine::Ich& ich;
    AnalogPorts& ports;
};

AdcInputs::AdcInputs(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
AdcInputs::~AdcInputs() = default;

void AdcInputs::SetTone(RecordInput input, double hz, int16_t peak)
{
    if (auto analog = InputOf(input))
        m_impl->ports.SetTone(*analog, hz, peak);
}

void AdcInputs::SetSamples(RecordInput input, std::vector<int16_t> stereo, bool loop)
{
    if (auto analog = InputOf(input))
        m_impl->ports.SetSamples(*analog, std::move(stereo), loop);
}

void AdcInputs::Clear(RecordInput input)
{
    if (auto analog = InputOf(input))
        m_impl->ports.Clear(*analog);
}

uint64_t AdcInputs::DroppedFrames() const { return m_impl->ich.DroppedFrames(); }

namespace internal {

std::unique_ptr<DacTap> MakeDacTap(machine::Ich& ich)
{
    auto impl = std::make_unique<DacTap::Impl>();
    ich.SetDacSink(impl.get());
    return std::make_unique<DacTap>(std::move(impl));
}

std::unique_ptr<AdcInputs> MakeAdcInputs(machine::Ich& ich, AnalogPorts& analog)
{
    return std::make_unique<AdcInputs>(std::make_unique<AdcInputs::Impl>(ich, analog));
}

}  // namespace internal

// --- Streams --------------------------------------------------------------

struct Stream::Impl final : plat::WavePciClient {
    struct Buffer {
        uint64_t id;
        uint64_t physical;
        uint32_t bytes;
    };

    Impl(System& s, uint32_t p, const StreamOptions& o) : system(s), pin(p), options(o) {}

    System& system;
    uint32_t pin;
    StreamOptions options;
    bool capture = false;
    plat::WavePciStream* handle = nullptr;
    uint64_t nextId = 1;
    // Outstanding packets in the order they were queued (ids increase):
    // they mostly complete oldest first, so a search from the front is short.
    // The ones before `first` have completed: the oldest goes without
    // moving the others, which move down only now and then.
    std::vector<Buffer> buffers;
    size_t first = 0;
    size_t Outstanding() const { return buffers.size() - first; }
    // The outstanding packet `id`; null when none is.
    const Buffer* Find(uint64_t id) const
    {
        for (size_t k = first; k < buffers.size(); ++k)
            if (buffers[k].id == id)
                return &buffers[k];
        return nullptr;
    }
    void Remove(const Buffer* buffer)
    {
        const size_t k = static_cast<size_t>(buffer - buffers.data());
        if (k != first) {
            buffers.erase(buffers.begin() + static_cast<std::ptrdiff_t>(k));
        } else if (++first == buffers.size()) {
            buffers.clear();
            first = 0;
        } else if (first >= 64) {
            buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
            first = 0;
        }
    }
    uint64_t completed = 0;
    uint64_t cancelled = 0;
    uint64_t completedBytes = 0;
    std::vector<uint8_t> captured;
    std::function<void(const PacketResult&, std::span<const uint8_t>)> onPacket;

    // The feed.
    std::function<size_t(std::span<uint8_t>)> source;
    FeedOptions feed;
    bool feeding = false;
    bool starving = false;
    uint64_t fed = 0;            // packets the feed submitted
    uint64_t captureLeft = 0;    // capture feed: bytes still to ask for
    bool captureFeed = false;
    std::vector<uint8_t> scratch;
    // Timers the feed set hold this only weakly: a stream may go first.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    machine::PhysicalMemory& Memory() { return system.Machine().Memory(); }

    std::optional<uint64_t> AllocatePacket(uint32_t bytes)
    {
        return Memory().Allocate(bytes ? bytes : 1, machine::PhysicalMemory::kPageSize,
                                 options.bufferPageOffset % machine::PhysicalMemory::kPageSize);
    }

    uint64_t Queue(std::span<const uint8_t> data, uint32_t bytes, bool fill)
    {
        if (!handle)
            return 0;
        auto at = AllocatePacket(bytes);
        if (!at)
            return 0;
        uint8_t* p = Memory().Translate(*at, bytes ? bytes : 1);
        // An empty packet has no bytes to copy (and its span may hold no
        // pointer at all).
        if (fill && bytes)
            std::memcpy(p, data.data(), bytes);
        else if (!fill)
            std::memset(p, 0, bytes);
        return Submit(*at, p, bytes);
    }

    // Hands the port a packet already in memory; on a refusal the memory
    // goes back.
    uint64_t Submit(uint64_t physical, uint8_t* p, uint32_t bytes)
    {
        const uint64_t id = nextId++;
        buffers.push_back(Buffer{id, physical, bytes});
        NTSTATUS status = STATUS_SUCCESS;
        system.Enter([&] { status = handle->Submit({p, physical, bytes, static_cast<ULONG_PTR>(id)}); });
        if (!NT_SUCCESS(status)) {
            // The submit may have completed others meanwhile: found by id.
            Remove(Find(id));
            Memory().Free(physical);
            return 0;
        }
        return id;
    }

    // The feed's next packet. The source writes straight into the packet's
    // memory; when it has less than a whole packet, what it wrote goes to a
    // packet of that size, allocated as if the first had never been.
    bool FeedOne()
    {
        const uint32_t want = feed.packetBytes;
        const auto at = handle && want ? AllocatePacket(want) : std::nullopt;
        size_t n = 0;
        if (at) {
            uint8_t* p = Memory().Translate(*at, want);
            n = std::min(source({p, want}), size_t{want});
            if (n == want)
                return Submit(*at, p, want) != 0;
            scratch.assign(p, p + n);
            Memory().Free(*at);
        } else {
            scratch.resize(want);
            n = std::min(source(scratch), scratch.size());
        }
        if (n < want)
            feeding = false;
        return n != 0 && Queue(scratch, static_cast<uint32_t>(n), true);
    }

    void PacketDone(ULONG_PTR cookie, ULONG bytesDone, NTSTATUS status) override
    {
        const Buffer* found = Find(cookie);
        if (!found)
            return;
        const Buffer buffer = *found;
        Remove(found);
        const uint8_t* p = Memory().Translate(buffer.physical, buffer.bytes ? buffer.bytes : 1);
        const uint32_t done = std::min<uint32_t>(bytesDone, buffer.bytes);
        if (NT_SUCCESS(status)) {
            ++completed;
            completedBytes += done;
        } else {
            ++cancelled;
        }
        if (capture && p)
            captured.insert(captured.end(), p, p + done);
        if (onPacket)
            onPacket({cookie, buffer.bytes, done, status}, {p, p ? done : 0});
        Memory().Free(buffer.physical);
        Refill();
    }

    void StreamClosed() override { handle = nullptr; }

    void Refill()
    {
        if (!handle || starving)
            return;
        while (Outstanding() < feed.queueDepth) {
            if (captureFeed) {
                if (!captureLeft) {
                    feeding = false;
                    return;
                }
                // Counted as asked for before the port has it: a submit
                // may complete packets and so refill from in here.
                const auto n = static_cast<uint32_t>(std::min<uint64_t>(captureLeft, feed.packetBytes));
                captureLeft -= n;
                if (!Queue({}, n, false)) {
                    captureLeft += n;
                    return;
                }
            } else {
                if (!feeding || !FeedOne())
                    return;
            }
            ++fed;
            if (feed.starveEvery && feed.starveForNs && fed % feed.starveEvery == 0) {
                starving = true;
                std::weak_ptr<int> token = alive;
                system.ScheduleAt(system.NowNs() + feed.starveForNs, [this, token] {
                    if (token.expired())
                        return;
                    starving = false;
                    Refill();
                });
                return;
            }
        }
    }
};

Stream::Stream(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Stream::~Stream() { Close(); }

Stream::OpenResult Stream::Open(System& system, uint32_t pin, const PcmFormat& format,
                                const StreamOptions& options)
{
    const std::vector<uint8_t> bytes = MakeDataFormat(format);
    return Open(system, pin, bytes, options);
}

Stream::OpenResult Stream::Open(System& system, uint32_t pin, std::span<const uint8_t> dataFormat,
                                const StreamOptions& options)
{
    OpenResult result;
    auto impl = std::make_unique<Impl>(system, pin, options);
    // The format as the port would receive it from a client's request:
    // copied into an aligned buffer.
    std::vector<uint64_t> aligned((dataFormat.size() + 7) / 8 + 1);
    std::memcpy(aligned.data(), dataFormat.data(), dataFormat.size());
    const auto* format = reinterpret_cast<const KSDATAFORMAT*>(aligned.data());
    NTSTATUS status = STATUS_INVALID_DEVICE_STATE;
    system.Enter([&] {
        plat::System& platform = system.Platform();
        PUNKNOWN port = nullptr;
        for (ULONG i = 0; i < platform.SubdeviceCount(); ++i) {
            const WCHAR* name = platform.Subdevice(i).name;
            if (name[0] == u'W' && name[1] == u'a' && name[2] == u'v' && name[3] == u'e' && name[4] == 0)
                port = platform.Subdevice(i).port;
        }
        if (!port)
            return;
        plat::WavePciStreamOptions o{};
        o.keepPacketsOnStop = options.keepPacketsOnStop;
        o.bypassPinChecks = options.bypassPortChecks;
        o.mappingLimit = options.mappingLimit;
        o.unalignedBuffers = options.unalignedBuffers;
        status = plat::OpenWavePciStream(port, pin, format, static_cast<ULONG>(dataFormat.size()), o,
                                         impl.get(), &impl->handle);
    });
    result.status = status;
    if (!NT_SUCCESS(status))
        return result;
    // A capture stream is one on a pin whose data flows out of the filter;
    // the port tells the miniport, and the client knows its pin.
    impl->capture = pin != kPinPlayback;
    result.stream.reset(new Stream(std::move(impl)));
    return result;
}

uint32_t Stream::Pin() const { return m_impl->pin; }
bool Stream::Capture() const { return m_impl->capture; }
bool Stream::Open() const { return m_impl->handle != nullptr; }

int32_t Stream::SetState(StreamState state)
{
    if (!m_impl->handle)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    m_impl->system.Enter([&] { status = m_impl->handle->SetState(static_cast<KSSTATE>(state)); });
    return status;
}

StreamState Stream::State() const
{
    if (!m_impl->handle)
        return StreamState::Stop;
    return static_cast<StreamState>(m_impl->handle->State());
}

int32_t Stream::SetFormat(const PcmFormat& format)
{
    const std::vector<uint8_t> bytes = MakeDataFormat(format);
    return SetFormat(bytes);
}

int32_t Stream::SetFormat(std::span<const uint8_t> dataFormat)
{
    if (!m_impl->handle)
        return STATUS_INVALID_DEVICE_STATE;
    std::vector<uint64_t> aligned((dataFormat.size() + 7) / 8 + 1);
    std::memcpy(aligned.data(), dataFormat.data(), dataFormat.size());
    NTSTATUS status = STATUS_SUCCESS;
    m_impl->system.Enter([&] {
        status = m_impl->handle->SetFormat(reinterpret_cast<const KSDATAFORMAT*>(aligned.data()),
                                           static_cast<ULONG>(dataFormat.size()));
    });
    return status;
}

uint64_t Stream::Submit(std::span<const uint8_t> bytes)
{
    return m_impl->Queue(bytes, static_cast<uint32_t>(bytes.size()), true);
}

uint64_t Stream::SubmitCapture(uint32_t bytes) { return m_impl->Queue({}, bytes, false); }

void Stream::SetBufferPageOffset(uint32_t offset) { m_impl->options.bufferPageOffset = offset; }

int32_t Stream::Cancel(uint64_t id)
{
    if (!m_impl->handle)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    m_impl->system.Enter([&] { status = m_impl->handle->Cancel(static_cast<ULONG_PTR>(id)); });
    return status;
}

int32_t Stream::GetPosition(uint64_t* bytes)
{
    if (!m_impl->handle || !bytes)
        return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = STATUS_SUCCESS;
    ULONGLONG position = 0;
    m_impl->system.Enter([&] { status = m_impl->handle->GetPosition(&position); });
    *bytes = position;
    return status;
}

uint64_t Stream::Position()
{
    uint64_t position = 0;
    return NT_SUCCESS(GetPosition(&position)) ? position : ~0ull;
}

size_t Stream::Outstanding() const { return m_impl->Outstanding(); }
uint64_t Stream::CompletedPackets() const { return m_impl->completed; }
uint64_t Stream::CancelledPackets() const { return m_impl->cancelled; }
uint64_t Stream::CompletedBytes() const { return m_impl->completedBytes; }

void Stream::OnPacket(std::function<void(const PacketResult&, std::span<const uint8_t>)> callback)
{
    m_impl->onPacket = std::move(callback);
}

std::vector<uint8_t> Stream::TakeCaptured()
{
    std::vector<uint8_t> out;
    out.swap(m_impl->captured);
    return out;
}

uint32_t Stream::MappingsOut() const { return m_impl->handle ? m_impl->handle->MappingsOut() : 0; }

IMiniportWavePciStream* Stream::Miniport() const
{
    return m_impl->handle ? m_impl->handle->Miniport() : nullptr;
}

void Stream::Feed(std::function<size_t(std::span<uint8_t>)> source, const FeedOptions& options)
{
    m_impl->source = std::move(source);
    m_impl->feed = options;
    m_impl->feed.queueDepth = std::max<uint32_t>(options.queueDepth, 1);
    m_impl->feed.packetBytes = std::max<uint32_t>(options.packetBytes, 1);
    m_impl->captureFeed = false;
    m_impl->feeding = true;
    m_impl->Refill();
}

void Stream::Feed(std::vector<uint8_t> data, const FeedOptions& options)
{
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
    auto offset = std::make_shared<size_t>(0);
    Feed(
        [shared, offset](std::span<uint8_t> out) {
            const size_t n = std::min(out.size(), shared->size() - *offset);
            std::memcpy(out.data(), shared->data() + *offset, n);
            *offset += n;
            return n;
        },
        options);
}

void Stream::FeedCapture(uint64_t totalBytes, const FeedOptions& options)
{
    m_impl->feed = options;
    m_impl->feed.queueDepth = std::max<uint32_t>(options.queueDepth, 1);
    m_impl->feed.packetBytes = std::max<uint32_t>(options.packetBytes, 1);
    m_impl->captureFeed = true;
    m_impl->captureLeft = totalBytes;
    m_impl->feeding = totalBytes > 0;
    m_impl->Refill();
}

bool Stream::Feeding() const
{
    return m_impl->captureFeed ? m_impl->captureLeft > 0 : m_impl->feeding;
}

bool Stream::Drain(uint64_t timeoutNs, uint64_t stepNs)
{
    const uint64_t start = m_impl->system.NowNs();
    stepNs = std::max<uint64_t>(stepNs, 1);
    while (m_impl->handle && (Outstanding() || Feeding() || m_impl->starving)) {
        const uint64_t elapsed = m_impl->system.NowNs() - start;
        if (elapsed >= timeoutNs)
            return false;
        m_impl->system.RunFor(std::min(stepNs, timeoutNs - elapsed));
    }
    return Outstanding() == 0;
}

void Stream::Close()
{
    if (!m_impl || !m_impl->handle)
        return;
    m_impl->feeding = false;
    m_impl->captureLeft = 0;
    plat::WavePciStream* handle = m_impl->handle;
    m_impl->system.Enter([&] { handle->Close(); });
    m_impl->handle = nullptr;
    // Whatever the port did not hand back goes with the stream.
    for (size_t k = m_impl->first; k < m_impl->buffers.size(); ++k)
        m_impl->Memory().Free(m_impl->buffers[k].physical);
    m_impl->buffers.clear();
    m_impl->first = 0;
}

}  // namespace sim
