// ctest: threaded
#include "qx/kel/osdep/Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "platform/vx_fault_seam.h"
#include "qx/kel/osdep/Event.h"
#include "qx/kel/osdep/OSException.h"
#include "support/clock.h"

using qx::kel::osdep::Event;
using qx::test::spinUntil;

namespace {

// Runs the given body as its procedure; the body may wait for `release`.
class TestThread : public qx::kel::osdep::Thread {
 public:
  explicit TestThread(std::function<int32_t(TestThread&)> body = {}) : body_(std::move(body)) {}
  ~TestThread() override { join(); }

  TASK_ID storedId() const { return taskId(); }

  Event release{true, false};
  std::atomic<int> runs{0};
  std::string name;     // the task's full name, as seen by the procedure
  std::string osName;   // the operating system's name of the thread
  TASK_DESC desc{};
  bool idStoredBeforeRun = false;

 protected:
  int32_t proc() override {
    ++runs;
    idStoredBeforeRun = taskId() == taskIdSelf();
    name = taskName(0);
    char os[32] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    osName = os;
    taskInfoGet(0, &desc);
    return body_ ? body_(*this) : 0;
  }

 private:
  std::function<int32_t(TestThread&)> body_;
};

}  // namespace

TEST(Thread, RunsTheProcedureUnderItsNameAfterTheIdIsStored) {
  TestThread t;
  t.start("KovraClient.SendOrRetry", 32768);
  t.join();
  EXPECT_EQ(1, t.runs);
  EXPECT_TRUE(t.idStoredBeforeRun);
  EXPECT_EQ("KovraClient.SendOrRetry", t.name);
  EXPECT_EQ("KovraClient.Sen", t.osName);  // the system cuts its names to 15 characters
  EXPECT_EQ(100, t.desc.td_priority);
  EXPECT_EQ(0x01000000, t.desc.td_options);
  t.join();  // a second join returns at once
}

TEST(Thread, StackSizesAreRaisedToTheMinimum) {
  TASK_DESC mine{};
  ASSERT_EQ(OK, taskInfoGet(taskIdSelf(), &mine));
  size_t const callers = mine.td_stackSize < 32768 ? 32768 : mine.td_stackSize;
  struct Case {
    uint32_t given;
    size_t spawned;
  };
  Case const cases[] = {
      {0, callers}, {1000, 32768}, {32767, 32768}, {32768, 32768}, {65536, 65536},
      {0x80000000u, 32768},  // negative when read as signed 32-bit
  };
  for (Case const& c : cases) {
    TestThread t;
    t.start("stack", c.given);
    t.join();
    EXPECT_EQ(c.spawned, t.desc.td_stackSize) << "given " << c.given;
  }
}

TEST(Thread, StackProfilingSwitchAddsTheNoFillOption) {
  qx_kel_osdep_Thread_DisableStackProfiling = 1;
  TestThread t;
  t.start("nofill", 32768);
  t.join();
  qx_kel_osdep_Thread_DisableStackProfiling = 0;
  EXPECT_EQ(0x01000100, t.desc.td_options);
}

TEST(Thread, UnnamedThreadsTakeTheNextUnusedDefaultName) {
  TestThread first;
  first.start(nullptr, 32768);
  first.join();
  ASSERT_EQ(0u, first.name.rfind("tQxKel", 0)) << first.name;
  unsigned const n = std::stoul(first.name.substr(6));

  // A task that already bears the next number makes the next unnamed start skip it.
  TestThread blocker([](TestThread& self) {
    self.release.wait();
    return 0;
  });
  std::string const taken = "tQxKel" + std::to_string(n + 1);
  blocker.start(taken.c_str(), 32768);
  ASSERT_TRUE(spinUntil([&] { return taskNameToId(taken.c_str()) != ERROR; }));
  TestThread second;
  second.start(nullptr, 32768);
  second.join();
  EXPECT_EQ("tQxKel" + std::to_string(n + 2), second.name);
  blocker.release.set();
  blocker.join();

  TestThread third;
  third.start(nullptr, 32768);
  third.join();
  EXPECT_EQ("tQxKel" + std::to_string(n + 3), third.name);  // the counter moved past both
}

// Each point at which a start can fail raises PosixError with the platform's error number and
// leaves the thread as never started: join and destruction return at once, nothing leaks (the
// leak checker of the sanitizer build watches), and a later start works.
TEST(Thread, FailedStartCountsAsNotStarted) {
  struct Case {
    qx::platform::Fault fault;
    uint32_t skip;
    uint32_t stack;
    int err;
  };
  Case const cases[] = {
      {qx::platform::Fault::SemCreate, 0, 32768, ENOMEM},  // end semaphore
      {qx::platform::Fault::SemCreate, 1, 32768, ENOMEM},  // start semaphore
      {qx::platform::Fault::TaskInfo, 0, 0, ESRCH},        // the caller's stack size
      {qx::platform::Fault::TaskSpawn, 0, 32768, EAGAIN},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(c.fault) << " skip " << c.skip);
    {
      TestThread t;
      qx::platform::failCalls(c.fault, c.err, c.skip);
      try {
        t.start("fails", c.stack);
        ADD_FAILURE() << "start did not raise";
      } catch (qx::kel::osdep::PosixError const& e) {
        EXPECT_EQ(c.err, e.whatcode());
        EXPECT_EQ(42, e.getErrorCode());
        EXPECT_STREQ("qx/kel/osdep/Thread", e.getFile());
        EXPECT_NE(0, e.getLine());
      }
      qx::platform::clearFaults();
      t.join();
      EXPECT_EQ(0, t.runs);
      EXPECT_EQ(TASK_ID_ERROR, taskNameToId("fails"));
    }
    TestThread again;
    again.start("again", c.stack);
    again.join();
    EXPECT_EQ(1, again.runs);
  }
  TestThread never;  // never started: destruction returns at once
}

TEST(Thread, StartingARunningThreadAgainIsRefused) {
  TestThread t([](TestThread& self) {
    self.release.wait();
    return 0;
  });
  t.start("once", 32768);
  EXPECT_THROW(t.start("twice", 32768), qx::kel::osdep::PosixError);
  t.release.set();
  t.join();
  EXPECT_EQ(1, t.runs);
}

TEST(Thread, ConcurrentJoinsWaitForTheProcedure) {
  Event release(true, false);
  std::atomic<int> joinsDone{0};
  std::atomic<int> seenAtEnd{-1};
  TestThread t([&](TestThread&) {
    release.wait();
    seenAtEnd = joinsDone.load();
    return 0;
  });
  t.start("joined", 32768);
  std::thread a([&] { t.join(); ++joinsDone; });
  std::thread b([&] { t.join(); ++joinsDone; });
  release.set();
  a.join();
  b.join();
  EXPECT_EQ(0, seenAtEnd);  // no join returned before the procedure ended
  EXPECT_EQ(2, joinsDone);
}

TEST(Thread, DestroyingARunningThreadWaitsForItsProcedure) {
  Event release(true, false);
  std::atomic<bool> procEnded{false};
  std::atomic<bool> destroying{false};
  bool endedFirst = false;
  auto* t = new TestThread([&](TestThread&) {
    release.wait();
    procEnded = true;
    return 7;
  });
  t->start("destroyed", 32768);
  std::thread destroyer([&] {
    destroying = true;
    delete t;
    endedFirst = procEnded;
  });
  ASSERT_TRUE(spinUntil([&] { return destroying.load(); }));
  release.set();
  destroyer.join();
  EXPECT_TRUE(endedFirst);
}
