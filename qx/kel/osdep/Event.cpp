#include "qx/kel/osdep/Event.h"

#include "platform/vx_sync.h"

namespace qx::kel::osdep {

struct Event::Block {
  qx::platform::Monitor monitor;
  bool manualReset;
  bool signalled;
  // Manual reset: counts sets, so that a waiter released by a set still leaves when the event
  // is reset before it runs again.
  uint64_t sets = 0;
  uint32_t waiters = 0;

  Block(bool manual, bool initially) : manualReset(manual), signalled(initially) {}

  // Caller holds the monitor. True when the wait that began at `setsAtStart` is over; an auto-
  // reset event's signal is consumed.
  bool done(uint64_t setsAtStart) {
    if (manualReset) return signalled || sets != setsAtStart;
    if (!signalled) return false;
    signalled = false;
    return true;
  }
};

Event::Event(bool manualReset, bool initiallySignalled) : block_(new Block(manualReset, initiallySignalled)) {}

Event::~Event() { delete block_; }

void Event::set() {
  qx::platform::Monitor::Guard g(block_->monitor);
  block_->signalled = true;
  if (block_->manualReset) {
    ++block_->sets;
    if (block_->waiters != 0) block_->monitor.notifyAll();
  } else if (block_->waiters != 0) {
    block_->monitor.notifyOne();
  }
}

void Event::reset() {
  qx::platform::Monitor::Guard g(block_->monitor);
  block_->signalled = false;
}

void Event::wait() {
  qx::platform::Monitor::Guard g(block_->monitor);
  uint64_t const start = block_->sets;
  if (block_->done(start)) return;
  ++block_->waiters;
  while (!block_->done(start)) block_->monitor.wait();
  --block_->waiters;
}

int Event::waitTimeout(uint32_t timeoutMs) {
  if (timeoutMs == k_INFINITE) {
    wait();
    return 1;
  }
  // The deadline is fixed before anything else, so the time-out counts from the call.
  uint64_t const deadline = timeoutMs == 0 ? 0 : qx::platform::deadlineAfterMs(timeoutMs);
  qx::platform::Monitor::Guard g(block_->monitor);
  uint64_t const start = block_->sets;
  if (block_->done(start)) return 1;
  if (timeoutMs == 0) return 0;
  ++block_->waiters;
  int result = 1;
  while (!block_->done(start)) {
    if (!block_->monitor.waitUntil(deadline)) {
      // An auto-reset signal that arrived with the time-out is taken, not lost.
      if (!block_->done(start)) result = 0;
      break;
    }
  }
  --block_->waiters;
  return result;
}

int Event::tryWait() { return waitTimeout(0); }

uint32_t testing::waitingTasks(Event const& event) {
  qx::platform::Monitor::Guard g(event.block_->monitor);
  return event.block_->waiters;
}

}  // namespace qx::kel::osdep
