#include "qx/kel/osdep/CriticalSection.h"

#include "platform/vx_sync.h"
#include "platform/vx_task.h"
#include "qx/kel/osdep/LockAnnotations.h"

namespace qx::kel::osdep {

namespace {

constexpr uint32_t k_FREE = 0;
constexpr uint32_t k_TAKEN = 1;
constexpr uint32_t k_CONTENDED = 2;
// Locks are held for a few copies at most, never across a system call: a holder about to leave
// does so within a spin as long as a sleep and its wake-up would take.
constexpr uint64_t k_SPIN_NS = qx::platform::SpinBudget::k_LONGEST_NS;

}  // namespace

CriticalSection::CriticalSection() : block_(new Block) { LockCreated(block_, true); }

CriticalSection::~CriticalSection() {
  LockDestroyed(block_);
  delete block_;
}

void CriticalSection::enter() {
  TASK_ID const me = taskIdSelf();
  Block& b = *block_;
  LockPreTake(block_, LockTake::Wait);
  if (b.owner.load(std::memory_order_relaxed) == me) {  // only this task can have stored its id
    ++b.count;
    LockTaken(block_, LockTake::Wait);
    return;
  }
  uint32_t seen = k_FREE;
  if (!b.state.compare_exchange_strong(seen, k_TAKEN, std::memory_order_acquire)) {
    // A short spin covers the holder that is about to leave (no lock is held across a system
    // call); then sleep, marking the lock contended so that its leave wakes a sleeper.
    bool const spun = qx::platform::spinUntil(
        [&b] {
          uint32_t expected = k_FREE;
          return b.state.load(std::memory_order_relaxed) == k_FREE &&
                 b.state.compare_exchange_weak(expected, k_TAKEN, std::memory_order_acquire);
        },
        k_SPIN_NS);
    if (!spun) {
      while (b.state.exchange(k_CONTENDED, std::memory_order_acquire) != k_FREE)
        qx::platform::futexWait(b.state, k_CONTENDED);
    }
  }
  b.owner.store(me, std::memory_order_relaxed);
  b.count = 1;
  LockTaken(block_, LockTake::Wait);
}

void CriticalSection::leave() {
  // Once the lock is free, another task may destroy it: nothing of this object is read after.
  Block* const block = block_;
  Block& b = *block;
  LockPreLeave(block);
  if (--b.count == 0) {
    b.owner.store(0, std::memory_order_relaxed);
    if (b.state.exchange(k_FREE, std::memory_order_release) == k_CONTENDED) qx::platform::futexWake(b.state, 1);
  }
  LockLeft(block);  // ends the annotation only; the lock itself is not looked at
}

int CriticalSection::tryEnter() {
  TASK_ID const me = taskIdSelf();
  Block& b = *block_;
  LockPreTake(block_, LockTake::Try);
  if (b.owner.load(std::memory_order_relaxed) == me) {
    ++b.count;
    LockTaken(block_, LockTake::Try);
    return 1;
  }
  // Looked at before it is written: a thread that asks again and again while another holds the
  // lock does not take the lock's cache line away from the holder each time.
  uint32_t seen = k_FREE;
  if (b.state.load(std::memory_order_relaxed) != k_FREE ||
      !b.state.compare_exchange_strong(seen, k_TAKEN, std::memory_order_acquire)) {
    LockTryFailed(block_);
    return 0;
  }
  b.owner.store(me, std::memory_order_relaxed);
  b.count = 1;
  LockTaken(block_, LockTake::Try);
  return 1;
}

}  // namespace qx::kel::osdep
