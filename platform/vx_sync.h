#pragma once
// A mutex with a condition variable whose timed waits follow the system's clock (real or
// virtual, see platform/vx_clock_seam.h). The platform's semaphores and the foundation's events
// are built on it; any other code that sleeps until a condition or a deadline should use it too,
// so that tests moving the clock move its deadline as well.
//
//     qx::platform::Monitor::Guard g(mon);
//     uint64_t deadline = qx::platform::deadlineAfterMs(timeoutMs);
//     while (!ready) if (!mon.waitUntil(deadline)) break;   // then test `ready` once more

#include <pthread.h>

#include <cstdint>

namespace qx::platform {

class Monitor {
 public:
  Monitor();
  ~Monitor();
  Monitor(Monitor const&) = delete;
  Monitor& operator=(Monitor const&) = delete;

  void lock();
  void unlock();

  // The caller holds the lock. Both may return spuriously; callers re-test their condition.
  void wait();
  // Answers false once the clock has reached the deadline (nanoseconds of clockNowNs).
  bool waitUntil(uint64_t deadlineNs);

  void notifyOne();
  void notifyAll();

  class Guard {
   public:
    explicit Guard(Monitor& m) : m_(m) { m_.lock(); }
    ~Guard() { m_.unlock(); }
    Guard(Guard const&) = delete;
    Guard& operator=(Guard const&) = delete;

   private:
    Monitor& m_;
  };

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
};

// The clock reading `ms` milliseconds (or `ns` nanoseconds) from now; saturates at the largest
// reading instead of wrapping.
uint64_t deadlineAfterMs(uint64_t ms);
uint64_t deadlineAfterNs(uint64_t ns);

}  // namespace qx::platform
