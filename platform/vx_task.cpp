/*
 * Runs each task as a POSIX thread described by a heap record, which a registry keeps by id under
 * one mutex. taskSpawn registers the record before it starts the thread, taskMain adopts it and
 * marks its end, and qxTaskJoin waits for the thread and deletes the record. Other threads get a
 * record from self() on demand, and a thread-specific key removes it when they end. The task lock
 * is separate from the registry: a recursive mutex with a per-thread depth, which can be given up
 * whole and taken back.
 */
#include "platform/vx_task.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/module_static.h"
#include "platform/vx_errno.h"
#include "platform/vx_fault_seam.h"

namespace {

constexpr size_t k_MIN_OS_STACK = 256 * 1024;
// Linux thread names hold 16 bytes with the terminator, and pthread_setname_np refuses a longer
// text instead of cutting it.
constexpr size_t k_OS_NAME_MAX = 15;

// Owned by the registry while listed there. What the thread needs to start is written before
// pthread_create; the state flags and the exit value change under the registry's lock.
struct TaskRecord {
  TASK_ID id = 0;
  std::string name;
  int priority = 0;
  int options = 0;
  size_t stackSize = 0;
  FUNCPTR entry = nullptr;
  _Vx_usr_arg_t args[10] = {};
  pthread_t thread{};
  bool spawned = false;
  bool handleReady = false;  // `thread` is stored
  bool running = true;       // the entry has not returned
  // Set by the first joiner, because a pthread may be joined only once; later joiners wait for the
  // id to disappear instead.
  bool joinClaimed = false;
  int exitValue = 0;
};

void ForgetForeignTask(void* record);

struct Registry {
  std::mutex lock;
  std::condition_variable changed;
  std::unordered_map<TASK_ID, TaskRecord*> tasks;
  TASK_ID next = 0x10000;
  // Holds the record of each thread that was not spawned here, so that the record goes when the
  // thread ends. The key's destructor lives in this library: the key goes with the registry.
  pthread_key_t foreignKey{};
  bool haveForeignKey = false;

  Registry() { haveForeignKey = pthread_key_create(&foreignKey, ForgetForeignTask) == 0; }
  // When the library is unloaded, whatever is still registered goes too.
  ~Registry() {
    // Deleting a key does not run its destructor, so a thread that ends after this no longer
    // reaches for a record deleted below.
    if (haveForeignKey) pthread_key_delete(foreignKey);
    for (auto const& entry : tasks) delete entry.second;
  }

  // Caller holds the lock.
  TASK_ID newId() {
    // Runs through 0x10000 to INT32_MAX and then starts over, skipping ids still in use, so
    // neither 0 nor -1 is ever handed out. The id is not reserved: the caller has to add its
    // record before releasing the lock.
    for (;;) {
      TASK_ID id = next;
      next = next == INT32_MAX ? 0x10000 : next + 1;
      if (tasks.find(id) == tasks.end()) return id;
    }
  }
};

// Built on first use; unloading the library after every task it spawned has ended leaves
// nothing of it behind, while a process that ends with tasks running leaves it to them.
Registry& registry() {
  static qx::platform::ModuleStatic<Registry> registry;
  return *registry;
}

thread_local TaskRecord* t_self = nullptr;
thread_local int t_lockDepth = 0;

// At the end of a thread that was not spawned here: its record leaves the registry.
void ForgetForeignTask(void* record) {
  auto* r = static_cast<TaskRecord*>(record);
  Registry& reg = registry();
  {
    std::lock_guard<std::mutex> g(reg.lock);
    reg.tasks.erase(r->id);
  }
  // Destructors that run later on this thread may still ask for its id; they then get a fresh
  // record instead of a dangling pointer.
  if (t_self == r) t_self = nullptr;
  delete r;
}

std::recursive_mutex& bigLock() {
  static std::recursive_mutex m;
  return m;
}

size_t ownStackSize() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    if (pthread_attr_getstack(&attr, &addr, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
  }
  return size;
}

// Takes the registry's lock when the thread has no record yet, so it must not be called with that
// lock held: the mutex is not recursive.
TaskRecord* self() {
  if (t_self != nullptr) return t_self;
  TaskRecord* r = new TaskRecord;
  r->stackSize = ownStackSize();
  Registry& reg = registry();
  {
    std::lock_guard<std::mutex> g(reg.lock);
    r->id = reg.newId();
    reg.tasks.emplace(r->id, r);
  }
  t_self = r;
  if (reg.haveForeignKey) pthread_setspecific(reg.foreignKey, r);
  return r;
}

void* taskMain(void* arg) {
  TaskRecord* r = static_cast<TaskRecord*>(arg);
  t_self = r;
  qx::platform::RunOwnThreadEnd();
  char osName[k_OS_NAME_MAX + 1] = {};
  std::strncpy(osName, r->name.c_str(), k_OS_NAME_MAX);
  pthread_setname_np(pthread_self(), osName);
  int rc = r->entry(r->args[0], r->args[1], r->args[2], r->args[3], r->args[4], r->args[5], r->args[6],
                    r->args[7], r->args[8], r->args[9]);
  {
    Registry& reg = registry();
    std::lock_guard<std::mutex> g(reg.lock);
    r->running = false;
    r->exitValue = rc;
    reg.changed.notify_all();
  }
  // The record may be gone from here on. The thread's own objects go before it counts itself
  // out: only then may the statics be destroyed under it.
  t_self = nullptr;
  qx::platform::RunThreadEndHooks();
  qx::platform::ModuleBusyLeave();
  return nullptr;
}

}  // namespace

