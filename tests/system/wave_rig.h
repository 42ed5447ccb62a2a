// Helpers of the wave tests: a machine per sample-rate-conversion mode,
// the wave miniport reached directly, a port stream the test plays itself,
// and test audio.
#pragma once

#include <algorithm>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <platform/ports.h>

#include "fixture.h"
#include "sim/stream.h"
#include "wave/ichwave.h"

namespace systest {

// A machine whose codec bring-up chooses the given mode.
struct SrcRig {
    const char* name;
    machine::CodecModel model;
    std::vector<sim::RegValue> registry;
    ULONG mode;
    ULONG minRate;  // the PCM pins' range
    ULONG maxRate;
};

inline const std::vector<SrcRig>& SrcRigs()
{
    static const std::vector<SrcRig> rigs = {
        {"NoSrc", machine::CodecModel::Tesmar, {}, NoSrc, 48000, 48000},
        {"RequiredSrc", machine::CodecModel::Ulkova, {Byte("Pelk", "SrcType", 2)}, RequiredSrc, 44100,
         48000},
        {"StandardSrc",
         machine::CodecModel::Other,
         {Byte("Pendrix", "NonPendrixOverride", 1)},
         StandardSrc,
         8000,
         48000},
        {"FullSrc", machine::CodecModel::Ulkova, {}, FullSrc, 7200, 48000},
    };
    return rigs;
}

inline const SrcRig& Rig(ULONG mode)
{
    for (const auto& rig : SrcRigs())
        if (rig.mode == mode) return rig;
    return SrcRigs().front();
}

inline sim::Options RigOptions(const SrcRig& rig, std::optional<uint32_t> debugMask = {})
{
    sim::Options options = Machine(rig.model, rig.registry);
    options.debugMask = debugMask;
    return options;
}

inline PUNKNOWN WavePort(sim::System& system)
{
    auto& platform = system.Platform();
    for (ULONG i = 0; i < platform.SubdeviceCount(); ++i)
        if (std::u16string(platform.Subdevice(i).name) == u"Wave") return platform.Subdevice(i).port;
    return nullptr;
}

// The port's miniport, borrowed.
inline PMINIPORTWAVEPCI WaveMiniport(sim::System& system)
{
    PUNKNOWN miniport = nullptr;
    system.Enter([&] { miniport = plat::PortMiniport(WavePort(system)); });
    return static_cast<PMINIPORTWAVEPCI>(static_cast<PMINIPORT>(miniport));
}

inline std::vector<uint8_t> DataFormat(ULONG rate, USHORT channels = 2, USHORT bits = 16,
                                       USHORT tag = WAVE_FORMAT_PCM)
{
    return sim::MakeDataFormat({rate, channels, bits, tag});
}

// A port stream the test plays: it hands out the mappings queued in
// `mappings` and notes every tag that comes and goes. Not reference
// counted: it lives as long as the test.
class TestPortStream final : public IPortWavePciStream {
public:
    struct Mapping {
        ULONGLONG physical;
        ULONG bytes;
        ULONG flags;
    };

    NTSTATUS QueryInterface(REFIID iid, PVOID* out) override
    {
        if (iid == IID_IUnknown || iid == IID_IPortWavePciStream) {
            *out = this;
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return ++references; }
    ULONG Release() override { return --references; }

    NTSTATUS GetMapping(PVOID tag, PPHYSICAL_ADDRESS physical, PVOID* virtualAddress, PULONG bytes,
                        PULONG flags) override
    {
        if (mappings.empty()) return STATUS_UNSUCCESSFUL;
        Mapping m = mappings.front();
        mappings.pop_front();
        physical->QuadPart = LONGLONG(m.physical);
        *virtualAddress = nullptr;
        *bytes = m.bytes;
        *flags = m.flags;
        obtained.push_back(ULONG_PTR(tag));
        return STATUS_SUCCESS;
    }
    NTSTATUS ReleaseMapping(PVOID tag) override
    {
        released.push_back(ULONG_PTR(tag));
        return STATUS_SUCCESS;
    }
    NTSTATUS TerminatePacket() override
    {
        ++terminated;
        return STATUS_SUCCESS;
    }

    std::deque<Mapping> mappings;
    std::vector<ULONG_PTR> obtained;
    std::vector<ULONG_PTR> released;
    int terminated = 0;
    LONG references = 0;
};

// A stream made by calling the miniport's NewStream directly, past the
// port's pin and format checks. Released with the object.
struct DirectStream {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PMINIPORTWAVEPCISTREAM stream = nullptr;
    PDMACHANNEL channel = nullptr;
    PSERVICEGROUP group = nullptr;
    sim::System* system = nullptr;

    DirectStream() = default;
    DirectStream(const DirectStream&) = delete;
    DirectStream& operator=(const DirectStream&) = delete;
    ~DirectStream() { Release(); }

    void Release()
    {
        if (!system) return;
        system->Enter([&] {
            if (stream) stream->Release();
            if (channel) channel->Release();
            if (group) group->Release();
        });
        stream = nullptr;
        channel = nullptr;
        group = nullptr;
    }
};

inline void NewStreamDirect(sim::System& system, TestPortStream& port, ULONG pin, BOOLEAN capture,
                            std::vector<uint8_t> format, DirectStream& out)
{
    out.system = &system;
    PMINIPORTWAVEPCI miniport = WaveMiniport(system);
    system.Enter([&] {
        out.status = miniport->NewStream(&out.stream, nullptr, NonPagedPool, &port, pin, capture,
                                         reinterpret_cast<PKSDATAFORMAT>(format.data()), &out.channel,
                                         &out.group);
    });
}

// Pseudo-random 16-bit stereo frames, never a run of zeros.
inline std::vector<uint8_t> Noise(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> data(bytes & ~size_t(3));
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x | 1);
    }
    return data;
}

// What the DAC received, fill included (DacTap::Capture with fill), begins
// with `data` whole: no fill was sent between two pieces of it, so the
// output has no gap. What follows it is the fill after the end.
inline void ExpectNoGap(const std::vector<uint8_t>& received, const std::vector<uint8_t>& data)
{
    ASSERT_GE(received.size(), data.size());
    const auto mismatch = std::mismatch(data.begin(), data.end(), received.begin());
    EXPECT_TRUE(mismatch.first == data.end())
        << "the DAC's samples leave the data at byte " << (mismatch.first - data.begin()) << " of "
        << data.size();
}

}  // namespace systest
