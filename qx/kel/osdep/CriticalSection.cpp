#include "qx/kel/osdep/CriticalSection.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/vx_task.h"

namespace qx::kel::osdep {

namespace {

constexpr uint32_t k_FREE = 0;
constexpr uint32_t k_TAKEN = 1;
constexpr uint32_t k_CONTENDED = 2;
constexpr int k_SPINS = 64;

void sleepWhile(std::atomic<uint32_t>& state, uint32_t value) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void wakeOne(std::atomic<uint32_t>& state) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

CriticalSection::CriticalSection() : block_(new Block) {}

CriticalSection::~CriticalSection() { delete block_; }

void CriticalSection::enter() {
  TASK_ID const me = taskIdSelf();
  Block& b = *block_;
  if (b.owner.load(std::memory_order_relaxed) == me) {  // only this task can have stored its id
    ++b.count;
    return;
  }
  uint32_t seen = k_FREE;
  if (!b.state.compare_exchange_strong(seen, k_TAKEN, std::memory_order_acquire)) {
    // A short spin covers the holder that is about to leave; then sleep, marking the lock
    // contended so that its leave wakes a sleeper.
    for (int i = 0; i < k_SPINS && seen != k_CONTENDED; ++i) {
      seen = k_FREE;
      if (b.state.compare_exchange_weak(seen, k_TAKEN, std::memory_order_acquire)) goto taken;
    }
    while (b.state.exchange(k_CONTENDED, std::memory_order_acquire) != k_FREE) sleepWhile(b.state, k_CONTENDED);
  }
taken:
  b.owner.store(me, std::memory_order_relaxed);
  b.count = 1;
}

void CriticalSection::leave() {
  Block& b = *block_;
  if (--b.count != 0) return;
  b.owner.store(0, std::memory_order_relaxed);
  if (b.state.exchange(k_FREE, std::memory_order_release) == k_CONTENDED) wakeOne(b.state);
}

int CriticalSection::tryEnter() {
  TASK_ID const me = taskIdSelf();
  Block& b = *block_;
  if (b.owner.load(std::memory_order_relaxed) == me) {
    ++b.count;
    return 1;
  }
  uint32_t seen = k_FREE;
  if (!b.state.compare_exchange_strong(seen, k_TAKEN, std::memory_order_acquire)) return 0;
  b.owner.store(me, std::memory_order_relaxed);
  b.count = 1;
  return 1;
}

}  // namespace qx::kel::osdep
