// Record of every register access the CPU makes to the controller.
#pragma once

#include <cstdint>
#include <vector>

namespace machine {

enum class Space : uint8_t { Codec, BusMaster };

struct AccessRecord {
    uint64_t timeNs = 0;  // when the access arrived
    Space space = Space::Codec;
    uint16_t offset = 0;  // within the space
    uint8_t width = 0;    // bytes: 1, 2 or 4
    bool write = false;
    uint32_t value = 0;       // read or written, as the CPU saw it
    uint32_t repeat = 1;      // identical consecutive reads folded into this record
    uint64_t lastTimeNs = 0;  // arrival of the last of them
};

// Polling loops read the same register thousands of times with the same
// answer; those reads fold into one record so that a device start stays a
// short log.
class AccessLog {
public:
    void Enable(bool enabled) { m_enabled = enabled; }
    bool Enabled() const { return m_enabled; }
    const std::vector<AccessRecord>& Records() const { return m_records; }
    void Clear() { m_records.clear(); }

    void Append(uint64_t timeNs, Space space, uint16_t offset, uint8_t width, bool write,
                uint32_t value)
    {
        if (!m_enabled)
            return;
        if (!write && !m_records.empty()) {
            AccessRecord& last = m_records.back();
            if (!last.write && last.space == space && last.offset == offset &&
                last.width == width && last.value == value) {
                ++last.repeat;
                last.lastTimeNs = timeNs;
                return;
            }
        }
        m_records.push_back({timeNs, space, offset, width, write, value, 1, timeNs});
    }

private:
    bool m_enabled = true;
    std::vector<AccessRecord> m_records;
};

}  // namespace machine
