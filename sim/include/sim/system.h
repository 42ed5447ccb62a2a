// One running system: the simulated machine, the virtual platform and the
// driver wired together, with a small typed API for clients (tests, the tool,
// benchmarks): boot and remove the device, registry contents, traces,
// verifier findings, the register access log, virtual time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <machine/ich.h>

#include "sim/regfile.h"

struct IHw;
struct IPelk;
struct IIch;
struct IAdapterPowerManagement;

namespace plat {
class System;
struct EventSink;
namespace host {
class MapRegistry;
}
}  // namespace plat

namespace sim {

class DacTap;     // sim/stream.h
class AdcInputs;  // sim/stream.h
class AnalogPorts;  // sim/analog.h

// I/O bases the machine decodes; the default resource list hands them out.
inline constexpr uint32_t kNambar = 0xE000;   // codec (mixer) space, 256 bytes
inline constexpr uint32_t kNabmbar = 0xE400;  // bus-master space, 64 bytes
inline constexpr uint32_t kIrq = 11;

struct Resource {
    enum class Kind { Port, Interrupt, Memory, Dma };
    Kind kind = Kind::Port;
    uint64_t start = 0;   // port or memory start
    uint32_t length = 0;  // port or memory length
    uint32_t level = 0;   // interrupt level (untranslated), DMA channel
    uint32_t vector = 0;  // interrupt vector (translated)

    static Resource Port(uint64_t start, uint32_t length) { return {Kind::Port, start, length, 0, 0}; }
    static Resource Interrupt(uint32_t irq) { return {Kind::Interrupt, 0, 0, irq, 0x30 + irq}; }
    static Resource Memory(uint64_t start, uint32_t length) { return {Kind::Memory, start, length, 0, 0}; }
    static Resource Dma(uint32_t channel) { return {Kind::Dma, 0, 0, channel, 0}; }
};

// What the plug-and-play manager hands a started ICH audio function.
std::vector<Resource> DefaultResources();

struct Options {
    machine::Config machine;
    std::vector<RegValue> registry;         // under the device's driver key
    std::optional<uint32_t> debugMask;      // initial ulDebugOut; the driver's own default is 5
    std::vector<Resource> resources = DefaultResources();
    std::function<void(std::string_view)> onTrace;      // each trace line as it is written
    // false: the trace lines go to onTrace only; Trace() stays empty, so a
    // long run with a full debug mask keeps none of them in memory.
    bool keepTrace = true;
    std::function<void(std::string_view)> onViolation;  // each verifier finding
};

// The device's power state and what the hardware shows of it, read without
// touching the hardware or tracing.
struct PowerView {
    uint32_t frameworkState = 0;    // the framework's record: 1 = D0 ... 4 = D3, 0 before start
    uint32_t driverState = 0;       // the hardware object's m_DevicePowerState
    uint16_t powerDown = 0;         // codec register 0x26 as the primary codec holds it
    uint32_t globalControl = 0;     // GLOB_CNT
    bool ad3 = false;               // GLOB_STA bit 16, the audio side's power-down semaphore
    bool md3 = false;               // GLOB_STA bit 17, the modem side's
    bool accessNotAllowed = false;  // m_bAccessNotAllowed: register access refused
    bool ichPoweredDown = false;    // m_bIchPoweredDown
};

// "D0" to "D3" for 1 to 4, otherwise the value in decimal.
std::string PowerStateName(uint32_t deviceState);

class System {
public:
    explicit System(Options options = {});
    ~System();  // removes a device that is still there
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // DriverEntry, AddDevice and StartDevice, stopping at the first failure.
    int32_t Boot();
    int32_t LoadDriver();
    int32_t AddDevice();
    int32_t StartDevice();
    bool Started() const { return m_started; }

    // The framework lets go of the device; returns the number of pool
    // allocations left behind (each is also reported as a violation).
    uint32_t Remove();

    // Runs a span of virtual time.
    void RunFor(uint64_t ns);
    uint64_t NowNs() const;

    // Runs f with this system current on the calling thread, for clients that
    // call the driver's interfaces directly.
    template <class F>
    void Enter(F&& f)
    {
        using Call = std::remove_reference_t<F>;
        EnterCall([](void* call) { (*static_cast<Call*>(call))(); }, const_cast<void*>(static_cast<const void*>(&f)));
    }
    void EnterCall(void (*call)(void*), void* context);

    machine::Ich& Machine() { return *m_machine; }
    plat::System& Platform();
    plat::host::MapRegistry& Registry();
    void SetRegistryValue(const RegValue& value);

    const std::vector<std::string>& Trace() const;
    // Forgets the trace lines kept so far (a long run that never looks them
    // up keeps its memory bounded); onTrace still sees every line.
    void ClearTrace();
    const std::vector<std::string>& Violations() const;
    bool TraceContains(std::string_view text) const;
    // Index of the first trace line containing text at or after from, or -1.
    long FindTrace(std::string_view text, size_t from = 0) const;

    // The started device's hardware object, through the framework's power
    // management registration; null before a successful start. The pointers
    // are borrowed: no reference is added for the caller.
    IHw* Hw();
    IPelk* Pelk();
    IIch* Ich();
    IAdapterPowerManagement* Power();

    // Device power (sim/src/power.cpp). RequestPower delivers a device power
    // request through the framework, as the power manager would (1 = D0 ...
    // 4 = D3; any other value reaches the driver as it is), and returns the
    // framework's status.
    int32_t RequestPower(uint32_t deviceState);
    PowerView PowerStatus();
    // TurnOnSPDIF or TurnOffSPDIF of the hardware object; its status.
    int32_t SetSpdif(bool on);

    // The access log as CSV: time_ns,space,offset,width,dir,value,repeat.
    std::string AccessLogCsv() const;

    // Streaming (sim/stream.h): what the codec's DAC received, the codec's
    // ADC inputs, and the deferred-call latency: every service group's
    // Service runs fixedNs late, plus up to randomNs drawn from a generator
    // seeded with seed.
    DacTap& Dac();
    AdcInputs& Adc();
    // The analog inputs' signals and the outputs after the codec's mixer.
    AnalogPorts& Analog();
    void SetDpcLatency(uint64_t fixedNs, uint64_t randomNs = 0, uint64_t seed = 1);
    // Runs f (with this system current, at PASSIVE_LEVEL) once virtual time
    // reaches atNs during RunFor; at once on the next RunFor if already past.
    void ScheduleAt(uint64_t atNs, std::function<void()> f);
    // Interrupts the platform delivered to the device's service routines.
    uint64_t InterruptsTaken() const;

    // Observers, for a timeline (sim/timeline.h). The platform's spans of
    // work go to sink (null: nowhere); every port access the platform makes
    // goes to onAccess as it is made; DmaBytesWritten counts the sample
    // bytes each capture engine has written to memory.
    struct PortAccess {
        uint64_t nowNs;
        uint32_t port;
        uint8_t width;
        bool write;
        uint32_t value;
    };
    void SetEventSink(plat::EventSink* sink);
    void OnAccess(std::function<void(const PortAccess&)> onAccess);
    uint64_t DmaBytesWritten(machine::Box box) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<machine::Ich> m_machine;
    bool m_driverLoaded = false;
    bool m_deviceAdded = false;
    bool m_started = false;
    bool m_removed = false;
};

}  // namespace sim
