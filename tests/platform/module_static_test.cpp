// ctest: threaded
#include "platform/module_static.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/vx_task.h"
#include "qx/kel/osdep/PerThread.h"

namespace {

using qx::platform::ModuleAtRest;
using qx::platform::ModuleBusy;
using qx::platform::ModuleStatic;

// Counts its destructions, and those that found the module at rest.
struct Witness {
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> destroyedAtRest{0};
  static void Reset() {
    destroyed = 0;
    destroyedAtRest = 0;
  }
  ~Witness() {
    ++destroyed;
    if (ModuleAtRest()) ++destroyedAtRest;
  }
};

TEST(ModuleStatic, DestroysItsValueOnlyWhenTheModuleIsAtRest) {
  ASSERT_TRUE(ModuleAtRest());
  struct Case {
    bool busy;
    int destroyed;
  } const cases[] = {{false, 1}, {true, 0}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.busy);
    Witness::Reset();
    {
      std::optional<ModuleBusy> busy;
      if (c.busy) busy.emplace();
      ModuleStatic<Witness> value;  // goes before the busy hold
    }
    EXPECT_EQ(c.destroyed, Witness::destroyed.load());
    EXPECT_TRUE(ModuleAtRest());
  }
}

qx::kel::osdep::PerThread<Witness>& PerThreadWitness() {
  static ModuleStatic<qx::kel::osdep::PerThread<Witness>> perThread;
  return *perThread;
}

int UseWitness(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
               _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  PerThreadWitness().get();
  return 0;
}

// A thread of the module destroys its own PerThread objects before it counts itself out, so that
// the module's statics (the PerThreads among them) never go while that clean-up runs; and it is
// done by the time the thread is joined.
TEST(ModuleStatic, AModuleThreadCountsBusyUntilItsOwnObjectsAreGone) {
  struct Case {
    char const* thread;
    void (*run)();
  } const cases[] = {
      {"task",
       [] {
         TASK_ID const id = taskSpawn("tWitness", 100, 0, 0, UseWitness, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
         ASSERT_NE(TASK_ID_ERROR, id);
         ASSERT_EQ(OK, qxTaskJoin(id));
       }},
      {"module thread",
       [] {
         qx::platform::ModuleBusyEnter();
         std::thread([] {
           qx::platform::ModuleThreadBody body;
           PerThreadWitness().get();
         }).join();
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.thread);
    Witness::Reset();
    c.run();
    EXPECT_EQ(1, Witness::destroyed.load());
    EXPECT_EQ(0, Witness::destroyedAtRest.load());
    EXPECT_TRUE(ModuleAtRest());
  }
}

// Any other thread's object goes with the thread; the PerThread itself destroys the objects of
// the threads still running.
TEST(ModuleStatic, OtherThreadsObjectsGoWithTheThreadOrWithThePerThread) {
  Witness::Reset();
  std::thread([] { PerThreadWitness().get(); }).join();
  EXPECT_EQ(1, Witness::destroyed.load());
  Witness::Reset();
  {
    qx::kel::osdep::PerThread<Witness> local;
    local.get();
  }
  EXPECT_EQ(1, Witness::destroyed.load());
}

}  // namespace
