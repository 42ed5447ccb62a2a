// The guest's clock: the processor's time-stamp counter, calibrated against
// the programmable interval timer (PIT). Long waits halt the processor until
// a PIT one-shot on line 0 wakes it, so an emulator that skips idle time
// (QEMU's -icount with sleep=off) does not spend wall time on them.
#pragma once

#include <stdint.h>

namespace guest::timer {

// Measures the counter's rate over one PIT one-shot of about 50 ms, and the
// rate of a short spin loop against the counter. Needs the interrupt
// controllers set up and interrupts enabled. False when the counter does not
// move.
bool Calibrate();

// Counter ticks per second, as measured.
uint64_t TicksPerSecond();

// Turns of the calibrated spin loop per millisecond.
uint32_t SpinsPerMillisecond();

// Nanoseconds since calibration.
uint64_t NowNs();

// Returns once NowNs() >= ns, with the last reading. Halts while interrupts
// are enabled and the wait is long enough; otherwise spins a loop sized by
// its calibration and then reads the counter again, because under an
// emulator every counter read is a costly exit from translated code.
uint64_t WaitUntil(uint64_t ns);

}  // namespace guest::timer
