// One processor with a hook: a scheduler that lets nothing else run but
// hears every scheduling point of the system (lock taken or given back,
// register access, framework call) and runs the test's callback at the one
// it picks. What another processor would do in that window (a cancel, a
// deferred call, a fill) the callback does on the spot, so a race window
// is met on every run.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <platform/system.h>

#include "sim/system.h"

namespace systest {

class PointHook final : public plat::Scheduler {
public:
    // Returns true once it has done its work: it is not called again.
    using Callback = std::function<bool(Point point, const void* object, const char* what)>;

    PointHook(sim::System& system, Callback callback) : m_system(system), m_callback(std::move(callback))
    {
        m_system.Enter([&] { m_system.Platform().SetScheduler(this); });
    }
    ~PointHook() { Remove(); }
    PointHook(const PointHook&) = delete;
    PointHook& operator=(const PointHook&) = delete;

    void Remove()
    {
        if (!m_installed)
            return;
        m_installed = false;
        m_system.Enter([&] { m_system.Platform().SetScheduler(nullptr); });
    }
    bool Fired() const { return m_fired; }

    void At(Point point, const void* object, const char* what) override
    {
        if (m_fired || m_inside || !m_callback)
            return;
        m_inside = true;
        m_fired = m_callback(point, object, what);
        m_inside = false;
    }
    ULONG CurrentProcessor() override { return 0; }
    ULONG ProcessorCount() override { return 1; }
    void Spin(PKSPIN_LOCK, const char* call) override
    {
        // Nothing else runs: the owner can never give it back.
        std::fprintf(stderr, "PointHook: %s spins on a lock the hook's own processor holds\n", call);
        std::abort();
    }
    void Taken(PKSPIN_LOCK, const char*) override {}
    void Released(PKSPIN_LOCK) override {}
    ULONG InterruptTarget() override { return 0; }
    void SleepUntil(ULONGLONG dueNs) override
    {
        plat::System& platform = m_system.Platform();
        if (dueNs > platform.NowNs())
            platform.AdvanceTime(dueNs - platform.NowNs());
    }

private:
    sim::System& m_system;
    Callback m_callback;
    bool m_installed = true;
    bool m_inside = false;
    bool m_fired = false;
};

}  // namespace systest
