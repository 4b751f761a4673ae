#pragma once
// Scoped virtual clock for tests: while a VirtualClock lives, CallQPC readings and the timed
// waits of events and semaphores follow its time, which moves only when the test moves it.
//
//     qx::test::VirtualClock clock;     // readings freeze
//     ... start what is under test ...
//     clock.advanceMs(1500);            // every timer sees 1.5 s pass; due timed waits end
//
// Create it before the component under test starts and destroy it after the component has
// stopped (see platform/vx_clock_seam.h).

#include <time.h>

#include <cstdint>
#include <thread>

#include "platform/vx_clock_seam.h"

namespace qx::test {

class VirtualClock {
 public:
  // The default start is well away from 0, as a real monotonic clock is.
  explicit VirtualClock(uint64_t startNs = 1000000ull * 1000000000ull) { qx::platform::clockUseVirtual(startNs); }
  ~VirtualClock() { qx::platform::clockUseReal(); }
  VirtualClock(VirtualClock const&) = delete;
  VirtualClock& operator=(VirtualClock const&) = delete;

  void advanceNs(uint64_t ns) { qx::platform::clockAdvanceNs(ns); }
  void advanceUs(uint64_t us) { advanceNs(us * 1000u); }
  void advanceMs(uint64_t ms) { advanceNs(ms * 1000000u); }
  void advanceSeconds(uint64_t s) { advanceNs(s * 1000000000u); }
  void setNs(uint64_t ns) { qx::platform::clockSetNs(ns); }
  uint64_t nowNs() const { return qx::platform::clockNowNs(); }
  uint64_t reads() const { return qx::platform::clockVirtualReads(); }
  uint64_t deadlines() const { return qx::platform::clockDeadlinesTaken(); }
};

// Lets other threads run until `done()` holds or `limitMs` of real time have passed (a guard
// against a hang, not a timer); answers done(). For waiting on another thread's progress.
template <class Pred>
bool spinUntil(Pred done, uint64_t limitMs = 10000) {
  auto realMs = [] {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  };
  uint64_t const end = realMs() + limitMs;
  while (!done()) {
    if (realMs() >= end) return done();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace qx::test
