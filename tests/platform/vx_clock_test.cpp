#include <gtest/gtest.h>

#include "platform/vx_clock.h"
#include "support/clock.h"

TEST(PlatformClock, RealClockIsNanosecondsAndNeverGoesBack) {
  EXPECT_EQ(1000000000u, qxTimestampFreq());
  EXPECT_EQ(1000, sysClkRateGet());
  uint64_t prev = qxTimestamp64();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = qxTimestamp64();
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(PlatformClock, VirtualClockMovesOnlyWhenMovedAndNeverBack) {
  {
    qx::test::VirtualClock clock(5000);
    EXPECT_EQ(5000u, qxTimestamp64());
    EXPECT_EQ(5000u, qxTimestamp64());
    clock.advanceMs(2);
    EXPECT_EQ(2005000u, qxTimestamp64());
    qx::platform::clockSetNs(1000);  // backwards: ignored
    EXPECT_EQ(2005000u, qxTimestamp64());
    qx::platform::clockSetNs(9000000);
    EXPECT_EQ(9000000u, qxTimestamp64());
  }
  EXPECT_FALSE(qx::platform::clockIsVirtual());
  EXPECT_GT(qxTimestamp64(), 9000000u);
}
