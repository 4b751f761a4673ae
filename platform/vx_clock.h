#pragma once
// The controller's run-time clock and the tick rate of blocking calls.
//
// qxTimestamp64 counts nanoseconds of CLOCK_MONOTONIC (it never goes back); qxTimestampFreq is
// its rate, 1000000000 per second. One tick of a blocking call's time-out (semTake) is one
// millisecond: sysClkRateGet answers 1000.
//
// Tests can replace this clock by a virtual one that only moves when told to: see
// platform/vx_clock_seam.h (and tests/support/clock.h for a scoped helper). Everything that
// measures time reads it through here (qx::kel::osdep::CallQPC, the events' and semaphores'
// timed waits), so moving the virtual clock moves every timer of the system at once.

#include <cstdint>

extern "C" {
uint64_t qxTimestamp64(void);
uint32_t qxTimestampFreq(void);
int sysClkRateGet(void);
}
