// The scenario file reader: any text gives a scenario or an error with a
// line inside the text, never an exception or a crash; every step of a
// scenario read can be described, and one naming a stream names one.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    uint32_t lines = 1;
    for (char ch : text) lines += ch == '\n';
    const auto result = sim::ParseScenario(text);
    if (const auto* error = std::get_if<sim::ScenarioError>(&result)) {
        if (error->message.empty()) {
            std::fprintf(stderr, "an error without a message\n");
            std::abort();
        }
        if (error->line > lines) {
            std::fprintf(stderr, "error at line %u of a text of %u line(s): %s\n", error->line, lines,
                         error->message.c_str());
            std::abort();
        }
        return 0;
    }
    const auto& scenario = std::get<sim::Scenario>(result);
    for (const sim::ScenarioStep& step : scenario.steps) {
        if (step.line == 0 || step.line > lines) {
            std::fprintf(stderr, "a step at line %u of a text of %u line(s)\n", step.line, lines);
            std::abort();
        }
        if (sim::DescribeStep(step).empty()) {
            std::fprintf(stderr, "a step at line %u without a description\n", step.line);
            std::abort();
        }
    }
    return 0;
}
