#pragma once
// An event that tasks wait for: manual reset (stays signalled until reset; a set releases every
// waiter) or auto reset (a set releases one waiter, or lets the next wait through; several sets
// without a wait between them count as one).
//
// Timed waits take milliseconds: 0 only tests, 0xFFFFFFFF waits without limit, any other value
// waits at least that long (counted on the system's clock, which a test may replace by a virtual
// one: platform/vx_clock_seam.h). A set of a manual-reset event releases every task waiting at
// that moment even when the event is reset again at once.

#include <cstdint>

namespace qx::kel::osdep {

class Event;
namespace testing {
// Test seam: the number of tasks inside a wait on the event right now that found it clear
// (spinning or asleep).
uint32_t waitingTasks(Event const& event);
}  // namespace testing

class Event {
 public:
  static constexpr uint32_t k_INFINITE = 0xFFFFFFFFu;

  // Raises std::bad_alloc when memory runs out.
  Event(bool manualReset, bool initiallySignalled);
  ~Event();
  Event(Event const&) = delete;
  Event& operator=(Event const&) = delete;

  void set();
  void reset();
  void wait();
  // 1 when signalled, 0 when the time ran out.
  int waitTimeout(uint32_t timeoutMs);
  int tryWait();
  // The longest spin of a wait before it sleeps (nanoseconds; 0: none). The default suits a
  // wait for another thread's answer; see qx::platform::SpinBudget.
  void setSpinLimitNs(uint64_t ns);

 private:
  friend uint32_t testing::waitingTasks(Event const& event);
  struct Block;
  Block* block_;
};

}  // namespace qx::kel::osdep
