// rilvex run: boots the machine a scenario's [start] describes, then carries
// out its steps in order, printing each with the virtual time it starts at.
// A malformed scenario (or a setting, node or file it names that does not
// exist) exits 2 with its line; a failed action or check exits 1 with the
// step's line; a leak or verifier finding at the end exits 1.
#include "run.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <numbers>
#include <set>

#include <nlohmann/json.hpp>

#include <platform/system.h>

#include "files.h"
#include "mixer.h"
#include "options.h"
#include "sim/analog.h"
#include "sim/scenario.h"
#include "sim/status.h"
#include "sim/stream.h"

namespace tool {

namespace {

// What a step found, as the lines under it say it; --json keeps them too.
std::vector<std::string> g_details;

// Prints one finding under the current step and keeps it for the JSON; RunScenario empties the
// list before each step. The attribute lets the compiler check the arguments against the format.
[[gnu::format(printf, 1, 2)]] void Detail(const char* format, ...)
{
    char text[512];
    va_list list;
    va_start(list, format);
    // A longer text is cut to 511 characters and still ends in a zero, so the print and the copy
    // below hold the same.
    std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    // The 15 blanks match the width of "[%12s] ", which puts a detail under the step's text.
    std::printf("               %s\n", text);
    g_details.emplace_back(text);
}

// The scenario's trace checks, answered as the lines arrive: the system
// keeps no trace lines, so a long run with a full debug mask does not grow
// with them, and a check still sees every line since the start.
class TraceWatch {
public:
    // Collects the texts of all trace checks, each once, whether a check wants the text present or
    // absent. It has to be built before the system boots, since a line that has passed cannot be
    // searched again.
    explicit TraceWatch(const std::vector<sim::ScenarioStep>& steps)
    {
        for (const sim::ScenarioStep& step : steps)
            if (step.action == sim::ScenarioAction::CheckTrace &&
                std::find(m_texts.begin(), m_texts.end(), step.text) == m_texts.end())
                m_texts.push_back(step.text);
        m_seen.assign(m_texts.size(), false);
    }
    void See(std::string_view line)
    {
        // A plain substring search, not a pattern. Once a text has been found its flag stays set
        // and later lines are no longer searched for it.
        for (size_t i = 0; i < m_texts.size(); ++i)
            if (!m_seen[i] && line.find(m_texts[i]) != std::string_view::npos) m_seen[i] = true;
    }
    // Whether a line so far held text (one of the checks').
    bool Seen(const std::string& text) const
    {
        for (size_t i = 0; i < m_texts.size(); ++i)
            if (m_texts[i] == text) return m_seen[i];
        // Not reached for a text of the steps the watch was built from, which is where Runner
        // takes its texts from.
        return false;
    }

private:
    // m_seen[i] belongs to m_texts[i]; neither changes size after the constructor.
    std::vector<std::string> m_texts;
    std::vector<bool> m_seen;
};

// A step that could not be carried out or a check that failed: exit 1.
struct StepFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The last samples of an output, for level checks.
class Recent {
public:
    // Lets the buffer grow to twice kKeep before cutting it back to the newest kKeep samples. The
    // move that an erase at the front costs is so paid once in a long while and not on each call.
    void Add(std::span<const int16_t> samples)
    {
        m_samples.insert(m_samples.end(), samples.begin(), samples.end());
        if (m_samples.size() > 2 * kKeep)
            m_samples.erase(m_samples.begin(), m_samples.end() - static_cast<ptrdiff_t>(kKeep));
    }
    // Asks for at most what is there, so an output that has just begun gives a shorter span and
    // one without samples an empty one. The span points into the buffer and is valid until the
    // next Add.
    std::span<const int16_t> Last(size_t count) const
    {
        count = std::min(count, m_samples.size());
        return {m_samples.data() + m_samples.size() - count, count};
    }

private:
    // This counts samples, not time: 960000 of them are 10 s in stereo at 48 kHz but 20 s in mono.
    // A longer level window is shortened to what is kept.
    static constexpr size_t kKeep = 48000 * 2 * 10;  // 10 s of 48 kHz stereo
    std::vector<int16_t> m_samples;
};

// What is kept of a stream under its scenario name. The record outlives the stream's closing, so
// that checks after a close step can still compare its data and counts.
struct StreamRecord {
    std::unique_ptr<sim::Stream> stream;
    bool capture = false;
    uint32_t rate = 48000;
    uint16_t channels = 2;
    std::vector<uint8_t> input;     // what was played, or what the capture's input carries
    std::vector<uint8_t> captured;  // capture: the data so far
    Recent recent;                  // capture: its last samples
    uint64_t droppedAtOpen = 0;     // the ADC's lost frames before it opened
    // Shared with the packet callback that Runner::Open installs. The record is moved into the map
    // after that, so a callback pointing into the record itself would be left dangling.
    std::shared_ptr<std::set<uint64_t>> finished = std::make_shared<std::set<uint64_t>>();  // packet ids
    // Moves newly captured data from the stream into the record, as bytes for the exact check and
    // as samples for the level check. It does nothing for playback, so callers need not ask which
    // kind they have.
    void Collect()
    {
        if (!capture || !stream) return;
        std::vector<uint8_t> bytes = stream->TakeCaptured();
        captured.insert(captured.end(), bytes.begin(), bytes.end());
        // Each pair of bytes is a sample, low byte first: 0x34 0x12 becomes 0x1234, and 0xFF 0xFF
        // becomes -1 through the cast to a signed type.
        std::vector<int16_t> samples(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        recent.Add(samples);
    }
};

// Writes the low byte first, the order in which Collect and the DAC callback read samples back; -2
// becomes 0xFE 0xFF.
void PutSample(std::vector<uint8_t>& out, int16_t s)
{
    out.push_back(static_cast<uint8_t>(s & 0xFF));
    out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
}

// The signal as 16-bit little-endian samples of `channels` channels. A file
// is read with libsndfile; its first channel feeds a mono stream, its last
// the right side of a stereo one.
std::vector<uint8_t> SignalBytes(const sim::ScenarioSignal& signal, const std::filesystem::path& dir, uint32_t rate,
                                 uint16_t channels)
{
    // A signal that is neither a tone nor a file leaves this empty, which Open and Exact take to
    // mean that there is no input.
    std::vector<uint8_t> out;
    if (signal.kind == sim::ScenarioSignal::Kind::Tone) {
        const auto frames = static_cast<size_t>(std::llround(signal.seconds * rate));
        for (size_t i = 0; i < frames; ++i) {
            // The phase is computed from the frame's index and not added up, so rounding errors do
            // not build up over a long tone. At 1000 Hz and a rate of 48000 a period is 48 frames.
            const auto s = static_cast<int16_t>(
                std::lround(signal.peak * std::sin(2 * std::numbers::pi * signal.hz * static_cast<double>(i) / rate)));
            for (uint16_t c = 0; c < channels; ++c) PutSample(out, s);
        }
    } else if (signal.kind == sim::ScenarioSignal::Kind::File) {
        // A relative name is resolved against the scenario's directory; an absolute one replaces
        // it, as the path operator defines.
        const std::string path = (dir / signal.file).string();
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        // There is no handle to ask after a failed open, so libsndfile is asked with null for its
        // last error.
        if (!f) throw UsageError("cannot read '" + path + "': " + sf_strerror(nullptr));
        std::vector<short> frame(static_cast<size_t>(info.channels));
        // File frames become stream frames one for one, without resampling to `rate`. In a file of
        // four channels the left side takes channel 0 and the right channel 3; in a mono file both
        // take the only one.
        while (sf_readf_short(f, frame.data(), 1) == 1)
            for (uint16_t c = 0; c < channels; ++c) PutSample(out, frame[c == 0 ? 0 : frame.size() - 1]);
        sf_close(f);
    }
    return out;
}

// Leaves *input as it was for an unknown name; Open then turns the false into a usage error that
// lists the names.
bool ParseInput(const std::string& name, sim::RecordInput* input)
{
    static const std::map<std::string, sim::RecordInput> kInputs{
        {"mic", sim::RecordInput::Mic},         {"cd", sim::RecordInput::Cd},
        {"video", sim::RecordInput::Video},     {"aux", sim::RecordInput::Aux},
        {"line", sim::RecordInput::Line},       {"stereo_mix", sim::RecordInput::StereoMix},
        {"mono_mix", sim::RecordInput::MonoMix}, {"phone", sim::RecordInput::Phone}};
    auto it = kInputs.find(name);
    if (it == kInputs.end()) return false;
    *input = it->second;
    return true;
}

std::string Db(double db)
{
    // Infinity is written out here so that its spelling does not depend on the C library's printf.
    if (std::isinf(db)) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f dBFS", db);
    return text;
}

// Carries out the steps against one system, keeping the streams by name and the latest samples of
// the outputs through callbacks. A fault in the scenario leaves Do as UsageError and a failed
// action or check as StepFailed, which RunScenario turns into exit 2 and 1. The callbacks hold
// `this`, so the object has to stay where it was built, and the system must outlive it.
class Runner {
public:
    Runner(sim::System& system, const MachineOptions& machine, std::filesystem::path dir, const TraceWatch& watch)
        : m_system(system), m_machine(machine), m_dir(std::move(dir)), m_watch(&watch)
    {
        // Fill goes into m_dac as well, so a level check hears the gaps, but it is kept out of
        // m_dacData, which holds stream data alone.
        system.Dac().OnSamples([this](std::span<const uint8_t> bytes, bool fill) {
            std::vector<int16_t> samples(bytes.size() / 2);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            m_dac.Add(samples);
            // Fill after data is an underrun once more data follows it; the
            // fill before the first data and after the last is not.
            if (fill) {
                // A stereo frame of 16-bit samples is 4 bytes. After some data, 480 bytes of fill
                // leave 120 frames waiting here; the next data moves them to the underruns, and
                // without any more data they stay uncounted.
                if (m_dacBytes) m_dacFillSinceData += bytes.size() / 4;
                return;
            }
            m_dacUnderrunFrames += m_dacFillSinceData;
            m_dacFillSinceData = 0;
            // Counts all the data even after m_dacData has reached its limit, so that Exact still
            // notices a surplus it has not stored.
            m_dacBytes += bytes.size();
            if (m_dacData.size() < m_dacLimit)
                m_dacData.insert(m_dacData.end(), bytes.begin(),
                                 bytes.begin() + static_cast<ptrdiff_t>(std::min(bytes.size(), m_dacLimit - m_dacData.size())));
        });
        // The enum's value is the index into m_outputs, so the numbers in Level's kOutputs have to
        // follow the same order.
        system.Analog().OnFrames([this](sim::AnalogOutput output, std::span<const int16_t> samples) {
            m_outputs[static_cast<size_t>(output)].Add(samples);
        });
    }

