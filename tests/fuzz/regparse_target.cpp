// The settings parsers, then a start with what they parsed. The first byte
// chooses the form: a .reg file, or lines each given as one --set option.
// Values the parser accepts go into the driver's key, and the device starts
// and is removed with them: any verifier finding or pool left behind aborts.
// A start may fail (settings can refuse the codec); that is the driver's
// answer, not a finding.
#include <string>
#include <variant>

#include "fuzz_input.h"
#include "fuzz_system.h"

namespace {

// The settings of the input, or nothing when the parser refuses them.
std::optional<std::vector<sim::RegValue>> Parse(fuzz::Input& in)
{
    const bool file = in.Bool();
    const std::string_view text = in.Rest();
    if (file) {
        auto parsed = sim::ParseRegFile(text);
        if (auto* e = std::get_if<sim::RegParseError>(&parsed)) {
            (void)sim::DescribeRegParseError(*e);
            return std::nullopt;
        }
        return std::get<sim::RegFile>(std::move(parsed)).values;
    }
    std::vector<sim::RegValue> values;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        auto parsed = sim::ParseRegAssignment(text.substr(at, end - at));
        if (std::holds_alternative<sim::RegParseError>(parsed)) return std::nullopt;
        values.push_back(std::get<sim::RegValue>(std::move(parsed)));
        at = end + 1;
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    auto values = Parse(in);
    if (!values) return 0;
    sim::System system(fuzz::FastStart(std::move(*values)));
    system.Boot();
    fuzz::RemoveOrAbort(system);
    return 0;
}
