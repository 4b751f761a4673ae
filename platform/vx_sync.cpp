/*
 * Puts threads to sleep and wakes them, either on a pthread condition or on a futex word. A timed
 * wait takes an absolute deadline in clockNowNs readings, sleeps against CLOCK_MONOTONIC, and
 * reads the clock again afterwards to decide its answer. With a virtual clock it sleeps for about
 * a millisecond and returns true while time remains, so callers have to loop around it. The
 * functions in detail supply the clock, the per-thread share and the pause that the header's
 * spinUntil works with.
 */
#include "platform/vx_sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <thread>

#include <cstdlib>

#include "platform/vx_clock_seam.h"

namespace qx::platform {
namespace {

// While the clock is virtual a timed waiter cannot be woken by the clock moving (it may be
// moved from anywhere), so it looks again at this interval of real time.
constexpr uint64_t k_VIRTUAL_POLL_NS = 1000000;

timespec toTimespec(uint64_t ns) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000u);
  ts.tv_nsec = static_cast<long>(ns % 1000000000u);
  return ts;
}

uint64_t realNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

Monitor::Monitor() {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // A condition variable measures against CLOCK_REALTIME unless told otherwise; a deadline read
  // from the monotonic clock would then normally lie far in the past and the wait would end at
  // once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&cond_, &attr);
  pthread_condattr_destroy(&attr);
}

Monitor::~Monitor() {
  pthread_cond_destroy(&cond_);
  pthread_mutex_destroy(&mutex_);
}

void Monitor::lock() {
  if (pthread_mutex_lock(&mutex_) != 0) std::abort();
}

void Monitor::unlock() { pthread_mutex_unlock(&mutex_); }

void Monitor::wait() { pthread_cond_wait(&cond_, &mutex_); }

bool Monitor::waitUntil(uint64_t deadlineNs) {
  uint64_t now = clockNowNs();
  if (now >= deadlineNs) return false;
  uint64_t wake;
  if (clockIsVirtual()) {
    wake = saturatingAdd(realNowNs(), k_VIRTUAL_POLL_NS);
  } else {
    wake = deadlineNs;  // the real clock is CLOCK_MONOTONIC, the condition's clock
  }
  timespec ts = toTimespec(wake);
  pthread_cond_timedwait(&cond_, &mutex_, &ts);
  // The clock decides, not the result of pthread_cond_timedwait: a notification that arrives as
  // the deadline passes still answers false, which is why callers test their condition once more.
  return clockNowNs() < deadlineNs;
}

void Monitor::notifyOne() { pthread_cond_signal(&cond_); }

void Monitor::notifyAll() { pthread_cond_broadcast(&cond_); }

namespace {
std::atomic<uint64_t> g_deadlinesTaken{0};

long futexCall(std::atomic<uint32_t>& word, int op, uint32_t value, timespec const* ts) {
  // FUTEX_WAIT_BITSET takes its timeout as an absolute time, where FUTEX_WAIT would take a
  // relative one, and needs a non-zero mask; the plain wait and wake ignore the last two
  // arguments.
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, ts, nullptr, FUTEX_BITSET_MATCH_ANY);
}
}  // namespace

void futexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  (void)futexCall(word, FUTEX_WAIT_PRIVATE, expected, nullptr);
}

bool futexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, uint64_t deadlineNs) {
  if (clockNowNs() >= deadlineNs) return false;
  // Absolute on CLOCK_MONOTONIC, the real clock; a virtual clock is looked at again each poll.
  uint64_t const wake = clockIsVirtual() ? saturatingAdd(realNowNs(), k_VIRTUAL_POLL_NS) : deadlineNs;
  timespec const ts = toTimespec(wake);
  (void)futexCall(word, FUTEX_WAIT_BITSET_PRIVATE, expected, &ts);
  return clockNowNs() < deadlineNs;
}

void futexWake(std::atomic<uint32_t>& word, int count) {
  (void)futexCall(word, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(count), nullptr);
}

uint64_t realClockNs() { return realNowNs(); }

namespace {
std::atomic<uint64_t (*)()> g_spinClock{nullptr};
// A count rather than a flag, so that overlapping UnsharedSpins objects keep the shares lifted
// until the last one is gone.
std::atomic<uint32_t> g_unshared{0};
thread_local SpinShare t_spinShare;
}  // namespace

namespace testing {
void setSpinClock(uint64_t (*nowNs)()) { g_spinClock.store(nowNs); }
void resetSpinShare() { t_spinShare = SpinShare{}; }
UnsharedSpins::UnsharedSpins() { g_unshared.fetch_add(1); }
UnsharedSpins::~UnsharedSpins() { g_unshared.fetch_sub(1); }
}  // namespace testing

namespace detail {

bool spinning() {
  // hardware_concurrency may answer 0 when the number is unknown; that is treated like one
  // processor, so nobody spins.
  static bool const many = std::thread::hardware_concurrency() > 1;
  return many;
}

uint64_t spinNowNs() {
  uint64_t (*const seam)() = g_spinClock.load(std::memory_order_relaxed);
  return seam != nullptr ? seam() : realNowNs();
}

SpinShare& spinShare() { return t_spinShare; }

bool unshared() { return g_unshared.load(std::memory_order_relaxed) != 0; }

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace detail

uint64_t deadlineAfterNs(uint64_t ns) {
  uint64_t const deadline = saturatingAdd(clockNowNs(), ns);
  g_deadlinesTaken.fetch_add(1, std::memory_order_acq_rel);
  return deadline;
}

uint64_t clockDeadlinesTaken() { return g_deadlinesTaken.load(std::memory_order_acquire); }

uint64_t deadlineAfterMs(uint64_t ms) {
  // Tested before multiplying: from 18446744073710 ms on the product would not fit 64 bits, and
  // the largest value then stays the largest through saturatingAdd.
  return deadlineAfterNs(ms > UINT64_MAX / 1000000u ? UINT64_MAX : ms * 1000000u);
}

}  // namespace qx::platform
