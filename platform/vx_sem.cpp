#include "platform/vx_sem.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include "platform/vx_errno.h"
#include "platform/vx_fault_seam.h"
#include "platform/vx_sync.h"
#include "platform/vx_task.h"

struct qx_semaphore {
  qx::platform::Monitor monitor;
  bool mutex = false;  // mutual exclusion (owned, recursive) rather than binary
  int options = 0;
  bool full = false;    // binary: the semaphore's state
  TASK_ID owner = 0;    // mutex: the holder, 0 when free
  uint32_t depth = 0;   // mutex: takes not yet given back by the holder
  uint64_t flushes = 0; // binary: counts flushes, so a waiter sees one that happened while it slept
  uint32_t waiters = 0;
  bool deleted = false;
};

namespace {

SEM_ID create(bool mutex, int options, bool full) {
  int err = 0;
  if (qx::platform::takeFault(qx::platform::Fault::SemCreate, &err)) {
    errnoSet(err);
    return nullptr;
  }
  qx_semaphore* s = new (std::nothrow) qx_semaphore;
  if (s == nullptr) {
    errnoSet(ENOMEM);
    return nullptr;
  }
  s->mutex = mutex;
  s->options = options;
  s->full = full;
  return s;
}

// Caller holds the monitor.
bool available(qx_semaphore const* s, TASK_ID me) {
  return s->mutex ? (s->owner == 0 || s->owner == me) : s->full;
}

// Caller holds the monitor and has checked available().
void takeNow(qx_semaphore* s, TASK_ID me) {
  if (s->mutex) {
    s->owner = me;
    ++s->depth;
  } else {
    s->full = false;
  }
}

}  // namespace

extern "C" SEM_ID semBCreate(int options, SEM_B_STATE initialState) {
  return create(false, options, initialState == SEM_FULL);
}

extern "C" SEM_ID semMCreate(int options) { return create(true, options, false); }

extern "C" STATUS semTake(SEM_ID s, int timeout) {
  if (s == nullptr) {
    errnoSet(S_objLib_OBJ_ID_ERROR);
    return ERROR;
  }
  TASK_ID const me = s->mutex ? taskIdSelf() : 0;
  // The deadline is fixed before any waiting, so the time-out counts from the call.
  uint64_t const deadline = timeout > 0 ? qx::platform::deadlineAfterMs(static_cast<uint64_t>(timeout)) : 0;

  s->monitor.lock();
  if (s->deleted) {
    s->monitor.unlock();
    errnoSet(S_objLib_OBJ_DELETED);
    return ERROR;
  }
  if (available(s, me)) {
    takeNow(s, me);
    s->monitor.unlock();
    return OK;
  }
  if (timeout == NO_WAIT) {
    s->monitor.unlock();
    errnoSet(S_objLib_OBJ_UNAVAILABLE);
    return ERROR;
  }

  // A task that blocks gives up its taskLock while it waits (taken again once the semaphore's
  // own lock is left, so the two locks are never waited for in the other order).
  int const lockDepth = qx::platform::taskLockReleaseAll();
  uint64_t const flushes = s->flushes;
  ++s->waiters;
  STATUS result = OK;
  int err = 0;
  for (;;) {
    if (s->deleted) {
      result = ERROR;
      err = S_objLib_OBJ_DELETED;
      break;
    }
    if (s->flushes != flushes) break;  // released by a flush; the semaphore stays as it is
    if (available(s, me)) {
      takeNow(s, me);
      break;
    }
    if (timeout < 0) {
      s->monitor.wait();
    } else if (!s->monitor.waitUntil(deadline)) {
      if (s->deleted || s->flushes != flushes || available(s, me)) continue;
      result = ERROR;
      err = S_objLib_OBJ_TIMEOUT;
      break;
    }
  }
  --s->waiters;
  if (s->deleted) {
    s->monitor.notifyAll();  // semDelete waits until its last waiter has left
  } else if (result != OK || s->flushes != flushes) {
    // Leaving without taking: should a give's wake-up have landed on this waiter, pass it on.
    if (s->waiters != 0 && available(s, 0)) s->monitor.notifyOne();
  }
  s->monitor.unlock();  // from here on `s` may be gone
  qx::platform::taskLockRestore(lockDepth);
  if (result != OK) errnoSet(err);
  return result;
}

extern "C" STATUS semGive(SEM_ID s) {
  if (s == nullptr) {
    errnoSet(S_objLib_OBJ_ID_ERROR);
    return ERROR;
  }
  TASK_ID const me = s->mutex ? taskIdSelf() : 0;
  qx::platform::Monitor::Guard g(s->monitor);
  if (s->deleted) {
    errnoSet(S_objLib_OBJ_DELETED);
    return ERROR;
  }
  if (s->mutex) {
    if (s->owner != me || s->depth == 0) {
      errnoSet(S_semLib_INVALID_OPERATION);
      return ERROR;
    }
    if (--s->depth != 0) return OK;
    s->owner = 0;
  } else {
    s->full = true;
  }
  if (s->waiters != 0) s->monitor.notifyOne();
  return OK;
}

extern "C" STATUS semFlush(SEM_ID s) {
  if (s == nullptr) {
    errnoSet(S_objLib_OBJ_ID_ERROR);
    return ERROR;
  }
  qx::platform::Monitor::Guard g(s->monitor);
  if (s->deleted) {
    errnoSet(S_objLib_OBJ_DELETED);
    return ERROR;
  }
  if (s->mutex) {
    errnoSet(S_semLib_INVALID_OPERATION);
    return ERROR;
  }
  ++s->flushes;
  if (s->waiters != 0) s->monitor.notifyAll();
  return OK;
}

extern "C" STATUS semDelete(SEM_ID s) {
  if (s == nullptr) {
    errnoSet(S_objLib_OBJ_ID_ERROR);
    return ERROR;
  }
  s->monitor.lock();
  if (s->deleted) {  // another task is deleting it
    s->monitor.unlock();
    errnoSet(S_objLib_OBJ_DELETED);
    return ERROR;
  }
  s->deleted = true;
  s->monitor.notifyAll();
  while (s->waiters != 0) s->monitor.wait();
  s->monitor.unlock();
  delete s;
  return OK;
}

unsigned qx::platform::semWaiters(SEM_ID s) {
  qx::platform::Monitor::Guard g(s->monitor);
  return s->waiters;
}