    // The callbacks are taken back first, as both would otherwise go on using a Runner that no
    // longer exists.
    ~Runner()
    {
        m_system.Dac().OnSamples(nullptr);
        m_system.Analog().OnFrames(nullptr);
    }

    // RunScenario calls this after the last step, failed or not, and before the device is removed.
    // Captured data is taken out while the stream is still open.
    void Close()
    {
        for (auto& [name, record] : m_streams) {
            record.Collect();
            if (record.stream) record.stream->Close();
        }
    }

    // Returning normally means that the step passed; every other outcome is thrown.
    void Do(const sim::ScenarioStep& step)
    {
        switch (step.action) {
            case sim::ScenarioAction::Open: Open(step); break;
            case sim::ScenarioAction::State: {
                StreamRecord& r = Find(step.stream);
                Require(r.stream->SetState(static_cast<sim::StreamState>(step.state)), "the state change");
                break;
            }
            case sim::ScenarioAction::Mixer:
                // The step is put into the "node=value" form that the mixer settings are parsed
                // from.
                ApplyMixerSettings(m_system, m_machine, {step.node + "=" + step.value});
                break;
            case sim::ScenarioAction::Power: {
                Require(m_system.RequestPower(step.state), "the power request");
                const sim::PowerView view = m_system.PowerStatus();
                Detail("power state %s, codec 0x26 = %04X",
                            sim::PowerStateName(view.frameworkState).c_str(), view.powerDown);
                break;
            }
            case sim::ScenarioAction::Wait:
                // Waiting for a drain ends as soon as the stream is through its data and fails
                // after the timeout; the other form lets a fixed virtual time go by.
                if (step.untilDrained) {
                    StreamRecord& r = Find(step.stream);
                    if (!r.stream->Drain(step.timeoutNs))
                        throw StepFailed(step.stream + " did not drain in " + Ms(step.timeoutNs));
                } else {
                    m_system.RunFor(step.waitNs);
                }
                break;
            case sim::ScenarioAction::Cancel: Cancel(step); break;
            case sim::ScenarioAction::CheckPackets: {
                // Any and not Find, since packet counts are often of interest after the stream was
                // closed.
                StreamRecord& r = Any(step.stream);
                const uint64_t completed = r.stream->CompletedPackets(), cancelled = r.stream->CancelledPackets();
                Detail("%llu completed, %llu cancelled", static_cast<unsigned long long>(completed),
                            static_cast<unsigned long long>(cancelled));
                // A count the step leaves out is not compared; one that is given has to match
                // exactly, not as a minimum.
                if ((step.completed && *step.completed != completed) || (step.cancelled && *step.cancelled != cancelled))
                    throw StepFailed(step.stream + " has " + std::to_string(completed) + " packet(s) completed and " +
                                     std::to_string(cancelled) + " cancelled");
                break;
            }
            case sim::ScenarioAction::Close: {
                StreamRecord& r = Find(step.stream);
                // Collected once before the close and once after it, so that data handed over
                // during the close is kept too. The record stays in the map.
                r.Collect();
                r.stream->Close();
                r.Collect();
                break;
            }
            case sim::ScenarioAction::CheckExact: Exact(step); break;
            case sim::ScenarioAction::CheckLevel: Level(step); break;
            case sim::ScenarioAction::CheckTrace:
                // The two are equal in just the failing cases: the text was seen and should be
                // absent, or it was not seen and should be there.
                if (m_watch->Seen(step.text) == step.absent)
                    throw StepFailed(std::string("the trace ") + (step.absent ? "has" : "has no line with") + " \"" +
                                     step.text + "\"");
                break;
            case sim::ScenarioAction::CheckNoUnderrun: NoUnderrun(step); break;
            case sim::ScenarioAction::CheckNoFindings:
                if (!m_system.Violations().empty())
                    throw StepFailed(std::to_string(m_system.Violations().size()) +
                                     " verifier finding(s), the first: " + m_system.Violations().front());
                break;
        }
    }

