#include "qx/kel/osdep/Event.h"

#include <atomic>

#include "platform/vx_sync.h"

namespace qx::kel::osdep {

// The signal is an atomic flag: a set with nobody waiting, and a wait or test that finds the
// event signalled, need neither the monitor nor a system call. Sleeping and waking go through
// the monitor; the waiter count, changed only under it, tells a set whether anyone is asleep.
struct Event::Block {
  qx::platform::Monitor monitor;
  bool const manualReset;
  std::atomic<bool> signalled;
  // Manual reset: counts sets (under the monitor), so that a waiter released by a set still
  // leaves when the event is reset before it runs again.
  uint64_t sets = 0;
  std::atomic<uint32_t> waiters{0};

  Block(bool manual, bool initially) : manualReset(manual), signalled(initially) {}

  // Without the monitor: true when signalled; an auto-reset event's signal is consumed.
  bool take() {
    if (manualReset) return signalled.load();
    bool expected = true;
    return signalled.compare_exchange_strong(expected, false);
  }

  // Caller holds the monitor. True when the wait that began at `setsAtStart` is over.
  bool done(uint64_t setsAtStart) { return take() || (manualReset && sets != setsAtStart); }
};

Event::Event(bool manualReset, bool initiallySignalled) : block_(new Block(manualReset, initiallySignalled)) {}

Event::~Event() { delete block_; }

void Event::set() {
  // Already signalled with nobody asleep: the signal that stands serves every later wait (an
  // auto-reset event's sets without a wait between them count as one).
  if (block_->signalled.load() && block_->waiters.load() == 0) return;
  qx::platform::Monitor::Guard g(block_->monitor);
  block_->signalled.store(true);
  if (block_->manualReset) {
    ++block_->sets;
    if (block_->waiters.load() != 0) block_->monitor.notifyAll();
  } else if (block_->waiters.load() != 0) {
    block_->monitor.notifyOne();
  }
}

void Event::reset() {
  if (!block_->signalled.load()) return;
  qx::platform::Monitor::Guard g(block_->monitor);
  block_->signalled.store(false);
}

void Event::wait() {
  if (block_->take()) return;
  qx::platform::Monitor::Guard g(block_->monitor);
  uint64_t const start = block_->sets;
  if (block_->done(start)) return;
  block_->waiters.fetch_add(1);
  while (!block_->done(start)) block_->monitor.wait();
  block_->waiters.fetch_sub(1);
}

int Event::waitTimeout(uint32_t timeoutMs) {
  if (timeoutMs == k_INFINITE) {
    wait();
    return 1;
  }
  if (block_->take()) return 1;
  if (timeoutMs == 0) return 0;
  // The deadline is fixed before the monitor is taken, so the time-out counts from the call.
  uint64_t const deadline = qx::platform::deadlineAfterMs(timeoutMs);
  qx::platform::Monitor::Guard g(block_->monitor);
  uint64_t const start = block_->sets;
  if (block_->done(start)) return 1;
  block_->waiters.fetch_add(1);
  int result = 1;
  while (!block_->done(start)) {
    if (!block_->monitor.waitUntil(deadline)) {
      // An auto-reset signal that arrived with the time-out is taken, not lost.
      if (!block_->done(start)) result = 0;
      break;
    }
  }
  block_->waiters.fetch_sub(1);
  return result;
}

int Event::tryWait() { return block_->take() ? 1 : 0; }

uint32_t testing::waitingTasks(Event const& event) {
  qx::platform::Monitor::Guard g(event.block_->monitor);
  return event.block_->waiters.load();
}

}  // namespace qx::kel::osdep
