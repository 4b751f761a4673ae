// ctest: threaded
#include "qx/kel/osdep/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/vx_clock_seam.h"
#include "support/clock.h"
#include "support/pulse.h"

using qx::kel::osdep::Event;
using qx::kel::osdep::testing::waitingTasks;
using qx::test::spinUntil;

TEST(Event, SignalStatesWithoutWaiting) {
  struct Case {
    bool manual;
    bool initially;
    int sets;             // sets before the tests
    int expected[3];      // three try-waits in a row
  };
  Case const cases[] = {
      {true, false, 0, {0, 0, 0}},
      {true, true, 0, {1, 1, 1}},   // stays set until reset
      {true, false, 1, {1, 1, 1}},
      {false, false, 0, {0, 0, 0}},
      {false, true, 0, {1, 0, 0}},  // made signalled: the first wait takes it
      {false, false, 2, {1, 0, 0}}, // two sets with nobody waiting count as one
  };
  for (Case const& c : cases) {
    Event e(c.manual, c.initially);
    for (int i = 0; i < c.sets; ++i) e.set();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c.expected[i], e.tryWait()) << "manual " << c.manual << " initially " << c.initially << " sets "
                                            << c.sets << " try " << i;
    }
    e.set();
    e.reset();
    EXPECT_EQ(0, e.tryWait()) << "reset clears a pending signal";
  }
}

TEST(Event, SetReleasesWaitersOfAManualEventEvenWhenResetAtOnce) {
  Event e(true, false);
  constexpr int k_WAITERS = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < k_WAITERS; ++i) {
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        e.wait();
      } else {
        EXPECT_EQ(1, e.waitTimeout(Event::k_INFINITE - 1));
      }
      ++released;
    });
  }
  ASSERT_TRUE(spinUntil([&] { return waitingTasks(e) == k_WAITERS; }));
  e.set();
  e.reset();
  ASSERT_TRUE(spinUntil([&] { return released == k_WAITERS; }));
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, e.tryWait());
}

// A set releases a waiter that is inside wait() at that moment even when a reset follows at
// once, whether the waiter is still looking at the event or already asleep.
TEST(Event, APulseReleasesAWaiterSpinningOrAsleep) {
  struct Target {
    Event e{true, false};
    void wait() { e.wait(); }
    bool inside() { return waitingTasks(e) == 1; }
    void set() { e.set(); }
    void reset() { e.reset(); }
  };
  std::vector<int> const none(qx::test::pulseDelaysUs().size(), 0);
  EXPECT_EQ(none, qx::test::lostPulses<Target>(20)) << "a waiter left waiting at a delay of pulseDelaysUs()";
}

TEST(Event, AutoResetSetReleasesExactlyOneWaiter) {
  Event e(false, false);
  std::atomic<int> released{0};
  std::thread a([&] { e.wait(); ++released; });
  std::thread b([&] { e.wait(); ++released; });
  ASSERT_TRUE(spinUntil([&] { return waitingTasks(e) == 2; }));
  e.set();
  ASSERT_TRUE(spinUntil([&] { return released == 1 && waitingTasks(e) == 1; }));
  EXPECT_EQ(0, e.tryWait());  // the one signal was consumed by the waiter
  e.set();
  a.join();
  b.join();
  EXPECT_EQ(2, released);
}

// A timed wait is still waiting when the clock stands 1 ns before its deadline (and the waiter
// has looked at it since), and ends once the clock reaches the deadline.
TEST(Event, TimedWaitsNeverEndEarly) {
  for (bool manual : {true, false}) {
    for (uint32_t timeout : {1u, 7u, 100u, 0xFFFFFFFEu}) {
      SCOPED_TRACE(testing::Message() << "manual " << manual << ", timeout " << timeout);
      qx::test::VirtualClock clock;
      Event e(manual, false);
      uint64_t const deadline = clock.nowNs() + uint64_t{timeout} * 1000000;
      std::atomic<int> result{-1};
      std::thread waiter([&] { result = e.waitTimeout(timeout); });
      ASSERT_TRUE(spinUntil([&] { return waitingTasks(e) == 1; }));
      clock.setNs(deadline - 1);
      uint64_t const reads = clock.reads();
      ASSERT_TRUE(spinUntil([&] { return clock.reads() >= reads + 3; }));
      EXPECT_EQ(-1, result);
      EXPECT_EQ(1u, waitingTasks(e));
      clock.advanceNs(1);
      ASSERT_TRUE(spinUntil([&] { return result != -1; }));
      waiter.join();
      EXPECT_EQ(0, result);
    }
  }
}

TEST(Event, UnlimitedWaitNeverTimesOut) {
  qx::test::VirtualClock clock;
  Event e(false, false);
  int result = -1;
  std::thread waiter([&] { result = e.waitTimeout(Event::k_INFINITE); });
  ASSERT_TRUE(spinUntil([&] { return waitingTasks(e) == 1; }));
  clock.advanceMs(uint64_t{1} << 40);
  e.set();
  waiter.join();
  EXPECT_EQ(1, result);
}

TEST(Event, SetEndsATimedWait) {
  for (bool manual : {true, false}) {
    qx::test::VirtualClock clock;
    Event e(manual, false);
    int result = -1;
    std::thread waiter([&] { result = e.waitTimeout(50); });
    ASSERT_TRUE(spinUntil([&] { return waitingTasks(e) == 1; }));
    clock.advanceMs(49);
    e.set();
    waiter.join();
    EXPECT_EQ(1, result);
  }
}

TEST(Event, RealTimedWaitLastsItsTime) {
  Event e(false, false);
  uint64_t const start = qx::platform::clockNowNs();
  EXPECT_EQ(0, e.waitTimeout(20));
  EXPECT_GE(qx::platform::clockNowNs() - start, 20000000u);
  EXPECT_EQ(0, e.waitTimeout(0));  // only tests
}
