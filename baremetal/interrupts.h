// The interrupt descriptor table and the two 8259 interrupt controllers.
// Exceptions end the run as a failure. Lines 0 to 15 arrive on vectors 0x20
// to 0x2F; each line has at most one handler, which runs with interrupts off
// and before the end-of-interrupt is sent.
#pragma once

#include <stdint.h>

namespace guest::irq {

inline constexpr uint8_t kVectorBase = 0x20;

using Handler = void (*)(void* context);

// Loads the table and remaps the controllers; every line starts masked.
void Init();

// Sets a line level-triggered in the edge/level control registers.
void SetLevelTriggered(unsigned line);
bool IsLevelTriggered(unsigned line);

// A handler for the line; the line is unmasked. A null handler masks it.
void Install(unsigned line, Handler handler, void* context);
void Mask(unsigned line);
void Unmask(unsigned line);

// Whether the line's request is up in the controller's request register; for
// a level-triggered line, whether the line is asserted, masked or not.
bool Requested(unsigned line);

// Interrupts that arrived on a line without a handler (masked after the
// first) and spurious ones.
uint32_t Unexpected();

}  // namespace guest::irq

namespace guest {

// Ends the run through the isa-debug-exit port: QEMU exits with status
// (code << 1) | 1. Halts forever if the port is not there.
[[noreturn]] void Exit(bool success);
inline constexpr uint8_t kExitSuccess = 0x10;  // QEMU status 33
inline constexpr uint8_t kExitFailure = 0x11;  // QEMU status 35

}  // namespace guest
