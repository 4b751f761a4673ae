#include "qx/kel/osdep/CallQPC.h"

#include <gtest/gtest.h>

#include "support/clock.h"

using qx::kel::osdep::CallQPC;

TEST(CallQPC, ScalesTicksExactlyAndTruncates) {
  struct Case {
    uint64_t ticks;
    uint32_t unit;
    uint64_t frequency;
    uint64_t reading;
  };
  Case const cases[] = {
      // one and a half seconds of nanosecond ticks
      {1500000000u, CallQPC::k_SECONDS, 1000000000u, 1},
      {1500000000u, CallQPC::k_MILLI, 1000000000u, 1500},
      {1500000000u, CallQPC::k_MICRO, 1000000000u, 1500000},
      {1500000999u, CallQPC::k_MICRO, 1000000000u, 1500000},  // truncated, not rounded
      {1500000000u, 100, 1000000000u, 15000000},
      // a slow timestamp: the product must not overflow near 2^64
      {UINT64_MAX, CallQPC::k_MICRO, 1000000u, UINT64_MAX},
      {UINT64_MAX, CallQPC::k_SECONDS, 1000000u, UINT64_MAX / 1000000u},
      {3u * 33333333u, CallQPC::k_MILLI, 33333333u, 3000},
      // an odd unit: m = 1000000000 / 7
      {7000000000u, 7, 1000000000u, 7000000000ull * (1000000000u / 7) / 1000000000u},
      // a unit above one second gives m = 0, a unit of 0 no multiplier at all
      {123456789u, 1000000001u, 1000000000u, 0},
      {123456789u, 0, 1000000000u, 0},
      {123456789u, CallQPC::k_MILLI, 0, 0},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(c.reading, CallQPC::scale(c.ticks, c.unit, c.frequency))
        << c.ticks << " ticks, unit " << c.unit << ", frequency " << c.frequency;
  }
}

TEST(CallQPC, ReadsTheVirtualClock) {
  qx::test::VirtualClock clock(2500000000u);  // 2.5 s
  CallQPC const qpc;
  EXPECT_EQ(2u, qpc(CallQPC::k_SECONDS));
  EXPECT_EQ(2500u, qpc(CallQPC::k_MILLI));
  clock.advanceUs(1250);
  EXPECT_EQ(2501u, qpc(CallQPC::k_MILLI));
  EXPECT_EQ(2501250u, qpc(CallQPC::k_MICRO));
  EXPECT_EQ(25012500u, qpc(100));
}
