// ctest: threaded
// The module's list of threads nobody waits for where they start, at the end of a process that
// still uses the module: a thread started once the list's own exit handler has run (an endpoint
// released on its own thread while the process ends) must not be left joinable. ThreadSanitizer
// reports such a thread at exit, and the process then ends with a failure status.
#include "platform/module_threads.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using qx::platform::ModuleStatic;
using qx::platform::ModuleThreads;

ModuleThreads& Threads() {
  static ModuleStatic<ModuleThreads> threads;
  return *threads;
}

// Run by exit after the list's exit handler: starts a thread and waits until the kernel has
// seen it end.
void StartOneAtTheEnd() {
  std::atomic<pid_t> tid{0};
  if (!Threads().Spawn([&tid] { tid.store(::gettid(), std::memory_order_release); })) std::_Exit(3);
  while (tid.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  std::string const task = "/proc/self/task/" + std::to_string(tid.load());
  while (::access(task.c_str(), F_OK) == 0) std::this_thread::yield();
}

TEST(ModuleThreads, AThreadStartedAfterTheListWasLeftInPlaceEndsUnwatched) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qx::platform::ModuleBusyEnter();  // the host still uses the module as the process ends
        std::atexit(StartOneAtTheEnd);    // registered first, so run after the list's handler
        (void)Threads();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
