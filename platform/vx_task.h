#pragma once
// Tasks of the controller's real-time platform, over POSIX threads.
//
// - A task keeps the full name it was spawned with (taskName, taskNameToId, taskInfoGet); the
//   operating system's thread name is the same text cut to its 15 characters.
// - The stack size given to taskSpawn is a minimum: it is recorded and reported as given, and the
//   thread's real stack is raised to at least 256 KiB (what the C library's threads, their
//   thread-local storage and sanitizer builds need).
// - The priority is recorded and reported, not applied: every thread runs at the ordinary
//   scheduling priority of this machine.
// - A thread that was not spawned here (the process's main thread, std::thread) becomes a task
//   without a name the first time it asks for its id.
// - A spawned task stays joinable after its entry returns: qxTaskJoin waits until its thread has
//   really ended and reclaims it. A task that nobody joins is reclaimed only at process exit.
// - A task counts the module busy (platform/module_static.h) from its spawning until the
//   clean-ups of its own objects (its PerThread slots) have run at its end.
// - taskLock/taskUnlock take a process-wide recursive lock (preemption cannot be switched off
//   here): code between them excludes other tasks' locked sections, and a task that blocks in
//   semTake gives the lock up while it waits, as the controller does. They do not stop other
//   tasks from running, so nothing may rely on them for exclusion against unlocked code.

#include <cstddef>

#include "platform/vx_types.h"

typedef int (*FUNCPTR)(_Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
                       _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t);

struct TASK_DESC {
  TASK_ID td_id;
  char const* td_name;  // valid while the task exists
  int td_priority;
  int td_options;
  size_t td_stackSize;  // as given to taskSpawn; the real size for threads not spawned here
};

extern "C" {

// Answers the new task's id, or TASK_ID_ERROR with the error number set.
TASK_ID taskSpawn(char const* name, int priority, int options, size_t stackSize, FUNCPTR entryPt,
                  _Vx_usr_arg_t arg1, _Vx_usr_arg_t arg2, _Vx_usr_arg_t arg3, _Vx_usr_arg_t arg4,
                  _Vx_usr_arg_t arg5, _Vx_usr_arg_t arg6, _Vx_usr_arg_t arg7, _Vx_usr_arg_t arg8,
                  _Vx_usr_arg_t arg9, _Vx_usr_arg_t arg10);

// The id of a running task of that name (the full name), or ERROR.
TASK_ID taskNameToId(char const* name);

TASK_ID taskIdSelf(void);

// Id 0 means the calling task.
STATUS taskInfoGet(TASK_ID tid, TASK_DESC* desc);
char const* taskName(TASK_ID tid);

STATUS taskLock(void);
STATUS taskUnlock(void);

// Waits until the spawned task's thread has ended (its entry returned and the thread is gone),
// then forgets the task. Any number of callers may wait for the same task at once; all return
// OK once it ended. ERROR for an unknown id (also one already joined and forgotten), a thread
// not spawned here, or the calling task itself.
STATUS qxTaskJoin(TASK_ID tid);

}

namespace qx::platform {
// Used by semTake: a task that blocks gives up its taskLock for the time it waits.
int taskLockReleaseAll();
void taskLockRestore(int depth);
}  // namespace qx::platform