    // Static and public because RunScenario stamps its own lines with it; 1500000 ns give "1.500
    // ms".
    static std::string Ms(uint64_t ns)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
        return text;
    }

private:
    // For calls that the scenario may rightly make but the driver can refuse, hence StepFailed and
    // not UsageError.
    static void Require(int32_t status, const std::string& what)
    {
        if (!NT_SUCCESS(status)) throw StepFailed(what + " failed: " + sim::DescribeStatus(status));
    }

    StreamRecord& Find(const std::string& name)
    {
        auto it = m_streams.find(name);
        if (it == m_streams.end() || !it->second.stream) throw UsageError("no stream named '" + name + "' is open");
        return it->second;
    }

    // A stream opened before, closed or not.
    StreamRecord& Any(const std::string& name)
    {
        auto it = m_streams.find(name);
        if (it == m_streams.end()) throw UsageError("no stream named '" + name + "' was opened");
        return it->second;
    }

    void Cancel(const sim::ScenarioStep& step)
    {
        StreamRecord& r = Find(step.stream);
        uint64_t id = step.packet;
        // Packet 0 stands for no packet given, which works because the ids begin at 1.
        if (!id) {
            // The oldest one submitted and not finished; ids count from 1.
            const uint64_t submitted = r.finished->size() + r.stream->Outstanding();
            // Packets can finish out of order, so the first gap is searched for: with 1, 2 and 4
            // finished and two outstanding, five were submitted and packet 3 is the oldest.
            for (uint64_t i = 1; i <= submitted && !id; ++i)
                if (!r.finished->count(i)) id = i;
            if (!id) throw StepFailed(step.stream + " has no packet queued");
        }
        const int32_t status = r.stream->Cancel(id);
        // Printed before the status is judged, so a refused cancel still shows which packet it was
        // for.
        Detail("packet %llu: %s", static_cast<unsigned long long>(id),
                    sim::DescribeStatus(status).c_str());
        Require(status, "the cancel");
    }

