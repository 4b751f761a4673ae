#pragma once
// Basic types of the controller's real-time platform, as the foundation and the module use them.
// On this machine they are our own stand-ins (see vx_task.h, vx_sem.h, vx_errno.h, vx_clock.h).

#include <cstdint>

typedef int STATUS;
#ifndef OK
#define OK 0
#endif
#ifndef ERROR
#define ERROR (-1)
#endif

// A task id is a small 32-bit handle (never 0, never -1), not a pointer.
typedef int32_t TASK_ID;
#define TASK_ID_ERROR ((TASK_ID)-1)

// Time-outs of blocking calls, in clock ticks (see sysClkRateGet).
#define WAIT_FOREVER (-1)
#define NO_WAIT 0

// Task entry arguments are wide enough to carry a pointer.
typedef intptr_t _Vx_usr_arg_t;
