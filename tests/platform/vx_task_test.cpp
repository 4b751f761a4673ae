// ctest: threaded
#include "platform/vx_task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/vx_errno.h"
#include "platform/vx_fault_seam.h"
#include "platform/vx_sem.h"

namespace {

struct Probe {
  SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
  std::atomic<TASK_ID> self{0};
  std::string osName;
  TASK_DESC desc{};
  std::string descName;
  ~Probe() { semDelete(go); }
};

int probeEntry(_Vx_usr_arg_t p, _Vx_usr_arg_t extra, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
               _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t last) {
  Probe* probe = reinterpret_cast<Probe*>(p);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  probe->osName = name;
  taskInfoGet(0, &probe->desc);
  probe->descName = probe->desc.td_name;
  probe->self = taskIdSelf();
  semTake(probe->go, WAIT_FOREVER);
  return static_cast<int>(extra + last);
}

TASK_ID spawn(char const* name, Probe& probe, size_t stack = 20000) {
  return taskSpawn(name, 100, 0x01000000, stack, probeEntry, reinterpret_cast<_Vx_usr_arg_t>(&probe), 40, 0, 0, 0, 0,
                   0, 0, 0, 2);
}

}  // namespace

TEST(PlatformTask, KeepsItsFullNameAndWhatItWasSpawnedWith) {
  char const* const longName = "KovraClient.ProcessPackets";
  Probe probe;
  TASK_ID id = spawn(longName, probe);
  ASSERT_NE(TASK_ID_ERROR, id);
  while (probe.self == 0) std::this_thread::yield();
  EXPECT_EQ(id, probe.self.load());
  EXPECT_EQ(id, taskNameToId(longName));
  EXPECT_STREQ(longName, taskName(id));
  EXPECT_EQ(std::string(longName).substr(0, 15), probe.osName);
  EXPECT_EQ(longName, probe.descName);
  EXPECT_EQ(100, probe.desc.td_priority);
  EXPECT_EQ(0x01000000, probe.desc.td_options);
  EXPECT_EQ(20000u, probe.desc.td_stackSize);  // as given; the real stack is larger

  EXPECT_EQ(ERROR, taskNameToId("KovraClient.ProcessPacket"));
  EXPECT_EQ(S_taskLib_NAME_NOT_FOUND, errnoGet());
  semGive(probe.go);
  EXPECT_EQ(OK, qxTaskJoin(id));
  EXPECT_EQ(ERROR, taskNameToId(longName));  // gone
  EXPECT_EQ(ERROR, qxTaskJoin(id));
}

TEST(PlatformTask, ThreadsNotSpawnedHereHaveIdsButCannotBeJoined) {
  TASK_ID const mine = taskIdSelf();
  EXPECT_NE(0, mine);
  EXPECT_EQ(mine, taskIdSelf());
  TASK_ID other = 0;
  std::thread([&] { other = taskIdSelf(); }).join();
  EXPECT_NE(mine, other);
  TASK_DESC desc{};
  ASSERT_EQ(OK, taskInfoGet(mine, &desc));
  EXPECT_GT(desc.td_stackSize, 32768u);  // the real stack of this thread
  EXPECT_EQ(ERROR, qxTaskJoin(mine));
  EXPECT_EQ(ERROR, taskInfoGet(other, &desc));  // ended and forgotten
}

TEST(PlatformTask, FailedSpawnLeavesNothingBehind) {
  qx::platform::failCalls(qx::platform::Fault::TaskSpawn, EAGAIN);
  Probe probe;
  EXPECT_EQ(TASK_ID_ERROR, spawn("never", probe));
  EXPECT_EQ(EAGAIN, errnoGet());
  EXPECT_EQ(ERROR, taskNameToId("never"));
  EXPECT_EQ(TASK_ID_ERROR, taskSpawn("none", 100, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  qx::platform::clearFaults();
}

TEST(PlatformTask, TaskLockIsRecursiveAndBalanced) {
  EXPECT_EQ(ERROR, taskUnlock());
  EXPECT_EQ(OK, taskLock());
  EXPECT_EQ(OK, taskLock());
  std::atomic<bool> entered{false};
  std::thread other([&] {
    taskLock();
    entered = true;
    taskUnlock();
  });
  EXPECT_EQ(OK, taskUnlock());
  EXPECT_FALSE(entered);
  EXPECT_EQ(OK, taskUnlock());
  other.join();
  EXPECT_TRUE(entered);
}