    // Opens a stream and starts feeding it. The record is built locally and enters the map at the
    // very end, so a step that fails on the way leaves an earlier record of that name untouched.
    void Open(const sim::ScenarioStep& step)
    {
        // A name may be used again once its stream is closed; the new record then replaces the old
        // one.
        if (auto it = m_streams.find(step.stream); it != m_streams.end() && it->second.stream && it->second.stream->Open())
            throw UsageError("a stream named '" + step.stream + "' is already open");
        StreamRecord record;
        record.rate = step.rate;
        record.channels = step.channels;
        // Made before the stream is opened, so an unreadable file is reported without a stream
        // having been started.
        record.input = SignalBytes(step.input, m_dir, step.rate, step.channels);
        sim::RecordInput feed{};
        const bool capture = step.pin != sim::kPinPlayback;
        if (capture && step.feed.empty()) {
            // Without a `feed`, the signal goes where the recording comes
            // from: the input the record mux selects (its left side), or the
            // microphone for the mic pin.
            const uint16_t select = m_system.Machine().CodecRegister(0, 0x1A);
            // Bits 8 to 10 of the register select the left source, so 0x0400 gives 4. The cast
            // relies on RecordInput being numbered as the register's field is.
            feed = step.pin == sim::kPinMic ? sim::RecordInput::Mic : static_cast<sim::RecordInput>((select >> 8) & 7);
        } else if (capture && !ParseInput(step.feed, &feed)) {
            throw UsageError("'feed' must be mic, cd, video, aux, line, stereo_mix, mono_mix or phone, not '" +
                             step.feed + "'");
        }
        sim::PcmFormat format{step.rate, step.channels, step.bits};
        auto open = sim::Stream::Open(m_system, step.pin, format);
        Require(open.status, "the open");
        record.stream = std::move(open.stream);
        record.capture = record.stream->Capture();
        record.droppedAtOpen = m_system.Adc().DroppedFrames();
        // Installed before feeding starts, so no finished packet is missed; Cancel depends on the
        // set being complete.
        record.stream->OnPacket([finished = record.finished](const sim::PacketResult& r, std::span<const uint8_t>) {
            finished->insert(r.id);
        });
        const sim::FeedOptions feedOptions{.packetBytes = step.packetBytes,
                                           .queueDepth = step.queueDepth,
                                           .starveEvery = step.starveEvery,
                                           .starveForNs = step.starveMs * 1'000'000};
        if (record.capture) {
            if (!record.input.empty()) {
                // The input carries the signal as stereo samples.
                std::vector<int16_t> stereo;
                const size_t frameBytes = 2u * step.channels;
                for (size_t i = 0; i + frameBytes <= record.input.size(); i += frameBytes) {
                    const auto left = static_cast<int16_t>(record.input[i] | (record.input[i + 1] << 8));
                    // The right sample is the last of the frame. For mono the frame has 2 bytes
                    // and r equals i, which doubles the left sample; for stereo r is i + 2.
                    const size_t r = i + frameBytes - 2;
                    const auto right = static_cast<int16_t>(record.input[r] | (record.input[r + 1] << 8));
                    stereo.push_back(left);
                    stereo.push_back(right);
                }
                // The signal is put in place before the capture is fed, so that the recording can
                // begin with its first frame as Exact expects.
                m_system.Adc().SetSamples(feed, std::move(stereo));
            }
            // Half a second at 48000 in stereo is 24000 frames, or 96000 bytes.
            const auto frames = static_cast<uint64_t>(std::llround(step.captureSeconds * step.rate));
            record.stream->FeedCapture(frames * 2u * step.channels, feedOptions);
        } else {
            // The playback counters begin anew ahead of the feed, so Exact and NoUnderrun do not
            // count what an earlier stream played.
            m_dacData.clear();
            m_dacBytes = 0;
            m_dacFillSinceData = 0;
            m_dacUnderrunFrames = 0;
            // Room for the input and 64 KiB more, which bounds the memory if far more data than
            // expected arrives.
            m_dacLimit = record.input.size() + (1u << 16);
            record.stream->Feed(record.input, feedOptions);
        }
        m_streams[step.stream] = std::move(record);
    }

