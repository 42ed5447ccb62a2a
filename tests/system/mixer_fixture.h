// A started device with a client on its filters, for the mixer's tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "mixer/mixtables.h"
#include "sim/mixer.h"

namespace systest {

// Codec register byte offsets the mixer drives.
inline constexpr uint16_t kMasterReg = 0x02, kHPhoneReg = 0x04, kMonoReg = 0x06, kBeepReg = 0x0A,
                          kMicReg = 0x0E, kCdReg = 0x12, kPcmReg = 0x18, kRecordSelectReg = 0x1A,
                          kRecordGainReg = 0x1C, kGeneralPurposeReg = 0x20, k3dReg = 0x22;

// A test calls Boot first, because the helpers below dereference system and client, which stay
// empty until then. Get and Set also fail the test when a reply reports an overrun.
class MixerTest : public ::testing::Test {
protected:
    // Boots the machine with the registry given; false (and a failure) when
    // the start does not succeed.
    void Boot(std::vector<sim::RegValue> registry = {}, std::optional<uint8_t> technique3d = {},
              std::optional<uint32_t> debugMask = {})
    {
        sim::Options options = Machine(machine::CodecModel::Ulkova, std::move(registry));
        options.machine.primary.technique3d = technique3d;
        options.debugMask = debugMask;
        system.emplace(std::move(options));
        ASSERT_EQ(system->Boot(), STATUS_SUCCESS) << TraceText(*system);
        // The client is made only after a successful start, since a failed one returns at the
        // assertion above.
        client.emplace(*system);
    }

    void TearDown() override
    {
        // A test that never booted, or whose start failed, has no removal to check.
        if (system && system->Started()) ExpectCleanRemoval(*system);
    }

    std::optional<int32_t> Get(uint32_t node, uint32_t property, std::optional<int32_t> channel)
    {
        auto reply = client->Get(node, property, channel);
        EXPECT_FALSE(reply.overrun);
        // A refused request becomes nullopt, which compares unequal to any number a test expects.
        return reply.Ok() ? reply.Long() : std::nullopt;
    }
    int32_t Set(uint32_t node, uint32_t property, std::optional<int32_t> channel, int32_t value)
    {
        auto reply = client->Set(node, property, channel, value);
        EXPECT_FALSE(reply.overrun);
        return reply.status;
    }

    // Shadow counts in two-byte registers, so offset 0x18 is entry 12.
    uint16_t Reg(uint16_t offset) { return Shadow(*system, offset / 2); }
    size_t CodecWriteCount()
    {
        size_t n = 0;
        for (const auto& r : system->Machine().Log().Records())
            if (r.write && r.space == machine::Space::Codec) ++n;
        return n;
    }

    // Every node's every answer, to show that a request changed nothing.
    std::vector<std::optional<int32_t>> Cache()
    {
        // Both channels are asked of each volume and mute node, mono ones too. A refused channel
        // adds a nullopt, so two calls give lists of the same layout that can be compared
        // directly.
        std::vector<std::optional<int32_t>> values;
        for (uint32_t node = 0; node < WSS_NODE_COUNT; ++node) {
            switch (MixerNode[node].Kind) {
                case NODE_VOLUME:
                    values.push_back(Get(node, sim::kPropVolumeLevel, 0));
                    values.push_back(Get(node, sim::kPropVolumeLevel, 1));
                    break;
                case NODE_MUTE:
                    values.push_back(Get(node, sim::kPropMute, 0));
                    values.push_back(Get(node, sim::kPropMute, 1));
                    break;
                case NODE_AGC: values.push_back(Get(node, sim::kPropAgc, 0)); break;
                case NODE_MUX: values.push_back(Get(node, sim::kPropMuxSource, std::nullopt)); break;
                case NODE_SUM: break;
            }
        }
        return values;
    }

    // client is built on *system and declared after it, so it is destroyed first.
    std::optional<sim::System> system;
    std::optional<sim::FilterClient> client;
};

// Decibels in units of 1/65536, so Db(-34.5) is -2260992. The cast cuts towards zero, which loses
// nothing for the halves and quarters of a dB the tests use.
inline constexpr int32_t Db(double db) { return static_cast<int32_t>(db * 65536); }

}  // namespace systest
