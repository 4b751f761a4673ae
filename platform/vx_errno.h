#pragma once
// The task's error number. Each task (thread) has its own; it is the C library's errno, so the
// platform's error codes and the system calls' ones are read in one place (strerror, PosixError).

#include "platform/vx_types.h"

// Error numbers set by the semaphore and task calls of this layer (module number in the high
// 16 bits, as on the controller).
#define S_objLib_OBJ_ID_ERROR 0x3D0001
#define S_objLib_OBJ_UNAVAILABLE 0x3D0002
#define S_objLib_OBJ_DELETED 0x3D0003
#define S_objLib_OBJ_TIMEOUT 0x3D0004
#define S_semLib_INVALID_OPERATION 0x160068
#define S_taskLib_NAME_NOT_FOUND 0x30065
#define S_taskLib_ILLEGAL_OPERATION 0x30066

extern "C" {
int errnoGet(void);
STATUS errnoSet(int errorValue);
}