    // Compares a stream's data with its input byte by byte, first the part both have and then the
    // length. Playback is judged by what reached the DAC without the fill, so a gap alone does not
    // fail here; NoUnderrun looks for those.
    void Exact(const sim::ScenarioStep& step)
    {
        StreamRecord& r = Any(step.stream);
        r.Collect();
        if (r.input.empty()) throw UsageError("stream '" + step.stream + "' has no input to compare with");
        const std::vector<uint8_t>& got = r.capture ? r.captured : m_dacData;
        const uint64_t gotBytes = r.capture ? r.captured.size() : m_dacBytes;
        // Playback: all of the input and nothing more. Capture: what was
        // recorded is the start of the input (the input may be longer).
        const size_t n = std::min(got.size(), r.input.size());
        // When the common part is equal, mismatch returns its end, so the test below is true only
        // for a real difference.
        const auto diff = std::mismatch(got.begin(), got.begin() + static_cast<ptrdiff_t>(n), r.input.begin());
        if (diff.first != got.begin() + static_cast<ptrdiff_t>(n)) {
            // The byte's position divided by the frame size gives the frame: byte 10 of a stereo
            // stream lies in frame 2.
            const auto at = static_cast<size_t>(diff.first - got.begin());
            throw StepFailed("byte " + std::to_string(at) + " (frame " + std::to_string(at / (2u * r.channels)) +
                             ") differs from the input");
        }
        // Playback that lost its tail passes the comparison above and is caught by this one. For a
        // capture an empty recording has to be refused here, since comparing nothing finds no
        // difference.
        if (r.capture ? gotBytes == 0 : gotBytes != r.input.size())
            throw StepFailed(std::string(r.capture ? "the stream recorded " : "the DAC received ") +
                             std::to_string(gotBytes) + " of the input's " + std::to_string(r.input.size()) + " bytes");
        Detail("%llu bytes exact", static_cast<unsigned long long>(gotBytes));
    }

