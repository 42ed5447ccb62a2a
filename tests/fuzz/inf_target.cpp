// The INF reader: the text parsed, then everything the tool takes from it
// (the install's registry settings, the devices, the interfaces, the
// display names). None of it may crash, hang or read out of bounds; a
// refusal is a parse error with its line.
#include <variant>

#include "sim/inf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = sim::ParseInf(text);
    if (auto* e = std::get_if<sim::InfParseError>(&parsed)) {
        (void)sim::DescribeInfParseError(*e);
        return 0;
    }
    const sim::Inf& inf = std::get<sim::Inf>(parsed);
    (void)sim::InfDriverSettings(inf);
    (void)sim::InfDevices(inf);
    (void)sim::InfInterfaces(inf);
    (void)sim::InfMediaCategoryNames(inf);
    return 0;
}
