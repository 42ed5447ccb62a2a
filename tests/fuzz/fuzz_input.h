// The bytes of one fuzz input, taken from the front as the target needs
// them. Past the end every read gives zeros, so a target never has to ask
// whether enough is left; Empty() says when to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_at >= m_size; }
    size_t Left() const { return Empty() ? 0 : m_size - m_at; }

    uint8_t Byte() { return Empty() ? 0 : m_data[m_at++]; }
    bool Bool() { return Byte() & 1; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
    // A value below n (n > 0).
    uint32_t Below(uint32_t n) { return (n <= 256 ? Byte() : U32()) % n; }

    // Up to n bytes, fewer at the end of the input.
    std::vector<uint8_t> Bytes(size_t n)
    {
        const size_t take = n < Left() ? n : Left();
        std::vector<uint8_t> out(m_data + m_at, m_data + m_at + take);
        m_at += take;
        return out;
    }
    // Everything not yet taken, as text.
    std::string_view Rest()
    {
        std::string_view out(reinterpret_cast<const char*>(m_data) + m_at, Left());
        m_at = m_size;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace fuzz
