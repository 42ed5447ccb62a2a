// The port-class framework's own state and internal entry points. Not part of
// the driver's API.
#pragma once

#include <platform/ports.h>
#include <platform/system.h>
#include <stdunk.h>

#include "../kernel/internal.h"

namespace plat::core {

// The base of framework objects that may be aggregated and hold themselves
// across calls into driver code: the hold is the object's own count, or
// its outer unknown's when it has one, as AddRef and Release would take it,
// without their calls through the outer unknown for an object of its own.
class CFrameworkUnknown : public CUnknown {
protected:
    explicit CFrameworkUnknown(PUNKNOWN outer) : CUnknown(outer), m_aggregated(outer != nullptr)
    {
    }
    // Whether the object has an outer unknown of another object, as it was
    // made (the outer unknown never changes).
    bool Aggregated() const { return m_aggregated; }
    void Hold()
    {
        if (Aggregated())
            GetOuterUnknown()->AddRef();
        else
            CountUp();
    }
    void Unhold()
    {
        if (Aggregated())
            GetOuterUnknown()->Release();
        else
            CountDown();
    }
    // The object's own count as AddReference and ReleaseReference keep it,
    // a drop that leaves it above zero inline and the rest there: a drop
    // from one or less is taken back and left to ReleaseReference, which
    // deletes the object or reports the count going below zero.
    ULONG CountUp() { return (ULONG)__atomic_add_fetch(&m_lRefCount, 1, __ATOMIC_ACQ_REL); }
    ULONG CountDown()
    {
        const LONG before = __atomic_fetch_sub(&m_lRefCount, 1, __ATOMIC_ACQ_REL);
        if (before > 1)
            return (ULONG)(before - 1);
        return CountDownFromOne();
    }

private:
    [[gnu::noinline]] ULONG CountDownFromOne()
    {
        __atomic_add_fetch(&m_lRefCount, 1, __ATOMIC_ACQ_REL);
        return ReleaseReference();
    }

    bool m_aggregated;
};

// What every port object of the framework keeps, whatever its class. Live
// ports are listed in their system's framework record, so the framework can
// tell its own ports from other objects without calling into them.
struct PortCore {
    PortCore* next;
    PortCore* prev;
    System* system;
    PUNKNOWN self;                    // the port as IUnknown
    PMINIPORT miniport;               // the interface queried at Init, referenced
    PPCFILTER_DESCRIPTOR descriptor;  // from the miniport's GetDescription
    PSERVICEGROUP serviceGroup;       // from a WavePci miniport's Init, referenced
    PDEVICE_OBJECT device;
    LONG miniportReferences;  // references to the port the miniport took in Init
    bool initialized;
};

// The port of the current system whose IUnknown is unknown, or null.
PortCore* FindPort(PUNKNOWN unknown);

// Lets the port's miniport and service group go. A miniport usually holds
// its port in turn, so the framework does this for the device's ports when
// the device goes away; otherwise the two would keep each other alive.
void ReleaseMiniport(System& system, PortCore* port);

// Name comparison without regard to ASCII case, as the framework compares
// subdevice names.
bool SameName(const WCHAR* a, const WCHAR* b);

// Physical memory the framework handed out for a device to reach: common
// buffers of a DMA adapter and the buffers of DMA channels.
struct DmaRange {
    ULONGLONG physical;
    PVOID system;
    ULONG bytes;
    bool common;  // a common buffer (else a channel's buffer)
};
inline constexpr ULONG kMaxDmaRanges = 32;

// [physical, physical + bytes) as the device-access check keeps what it
// found the device may reach; an empty span holds no access that moves
// bytes.
struct DmaSpan {
    ULONGLONG physical;
    ULONGLONG bytes;
    // The offset is compared first, so an access below the start (which
    // wraps) never passes.
    bool Holds(ULONGLONG at, ULONG n) const
    {
        const ULONGLONG offset = at - physical;
        return offset <= bytes && n <= bytes - offset;
    }
};

// DMA ranges (dma.cpp). Track fails (false) when the table is full.
bool TrackDmaRange(System& system, ULONGLONG physical, PVOID address, ULONG bytes, bool common);
bool UntrackDmaRange(System& system, PVOID address, ULONG bytes, bool common);
// Reports the common buffers and channel buffers still out, at device
// removal.
void ReportDmaLeaks(System& system);

// A master DMA channel whose buffers hold at most maximumLength bytes
// (dma.cpp), with one reference for the caller.
// A channel for a bus master that reaches the first 4 GB, or all of
// memory with 64-bit addressing.
NTSTATUS NewMasterDmaChannel(PDMACHANNEL* out, PUNKNOWN outer, ULONG maximumLength, bool addresses64);

// WavePci port streams (wavepci_port.cpp). True when [physical, +bytes)
// lies inside a mapping some stream has out to its miniport; the mapping
// and those handed out after it that follow it in memory become the
// framework's mapped run.
struct PortStreamCore;
bool MappingsCover(System& system, ULONGLONG physical, ULONG bytes);
// Closes every stream a client left open, before the device's ports go.
void CloseAllStreams(System& system);

NTSTATUS NewTopologyPort(PPORT* out);
NTSTATUS NewWavePciPort(PPORT* out);
NTSTATUS NewTopologyMiniport(PMINIPORT* out);
NTSTATUS NewWavePciMiniport(PMINIPORT* out);

}  // namespace plat::core

namespace plat {

// Framework state of one system. A trivial record in memory from the
// environment (not the pool, so it never shows as a leak); its static members
// are the framework code that works on the system's private records.
struct System::Framework {
    UNICODE_STRING registryPath;
    bool driverLoaded;
    bool deviceAdded;
    ULONG maxObjects;
    core::PortCore* ports;
    core::DmaRange dmaRanges[core::kMaxDmaRanges];
    ULONG dmaRangeCount;
    // The table's ranges the device reached last, latest first, as copies
    // (every untracked range drops them): descriptor fetches and the data
    // they lead to alternate between a few.
    core::DmaSpan dmaRecent[2];
    // Memory the mappings out cover, where the device read data last: a
    // stream's data is read in order, mapping after mapping. Each mapping
    // handed out right at its end lengthens it, and each mapping that goes
    // cuts from it whatever of it the mapping covered, so every byte of it
    // stays inside a mapping out (wavepci_port.cpp).
    core::DmaSpan dmaRun;
    ULONG dmaFindings;  // device accesses reported so far
    core::PortStreamCore* streams;

    static Framework* Create(System& system);
    static void Destroy(System& system);

    static void LinkPort(System& system, core::PortCore* port);
    static void UnlinkPort(System& system, core::PortCore* port);

    static NTSTATUS InitializeAdapterDriver(System& system, PDRIVER_OBJECT driver,
                                            PDRIVER_ADD_DEVICE addDevice);
    static NTSTATUS AddAdapterDevice(System& system, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo,
                                     PCPFNSTARTDEVICE startDevice, ULONG maxObjects,
                                     ULONG extensionSize);
    static NTSTATUS RegisterSubdevice(System& system, PDEVICE_OBJECT device, PCWSTR name,
                                      PUNKNOWN unknown);
    static NTSTATUS RegisterPhysicalConnection(System& system, PDEVICE_OBJECT device, PUNKNOWN from,
                                               ULONG fromPin, PUNKNOWN to, ULONG toPin);
    static NTSTATUS RegisterAdapterPowerManagement(System& system, PUNKNOWN unknown, PVOID context);

    // Lets go of everything held for the device (connections, subdevices,
    // the power-management registration, the device extension).
    static void ReleaseDevice(System& system);
};

}  // namespace plat
