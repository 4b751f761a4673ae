#include "qx/kel/osdep/Event.h"

#include <atomic>
#include <climits>

#include "platform/vx_sync.h"

namespace qx::kel::osdep {

// The signal is an atomic flag: a set with nobody asleep, and a wait or test that finds the
// event signalled, make no system call. A waiter that finds it clear first spins for as long as
// its recent waits suggest (see SpinBudget), then counts itself among the sleepers and sleeps on
// `sets`, which every set that sees a sleeper bumps before it wakes them.
//
// No wake-up is lost: a waiter counts itself before it tests the flag and reads `sets`, a set
// stores the flag before it reads the count. Either the waiter sees the flag, or the set sees
// the waiter and bumps `sets`, which the waiter's sleep then finds changed.
struct Event::Block {
  bool const manualReset;
  std::atomic<bool> signalled;
  std::atomic<uint32_t> sets{0};
  std::atomic<uint32_t> waiters{0};
  qx::platform::SpinBudget spin;

  Block(bool manual, bool initially) : manualReset(manual), signalled(initially) {}

  // True when signalled; an auto-reset event's signal is consumed.
  bool take() {
    if (manualReset) return signalled.load();
    bool expected = true;
    return signalled.compare_exchange_strong(expected, false);
  }

  // Caller counts among the waiters. True when the wait that saw `setsAtStart` is over: a
  // manual-reset event's set releases its sleepers even when the event is reset at once.
  bool done(uint32_t setsAtStart) { return take() || (manualReset && sets.load() != setsAtStart); }

  // 1 when signalled, 0 when the deadline passed (UINT64_MAX: no deadline).
  int sleep(uint64_t deadlineNs) {
    uint64_t const began = qx::platform::realClockNs();
    bool const caught =
        qx::platform::spinUntil([this] { return signalled.load(std::memory_order_relaxed) && take(); }, spin.ns());
    int const result = caught ? 1 : sleepLong(deadlineNs);
    spin.learn(qx::platform::realClockNs() - began);
    return result;
  }

  int sleepLong(uint64_t deadlineNs) {
    waiters.fetch_add(1);
    uint32_t const start = sets.load();
    int result = 1;
    for (;;) {
      uint32_t const seen = sets.load();
      if (done(start)) break;
      if (deadlineNs == UINT64_MAX) {
        qx::platform::futexWait(sets, seen);
      } else if (!qx::platform::futexWaitUntil(sets, seen, deadlineNs)) {
        // An auto-reset signal that arrived with the time-out is taken, not lost.
        if (!done(start)) result = 0;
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
  // Already signalled with nobody asleep: the signal that stands serves every later wait (an
  // auto-reset event's sets without a wait between them count as one).
  if (b.signalled.load() && b.waiters.load() == 0) return;
  b.signalled.store(true);
  if (b.waiters.load() == 0) return;
  b.sets.fetch_add(1);
  qx::platform::futexWake(b.sets, b.manualReset ? INT_MAX : 1);
}

void Event::reset() {
  if (block_->signalled.load()) block_->signalled.store(false);
}

void Event::wait() {
  if (block_->take()) return;
  (void)block_->sleep(UINT64_MAX);
}

int Event::waitTimeout(uint32_t timeoutMs) {
  if (timeoutMs == k_INFINITE) {
    wait();
    return 1;
  }
  if (block_->take()) return 1;
  if (timeoutMs == 0) return 0;
  // The deadline is fixed first, so the time-out counts from the call.
  return block_->sleep(qx::platform::deadlineAfterMs(timeoutMs));
}

int Event::tryWait() { return block_->take() ? 1 : 0; }

void Event::setSpinLimitNs(uint64_t ns) { block_->spin.setLongest(ns); }

uint32_t testing::waitingTasks(Event const& event) { return event.block_->waiters.load(); }

}  // namespace qx::kel::osdep
