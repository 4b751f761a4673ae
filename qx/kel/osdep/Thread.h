#pragma once
// Base of every worker thread of the system. A subclass supplies proc(); start() spawns a
// platform task that runs it, and holds the task back until the spawner has recorded its id.
// join() waits until proc() has returned and the task's thread has ended; any number of tasks
// may join at once. Every thread runs at priority 100 with a stack of at least 32768 bytes.
//
// A subclass's destructor must join before its own members go away (proc() may be using them);
// the base destructor joins as well, so that no thread outlives its object. A thread whose start
// failed counts as not started: joining it, or destroying it, returns at once.

#include <cstdint>
#include <mutex>

#include "platform/vx_sem.h"
#include "platform/vx_task.h"

// Non-zero: threads are spawned without stack filling (no stack-usage profiling). Nothing in the
// system sets it.
extern "C" int32_t qx_kel_osdep_Thread_DisableStackProfiling;

namespace qx::kel::osdep {

class Thread;
int32_t thread_func(Thread* thread, SEM_ID startSemaphore);

// Whether the calling thread is one of the system's own (a Thread's procedure, or a thread that
// marked itself). Work that waits for the system's threads to end must not run on one of them.
bool IsOwnThread();
// Marks the calling thread as one of the system's own for the rest of its life.
void MarkOwnThread();

// From inside a catch block on one of the system's threads: writes the exception being handled
// to the system log with the thread's name and what became of the interrupted work
// (consequence), and never throws. The thread then goes on with its loop.
void ReportCaughtException(char const* consequence) noexcept;

class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(Thread const&) = delete;
  Thread& operator=(Thread const&) = delete;

  // name: the task's name, null for "tQxKel<n>"; stackSize: bytes, 0 for the calling task's
  // own. Raises qx::kel::osdep::PosixError when the thread cannot be started (nothing runs
  // then), also when it is started again before it was joined.
  void start(char const* name, uint32_t stackSize);
  void join();

 protected:
  // The thread's procedure; its result is the task's exit value.
  virtual int32_t proc() = 0;
  // The spawned task's id (0 before start); valid inside proc().
  TASK_ID taskId() const { return taskId_; }

 private:
  friend int32_t thread_func(Thread* thread, SEM_ID startSemaphore);

  TASK_ID taskId_ = 0;
  SEM_ID endSemaphore_ = nullptr;
  uint8_t joined_ = 0;
  uint8_t started_ = 0;
  int32_t priorities_[8];
  std::mutex joinLock_;  // orders start and the joiners
};

}  // namespace qx::kel::osdep
