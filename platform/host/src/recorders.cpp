/*
 * Takes in trace lines and verifier findings, appends them in order of arrival (trace lines only
 * while keeping is on) and passes each one to a callback when one is set.
 */
#include <platform/host.h>

namespace plat::host {

void TraceRecorder::Line(const char* text, size_t length)
{
    if (!m_keep) {
        // Nothing is stored on this path, so the view points into the caller's own buffer.
        if (m_callback)
            m_callback(std::string_view(text, length));
        return;
    }
    m_lines.emplace_back(text, length);
    if (m_callback)
        m_callback(m_lines.back());
}

void VerifierRecorder::Violation(const char* call, const char* message)
{
    m_violations.push_back(std::string(call) + ": " + message);
    if (m_callback)
        m_callback(m_violations.back());
}

bool VerifierRecorder::Contains(std::string_view text) const
{
    for (const auto& v : m_violations)
        if (v.find(text) != std::string::npos)
            return true;
    return false;
}

}  // namespace plat::host
