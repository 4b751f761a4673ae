#pragma once
// The monotonic clock of the system. A CallQPC reads the platform's run-time timestamp and
// answers it in the unit asked for, truncated: k_SECONDS whole seconds, k_MILLI milliseconds,
// k_MICRO microseconds, 100 units of 100 nanoseconds (any unit is a number of nanoseconds from
// 1 to 1000000000; a unit above that, or 0, reads 0).
//
// Every timer of the system (retransmission, keepalive, time-outs, round trips) measures
// elapsed time with it. Tests move it with the virtual clock of platform/vx_clock_seam.h
// (tests/support/clock.h wraps it): readings then follow the virtual time, and so do the timed
// waits of qx::kel::osdep::Event.

#include <cstdint>

namespace qx::kel::osdep {

class CallQPC {
 public:
  static constexpr uint32_t k_SECONDS = 1000000000u;
  static constexpr uint32_t k_MILLI = 1000000u;
  static constexpr uint32_t k_MICRO = 1000u;

  // Reads the timestamp's frequency (ticks per second) once.
  CallQPC();

  uint64_t operator()(uint32_t unit) const;

  // floor(ticks x (1000000000 / unit) / frequency), exact for every tick count; 0 for a unit of
  // 0 or above 1000000000, or a frequency of 0 or above 2^32 - 1.
  static uint64_t scale(uint64_t ticks, uint32_t unit, uint64_t frequency);

 private:
  uint64_t frequency_;
};

}  // namespace qx::kel::osdep
