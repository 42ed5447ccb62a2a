// What the guest gives the platform core: port I/O by the processor's own
// instructions on the calibrated clock, and sinks that write the driver's
// trace and the verifier's findings to the console.
#pragma once

#include <stdint.h>

#include <platform/system.h>

namespace guest {

// The platform's clock runs ahead of the guest's clock when the driver
// stalls or delays: those advance it at once. Before each access the bus
// waits until the guest's clock has caught up, so the device sees the access
// no earlier than the driver's own time says; the access then reports as its
// cost the time the guest's clock was ahead, which moves the platform's clock
// on to the guest's. Both therefore agree at every access (to within the
// access itself, which the next one accounts for), and every wait the driver
// makes really passes before the device sees its next access.
class PortBus final : public plat::IoBus {
public:
    // The guest clock's reading that is the platform clock's zero.
    void SetOrigin(uint64_t guestNs) { m_originNs = guestNs; }
    uint64_t Accesses() const { return m_accesses; }

    // Returns the guest clock, relative to the origin, once it has reached
    // the platform clock's nowNs.
    ULONGLONG CatchUp(ULONGLONG nowNs);

    Result Read(ULONGLONG nowNs, ULONG port, UCHAR widthBytes) override;
    ULONGLONG Write(ULONGLONG nowNs, ULONG port, UCHAR widthBytes, ULONG value) override;

private:
    uint64_t m_originNs = 0;
    uint64_t m_accesses = 0;
};

// The device's level-triggered line as the platform's dispatcher sees it.
// While the line is quiet it stays unmasked, so its rise interrupts the
// processor at once and ends a halt; the vector's handler only masks it and
// notes the rise. The dispatcher finds it asserted at its next look (on the
// platform clock, caught up to the guest clock like the bus) and runs the
// driver's service routines at device level; once the controller's request
// register shows the line low again, it is unmasked. Between two accesses
// the dispatcher looks every kLookNs while it waits, so an interrupt is
// served at most that late.
class DeviceLine final : public plat::InterruptLine {
public:
    static constexpr ULONGLONG kLookNs = 250000;

    DeviceLine(PortBus& bus, unsigned line) : m_bus(bus), m_line(line) {}
    void Connect();
    void Disconnect();
    uint32_t Rises() const { return m_rises; }
    uint64_t Looks() const { return m_looks; }

    bool Asserted(ULONGLONG nowNs) override;
    ULONGLONG NextChangeNs(ULONGLONG nowNs) override;

private:
    static void OnInterrupt(void* context);

    PortBus& m_bus;
    unsigned m_line;
    volatile bool m_raised = false;
    volatile uint32_t m_rises = 0;
    uint64_t m_looks = 0;
};

// Each trace line as "trace: <line>".
class ConsoleTrace final : public plat::TraceSink {
public:
    void Line(const char* text, size_t length) override;
};

// Each finding as "verifier: <call>: <message>", counted.
class ConsoleVerifier final : public plat::VerifierSink {
public:
    void Violation(const char* call, const char* message) override;
    uint32_t Count() const { return m_count; }

private:
    uint32_t m_count = 0;
};

}  // namespace guest
