#include "qx/kel/osdep/Event.h"

#include <atomic>
#include <climits>

#include "platform/vx_sync.h"

namespace qx::kel::osdep {

// The signal is an atomic flag: a set with nobody asleep, and a wait or test that finds the
// event signalled, make no system call. A waiter that finds it clear first spins for as long as
// its recent waits suggest (see SpinBudget), then counts itself among the sleepers and sleeps on
// `sets`, which sets bump before they wake the sleepers.
//
// No wake-up is lost. Every set of a manual-reset event bumps `sets`, and a waiter reads `sets`
// before it first tests the flag: a set after that test either leaves the flag for the waiter to
// see or, when a reset has cleared it again, leaves `sets` changed, which ends the wait all the
// same, spinning or asleep. An auto-reset event's set bumps `sets` only when it sees a sleeper; a
// sleeper counts itself before it tests the flag and reads `sets`, a set stores the flag before
// it reads the count, so either the sleeper sees the flag, or the set sees the sleeper and bumps
// `sets`, which the sleeper's futex wait then finds changed.
struct Event::Block {
  bool const manualReset;
  std::atomic<bool> signalled;
  std::atomic<uint32_t> sets{0};
  std::atomic<uint32_t> waiters{0};  // asleep, or about to be
  std::atomic<uint32_t> inside{0};   // in a wait that found the event clear (a test seam)
  qx::platform::SpinBudget spin;

  Block(bool manual, bool initially) : manualReset(manual), signalled(initially) {}

  // True when signalled; an auto-reset event's signal is consumed.
  bool take() {
    if (manualReset) return signalled.load();
    bool expected = true;
    return signalled.compare_exchange_strong(expected, false);
  }

  // True when the wait that saw `setsAtStart` before its first test is over: a manual-reset
  // event's set releases its waiters even when the event is reset at once.
  bool done(uint32_t setsAtStart) { return take() || (manualReset && sets.load() != setsAtStart); }

  // 1 when signalled, 0 when the deadline passed (UINT64_MAX: no deadline).
  int sleep(uint64_t deadlineNs, uint32_t setsAtStart) {
    inside.fetch_add(1);
    uint64_t const spinNs = spin.ns();
    uint64_t const began = spinNs != 0 ? qx::platform::realClockNs() : 0;
    bool const caught = qx::platform::spinUntil(
        [&] {
          return (signalled.load(std::memory_order_relaxed) ||
                  (manualReset && sets.load(std::memory_order_relaxed) != setsAtStart)) &&
                 done(setsAtStart);
        },
        spinNs);
    int const result = caught ? 1 : sleepLong(deadlineNs, setsAtStart);
    // A wait that did not spin is not timed: it counts as one that no spin would have caught.
    spin.learn(caught, spinNs != 0 ? qx::platform::realClockNs() - began : UINT64_MAX);
    inside.fetch_sub(1);
    return result;
  }

  int sleepLong(uint64_t deadlineNs, uint32_t setsAtStart) {
    waiters.fetch_add(1);
    int result = 1;
    for (;;) {
      uint32_t const seen = sets.load();
      if (done(setsAtStart)) break;
      if (deadlineNs == UINT64_MAX) {
        qx::platform::futexWait(sets, seen);
      } else if (!qx::platform::futexWaitUntil(sets, seen, deadlineNs)) {
        // An auto-reset signal that arrived with the time-out is taken, not lost.
        if (!done(setsAtStart)) result = 0;
        break;
      }
    }
    waiters.fetch_sub(1);
    return result;
  }
};

Event::Event(bool manualReset, bool initiallySignalled) : block_(new Block(manualReset, initiallySignalled)) {}

Event::~Event() { delete block_; }

void Event::set() {
  Block& b = *block_;
  if (b.manualReset) {
    // Counted even with nobody asleep: a waiter that is still spinning sees the count change
    // should a reset clear the flag before it looks.
    b.signalled.store(true);
    b.sets.fetch_add(1);
    if (b.waiters.load() != 0) qx::platform::futexWake(b.sets, INT_MAX);
    return;
  }
  // Already signalled with nobody asleep: the signal that stands serves the next wait (sets
  // without a wait between them count as one).
  if (b.signalled.load() && b.waiters.load() == 0) return;
  b.signalled.store(true);
  if (b.waiters.load() == 0) return;
  b.sets.fetch_add(1);
  qx::platform::futexWake(b.sets, 1);
}

void Event::reset() {
  if (block_->signalled.load()) block_->signalled.store(false);
}

void Event::wait() {
  uint32_t const sets = block_->sets.load();
  if (block_->take()) return;
  (void)block_->sleep(UINT64_MAX, sets);
}

int Event::waitTimeout(uint32_t timeoutMs) {
  if (timeoutMs == k_INFINITE) {
    wait();
    return 1;
  }
  uint32_t const sets = block_->sets.load();
  if (block_->take()) return 1;
  if (timeoutMs == 0) return 0;
  // The deadline is fixed first, so the time-out counts from the call.
  return block_->sleep(qx::platform::deadlineAfterMs(timeoutMs), sets);
}

int Event::tryWait() { return block_->take() ? 1 : 0; }

void Event::setSpinLimitNs(uint64_t ns) { block_->spin.setLongest(ns); }

uint32_t testing::waitingTasks(Event const& event) { return event.block_->inside.load(); }

}  // namespace qx::kel::osdep
