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
//
// A spin is worth no more than the sleep and wake-up it saves, so no spin is longer than a few
// microseconds, and each thread spins for at most a share of its time in all (SpinShare): a
// thread whose wake-ups keep coming just within its spins still sleeps, rather than keeping a
// processor it does no work on. `ready` is looked at only in memory: a spin never makes a
// system call.
template <typename Ready>
bool spinUntil(Ready ready, uint64_t spinNs);

// The share of a thread's real time that its spins may take, kept per thread: every nanosecond
// that passes earns 1/k_PART of a nanosecond of spin, up to k_MOST_NS saved; a spin takes no more
// than has been earned, and pays for what it spent.
struct SpinShare {
  static constexpr uint64_t k_PART = 8;
  static constexpr uint64_t k_MOST_NS = 20000;
  uint64_t earned = k_MOST_NS;
  uint64_t lastNs = 0;

  // The longest spin allowed at `nowNs`, for a spin that asks for `askNs`.
  uint64_t allow(uint64_t nowNs, uint64_t askNs) {
    if (nowNs > lastNs) {
      uint64_t const gain = (nowNs - lastNs) / k_PART;
      earned = gain >= k_MOST_NS - earned ? k_MOST_NS : earned + gain;
      lastNs = nowNs;
    }
    return askNs < earned ? askNs : earned;
  }
  void spent(uint64_t ns) { earned = ns < earned ? earned - ns : 0; }
};

// Whether a waiter spins before it sleeps, learnt from its own waits: it spins (for at most its
// longest spin) while a spin, or a wait short enough that a spin would have covered it, has
// caught its wake-up among its last waits; after k_MISSES waits in a row that a spin did not
// catch, it sleeps at once, but for every k_PROBE-th wait, which spins to see whether the
// wake-ups come sooner now. A thread that waits for timers or for work that comes seldom thus
// spins hardly at all. The longest spin is the owner's choice (0: none). Not synchronised beyond
// its atomics: any value they hold is a valid state.
class SpinBudget {
 public:
  // About what a sleep on a futex and its wake-up cost a thread on this kind of machine: a
  // longer spin costs more processor time than the thread switch it saves.
  static constexpr uint64_t k_LONGEST_NS = 5000;
  // For waits for room or for work, where the wake-up is not someone's answer.
  static constexpr uint64_t k_SHORT_NS = 2000;
  static constexpr uint32_t k_MISSES = 3;
  static constexpr uint32_t k_PROBE = 32;

  explicit SpinBudget(uint64_t longestNs = k_LONGEST_NS) : longest_(longestNs) {}

  // The spin the next wait may take.
  uint64_t ns() {
    uint64_t const longest = longest_.load(std::memory_order_relaxed);
    uint32_t const misses = misses_.load(std::memory_order_relaxed);
    if (misses < k_MISSES) return longest;
    misses_.store(misses + 1 == 0 ? k_MISSES : misses + 1, std::memory_order_relaxed);
    return (misses - k_MISSES) % k_PROBE == k_PROBE - 1 ? longest : 0;
  }
  uint64_t longest() const { return longest_.load(std::memory_order_relaxed); }
  void setLongest(uint64_t longestNs) {
    longest_.store(longestNs, std::memory_order_relaxed);
    misses_.store(0, std::memory_order_relaxed);
  }
  // The wait's spin caught its wake-up (`caught`), or the whole wait took `waitedNs` of real
  // time (spin and sleep).
  void learn(bool caught, uint64_t waitedNs) {
    if (caught || waitedNs <= longest_.load(std::memory_order_relaxed)) {
      if (misses_.load(std::memory_order_relaxed) != 0) misses_.store(0, std::memory_order_relaxed);
    } else if (misses_.load(std::memory_order_relaxed) < k_MISSES) {
      misses_.store(misses_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }

 private:
  std::atomic<uint64_t> longest_;
  // Waits in a row that no spin caught; beyond k_MISSES it counts the waits since, for probes.
  std::atomic<uint32_t> misses_{0};
};

// CLOCK_MONOTONIC in nanoseconds, whatever clock the timed waits follow.
uint64_t realClockNs();

namespace testing {
// Test seam: the clock that spins and their shares follow (null: realClockNs). Set it only while
// no other thread spins.
void setSpinClock(uint64_t (*nowNs)());
// Starts the calling thread's share afresh, as a new thread's.
void resetSpinShare();
// While one lives, spins take as long as they ask, whatever their threads' shares: for a test
// whose threads must stay in their spins until it lets them go.
class UnsharedSpins {
 public:
  UnsharedSpins();
  ~UnsharedSpins();
  UnsharedSpins(UnsharedSpins const&) = delete;
  UnsharedSpins& operator=(UnsharedSpins const&) = delete;
};
}  // namespace testing

namespace detail {
bool spinning();  // more than one processor
bool unshared();  // testing::UnsharedSpins
uint64_t spinNowNs();
SpinShare& spinShare();  // the calling thread's
void cpuRelax();
}  // namespace detail

template <typename Ready>
bool spinUntil(Ready ready, uint64_t spinNs) {
  if (spinNs == 0 || !detail::spinning()) return false;
  uint64_t const start = detail::spinNowNs();
  SpinShare& share = detail::spinShare();
  uint64_t const allowed = detail::unshared() ? spinNs : share.allow(start, spinNs);
  if (allowed == 0) return false;
  uint64_t const end = start + allowed;
  bool caught = false;
  uint64_t now = start;
  for (uint32_t round = 0;; ++round) {
    if (ready()) {
      caught = true;
      break;
    }
    detail::cpuRelax();
    // The clock is read every few rounds only: a pause is tens of nanoseconds.
    if ((round & 15u) == 15u && (now = detail::spinNowNs()) >= end) break;
  }
  if (caught) now = detail::spinNowNs();
  share.spent(now - start);
  return caught;
}

}  // namespace qx::platform
