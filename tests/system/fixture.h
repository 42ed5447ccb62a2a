// Shared helpers of the system tests: a machine with the driver on it, the
// registry values tests set, and views of the register access log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <platform/system.h>

#include "common/interfaces.h"
#include "sim/system.h"
#include <platform/host.h>

namespace systest {

inline sim::RegValue Binary(std::string key, std::string name, std::vector<uint8_t> data)
{
    return {std::move(key), std::move(name), sim::kRegBinary, std::move(data)};
}
inline sim::RegValue Byte(std::string key, std::string name, uint8_t value)
{
    return Binary(std::move(key), std::move(name), {value});
}
inline sim::RegValue Word(std::string key, std::string name, uint16_t value)
{
    return Binary(std::move(key), std::move(name), {uint8_t(value & 0xFF), uint8_t(value >> 8)});
}
inline sim::RegValue Dword(std::string key, std::string name, uint32_t value)
{
    return {std::move(key), std::move(name), sim::kRegDword,
            {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}};
}

inline sim::Options Machine(machine::CodecModel model, std::vector<sim::RegValue> registry = {})
{
    sim::Options options;
    options.machine.primary.model = model;
    options.registry = std::move(registry);
    return options;
}

// Values the CPU wrote to one register, in order.
inline std::vector<uint32_t> Writes(const sim::System& system, machine::Space space, uint16_t offset)
{
    std::vector<uint32_t> values;
    for (const auto& r : const_cast<sim::System&>(system).Machine().Log().Records())
        if (r.write && r.space == space && r.offset == offset) values.push_back(r.value);
    return values;
}
inline std::vector<uint32_t> CodecWrites(const sim::System& system, uint16_t offset)
{
    return Writes(system, machine::Space::Codec, offset);
}

// Number of CPU reads of one register (coalesced records count their repeats).
inline uint64_t Reads(sim::System& system, machine::Space space, uint16_t offset)
{
    uint64_t n = 0;
    for (const auto& r : system.Machine().Log().Records())
        if (!r.write && r.space == space && r.offset == offset) n += r.repeat;
    return n;
}

inline CODECCONFIGURATION Configuration(sim::System& system)
{
    CODECCONFIGURATION config{};
    IPelk* pelk = system.Pelk();
    if (pelk) system.Enter([&] { pelk->GetCodecConfiguration(&config); });
    return config;
}

inline USHORT Shadow(sim::System& system, int index)
{
    USHORT value = 0xDEAD;
    IPelk* pelk = system.Pelk();
    system.Enter([&] { pelk->PeekPelk(index, &value); });
    return value;
}

// Removes the device and checks that nothing was left behind and the
// verifier found nothing over the whole run.
inline void ExpectCleanRemoval(sim::System& system)
{
    EXPECT_EQ(system.Remove(), 0u) << "pool left behind at removal";
    EXPECT_TRUE(system.Violations().empty()) << "first finding: " << system.Violations().front();
}

// Live pool allocations of one tag.
inline ULONG LiveOfTag(sim::System& system, ULONG tag)
{
    plat::PoolTagUsage usage[plat::System::kMaxTags];
    ULONG n = system.Platform().PoolUsage(usage, plat::System::kMaxTags);
    for (ULONG i = 0; i < n; ++i)
        if (usage[i].tag == tag) return usage[i].allocations;
    return 0;
}

inline std::string TraceText(const sim::System& system)
{
    std::string text;
    for (const auto& line : system.Trace()) text += line + "\n";
    return text;
}

}  // namespace systest
