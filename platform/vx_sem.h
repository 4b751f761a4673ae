#pragma once
// Semaphores of the controller's real-time platform, over a mutex and a condition variable.
//
// - Binary semaphores (semBCreate) are full or empty: a give fills one (several gives count as
//   one), a take empties it, waiting while it is empty. A flush releases every task waiting at
//   that moment without filling it.
// - Mutual-exclusion semaphores (semMCreate) are owned by the task that takes them and are
//   recursive: the owner may take again, and the semaphore is free after as many gives. Only the
//   owner may give; a flush is refused.
// - Time-outs are in clock ticks (sysClkRateGet: 1000 per second); WAIT_FOREVER (any negative
//   value) waits without limit, NO_WAIT only tests. A timed take never ends before its time,
//   counted on the system's clock (real or a test's virtual one, see vx_clock_seam.h).
// - A failed take answers ERROR with the error number S_objLib_OBJ_TIMEOUT (time-out),
//   S_objLib_OBJ_UNAVAILABLE (NO_WAIT on an unavailable semaphore) or S_objLib_OBJ_DELETED.
// - semDelete releases its waiters with ERROR and returns once none of them touches the
//   semaphore any more. Queueing and safety options are accepted and not applied (tasks here
//   have no priorities).

#include "platform/vx_types.h"

#define SEM_Q_FIFO 0x0
#define SEM_Q_PRIORITY 0x1
#define SEM_DELETE_SAFE 0x4
#define SEM_INVERSION_SAFE 0x8

typedef enum { SEM_EMPTY = 0, SEM_FULL = 1 } SEM_B_STATE;

typedef struct qx_semaphore* SEM_ID;

extern "C" {
// Both answer NULL with the error number set when the semaphore cannot be made.
SEM_ID semBCreate(int options, SEM_B_STATE initialState);
SEM_ID semMCreate(int options);
STATUS semTake(SEM_ID semId, int timeout);
STATUS semGive(SEM_ID semId);
STATUS semFlush(SEM_ID semId);
STATUS semDelete(SEM_ID semId);
}

namespace qx::platform {
// Test seam: the number of tasks waiting in semTake on the semaphore right now.
unsigned semWaiters(SEM_ID semId);
}  // namespace qx::platform
