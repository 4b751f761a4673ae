#include "qx/kel/osdep/CriticalSection.h"

#include <new>

#include "platform/vx_task.h"

namespace qx::kel::osdep {

CriticalSection::CriticalSection() : block_(new Block{}) {
  pthread_mutexattr_t attr;
  int failed = pthread_mutexattr_init(&attr);
  if (failed == 0) {
    failed = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (failed == 0) failed = pthread_mutex_init(&block_->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  if (failed != 0) {
    // Without its mutex the lock would exclude nobody; it fails only for want of memory.
    delete block_;
    block_ = nullptr;
    throw std::bad_alloc();
  }
}

CriticalSection::~CriticalSection() {
  pthread_mutex_destroy(&block_->mutex);
  delete block_;
}

void CriticalSection::enter() {
  pthread_mutex_lock(&block_->mutex);
  ++block_->count;
  block_->owner = taskIdSelf();
}

void CriticalSection::leave() {
  if (--block_->count == 0) block_->owner = 0;
  pthread_mutex_unlock(&block_->mutex);
}

int CriticalSection::tryEnter() {
  if (pthread_mutex_trylock(&block_->mutex) != 0) return 0;
  ++block_->count;
  block_->owner = taskIdSelf();
  return 1;
}

}  // namespace qx::kel::osdep
