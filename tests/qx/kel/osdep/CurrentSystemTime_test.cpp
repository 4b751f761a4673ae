#include "qx/kel/osdep/CurrentSystemTime.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>

#include "tests/qx/kel/abstime_vectors.inc"

namespace {

using qx::kel::AbsTime;

using abstime_vectors::kClock;

timespec g_now{};
int fakeClock(clockid_t id, timespec* ts) {
  EXPECT_EQ(id, CLOCK_REALTIME);
  *ts = g_now;
  return 0;
}

class CurrentSystemTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { qx::kel::osdep::seam::SetRealtimeReader(&fakeClock); }
  void TearDown() override { qx::kel::osdep::seam::SetRealtimeReader(nullptr); }
};

TEST_F(CurrentSystemTimeTest, ReadingsFromThe1970ClockGainTheBias) {
  for (auto const& c : kClock) {
    g_now.tv_sec = static_cast<time_t>(c.s);
    g_now.tv_nsec = c.ns;
    std::array<uint32_t, 4> got{};
    qx::kel::osdep::CurrentSystemTime().getWords(got[0], got[1], got[2], got[3]);
    EXPECT_EQ(got, (std::array<uint32_t, 4>{c.out.w[0], c.out.w[1], c.out.w[2], c.out.w[3]}))
        << c.s << "s " << c.ns << "ns";
  }
}

TEST(CurrentSystemTime, SystemClockIsAfter1970) {
  AbsTime const t = qx::kel::osdep::CurrentSystemTime();
  EXPECT_TRUE(t > AbsTime(2082844800u));
}

}  // namespace
