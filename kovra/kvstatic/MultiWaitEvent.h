#pragma once
// An event that a thread can wait on together with other such events, with one deadline for the
// whole wait. A waiting thread that finds none of its events set registers its own private event
// (one per thread, reused) with every event it waits on; setting an event wakes its first waiter
// (every waiter for a manual-reset event), which then re-tests. Before it registers, a waiter
// spins on the events for as long as the shortest of their spin budgets allows.
//
// Every set of a manual-reset event is counted: a waiter notes the counts before its first test
// and takes a changed count as the event found set, so a set that a reset follows at once still
// ends every wait on the event in progress, spinning or asleep.

#include <atomic>
#include <cstdint>

#include "qx/kel/CriticalSection.h"
#include "qx/kel/Vector.h"
#include "platform/vx_sync.h"
#include "qx/kel/osdep/Event.h"

class MultiWaitEvent {
 public:
  MultiWaitEvent(bool manualReset, bool initiallySet);
  ~MultiWaitEvent();
  MultiWaitEvent(MultiWaitEvent const&) = delete;
  MultiWaitEvent& operator=(MultiWaitEvent const&) = delete;

  // Sets the event and wakes its first waiter, or all of them for a manual-reset event.
  void set();
  // Clears a manual-reset event (an auto-reset one drops a pending signal).
  void reset() { event_.reset(); }
  // Tests without waiting; takes the signal of an auto-reset event.
  bool tryWait() { return event_.tryWait() != 0; }
  // The sets of a manual-reset event so far (wrapping; 0 for an auto-reset event).
  uint32_t sets() const { return sets_.load(); }

  bool manualReset() const { return manualReset_; }
  // The longest spin of a wait on this event (see qx::platform::SpinBudget; 0: none).
  void setSpinLimitNs(uint64_t ns) { spin_.setLongest(ns); }
  qx::platform::SpinBudget& spinBudget() { return spin_; }
  // Threads currently registered (for diagnostics and tests).
  uint32_t waiterCount();
  // Threads inside a wait on this event that has not ended yet, spinning or asleep (tests).
  uint32_t waitingTasks() const { return inside_.load(); }
  // Kept by WaitForMultipleEvents.
  void enterWait() { inside_.fetch_add(1); }
  void leaveWait() { inside_.fetch_sub(1); }

  // Adds a waiter at the end of the list.
  void registerWaiter(qx::kel::osdep::Event* waiter);
  // Removes the waiter's first occurrence; answers whether it was still registered (a set that
  // woke it has taken it off the list).
  bool unregisterWaiter(qx::kel::osdep::Event* waiter);
  // Registers the waiter unless it is registered already; answers true when it had to be added.
  bool ensureWaiter(qx::kel::osdep::Event* waiter);
  // Wakes the first waiter without touching the event's own state: a waiter that was woken by
  // this event but returns without taking its signal hands the wake-up on with this.
  void wakeNextWaiter();

 private:
  qx::kel::osdep::Event event_;
  bool manualReset_;
  qx::kel::Vector<qx::kel::osdep::Event*> waiters_;
  qx::kel::CriticalSection waiterLock_;
  // The length of waiters_, changed under waiterLock_ and read without it.
  std::atomic<uint32_t> registered_{0};
  std::atomic<uint32_t> inside_{0};
  std::atomic<uint32_t> sets_{0};
  qx::platform::SpinBudget spin_;
};

// Waits until one of the n events is set or the time-out (milliseconds; 0 only tests,
// 0xFFFFFFFF waits without limit) has passed. Answers the index of the first event found set,
// lowest index first, or -1 on time-out. The third argument is not used; callers pass 0.
int WaitForMultipleEvents(uint32_t n, MultiWaitEvent* const* events, uint32_t unused, uint32_t timeoutMs);
