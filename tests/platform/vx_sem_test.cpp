// ctest: threaded
#include "platform/vx_sem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/vx_errno.h"
#include "platform/vx_task.h"
#include "support/clock.h"

using qx::platform::semWaiters;
using qx::test::spinUntil;

TEST(PlatformSemaphore, BinaryTakeGiveAndErrors) {
  SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(OK, semTake(s, NO_WAIT));
  errnoSet(0);
  EXPECT_EQ(ERROR, semTake(s, NO_WAIT));
  EXPECT_EQ(S_objLib_OBJ_UNAVAILABLE, errnoGet());
  EXPECT_EQ(OK, semGive(s));
  EXPECT_EQ(OK, semGive(s));  // gives do not add up
  EXPECT_EQ(OK, semTake(s, NO_WAIT));
  EXPECT_EQ(ERROR, semTake(s, NO_WAIT));
  EXPECT_EQ(ERROR, semTake(nullptr, NO_WAIT));
  EXPECT_EQ(S_objLib_OBJ_ID_ERROR, errnoGet());
  EXPECT_EQ(OK, semDelete(s));
}

TEST(PlatformSemaphore, TimedTakeCountsTicksOnTheClock) {
  qx::test::VirtualClock clock;
  SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  std::atomic<int> status{1};
  std::atomic<int> err{0};
  std::thread waiter([&] {
    int rc = semTake(s, 5);  // 5 ticks of 1 ms
    err = errnoGet();
    status = rc;
  });
  ASSERT_TRUE(spinUntil([&] { return semWaiters(s) == 1; }));
  clock.advanceNs(4999999);
  uint64_t const reads = clock.reads();
  ASSERT_TRUE(spinUntil([&] { return clock.reads() >= reads + 3; }));
  EXPECT_EQ(1, status);
  clock.advanceNs(1);
  waiter.join();
  EXPECT_EQ(ERROR, status);
  EXPECT_EQ(S_objLib_OBJ_TIMEOUT, err);
  semDelete(s);
}

TEST(PlatformSemaphore, FlushReleasesEveryWaiterAndStaysEmpty) {
  SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(OK, semTake(s, WAIT_FOREVER));
      ++released;
    });
  }
  ASSERT_TRUE(spinUntil([&] { return semWaiters(s) == 3; }));
  EXPECT_EQ(OK, semFlush(s));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(3, released);
  EXPECT_EQ(ERROR, semTake(s, NO_WAIT));  // a flush does not fill it
  semDelete(s);
}

TEST(PlatformSemaphore, GiveWakesOneWaiterAtATime) {
  SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      semTake(s, WAIT_FOREVER);
      ++released;
    });
  }
  ASSERT_TRUE(spinUntil([&] { return semWaiters(s) == 3; }));
  for (int i = 1; i <= 3; ++i) {
    semGive(s);
    ASSERT_TRUE(spinUntil([&] { return released == i && semWaiters(s) == unsigned(3 - i); }));
  }
  for (auto& w : waiters) w.join();
  semDelete(s);
}

TEST(PlatformSemaphore, MutexIsRecursiveAndOwned) {
  SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
  ASSERT_NE(nullptr, m);
  EXPECT_EQ(OK, semTake(m, WAIT_FOREVER));
  EXPECT_EQ(OK, semTake(m, NO_WAIT));
  EXPECT_EQ(ERROR, semFlush(m));
  EXPECT_EQ(S_semLib_INVALID_OPERATION, errnoGet());
  std::thread([&] {
    EXPECT_EQ(ERROR, semTake(m, NO_WAIT));
    EXPECT_EQ(ERROR, semGive(m));  // not the owner
    EXPECT_EQ(S_semLib_INVALID_OPERATION, errnoGet());
  }).join();
  EXPECT_EQ(OK, semGive(m));
  EXPECT_EQ(OK, semGive(m));
  EXPECT_EQ(ERROR, semGive(m));  // no longer held
  std::thread([&] {
    EXPECT_EQ(OK, semTake(m, NO_WAIT));
    EXPECT_EQ(OK, semGive(m));
  }).join();
  semDelete(m);
}

TEST(PlatformSemaphore, DeleteReleasesWaitersWithAnError) {
  SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  std::atomic<int> err{0};
  std::thread waiter([&] {
    EXPECT_EQ(ERROR, semTake(s, WAIT_FOREVER));
    err = errnoGet();
  });
  ASSERT_TRUE(spinUntil([&] { return semWaiters(s) == 1; }));
  EXPECT_EQ(OK, semDelete(s));
  waiter.join();
  EXPECT_EQ(S_objLib_OBJ_DELETED, err);
}

// A task that blocks in semTake gives its preemption lock up meanwhile, as on the controller.
TEST(PlatformSemaphore, BlockedTakeGivesUpTheTaskLock) {
  SEM_ID s = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  std::atomic<bool> holding{false};
  std::thread waiter([&] {
    taskLock();
    holding = true;
    semTake(s, WAIT_FOREVER);
    EXPECT_EQ(OK, taskUnlock());  // held again after the take
    EXPECT_EQ(ERROR, taskUnlock());
  });
  ASSERT_TRUE(spinUntil([&] { return semWaiters(s) == 1; }));
  EXPECT_TRUE(holding);
  taskLock();  // would wait forever had the waiter kept it
  semGive(s);
  taskUnlock();
  waiter.join();
  semDelete(s);
}
