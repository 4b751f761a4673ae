#include "qx/kel/osdep/CriticalSection.h"

#include <new>

#include "platform/vx_task.h"

namespace qx::kel::osdep {

namespace {
constexpr int k_MUTEX_OPTIONS = SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE;  // 0xD
}

CriticalSection::CriticalSection() : block_(new Block{nullptr, 0, 0}) {
  block_->semaphore = semMCreate(k_MUTEX_OPTIONS);
  if (block_->semaphore == nullptr) {
    // Without its semaphore the lock would exclude nobody; the platform fails only for want of
    // memory.
    delete block_;
    block_ = nullptr;
    throw std::bad_alloc();
  }
}

CriticalSection::~CriticalSection() {
  semDelete(block_->semaphore);
  delete block_;
}

void CriticalSection::enter() {
  semTake(block_->semaphore, WAIT_FOREVER);
  ++block_->count;
  block_->owner = taskIdSelf();
}

void CriticalSection::leave() {
  if (--block_->count == 0) block_->owner = 0;
  semGive(block_->semaphore);
}

int CriticalSection::tryEnter() {
  if (semTake(block_->semaphore, NO_WAIT) != OK) return 0;
  ++block_->count;
  block_->owner = taskIdSelf();
  return 1;
}

}  // namespace qx::kel::osdep
