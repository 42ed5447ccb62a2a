// The guest side of the platform: the bus, the sinks, and the per-processor
// state the core reads. One processor, so the current system, the interrupt
// level and the spin-lock count are plain globals, and there is one thread.
#include "environment.h"

#include "console.h"
#include "cpu.h"
#include "interrupts.h"
#include "timer.h"

namespace guest {

// The origin turns platform time into guest time and back: with an origin of 1000 and nowNs of 500
// it waits for guest time 1500, and a reading of 1530 returns 530, which Read and Write report as
// a cost of 30.
ULONGLONG PortBus::CatchUp(ULONGLONG nowNs)
{
    return timer::WaitUntil(m_originNs + nowNs) - m_originNs;
}

plat::IoBus::Result PortBus::Read(ULONGLONG nowNs, ULONG port, UCHAR widthBytes)
{
    ULONGLONG cost = CatchUp(nowNs) - nowNs;
    ++m_accesses;
    auto p = (uint16_t)port;
    // A width other than 1 or 2 is taken as 4 bytes.
    ULONG value = widthBytes == 1 ? cpu::In8(p) : widthBytes == 2 ? cpu::In16(p) : cpu::In32(p);
    return {value, cost};
}

ULONGLONG PortBus::Write(ULONGLONG nowNs, ULONG port, UCHAR widthBytes, ULONG value)
{
    ULONGLONG cost = CatchUp(nowNs) - nowNs;
    ++m_accesses;
    auto p = (uint16_t)port;
    if (widthBytes == 1)
        cpu::Out8(p, (uint8_t)value);
    else if (widthBytes == 2)
        cpu::Out16(p, (uint16_t)value);
    else
        cpu::Out32(p, value);
    return cost;
}

void DeviceLine::Connect()
{
    m_raised = false;
    irq::Install(m_line, OnInterrupt, this);
}

void DeviceLine::Disconnect()
{
    // Installing null masks the line, so no later interrupt can set the flag again once it is
    // cleared.
    irq::Install(m_line, nullptr, nullptr);
    m_raised = false;
}

void DeviceLine::OnInterrupt(void* context)
{
    auto* self = static_cast<DeviceLine*>(context);
    // A level-triggered line left open would interrupt again right after the end-of-interrupt,
    // before the driver has quieted the device.
    irq::Mask(self->m_line);
    self->m_raised = true;
    self->m_rises = self->m_rises + 1;
}

bool DeviceLine::Asserted(ULONGLONG nowNs)
{
    m_bus.CatchUp(nowNs);
    ++m_looks;
    if (!m_raised)
        return false;
    if (irq::Requested(m_line))
        return true;
    // Cleared before the unmask, since a new rise may interrupt at once and clearing afterwards
    // would lose its mark.
    m_raised = false;
    irq::Unmask(m_line);
    return false;
}

ULONGLONG DeviceLine::NextChangeNs(ULONGLONG nowNs)
{
    return nowNs + (m_raised ? 1 : kLookNs);
}

void ConsoleTrace::Line(const char* text, size_t length)
{
    console::Write("trace: ", 7);
    console::Write(text, length);
    console::Write("\n", 1);
}

void ConsoleVerifier::Violation(const char* call, const char* message)
{
    ++m_count;
    console::Line("verifier", "%s: %s", call, message);
}

}  // namespace guest

namespace plat {

namespace {
System* g_current = nullptr;
KIRQL g_irql = PASSIVE_LEVEL;
ULONG g_locksHeld = 0;
}  // namespace

System* Current()
{
    return g_current;
}
void SetCurrent(System* system)
{
    g_current = system;
}
KIRQL& ThreadIrql()
{
    return g_irql;
}
ULONG_PTR ThreadId()
{
    return 1;
}
ULONG& ThreadLocksHeld()
{
    return g_locksHeld;
}

}  // namespace plat
