// ctest: threaded
#include "kovra/kvsock/module/UniqueId.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>
#include <thread>
#include <vector>

namespace {

class UniqueId : public ::testing::Test {
 protected:
  void TearDown() override { NewUniqueIdTesting::Restart(); }
};

std::vector<uint32_t> Take(size_t n) {
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(NewUniqueId::next());
  return ids;
}

TEST_F(UniqueId, FirstIsRememberedAndOrderFollowsIssue) {
  NewUniqueIdTesting::Restart();
  EXPECT_EQ(0u, NewUniqueId::first());
  std::vector<uint32_t> const ids = Take(5);
  EXPECT_EQ(ids[0], NewUniqueId::first());
  for (uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(i, NewUniqueId::order(ids[i]));
}

// Someone who has seen a run of ids (a peer reads them in connect requests and replies) learns
// nothing of the next: no constant step, no step that repeats, no counting low half (the attempt
// ids), and a process started afresh gives another sequence.
TEST_F(UniqueId, IdsSeenInSequenceDoNotPredictTheNext) {
  NewUniqueIdTesting::Restart();
  std::vector<uint32_t> const ids = Take(1001);
  std::set<uint32_t> steps, lowSteps, xors;
  for (size_t i = 1; i < ids.size(); ++i) {
    steps.insert(ids[i] - ids[i - 1]);
    lowSteps.insert(static_cast<uint16_t>(ids[i] - ids[i - 1]));
    xors.insert(ids[i] ^ ids[i - 1]);
  }
  // With a counting source there would be a single step (1); a random one repeats a step of
  // 1000 drawn from 2^32 values hardly ever, and a low half of 2^16 values a few times.
  EXPECT_GE(steps.size(), 995u);
  EXPECT_GE(lowSteps.size(), 950u);
  EXPECT_GE(xors.size(), 995u);
  // Every bit of the id changes about half the time from one id to the next.
  for (int bit = 0; bit < 32; ++bit) {
    int flips = 0;
    for (size_t i = 1; i < ids.size(); ++i) flips += ((ids[i] ^ ids[i - 1]) >> bit) & 1;
    EXPECT_GT(flips, 350) << "bit " << bit;
    EXPECT_LT(flips, 650) << "bit " << bit;
  }
  NewUniqueIdTesting::Restart();
  std::vector<uint32_t> const again = Take(1001);
  std::vector<uint32_t> shared;
  std::vector<uint32_t> a = ids, b = again;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(shared));
  EXPECT_LE(shared.size(), 2u);
}

TEST_F(UniqueId, NeverZeroAndNoRepeatAcrossTheCounterWrap) {
  NewUniqueIdTesting::Start(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 0);
  uint32_t const zeroAt = NewUniqueIdTesting::CounterOf(0);
  // The counter reaches the value whose image is 0 in the middle of a run that also wraps.
  NewUniqueIdTesting::Start(0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, zeroAt - 3);
  std::vector<uint32_t> const ids = Take(6);
  for (uint32_t id : ids) EXPECT_NE(0u, id);
  EXPECT_EQ(NewUniqueIdTesting::CounterOf(ids[2]), zeroAt - 1);
  EXPECT_EQ(NewUniqueIdTesting::CounterOf(ids[3]), zeroAt + 1);  // 0 was skipped
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
}

TEST_F(UniqueId, DistinctAcrossThreads) {
  // The threads run through the counter's wrap together.
  NewUniqueIdTesting::Start(1, 2, 0xFFFFF000u);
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
  std::set<uint32_t> counters;
  for (auto const& ids : got) {
    for (uint32_t id : ids) {
      EXPECT_NE(0u, id);
      counters.insert(NewUniqueIdTesting::CounterOf(id));
    }
  }
  // Exactly the counter values from 0xFFFFF000 on, with none twice (at most one skipped for 0).
  EXPECT_EQ(counters.size(), size_t{k_THREADS * k_EACH});
  uint32_t const last = 0xFFFFF000u + k_THREADS * k_EACH;
  for (uint32_t c : counters) EXPECT_LT(c - 0xFFFFF000u, last - 0xFFFFF000u + 1) << c;
  EXPECT_EQ(0u, NewUniqueId::order(NewUniqueId::first()));
}

}  // namespace
