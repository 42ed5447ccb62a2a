// A bare system for unit tests of the platform: heap memory, an in-memory
// registry, recorded traces and verifier findings, an optional I/O bus, and
// the system current on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <platform/host.h>
#include <platform/system.h>

namespace platform_test {

// I/O ports that remember what was written and answer reads with a fixed
// value; every access costs the same.
class FakeBus final : public plat::IoBus {
public:
    struct Access {
        ULONGLONG nowNs;
        ULONG port;
        UCHAR width;
        bool write;
        ULONG value;
    };

    Result Read(ULONGLONG nowNs, ULONG port, UCHAR width) override
    {
        accesses.push_back({nowNs, port, width, false, readValue});
        return {readValue, costNs};
    }
    ULONGLONG Write(ULONGLONG nowNs, ULONG port, UCHAR width, ULONG value) override
    {
        accesses.push_back({nowNs, port, width, true, value});
        return costNs;
    }

    ULONG readValue = 0;
    ULONGLONG costNs = 0;
    std::vector<Access> accesses;
};

// A level-triggered line the test raises and lowers; it may announce when
// it will rise next. Looked() runs on every look at it, after a due rise.
class TestLine : public plat::InterruptLine {
public:
    bool Asserted(ULONGLONG nowNs) override
    {
        if (riseAtNs && nowNs >= riseAtNs) {
            asserted = true;
            riseAtNs = 0;
        }
        Looked();
        return asserted;
    }
    ULONGLONG NextChangeNs(ULONGLONG nowNs) override { return riseAtNs > nowNs ? riseAtNs : ~0ull; }

    bool asserted = false;
    ULONGLONG riseAtNs = 0;

protected:
    virtual void Looked() {}
    virtual ~TestLine() = default;
};

struct Harness {
    explicit Harness(bool withBus = true)
    {
        // Each test starts on a clean thread, whatever the last one left.
        plat::ThreadIrql() = PASSIVE_LEVEL;
        plat::ThreadLocksHeld() = 0;
        plat::Environment env = Env();
        if (!withBus) env.bus = nullptr;
        system = std::make_unique<plat::System>(env);
        scope = std::make_unique<plat::host::CurrentSystem>(system.get());
    }
    ~Harness() { Drop(); }

    // The harness's own recorders and memory, for a system a test makes
    // with more (a line, physical memory).
    plat::Environment Env()
    {
        plat::Environment env;
        env.bus = &bus;
        env.trace = &trace;
        env.verifier = &verifier;
        env.memory = &memory;
        env.registry = &registry;
        return env;
    }
    // Replaces the system by one made with env; the old one goes first,
    // as the current system while it is taken down.
    void Replace(const plat::Environment& env)
    {
        Drop();
        system = std::make_unique<plat::System>(env);
        scope = std::make_unique<plat::host::CurrentSystem>(system.get());
    }

    const std::vector<std::string>& Violations() const { return verifier.Violations(); }
    bool Flagged(std::string_view text) const { return verifier.Contains(text); }

    FakeBus bus;
    plat::host::HeapMemory memory;
    plat::host::MapRegistry registry;
    plat::host::TraceRecorder trace;
    plat::host::VerifierRecorder verifier;
    std::unique_ptr<plat::System> system;
    std::unique_ptr<plat::host::CurrentSystem> scope;

private:
    void Drop()
    {
        scope.reset();
        plat::host::CurrentSystem destroying(system.get());
        system.reset();
    }
};

// A test fixture with a fresh system per test.
class PlatformTest : public ::testing::Test {
protected:
    plat::System& Sys() { return *h.system; }
    Harness h;
};

}  // namespace platform_test
