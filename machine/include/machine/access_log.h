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
    void Clear()
    {
        m_records.clear();
        m_lastRead = 0;
    }

    void Append(uint64_t timeNs, Space space, uint16_t offset, uint8_t width, bool write,
                uint32_t value)
    {
        if (write) {
            if (m_enabled)
                Push({timeNs, space, offset, width, true, value, 1, timeNs}, 0);
            return;
        }
        AppendRead(ReadKey(space, offset, width, value), timeNs, space, offset, width, value);
    }

    // A read as one word (never 0): what a following read must match to fold.
    static constexpr uint64_t ReadKey(Space space, uint16_t offset, uint8_t width, uint32_t value)
    {
        return uint64_t{value} << 32 | uint64_t{offset} << 16 | uint64_t{width} << 8 |
               uint64_t{static_cast<uint8_t>(space)} << 1 | 1u;
    }
    // A read whose key the caller has kept.
    void AppendRead(uint64_t key, uint64_t timeNs, Space space, uint16_t offset, uint8_t width,
                    uint32_t value)
    {
        if (!m_enabled)
            return;
        if (key == m_lastRead) {
            AccessRecord& last = m_records.back();
            ++last.repeat;
            last.lastTimeNs = timeNs;
            return;
        }
        Push({timeNs, space, offset, width, false, value, 1, timeNs}, key);
    }

private:
    // Out of line, so that a folding read stays a few instructions.
    [[gnu::noinline]] void Push(const AccessRecord& record, uint64_t key)
    {
        m_records.push_back(record);
        m_lastRead = key;
    }

    bool m_enabled = true;
    uint64_t m_lastRead = 0;  // the last record's key while it is a read, else 0
    std::vector<AccessRecord> m_records;
};

}  // namespace machine