    void NoUnderrun(const sim::ScenarioStep& step)
    {
        StreamRecord& r = Any(step.stream);
        if (r.capture) {
            r.Collect();
            // The ADC's count runs on over all streams, so the value noted at opening is
            // subtracted to leave the frames lost since then.
            const uint64_t lost = m_system.Adc().DroppedFrames() - r.droppedAtOpen;
            if (lost) throw StepFailed("the ADC lost " + std::to_string(lost) + " frames (an overrun)");
            Detail("no frame lost");
            return;
        }
        // Fill after the last data is still waiting in m_dacFillSinceData and does not fail the
        // check, so a stream that simply ended passes.
        if (m_dacUnderrunFrames)
            throw StepFailed("the DAC ran " + std::to_string(m_dacUnderrunFrames) +
                             " frames without data between " + step.stream + "'s samples (an underrun)");
        Detail("no underrun");
    }

    // Finds the output by name, takes the last windowMs of it and compares the level. The fixed
    // names are tried first, so a capture stream called "line" would not be reached.
    void Level(const sim::ScenarioStep& step)
    {
        static const std::map<std::string, size_t> kOutputs{{"line", 0}, {"headphone", 1}, {"mono", 2}};
        std::span<const int16_t> samples;
        double rate = m_system.Dac().RateHz();
        unsigned channels = 2;
        // A window of 100 ms at 48000 Hz is 4800 frames; the callers multiply by the channels, as
        // Last counts samples.
        const auto frames = [&](double hz) { return static_cast<size_t>(std::llround(hz * step.windowMs / 1000.0)); };
        if (step.output == "dac") {
            samples = m_dac.Last(2 * frames(rate));
        } else if (auto o = kOutputs.find(step.output); o != kOutputs.end()) {
            // Index 2 is the mono output with one sample to a frame. The analog outputs take their
            // rate from the DAC, which `rate` was set to.
            channels = o->second == 2 ? 1 : 2;
            samples = m_outputs[o->second].Last(channels * frames(rate));
        } else if (auto s = m_streams.find(step.output); s != m_streams.end() && s->second.capture) {
            // Fetches what has been captured so far, so that the window ends at the present and
            // not at the last check.
            s->second.Collect();
            channels = s->second.channels;
            samples = s->second.recent.Last(channels * frames(s->second.rate));
        } else {
            throw UsageError("'output' must be dac, line, headphone, mono or a capture stream, not '" + step.output + "'");
        }
        if (samples.empty()) throw StepFailed(step.output + " has produced nothing");
        const double db = sim::LevelDb(samples);
        Detail("%s: %s over %zu samples", step.output.c_str(), Db(db).c_str(), samples.size());
        // Written as "not within" so that a difference that is not a number, as between two
        // infinite levels, fails; a test with > would let it pass.
        if (!(std::fabs(db - step.dbfs) <= step.toleranceDb))
            throw StepFailed(step.output + " is at " + Db(db) + ", not within " + sim::ScenarioNumber(step.toleranceDb) +
                             " dB of " + Db(step.dbfs));
    }

