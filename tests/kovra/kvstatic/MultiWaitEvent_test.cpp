// ctest: threaded
#include "kovra/kvstatic/MultiWaitEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/clock.h"
#include "support/pulse.h"

namespace {

void WaitUntil(std::function<bool()> const& condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(MultiWaitEvent, TestsWithoutWaiting) {
  struct Case {
    char const* name;
    bool manual[2];
    bool set[2];
    int expected;
  } const cases[] = {
      {"both set, lowest index wins", {false, false}, {true, true}, 0},
      {"both set, manual", {true, true}, {true, true}, 0},
      {"only the second set", {false, true}, {false, true}, 1},
      {"none set", {false, true}, {false, false}, -1},
  };
  for (auto const& c : cases) {
    MultiWaitEvent a(c.manual[0], c.set[0]), b(c.manual[1], c.set[1]);
    MultiWaitEvent* events[] = {&a, &b};
    EXPECT_EQ(WaitForMultipleEvents(2, events, 0, 0), c.expected) << c.name;
    EXPECT_EQ(a.waiterCount() + b.waiterCount(), 0u) << c.name;
  }
}

TEST(MultiWaitEvent, ManualResetStaysSetAutoResetIsTakenOnce) {
  MultiWaitEvent manual(true, false), automatic(false, false);
  MultiWaitEvent* m[] = {&manual};
  MultiWaitEvent* a[] = {&automatic};
  manual.set();
  automatic.set();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForMultipleEvents(1, m, 0, 0), 0);
  EXPECT_EQ(WaitForMultipleEvents(1, a, 0, 0), 0);
  EXPECT_EQ(WaitForMultipleEvents(1, a, 0, 0), -1);
  manual.reset();
  EXPECT_EQ(WaitForMultipleEvents(1, m, 0, 0), -1);
}

TEST(MultiWaitEvent, TimedWaitEndsWhenTheClockPassesItsDeadline) {
  qx::test::VirtualClock clock;
  MultiWaitEvent a(false, false), b(true, false);
  std::atomic<int> result{-2};
  uint64_t const deadlinesBefore = clock.deadlines();
  std::thread waiter([&] {
    MultiWaitEvent* events[] = {&a, &b};
    result = WaitForMultipleEvents(2, events, 0, 100);
  });
  // Registered, and its deadline fixed: moving the clock now cannot push the deadline later.
  WaitUntil([&] {
    return a.waiterCount() == 1 && b.waiterCount() == 1 && clock.deadlines() > deadlinesBefore;
  });
  clock.advanceMs(99);
  EXPECT_EQ(result.load(), -2);
  clock.advanceMs(1);
  waiter.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(a.waiterCount() + b.waiterCount(), 0u);
}

// A set of a manual-reset event followed at once by a reset releases a thread waiting on it
// together with another event, whether it is still testing the events or already asleep.
TEST(MultiWaitEvent, APulseReleasesAWaiterSpinningOrAsleep) {
  struct Target {
    MultiWaitEvent idle{false, false}, pulsed{true, false};
    int result = -2;
    void wait() {
      MultiWaitEvent* events[] = {&idle, &pulsed};
      result = WaitForMultipleEvents(2, events, 0, 0xFFFFFFFFu);
      EXPECT_EQ(1, result);
    }
    bool inside() { return pulsed.waitingTasks() == 1; }
    void set() { pulsed.set(); }
    void reset() { pulsed.reset(); }
  };
  std::vector<int> const none(qx::test::pulseDelaysUs().size(), 0);
  EXPECT_EQ(none, qx::test::lostPulses<Target>(20)) << "a waiter left waiting at a delay of pulseDelaysUs()";
}

TEST(MultiWaitEvent, OneSetOfAnAutoResetEventWakesOneOfTwoWaiters) {
  MultiWaitEvent e(false, false);
  std::atomic<int> done{0};
  auto wait = [&] {
    MultiWaitEvent* events[] = {&e};
    EXPECT_EQ(WaitForMultipleEvents(1, events, 0, 0xFFFFFFFFu), 0);
    ++done;
  };
  std::thread first(wait), second(wait);
  WaitUntil([&] { return e.waiterCount() == 2; });
  e.set();
  WaitUntil([&] { return done.load() == 1; });
  // The other waiter is still registered and still waiting.
  WaitUntil([&] { return e.waiterCount() == 1; });
  EXPECT_EQ(done.load(), 1);
  e.set();
  first.join();
  second.join();
  EXPECT_EQ(done.load(), 2);
}

// The first waiter of an auto-reset event is woken by its set but returns on another event it
// also waits for; the event's signal must still reach the second waiter.
TEST(MultiWaitEvent, AWakeUpIsNotLostWhenTheWokenWaiterReturnsOnAnotherEvent) {
  qx::test::VirtualClock clock;
  MultiWaitEvent other(false, false), shared(false, false);
  std::atomic<int> firstResult{-2}, secondResult{-2};
  std::thread first([&] {
    MultiWaitEvent* events[] = {&other, &shared};
    firstResult = WaitForMultipleEvents(2, events, 0, 0xFFFFFFFFu);
  });
  WaitUntil([&] { return shared.waiterCount() == 1; });
  std::thread second([&] {
    MultiWaitEvent* events[] = {&shared};
    secondResult = WaitForMultipleEvents(1, events, 0, 60000);
  });
  WaitUntil([&] { return shared.waiterCount() == 2; });
  other.set();
  shared.set();
  first.join();
  EXPECT_EQ(firstResult.load(), 0);
  // Without the hand-on the second waiter would sleep until its (virtual) time-out, which only
  // passes when the clock is moved.
  auto const giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  WaitUntil([&] { return secondResult.load() != -2 || std::chrono::steady_clock::now() > giveUp; });
  EXPECT_EQ(secondResult.load(), 0);
  clock.advanceMs(60000);
  second.join();
}

}  // namespace
