// ctest: threaded
#include "qx/kel/osdep/CriticalSection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "qx/kel/CriticalSection.h"
#include "qx/kel/osdep/LockAnnotations.h"

namespace {

int tryFromOtherThread(qx::kel::osdep::CriticalSection& cs) {
  int taken = -1;
  std::thread([&] {
    taken = cs.tryEnter();
    if (taken == 1) cs.leave();
  }).join();
  return taken;
}

// Takes `outer` then `inner` on a thread of its own and ends it, so that two calls in turn never
// wait for each other: only the order of taking is seen.
void takeInOrder(qx::kel::CriticalSection& outer, qx::kel::CriticalSection& inner) {
  std::thread([&] {
    qx::kel::CriticalSectionLock first(outer);
    qx::kel::CriticalSectionLock again(outer);  // the holder's own re-entry is no order
    qx::kel::CriticalSectionLock second(inner);
  }).join();
}

bool exitedWithReport(int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }

// ThreadSanitizer knows the lock as a lock: two threads that take two of them in opposite orders
// are reported as a possible deadlock, while one order kept by both, with re-entries and a
// try-enter, is not. Each check runs in a child process of its own, which ends at once with
// status 0 unless ThreadSanitizer reported.
class CriticalSectionLockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QX_LOCK_ANNOTATIONS
    GTEST_SKIP() << "lock order is checked by ThreadSanitizer builds only";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  [[noreturn]] static void endChild() { _exit(0); }

  qx::kel::CriticalSection a_;
  qx::kel::CriticalSection b_;
};

}  // namespace

TEST_F(CriticalSectionLockOrder, OppositeOrdersOnTwoThreadsAreReported) {
  EXPECT_EXIT(
      {
        takeInOrder(a_, b_);
        takeInOrder(b_, a_);
        endChild();
      },
      exitedWithReport, "lock-order-inversion");
}

TEST_F(CriticalSectionLockOrder, OneOrderKeptByEveryThreadIsNotReported) {
  EXPECT_EXIT(
      {
        takeInOrder(a_, b_);
        takeInOrder(a_, b_);
        // Waiting for the outer lock while holding the inner one is the inversion; asking for
        // it without waiting cannot deadlock.
        std::thread([&] {
          qx::kel::CriticalSectionLock inner(b_);
          if (a_.tryEnter()) a_.leave();
        }).join();
        endChild();
      },
      ::testing::ExitedWithCode(0), "");
}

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
