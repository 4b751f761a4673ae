// ctest: threaded
#include "kovra/kvsock/UniqueId.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

std::time_t g_now = 0;
std::time_t FixedClock(std::time_t*) { return g_now; }

class UniqueId : public ::testing::Test {
 protected:
  void TearDown() override { NewUniqueIdTesting::Restart(nullptr); }
};

TEST_F(UniqueId, StartsAtTheCalendarTimeAndCountsUp) {
  NewUniqueIdTesting::Restart(nullptr);
  EXPECT_EQ(0u, NewUniqueId::first());
  auto const before = static_cast<uint32_t>(std::time(nullptr));
  uint32_t const id = NewUniqueId::next();
  auto const after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_LE(before, id);
  EXPECT_GE(after, id);
  EXPECT_EQ(id, NewUniqueId::first());
  EXPECT_EQ(id + 1, NewUniqueId::next());
  EXPECT_EQ(id, NewUniqueId::first());
}

TEST_F(UniqueId, NeverZero) {
  struct Case {
    std::time_t clock;
    uint32_t expected[3];
  } const cases[] = {
      {0, {1, 2, 3}},
      {0xFFFFFFFEll, {0xFFFFFFFEu, 0xFFFFFFFFu, 1}},
      {0x1FFFFFFFFll, {0xFFFFFFFFu, 1, 2}},  // the clock's low 32 bits
  };
  for (Case const& c : cases) {
    g_now = c.clock;
    NewUniqueIdTesting::Restart(&FixedClock);
    for (uint32_t want : c.expected) EXPECT_EQ(want, NewUniqueId::next()) << c.clock;
    EXPECT_EQ(c.expected[0], NewUniqueId::first());
  }
}

TEST_F(UniqueId, DistinctAcrossThreads) {
  g_now = 0xFFFFF000ll;  // the threads run through the wrap together
  NewUniqueIdTesting::Restart(&FixedClock);
  constexpr int k_THREADS = 8;
  constexpr int k_EACH = 2000;
  std::vector<std::vector<uint32_t>> got(k_THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_THREADS; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < k_EACH; ++i) got[t].push_back(NewUniqueId::next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<uint32_t> all;
  for (auto const& ids : got) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  // Exactly 0xFFFFF000..0xFFFFFFFF, then 1 onwards: no duplicate, no gap, no 0.
  std::vector<uint32_t> expected;
  for (uint32_t id = 1; expected.size() < size_t{k_THREADS * k_EACH} - 0x1000; ++id) expected.push_back(id);
  for (uint32_t id = 0xFFFFF000u; id != 0; ++id) expected.push_back(id);
  EXPECT_EQ(expected, all);
  EXPECT_EQ(0xFFFFF000u, NewUniqueId::first());
}

}  // namespace