    sim::System& m_system;
    const MachineOptions& m_machine;
    std::filesystem::path m_dir;
    const TraceWatch* m_watch;
    // Closed streams stay for the checks that use Any. A std::map does not move its elements, so a
    // StreamRecord& stays valid when other streams are added.
    std::map<std::string, StreamRecord> m_streams;
    Recent m_dac;
    Recent m_outputs[3];
    std::vector<uint8_t> m_dacData;  // data bytes since the last playback stream opened
    uint64_t m_dacBytes = 0;
    uint64_t m_dacFillSinceData = 0;   // fill frames since the last data
    uint64_t m_dacUnderrunFrames = 0;  // fill frames between data
    size_t m_dacLimit = 0;
};

}  // namespace

void RunArgs::AddTo(CLI::App& app)
{
    app.add_option("SCENARIO", file, "scenario file (TOML): [start] and [[step]] tables")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_flag("--trace", trace, "write the driver's trace to stderr as it is written");
    timeline.AddTo(app);
}

// Works in a fixed order: parse, build the options, boot, do the steps, close the streams, write
// the timeline, remove the device. The first two end with 2 before any system exists; after a good
// start a failed step still goes through all the rest, so leaks are counted then too.
int RunScenario(const RunArgs& args)
{
    RefuseOverlaps({{"SCENARIO", args.file}}, {{"--timeline", args.timeline.path}});
    const std::string text = ReadFile(args.file);
    auto parsed = sim::ParseScenario(text);
    if (auto* e = std::get_if<sim::ScenarioError>(&parsed)) {
        // An error of the whole file has no line to name.
        if (e->line)
            std::fprintf(stderr, "rilvex: %s:%u: %s\n", args.file.c_str(), e->line, e->message.c_str());
        else
            std::fprintf(stderr, "rilvex: %s: %s\n", args.file.c_str(), e->message.c_str());
        return 2;
    }
    const sim::Scenario& scenario = std::get<sim::Scenario>(parsed);
    const std::filesystem::path dir = std::filesystem::path(args.file).parent_path();
    const auto where = [&](uint32_t line) { return args.file + ":" + std::to_string(line) + ": "; };

    MachineOptions machine;
    machine.codec = scenario.start.codec;
    machine.codecId = scenario.start.codecId;
    machine.modem = scenario.start.modem;
    machine.debugMask = scenario.start.debugMask;
    machine.sets = scenario.start.settings;
    // Registry files are named relative to the scenario, not to the directory the tool was started
    // in.
    for (const auto& f : scenario.start.registry) machine.registryFiles.push_back((dir / f).string());
    sim::Options options;
    std::string error;
    // A settings file that cannot be read is a reason like the others.
    const auto build = [](const MachineOptions& m, sim::Options* out, std::string* why) {
        // Build can report a problem by returning false or by throwing; both come out as false
        // with a reason, so the search below can try a key without handlers of its own.
        try {
            return m.Build(out, why);
        } catch (const UsageError& e) {
            *why = e.what();
            return false;
        }
    };
    if (!build(machine, &options, &error)) {
        // The key at fault, found by building with each one alone, and the
        // message in the scenario's words.
        const sim::ScenarioStart& start = scenario.start;
        // These remain as they are when every key is fine alone and only the combination fails:
        // the error is then given at the [start] line in its original words.
        uint32_t line = start.line;
        std::string message = error;
        const auto fails = [&build](const MachineOptions& one, std::string* why) {
            sim::Options unused;
            return !build(one, &unused, why);
        };
        // Falls back to the line of [start] when the parser noted no line, or 0, for an entry.
        const auto lineOf = [&](const std::vector<uint32_t>& lines, size_t i) {
            return i < lines.size() && lines[i] ? lines[i] : start.line;
        };
        std::string why;
        MachineOptions one;
        // Each branch starts from a fresh MachineOptions with a single key set, so a failure can
        // only come from that key. The first key to fail is the one reported.
        if (one.codec = machine.codec; fails(one, &why)) {
            line = start.codecLine ? start.codecLine : line;
            message = why;
        } else if (one = {}, one.codecId = machine.codecId; fails(one, &why)) {
            line = start.codecIdLine ? start.codecIdLine : line;
            // Everything before the first colon is replaced by the key's name in the scenario. The
            // message must contain a colon, as substr throws when find returns npos; the same
            // holds for 'debug_mask' below and for the space in a setting's message.
            message = "'codec_id'" + why.substr(why.find(':'));
        } else if (one = {}, one.debugMask = machine.debugMask; fails(one, &why)) {
            line = start.debugMaskLine ? start.debugMaskLine : line;
            message = "'debug_mask'" + why.substr(why.find(':'));
        } else {
            for (size_t i = 0; i < machine.sets.size(); ++i)
                if (one = {}, one.sets = {machine.sets[i]}; fails(one, &why)) {
                    line = lineOf(start.settingLines, i);
                    message = "'settings' entry" + why.substr(why.find(' '));
                    break;
                }
            // The test of `line` takes the place of a break: once a setting or a file has moved it
            // away from the [start] line, no further file is tried.
            for (size_t i = 0; i < machine.registryFiles.size() && line == start.line; ++i)
                if (one = {}, one.registryFiles = {machine.registryFiles[i]}; fails(one, &why)) {
                    line = lineOf(start.registryLines, i);
                    message = why;
                }
        }
        std::fprintf(stderr, "rilvex: %s%s\n", where(line).c_str(), message.c_str());
        return 2;
    }
    options.machine.modemInD3 = scenario.start.modemInD3;
    // Built before the boot so that the start's own trace lines count for the checks. The trace
    // callback refers to it, and being declared before the system it is destroyed after it.
    TraceWatch watch(scenario.steps);
    const bool traceOut = args.trace && !QuietOutput();
    options.keepTrace = false;
    options.onTrace = [&watch, traceOut](std::string_view line) {
        // Comes before the test for output, so the checks work the same without --trace and with
        // --quiet.
        watch.See(line);
        if (!traceOut) return;
        // On stderr like every subcommand's trace; stdout is flushed first,
        // so on a terminal the lines still fall between the steps'.
        std::fflush(stdout);
        std::fprintf(stderr, "               | %.*s\n", static_cast<int>(line.size()), line.data());
    };
    options.onViolation = [](std::string_view v) {
        std::fprintf(stderr, "rilvex: verifier: %.*s\n", static_cast<int>(v.size()), v.data());
    };

    sim::System system(std::move(options));
    system.Machine().Log().Enable(false);  // it would grow with every stream
    const int32_t status = system.Boot();
    if (scenario.start.line)
        std::printf("[%12s] line %u: start: %s\n", Runner::Ms(system.NowNs()).c_str(), scenario.start.line,
                    sim::DescribeStatus(status).c_str());
    else
        std::printf("[%12s] start: %s\n", Runner::Ms(system.NowNs()).c_str(), sim::DescribeStatus(status).c_str());
    if (!NT_SUCCESS(status)) {
        std::fprintf(stderr, "rilvex: %sthe start failed: %s\n", where(scenario.start.line).c_str(),
                     sim::DescribeStatus(status).c_str());
        return 1;
    }
    // The scenario gives microseconds and the system takes nanoseconds. This is set after the
    // boot, so the start runs without the added latency.
    system.SetDpcLatency(scenario.start.dpcLatencyUs * 1000, scenario.start.dpcJitterUs * 1000, scenario.start.seed);

    const std::unique_ptr<sim::Timeline> timeline = args.timeline.Start(system);
    int result = 0;
    nlohmann::json steps = nlohmann::json::array();
    {
        // The inner block destroys the runner, with its streams and callbacks, before Remove
        // counts what is left; streams still held would otherwise be alive at that point.
        Runner runner(system, machine, dir, watch);
        for (const sim::ScenarioStep& step : scenario.steps) {
            g_details.clear();
            // The time is read before the step runs, so it is the step's beginning and agrees with
            // the line printed next.
            nlohmann::json entry{{"line", step.line},
                                 {"virtual_time_ms", static_cast<double>(system.NowNs()) / 1e6},
                                 {"step", sim::DescribeStep(step)}};
            std::printf("[%12s] line %u: %s\n", Runner::Ms(system.NowNs()).c_str(), step.line,
                        sim::DescribeStep(step).c_str());
            if (timeline) timeline->Mark("line " + std::to_string(step.line) + ": " + sim::DescribeStep(step), "step");
            // Flushed so that the step's line comes before anything the step writes to stderr.
            std::fflush(stdout);
            // A fault in the scenario gives 2 and any other exception, StepFailed among them,
            // gives 1. Nothing escapes past the runner's Close and the device's removal that way.
            try {
                runner.Do(step);
            } catch (const UsageError& e) {
                std::fprintf(stderr, "rilvex: %s%s\n", where(step.line).c_str(), e.what());
                entry["error"] = e.what();
                result = 2;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "rilvex: %sfailed: %s\n", where(step.line).c_str(), e.what());
                entry["failed"] = e.what();
                result = 1;
            }
            // The details found before a failure are kept with the entry, next to its "error" or
            // "failed" text.
            entry["details"] = g_details;
            entry["passed"] = result == 0;
            steps.push_back(std::move(entry));
            // Later steps build on earlier ones, so the first failure ends the run, and the failed
            // step is the last entry in the JSON.
            if (result) break;
        }
        runner.Close();
    }
    // Written between closing the streams and removing the device, so it covers the first and not
    // the second.
    args.timeline.Write(timeline.get());
    const uint32_t leaks = system.Remove();
    // Follows the removal because "leaks" and "passed" are not known before it.
    if (JsonOutput())
        WriteRealStdout(nlohmann::json{{"start", sim::DescribeStatus(status)},
                                       {"steps", steps},
                                       {"leaks", leaks},
                                       {"verifier_findings", system.Violations().size()},
                                       {"passed", result == 0 && !leaks && system.Violations().empty()},
                                       {"virtual_time_ms", static_cast<double>(system.NowNs()) / 1e6}}
                            .dump(2) +
                        "\n");
    if (leaks || !system.Violations().empty()) {
        std::fprintf(stderr, "rilvex: %u allocation(s) leaked, %zu verifier finding(s)\n", leaks,
                     system.Violations().size());
        // A failed step's own status wins, so a scenario error stays 2 even with a leak; a leak
        // alone turns 0 into 1.
        return result ? result : 1;
    }
    // Reached only without leaks and findings, so the line also says that the device went away
    // cleanly.
    if (!result) std::printf("[%12s] all %zu steps passed\n", Runner::Ms(system.NowNs()).c_str(), scenario.steps.size());
    return result;
}

}  // namespace tool