extern "C" TASK_ID taskSpawn(char const* name, int priority, int options, size_t stackSize, FUNCPTR entryPt,
                             _Vx_usr_arg_t arg1, _Vx_usr_arg_t arg2, _Vx_usr_arg_t arg3, _Vx_usr_arg_t arg4,
                             _Vx_usr_arg_t arg5, _Vx_usr_arg_t arg6, _Vx_usr_arg_t arg7, _Vx_usr_arg_t arg8,
                             _Vx_usr_arg_t arg9, _Vx_usr_arg_t arg10) {
  int err = 0;
  if (qx::platform::takeFault(qx::platform::Fault::TaskSpawn, &err)) {
    errnoSet(err);
    return TASK_ID_ERROR;
  }
  if (entryPt == nullptr) {
    errnoSet(EINVAL);
    return TASK_ID_ERROR;
  }
  TaskRecord* r = new (std::nothrow) TaskRecord;
  if (r == nullptr) {
    errnoSet(ENOMEM);
    return TASK_ID_ERROR;
  }
  try {
    if (name != nullptr) r->name = name;
  } catch (std::bad_alloc const&) {
    delete r;
    errnoSet(ENOMEM);
    return TASK_ID_ERROR;
  }
  r->priority = priority;
  r->options = options;
  r->stackSize = stackSize;
  r->entry = entryPt;
  _Vx_usr_arg_t const args[10] = {arg1, arg2, arg3, arg4, arg5, arg6, arg7, arg8, arg9, arg10};
  std::memcpy(r->args, args, sizeof args);
  r->spawned = true;

  Registry& reg = registry();
  TASK_ID id;
  {
    std::lock_guard<std::mutex> g(reg.lock);
    id = reg.newId();
    r->id = id;
    // The default name needs the id, so it is made only here: the first id, 0x10000, gives
    // "t65536".
    if (name == nullptr) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "t%d", static_cast<int>(id));
      r->name = buf;  // short enough for the string's own storage: no allocation
    }
    reg.tasks.emplace(id, r);
  }

  // Only the thread's real stack is raised, not the recorded size. Some systems refuse a size that
  // is not a whole number of pages: 300000 bytes with 4096-byte pages become 74 pages, or 303104
  // bytes.
  size_t osStack = stackSize < k_MIN_OS_STACK ? k_MIN_OS_STACK : stackSize;
  if (osStack < static_cast<size_t>(PTHREAD_STACK_MIN)) osStack = PTHREAD_STACK_MIN;
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) osStack = (osStack + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, osStack);
  pthread_t thread{};
  // Entering after pthread_create would let a short task leave the count before it was entered.
  // The failure path below balances this call.
  qx::platform::ModuleBusyEnter();  // counted from before it can run
  if (rc == 0) rc = pthread_create(&thread, &attr, taskMain, r);
  pthread_attr_destroy(&attr);

  // The new thread may already be running, or have ended, before its handle is stored. A joiner
  // that knows the id by then waits for handleReady.
  std::lock_guard<std::mutex> g(reg.lock);
  if (rc != 0) {
    qx::platform::ModuleBusyLeave();
    reg.tasks.erase(id);
    delete r;
    errnoSet(rc);
    return TASK_ID_ERROR;
  }
  r->thread = thread;
  r->handleReady = true;
  reg.changed.notify_all();
  return id;
}

