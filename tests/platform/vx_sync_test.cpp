#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/vx_sync.h"

using qx::platform::SpinBudget;

// The spin follows the waits: any wait the longest spin would have covered restores it, each
// longer one halves it down to the shortest (or to the longest, when that is shorter).
TEST(SpinBudget, LearnsFromTheWaitsItSees) {
  struct Case {
    char const* what;
    uint64_t longest;
    std::vector<uint64_t> waits;
    uint64_t expected;
  };
  constexpr uint64_t L = SpinBudget::k_LONGEST_NS;
  constexpr uint64_t S = SpinBudget::k_SHORTEST_NS;
  Case const cases[] = {
      {"short waits keep the longest spin", L, {1000, L, 5}, L},
      {"one long wait halves it", L, {L + 1}, L / 2},
      {"long waits end at the shortest", L, std::vector<uint64_t>(40, 10 * L), S},
      {"a short wait after long ones restores it", L, {10 * L, 10 * L, 10 * L, 3}, L},
      {"a short limit learns the same way", SpinBudget::k_SHORT_NS, {SpinBudget::k_SHORT_NS + 1}, SpinBudget::k_SHORT_NS / 2},
      {"a limit below the shortest is its own floor", 500, std::vector<uint64_t>(10, L), 500},
      {"no spin stays none", 0, {0, 1, L}, 0},
  };
  for (Case const& c : cases) {
    SpinBudget b(c.longest);
    EXPECT_EQ(c.longest, b.ns()) << c.what;
    for (uint64_t w : c.waits) b.learn(w);
    EXPECT_EQ(c.expected, b.ns()) << c.what;
  }
}

TEST(SpinBudget, ASpinEndsWhenReadyOrWhenItsTimeIsOver) {
  if (std::thread::hardware_concurrency() <= 1) GTEST_SKIP() << "a single processor never spins";
  int calls = 0;
  EXPECT_TRUE(qx::platform::spinUntil([&] { return ++calls == 3; }, SpinBudget::k_LONGEST_NS));
  EXPECT_EQ(3, calls);
  calls = 0;
  EXPECT_FALSE(qx::platform::spinUntil([&] { return ++calls < 0; }, 0));
  EXPECT_EQ(0, calls) << "no spin looks not even once";
  EXPECT_FALSE(qx::platform::spinUntil([] { return false; }, 1000));
}
