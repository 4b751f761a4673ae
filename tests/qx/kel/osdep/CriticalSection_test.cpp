// ctest: threaded
#include "qx/kel/osdep/CriticalSection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qx/kel/CriticalSection.h"

namespace {

int tryFromOtherThread(qx::kel::osdep::CriticalSection& cs) {
  int taken = -1;
  std::thread([&] {
    taken = cs.tryEnter();
    if (taken == 1) cs.leave();
  }).join();
  return taken;
}

}  // namespace

TEST(CriticalSection, RecursiveEntryHoldsUntilTheLastLeave) {
  qx::kel::osdep::CriticalSection cs;
  cs.enter();
  EXPECT_EQ(1, cs.tryEnter());  // the holder enters again without waiting
  cs.enter();
  cs.leave();
  cs.leave();
  EXPECT_EQ(0, tryFromOtherThread(cs));  // entered three times, left twice: still held
  cs.leave();
  EXPECT_EQ(1, tryFromOtherThread(cs));
}

TEST(CriticalSection, ExcludesUnderContention) {
  qx::kel::CriticalSection cs;
  long counter = 0;  // plain: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        cs.enter();
        cs.enter();  // nested, as callers that re-enter their own lock do
        ++counter;
        cs.leave();
        cs.leave();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(30000, counter);
}
