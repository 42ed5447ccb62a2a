/*
 * Turns 32-bit NTSTATUS values into text for people to read, by a search of one constant table
 * that both functions rely on.
 */
#include "sim/status.h"

#include <array>
#include <cstdio>
#include <utility>

namespace sim {

namespace {
// The array size is spelled out, so a new row needs it raised or the table won't compile.
constexpr std::array<std::pair<uint32_t, const char*>, 21> kNames{{
    {0x00000000u, "STATUS_SUCCESS"},
    {0x00000103u, "STATUS_PENDING"},
    {0x80000002u, "STATUS_DATATYPE_MISALIGNMENT"},
    {0x80000005u, "STATUS_BUFFER_OVERFLOW"},
    {0x8000001Au, "STATUS_NO_MORE_ENTRIES"},
    {0xC0000001u, "STATUS_UNSUCCESSFUL"},
    {0xC0000002u, "STATUS_NOT_IMPLEMENTED"},
    {0xC000000Du, "STATUS_INVALID_PARAMETER"},
    {0xC0000010u, "STATUS_INVALID_DEVICE_REQUEST"},
    {0xC0000023u, "STATUS_BUFFER_TOO_SMALL"},
    {0xC0000034u, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {0xC000009Au, "STATUS_INSUFFICIENT_RESOURCES"},
    {0xC00000B5u, "STATUS_IO_TIMEOUT"},
    {0xC00000BBu, "STATUS_NOT_SUPPORTED"},
    {0xC0000120u, "STATUS_CANCELLED"},
    {0xC0000148u, "STATUS_INVALID_LEVEL"},
    {0xC0000182u, "STATUS_DEVICE_CONFIGURATION_ERROR"},
    {0xC0000184u, "STATUS_INVALID_DEVICE_STATE"},
    {0xC0000185u, "STATUS_IO_DEVICE_ERROR"},
    {0xC0000225u, "STATUS_NOT_FOUND"},
    {0xC0000272u, "STATUS_NO_MATCH"},
}};
}  // namespace

// Returns a string literal the caller must not free, or null for a code not in the table.
const char* StatusName(int32_t status)
{
    // The cast lets a negative status match its unsigned code: -1073741823 is compared as
    // 0xC0000001.
    for (const auto& [code, name] : kNames)
        if (code == static_cast<uint32_t>(status)) return name;
    return nullptr;
}

// 0x103 gives "STATUS_PENDING (0x00000103)"; an unlisted 5 gives just "0x00000005".
std::string DescribeStatus(int32_t status)
{
    // The text takes 11 bytes with its terminator.
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", static_cast<uint32_t>(status));
    const char* name = StatusName(status);
    return name ? std::string(name) + " (" + value + ")" : std::string(value);
}

}  // namespace sim
