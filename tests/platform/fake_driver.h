// A minimal adapter driver for framework tests: it registers with the
// framework and hands its start to whatever the test sets.
#pragma once

#include <functional>

#include <portcls.h>

#include "harness.h"

namespace platform_test {

struct FakeDriver {
    using Start = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP, PRESOURCELIST)>;

    Start start;
    ULONG maxObjects = 2;
    ULONG extensionSize = 0;
    PDEVICE_OBJECT pdo = nullptr;
    PUNICODE_STRING registryPath = nullptr;

    // The driver's entry points are plain functions; they find the test's
    // driver through the calling thread.
    static inline thread_local FakeDriver* current = nullptr;

    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
    {
        current->registryPath = path;
        return PcInitializeAdapterDriver(driver, path, AddDevice);
    }
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
    {
        current->pdo = pdo;
        return PcAddAdapterDevice(driver, pdo, StartDevice, current->maxObjects,
                                  current->extensionSize);
    }
    static NTSTATUS StartDevice(PDEVICE_OBJECT fdo, PIRP irp, PRESOURCELIST resources)
    {
        return current->start ? current->start(fdo, irp, resources) : STATUS_SUCCESS;
    }
};

// A system with the fake driver loaded and its device added.
class DeviceTest : public PlatformTest {
protected:
    void SetUp() override
    {
        FakeDriver::current = &driver;
        ASSERT_EQ(Sys().LoadDriver(FakeDriver::DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(Sys().AddDevice(), STATUS_SUCCESS);
    }
    void TearDown() override { FakeDriver::current = nullptr; }

    PDEVICE_OBJECT Fdo() { return Sys().DeviceObject(); }

    FakeDriver driver;
};

}  // namespace platform_test
