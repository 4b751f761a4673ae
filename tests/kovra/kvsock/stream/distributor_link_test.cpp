// ctest: timeout=600
// Two streams over a link that drops, duplicates, delays and reorders: every message arrives
// once, whole and in order, across the wrap of the sequence numbers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/clock.h"
#include "support/lossy_link.h"

namespace {

class LossyLinkTest : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyLinkTest, EveryMessageArrivesOnceWholeAndInOrder) {
  LossyCase const c = GetParam();
  qx::test::VirtualClock clock;
  LinkOptions options;
  options.seed = c.seed;
  options.dropPercent = 10;
  options.duplicatePercent = 5;
  options.reorderPercent = 20;
  options.delayMs = 2;
  options.maxExtraDelayMs = 15;
  LossyLink link(c.version, c.window, options);
  link.StartSequencesAt(65500);

  std::mt19937 random(c.seed * 7 + 1);
  std::vector<std::vector<uint8_t>> posted[2];
  uint32_t const perSide = 300;
  for (uint32_t i = 0; i < perSide; ++i) {
    for (uint32_t side = 0; side < 2; ++side) {
      uint32_t size = random() % 2 == 0 ? 1 + random() % 200 : 1 + random() % 3000;
      posted[side].push_back(PatternMessage(side, i, size));
      link.Post(static_cast<int>(side), posted[side].back());
    }
  }
  ASSERT_TRUE(link.RunUntilDelivered(600000)) << "lost: " << link.peerLost();
  for (int side = 0; side < 2; ++side) {
    auto const& got = link.socket(1 - side).messages;
    ASSERT_EQ(got.size(), posted[side].size()) << side;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].bytes, posted[side][i]) << side << " " << i;
  }
  // The traffic went past sequence 65535.
  EXPECT_LT(DistributorTesting::SendBase(link.stream(0)), 65500);
  EXPECT_LT(DistributorTesting::SendBase(link.stream(1)), 65500);
}

INSTANTIATE_TEST_SUITE_P(Windows, LossyLinkTest,
                         ::testing::Values(LossyCase{0x101, 1, 1}, LossyCase{0x101, 10, 2}, LossyCase{0x101, 100, 3},
                                           LossyCase{0x100, 1, 4}, LossyCase{0x100, 10, 5}, LossyCase{0x100, 100, 6}),
                         [](auto const& info) {
                           return "v" + std::to_string(info.param.version == 0x101 ? 101 : 100) + "_window" +
                                  std::to_string(info.param.window);
                         });

}  // namespace
