// ctest: threaded
#include "qx/kel/osdep/Atomic.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace os = qx::kel::osdep;

TEST(Atomic, EdgesOfTheCount) {
  uint32_t c = 0;
  os::AtomicInit(&c, 1);
  EXPECT_EQ(0u, os::AtomicDecrement(&c));  // the last reference
  EXPECT_EQ(0xFFFFFFFFu, os::AtomicDecrement(&c));
  EXPECT_EQ(0u, os::AtomicIncrement(&c));  // -1 + 1
  os::AtomicWrite(&c, 0xFFFFFFFFu);
  EXPECT_EQ(0xFFFFFFFFu, os::AtomicRead(&c));
  EXPECT_EQ(0, os::AtomicGreaterThan(&c, 0));  // -1 > 0 is false: compared signed
  EXPECT_EQ(1, os::AtomicGreaterThan(&c, -2));
  os::AtomicWrite(&c, 5);
  EXPECT_EQ(1, os::AtomicGreaterThan(&c, 4));
  EXPECT_EQ(0, os::AtomicGreaterThan(&c, 5));
  os::AtomicDestroy(&c);

  int32_t s = 0;
  os::AtomicInit(&s, -1);
  EXPECT_EQ(0, os::AtomicIncrement(&s));
  EXPECT_EQ(-1, os::AtomicDecrement(&s));
  EXPECT_EQ(0, os::AtomicGreaterThan(&s, 0));
}

// As a reference count: exactly one of the threads that drop references sees 0, and it sees
// what every other thread wrote before dropping its own (ThreadSanitizer checks the ordering).
TEST(Atomic, ExactlyOneThreadReleasesTheLast) {
  constexpr int k_THREADS = 8;
  for (int round = 0; round < 20; ++round) {
    uint32_t count = 0;
    os::AtomicInit(&count, k_THREADS);
    int written[k_THREADS] = {};
    int lastSeen = 0;
    int releasers = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_THREADS; ++t) {
      threads.emplace_back([&, t] {
        written[t] = t + 1;
        if (os::AtomicDecrement(&count) == 0) {
          ++releasers;
          for (int v : written) lastSeen += v;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(1, releasers);
    EXPECT_EQ(k_THREADS * (k_THREADS + 1) / 2, lastSeen);
  }
}

TEST(Atomic, ConcurrentIncrementsAreNotLost) {
  uint32_t c = 0;
  os::AtomicInit(&c, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) os::AtomicIncrement(&c);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(120000u, os::AtomicRead(&c));
}
