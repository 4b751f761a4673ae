// ctest: threaded
#include "qx/kel/osdep/Mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using qx::kel::osdep::Mutex;

namespace {

// Answers what tryLock gives on another thread, which never waits.
int TryFromOtherThread(Mutex& m) {
  int got = -1;
  std::thread t([&] {
    got = m.tryLock();
    if (got) m.unlock();
  });
  t.join();
  return got;
}

TEST(NamedMutex, NamesDifferingInCaseShareOneLock) {
  Mutex a(u"Shared.Resource");
  Mutex b(u"SHARED.resource");
  Mutex other(u"Shared.Resource2");
  a.lock();
  EXPECT_EQ(TryFromOtherThread(b), 0);
  EXPECT_EQ(TryFromOtherThread(other), 1);
  a.unlock();
  EXPECT_EQ(TryFromOtherThread(b), 1);
}

TEST(NamedMutex, RecursiveForTheHolder) {
  Mutex m(u"recursive");
  m.lock();
  m.lock();
  EXPECT_EQ(m.tryLock(), 1);
  m.unlock();
  m.unlock();
  EXPECT_EQ(TryFromOtherThread(m), 0);
  m.unlock();
  EXPECT_EQ(TryFromOtherThread(m), 1);
}

TEST(NamedMutex, WaiterProceedsWhenReleased) {
  Mutex a(u"handoff");
  Mutex b(u"HANDOFF");
  std::atomic<bool> entered{false};
  a.lock();
  std::thread t([&] {
    b.lock();
    entered = true;
    b.unlock();
  });
  for (int i = 0; i < 100 && !entered; ++i) std::this_thread::yield();
  EXPECT_FALSE(entered.load());
  a.unlock();
  t.join();
  EXPECT_TRUE(entered.load());
}

TEST(NamedMutex, LastObjectGoneGivesAFreshLock) {
  {
    Mutex m(u"fresh");
    m.lock();
    m.unlock();
  }
  Mutex again(u"fresh");
  EXPECT_EQ(TryFromOtherThread(again), 1);
}

TEST(NamedMutex, ManyThreadsSerialise) {
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Mutex m(t % 2 ? u"counter" : u"COUNTER");
      for (int i = 0; i < 1000; ++i) {
        m.lock();
        ++counter;
        m.unlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
