// The client side of the framework's WavePci port, for a harness that plays
// the kernel-streaming client: open a stream on a pin of a registered WavePci
// port, queue packets, change the state, read the position, close. And the
// device-side check that DMA touches only memory mapped for it.
// Freestanding, like the rest of the core.
//
// What the port does toward the miniport:
// - Open: the pin must be a streaming pin (communication sink or both) with
//   room for another instance; the format must lie within one of the pin's
//   data ranges: the miniport's DataRangeIntersection is asked first and,
//   when it answers STATUS_NOT_IMPLEMENTED, the port's own intersection
//   decides (major format, subformat and specifier, and for audio ranges the
//   channel count, bits and rate). Refusals are STATUS_NO_MATCH (format) and
//   STATUS_INVALID_PARAMETER (pin); then NewStream, whose stream, DMA channel
//   and service group the port holds. The port joins the service group.
// - State: every state in between is passed (STOP, ACQUIRE, PAUSE, RUN and
//   back), stopping at the first failure. Entering PAUSE from below with data
//   queued calls MappingAvailable; so does a packet arriving in PAUSE or RUN
//   after a GetMapping was refused (and only then).
//   Reaching STOP cancels the packets still held, revoking their mappings
//   (RevokeMappings, per packet, from its first to its last mapping out),
//   unless keepPacketsOnStop.
// - Framing: the miniport's GetAllocatorFraming is read at open and after
//   each format change; packets must be aligned as its FileAlignment asks.
// - Mappings: pieces of the oldest packet not yet handed out, physically
//   contiguous, at most one allocator frame and never across a page; flags
//   1 on the last piece of a packet, else 0. GetMapping fails
//   (STATUS_NOT_FOUND) when nothing is queued, when mappingLimit mappings
//   are out, or when the port's own table (kMaxMappingsOut) is full.
// - The miniport may hold none of its spin locks across GetMapping and
//   ReleaseMapping, and releases mappings in the order it obtained them.
// - RevokeMappings is called at DISPATCH_LEVEL: at STOP, at close, and when
//   the client cancels one packet (Cancel), in any state.
// - Every mapping must come back exactly once, released or revoked, under
//   the tag it was handed out with; a tag already out, an unknown tag, a
//   release after revocation, and a revoke count that differs from what the
//   port expected are verifier findings. Packets complete in order once all
//   of their mappings are back; TerminatePacket ends the packet being mapped.
// - Close: STOP (through the states in between), then every packet is
//   cancelled and its mappings revoked whatever keepPacketsOnStop says, the
//   port leaves the service group and releases what NewStream gave it.
#pragma once

#include <portcls.h>

#include "platform/system.h"

namespace plat {

inline constexpr ULONG kMaxPacketsQueued = 256;
inline constexpr ULONG kMaxMappingsOut = 64;

// A packet's buffer, in memory the device reaches (PhysicalMemory), with the
// client's cookie handed back at completion.
struct WavePciPacket {
    PVOID system;
    ULONGLONG physical;
    ULONG bytes;
    ULONG_PTR cookie;
};

// Where finished packets go, in the order they were queued: after the
// miniport's call that finished them has returned (so the client may queue
// more from here), at PASSIVE_LEVEL or DISPATCH_LEVEL. bytesDone counts the
// bytes of the packet's mappings released (not revoked); status is
// STATUS_SUCCESS or STATUS_CANCELLED.
struct WavePciClient {
    virtual void PacketDone(ULONG_PTR cookie, ULONG bytesDone, NTSTATUS status) = 0;
    // The framework closed the stream (the device is going away); the
    // handle is gone.
    virtual void StreamClosed() = 0;

protected:
    ~WavePciClient() = default;
};

struct WavePciStreamOptions {
    bool keepPacketsOnStop;
    bool bypassPinChecks;  // skip the pin's communication and instance checks
    ULONG mappingLimit;    // 0: only kMaxMappingsOut
    bool unalignedBuffers; // take packets not aligned as the framing asks
    // The stream's create and close do not wait for the device's turn
    // (power requests, creates and closes one at a time), so the miniport's
    // own guards against their overlapping can be reached.
    bool unserializedWithDevice;
};

struct WavePciStream {
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    virtual KSSTATE State() = 0;
    virtual NTSTATUS SetFormat(const KSDATAFORMAT* format, ULONG formatSize) = 0;
    // STATUS_INSUFFICIENT_RESOURCES when kMaxPacketsQueued are queued.
    // STATUS_DATATYPE_MISALIGNMENT when the buffer is not aligned as the
    // miniport's framing asks.
    virtual NTSTATUS Submit(const WavePciPacket& packet) = 0;
    // Cancels the queued packet with this cookie, in any state: its
    // mappings out are revoked and it completes STATUS_CANCELLED in order.
    // STATUS_NOT_FOUND when no such packet is queued.
    virtual NTSTATUS Cancel(ULONG_PTR cookie) = 0;
    virtual NTSTATUS GetPosition(ULONGLONG* position) = 0;
    virtual ULONG MappingsOut() = 0;
    virtual ULONG PacketsQueued() = 0;
    // The miniport's stream (borrowed), for tests that call it directly.
    virtual PMINIPORTWAVEPCISTREAM Miniport() = 0;
    // Stops and releases the stream; the handle is gone afterwards.
    virtual void Close() = 0;

protected:
    ~WavePciStream() = default;
};

// Opens a stream on the WavePci port `port` (a registered subdevice's port).
// The format is formatSize bytes at format. On success *out is the handle.
NTSTATUS OpenWavePciStream(PUNKNOWN port, ULONG pin, const KSDATAFORMAT* format, ULONG formatSize,
                           const WavePciStreamOptions& options, WavePciClient* client,
                           WavePciStream** out);

// The device touched [physical, physical + bytes). Reports a verifier
// finding unless the range lies inside a common buffer, a DMA channel's
// buffer or a mapping a port stream has out to its miniport.
void CheckDeviceAccess(ULONGLONG physical, ULONG bytes, bool write);

}  // namespace plat
