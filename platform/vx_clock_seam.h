#pragma once
// Test seam: a virtual monotonic clock.
//
// While the virtual clock is in use, qxTimestamp64 (and so qx::kel::osdep::CallQPC) reads its
// value instead of CLOCK_MONOTONIC, and every timed wait of the platform layer (semTake with a
// finite time-out, qx::kel::osdep::Event::waitTimeout and what is built on them) counts its
// time-out on it: such a wait ends when it is signalled or when the clock has been moved to or
// past its deadline, however long that takes in real time. Waits without a limit and waits of
// 0 (tests) are unchanged. A test thus drives retransmission, keepalive and schedule timers by
// moving the clock, never by sleeping:
//
//     qx::platform::clockUseVirtual(1'000'000'000);   // now reads 1 s
//     ... start the component ...
//     qx::platform::clockAdvanceNs(250'000'000);       // 250 ms pass for every timer
//     ... stop the component ...
//     qx::platform::clockUseReal();
//
// Switch between the real and the virtual clock only while no timed wait is in progress and
// no component keeps readings from the other clock. The clock never goes back: setting a value
// below the current one is ignored. (tests/support/clock.h wraps this in a scoped object.)
//
// Code outside the platform layer that waits with a deadline of its own on a condition should
// wait through qx::platform::Monitor (platform/vx_sync.h), which applies the same rule.

#include <cstdint>

namespace qx::platform {

// The clock's reading in nanoseconds: the virtual value when in use, else CLOCK_MONOTONIC.
uint64_t clockNowNs();

// Starts the virtual clock at the given reading (nanoseconds); from now on it only moves
// through clockSetNs / clockAdvanceNs.
void clockUseVirtual(uint64_t startNs);
// Back to CLOCK_MONOTONIC.
void clockUseReal();
bool clockIsVirtual();

// Moves the virtual clock (no effect on the real one).
void clockSetNs(uint64_t ns);
void clockAdvanceNs(uint64_t ns);

// How many times the virtual clock has been read so far: lets a test see that a waiter has
// looked at the clock since it was moved (and so would have ended, were it due).
uint64_t clockVirtualReads();

// How many timed-wait deadlines have been fixed so far (every finite timed wait fixes one when
// it starts). A test that waits for this count to grow knows that a waiter's deadline counts
// from the clock's present reading, so moving the clock next cannot push that deadline later.
uint64_t clockDeadlinesTaken();

}  // namespace qx::platform
