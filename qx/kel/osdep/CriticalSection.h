#pragma once
// The recursive lock beneath every lock of the system, owned by the task that enters it. The
// same task may enter again any number of times; the lock is free after as many leaves. It must
// be left by the task that entered it.
//
// An uncontended enter or leave is one atomic operation; only a task that finds the lock taken
// sleeps (on a futex), and only a leave that sees sleepers makes a system call to wake one.

#include <atomic>
#include <cstdint>

#include "platform/vx_types.h"

namespace qx::kel::osdep {

class CriticalSection {
 public:
  // Raises std::bad_alloc when the block cannot be made.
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
    // 0 free, 1 taken, 2 taken and a task may be sleeping on it.
    std::atomic<uint32_t> state{0};
    std::atomic<TASK_ID> owner{0};  // the holder, 0 when free
    uint32_t count = 0;             // the holder's enters not yet left
  };
  Block* block_;
};

}  // namespace qx::kel::osdep
