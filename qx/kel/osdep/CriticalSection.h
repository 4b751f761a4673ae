#pragma once
// The recursive lock beneath every lock of the system, owned by the task that enters it. The
// same task may enter again any number of times; the lock is free after as many leaves. It must
// be left by the task that entered it. An uncontended enter or leave is one atomic operation of
// the C library's mutex, without a system call.

#include <pthread.h>

#include <cstdint>

#include "platform/vx_types.h"

namespace qx::kel::osdep {

class CriticalSection {
 public:
  // Raises std::bad_alloc when the block or its mutex cannot be made.
  CriticalSection();
  ~CriticalSection();
  CriticalSection(CriticalSection const&) = delete;
  CriticalSection& operator=(CriticalSection const&) = delete;

  // Waits without limit.
  void enter();
  void leave();
  // 1 when taken (without waiting), else 0.
  int tryEnter();

 private:
  struct Block {
    pthread_mutex_t mutex;  // recursive: the mutex gives the recursion
    TASK_ID owner;          // the holder, 0 when free (bookkeeping)
    uint32_t count;         // the holder's enters not yet left
  };
  Block* block_;
};

}  // namespace qx::kel::osdep
