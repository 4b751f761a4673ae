#include "sessions/CurrentTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "qx/kel/osdep/CurrentSystemTime.h"

namespace {

timespec g_now{};
int fakeClock(clockid_t, timespec* ts) {
  *ts = g_now;
  return 0;
}

class CurrentTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { qx::kel::osdep::seam::SetRealtimeReader(&fakeClock); }
  void TearDown() override { qx::kel::osdep::seam::SetRealtimeReader(nullptr); }

  static double at(int64_t sec, long nsec) {
    g_now.tv_sec = static_cast<time_t>(sec);
    g_now.tv_nsec = nsec;
    double d = -1;
    CurrentTime(d);
    return d;
  }
};

// Days since 1899-12-30 00:00 UTC for clock readings in seconds since 1970 (UTC).
TEST_F(CurrentTimeTest, DatesAroundTheEpochAndLeapYears) {
  struct Case {
    char const* when;
    int64_t sec;
    long nsec;
    double days;
  };
  static constexpr Case kCases[] = {
      {"1970-01-01 00:00", 0, 0, 25569.0},
      {"1972-12-31 06:00 (leap year end)", 94629600, 0, 26664.25},
      {"2000-01-01 12:00", 946728000, 0, 36526.5},
      {"2000-02-29 00:00 (divisible by 400)", 951782400, 0, 36585.0},
      {"2000-03-01 00:00", 951868800, 0, 36586.0},
      {"2001-03-01 00:00", 983404800, 0, 36951.0},
      {"2024-02-29 18:00", 1709229600, 0, 45351.75},
      {"2100-02-28 00:00 (2100 not leap)", 4107456000, 0, 73109.0},
      {"2100-03-01 00:00", 4107542400, 0, 73110.0},
      {"1970-01-01 00:00:00.5", 0, 500000000, 0x1.8f840001845c9p+14},
      // Nanosecond counts wider than a double: the low bits are dropped, not rounded up.
      {"2096-10-02 07:06:40.0000007", 4000000000, 700, 0x1.18b94bda12f68p+16},
      {"2065-01-24 05:20:00.0000009", 3000000000, 900, 0x1.d70671c71c71cp+15},
  };
  for (Case const& c : kCases) EXPECT_EQ(at(c.sec, c.nsec), c.days) << c.when;
}

TEST_F(CurrentTimeTest, OneSecondIsOne86400thOfADay) {
  for (int64_t sec : {int64_t{0}, int64_t{946728000}, int64_t{1709229600}})
    EXPECT_NEAR(at(sec + 1, 0) - at(sec, 0), 1.0 / 86400, 1e-9) << sec;
}

}  // namespace