extern "C" TASK_ID taskNameToId(char const* name) {
  if (name != nullptr && *name != '\0') {
    Registry& reg = registry();
    std::lock_guard<std::mutex> g(reg.lock);
    for (auto const& [id, r] : reg.tasks) {
      // Among running tasks with the same name the map's order decides which one is found. Threads
      // not spawned here have an empty name, which the test above keeps from matching.
      if (r->running && r->name == name) return id;
    }
  }
  errnoSet(S_taskLib_NAME_NOT_FOUND);
  return ERROR;
}

extern "C" TASK_ID taskIdSelf(void) { return self()->id; }

extern "C" STATUS taskInfoGet(TASK_ID tid, TASK_DESC* desc) {
  int err = 0;
  if (qx::platform::takeFault(qx::platform::Fault::TaskInfo, &err)) {
    errnoSet(err);
    return ERROR;
  }
  // Resolved before the lock is taken, since taskIdSelf may need the same lock to register the
  // caller.
  if (tid == 0) tid = taskIdSelf();
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.lock);
  auto it = reg.tasks.find(tid);
  if (desc == nullptr || it == reg.tasks.end()) {
    errnoSet(S_objLib_OBJ_ID_ERROR);
    return ERROR;
  }
  TaskRecord const* r = it->second;
  desc->td_id = r->id;
  desc->td_name = r->name.c_str();
  desc->td_priority = r->priority;
  desc->td_options = r->options;
  desc->td_stackSize = r->stackSize;
  return OK;
}

extern "C" char const* taskName(TASK_ID tid) {
  if (tid == 0) tid = taskIdSelf();
  Registry& reg = registry();
  std::lock_guard<std::mutex> g(reg.lock);
  auto it = reg.tasks.find(tid);
  return it == reg.tasks.end() ? nullptr : it->second->name.c_str();
}

extern "C" STATUS taskLock(void) {
  bigLock().lock();
  ++t_lockDepth;
  return OK;
}

extern "C" STATUS taskUnlock(void) {
  // Unlocking a recursive mutex that the thread does not hold is undefined, so the thread's own
  // depth is checked first.
  if (t_lockDepth == 0) {
    errnoSet(S_taskLib_ILLEGAL_OPERATION);
    return ERROR;
  }
  --t_lockDepth;
  bigLock().unlock();
  return OK;
}

extern "C" STATUS qxTaskJoin(TASK_ID tid) {
  Registry& reg = registry();
  std::unique_lock<std::mutex> g(reg.lock);
  auto it = reg.tasks.find(tid);
  if (it == reg.tasks.end() || !it->second->spawned) {
    errnoSet(S_objLib_OBJ_ID_ERROR);
    return ERROR;
  }
  TaskRecord* r = it->second;
  // t_self is read directly because self() could take the lock held here; for a thread without a
  // record it is null and matches nothing.
  if (r == t_self) {
    errnoSet(S_taskLib_ILLEGAL_OPERATION);
    return ERROR;
  }
  if (r->joinClaimed) {
    // Looks the id up afresh each time instead of touching the record, which the claiming joiner
    // deletes.
    reg.changed.wait(g, [&] { return reg.tasks.find(tid) == reg.tasks.end(); });
    return OK;
  }
  r->joinClaimed = true;
  reg.changed.wait(g, [&] { return r->handleReady; });
  pthread_t thread = r->thread;
  // The ending task needs this lock in taskMain to record its result; holding it across
  // pthread_join would block both for good.
  g.unlock();
  pthread_join(thread, nullptr);
  g.lock();
  reg.tasks.erase(tid);
  reg.changed.notify_all();
  g.unlock();
  delete r;
  return OK;
}

namespace qx::platform {

// Returns the number of levels given up, to be handed to taskLockRestore: at depth 3 it unlocks
// three times and answers 3, and without the lock it does nothing and answers 0.
int taskLockReleaseAll() {
  int depth = t_lockDepth;
  for (int i = 0; i < depth; ++i) bigLock().unlock();
  t_lockDepth = 0;
  return depth;
}

void taskLockRestore(int depth) {
  for (int i = 0; i < depth; ++i) bigLock().lock();
  // Assigned, not added, so the thread must hold no levels when it calls this.
  t_lockDepth = depth;
}

}  // namespace qx::platform
