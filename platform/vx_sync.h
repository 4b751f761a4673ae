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

#include <atomic>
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

// A word that threads sleep on until it changes (a process-private Linux futex). Locks and
// events that keep their state in one atomic word sleep and wake through these, so that a wake
// with nobody asleep, or a wait that finds its condition met, costs no system call.
//
// Sleeps while the word still holds `expected`; may return spuriously or at once.
void futexWait(std::atomic<uint32_t>& word, uint32_t expected);
// The same with a deadline on the system's clock (real or virtual, as Monitor::waitUntil):
// answers false once the clock has reached it.
bool futexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, uint64_t deadlineNs);
// Wakes up to `count` threads sleeping on the word.
void futexWake(std::atomic<uint32_t>& word, int count);

// A thread about to sleep for a wake-up that another thread is about to give (a lock about to be
// left, an event about to be set) first looks again for a short while: on a machine with more
// than one processor the wake-up often comes within it, and neither side then makes a system
// call or a thread switch. Answers true as soon as `ready` does, false when `spinNs` of real time
// are over (at once on a single processor).
template <typename Ready>
bool spinUntil(Ready ready, uint64_t spinNs);

// How long a waiter spins: learnt from its own waits. A wait whose wake-up came within the
// longest spin sets the next spin to the longest (spinning would have caught it, or did); each
// longer one halves it, so a thread that waits for timers or for work that comes seldom soon
// spins hardly at all. The longest spin is the owner's choice: long where a wait is the other
// side's answer (latency counts), short where it is room for more throughput (processor time
// counts), 0 for none. Not synchronised beyond its atomics: any value they hold is a valid spin.
class SpinBudget {
 public:
  static constexpr uint64_t k_LONGEST_NS = 200000;
  static constexpr uint64_t k_SHORTEST_NS = 2000;
  // For waits for room or for work, where the wake-up is not someone's answer.
  static constexpr uint64_t k_SHORT_NS = 20000;

  explicit SpinBudget(uint64_t longestNs = k_LONGEST_NS) : longest_(longestNs), ns_(longestNs) {}

  uint64_t ns() const { return ns_.load(std::memory_order_relaxed); }
  void setLongest(uint64_t longestNs) {
    longest_.store(longestNs, std::memory_order_relaxed);
    ns_.store(longestNs, std::memory_order_relaxed);
  }
  // The wait took `waitedNs` of real time in all (spin and sleep).
  void learn(uint64_t waitedNs) {
    uint64_t const longest = longest_.load(std::memory_order_relaxed);
    uint64_t const now = ns();
    uint64_t const shortest = longest < k_SHORTEST_NS ? longest : k_SHORTEST_NS;
    uint64_t const next = waitedNs <= longest ? longest : (now / 2 > shortest ? now / 2 : shortest);
    if (next != now) ns_.store(next, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> longest_;
  std::atomic<uint64_t> ns_;
};

// CLOCK_MONOTONIC in nanoseconds, whatever clock the timed waits follow.
uint64_t realClockNs();

namespace detail {
bool spinning();  // more than one processor
bool spinOver(uint64_t deadlineNs, uint32_t round);
}  // namespace detail

template <typename Ready>
bool spinUntil(Ready ready, uint64_t spinNs) {
  if (spinNs == 0 || !detail::spinning()) return false;
  uint64_t const end = realClockNs() + spinNs;
  for (uint32_t round = 0;; ++round) {
    if (ready()) return true;
    if (detail::spinOver(end, round)) return false;
  }
}

}  // namespace qx::platform
