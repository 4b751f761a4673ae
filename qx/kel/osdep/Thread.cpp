#include "qx/kel/osdep/Thread.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/vx_errno.h"
#include "platform/vx_log.h"
#include "qx/kel/Exception.h"
#include "qx/kel/osdep/OSException.h"

int32_t qx_kel_osdep_Thread_DisableStackProfiling = 0;

namespace qx::kel::osdep {
namespace {

constexpr char const* k_SOURCE = "qx/kel/osdep/Thread";
constexpr exception::Location k_END_SEM_FAILED{k_SOURCE, 507};
constexpr exception::Location k_START_SEM_FAILED{k_SOURCE, 512};
constexpr exception::Location k_STACK_QUERY_FAILED{k_SOURCE, 519};
constexpr exception::Location k_SPAWN_FAILED{k_SOURCE, 564};
constexpr exception::Location k_ALREADY_STARTED{k_SOURCE, 495};

constexpr int32_t k_PRIORITIES[8] = {255, 200, 110, 105, 100, 90, 80, 6};
constexpr int k_START_PRIORITY = 4;  // 100
constexpr int32_t k_MIN_STACK = 32768;
constexpr int k_TASK_OPTIONS = 0x01000000;
constexpr int k_NO_STACK_FILL = 0x100;

// Default names; atomic, so that unnamed starts on several tasks at once never race on it
// (the name check below still separates names that are in use).
std::atomic<uint32_t> threadCount{0};

thread_local bool t_ownThread = false;

// Raises the error with the error number of the failure, after the cleanup that may have
// changed the task's error number.
[[noreturn]] void raise(int err, exception::Location where) {
  errnoSet(err);
  exception::Raise<PosixError>(where);
}

int taskEntry(_Vx_usr_arg_t thread, _Vx_usr_arg_t startSemaphore, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t,
              _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t, _Vx_usr_arg_t) {
  return thread_func(reinterpret_cast<Thread*>(thread), reinterpret_cast<SEM_ID>(startSemaphore));
}

}  // namespace

bool IsOwnThread() { return t_ownThread; }
void MarkOwnThread() { t_ownThread = true; }

void ReportCaughtException(char const* consequence) noexcept {
  char const* what = "unknown exception";
  try {
    throw;
  } catch (std::exception const& e) {
    what = e.what();
  } catch (...) {
  }
  char const* name = nullptr;
  try {
    name = taskName(taskIdSelf());
  } catch (...) {
  }
  logMsg("%s: %s caught; %s\n", name != nullptr ? name : "thread", what != nullptr ? what : "exception",
         consequence != nullptr ? consequence : "going on");
}

int32_t thread_func(Thread* thread, SEM_ID startSemaphore) {
  MarkOwnThread();
  semTake(startSemaphore, WAIT_FOREVER);
  semDelete(startSemaphore);
  int32_t const result = thread->proc();
  // After this give the object may be destroyed at once: nothing of it is touched again.
  semGive(thread->endSemaphore_);
  return result;
}

Thread::Thread() { std::memcpy(priorities_, k_PRIORITIES, sizeof priorities_); }

Thread::~Thread() { join(); }

void Thread::start(char const* name, uint32_t stackSize) {
  std::lock_guard<std::mutex> g(joinLock_);
  if (started_ != 0) raise(EBUSY, k_ALREADY_STARTED);  // the running task would be lost
  started_ = 1;
  joined_ = 0;

  // Any failure leaves the object as never started.
  auto fail = [this](int err, exception::Location where, SEM_ID startSemaphore) {
    if (startSemaphore != nullptr) semDelete(startSemaphore);
    if (endSemaphore_ != nullptr) semDelete(endSemaphore_);
    endSemaphore_ = nullptr;
    taskId_ = 0;
    started_ = 0;
    raise(err, where);
  };

  endSemaphore_ = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  if (endSemaphore_ == nullptr) fail(errnoGet(), k_END_SEM_FAILED, nullptr);
  SEM_ID const startSemaphore = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
  if (startSemaphore == nullptr) fail(errnoGet(), k_START_SEM_FAILED, nullptr);

  if (stackSize == 0) {
    TASK_DESC desc{};
    if (taskInfoGet(taskIdSelf(), &desc) != OK) fail(errnoGet(), k_STACK_QUERY_FAILED, startSemaphore);
    stackSize = desc.td_stackSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(desc.td_stackSize);
  }
  if (static_cast<int32_t>(stackSize) <= k_MIN_STACK - 1) stackSize = k_MIN_STACK;

  char defaultName[32];
  if (name == nullptr) {
    do {
      std::snprintf(defaultName, sizeof defaultName, "tQxKel%u", threadCount.fetch_add(1, std::memory_order_relaxed));
    } while (taskNameToId(defaultName) != ERROR);
    name = defaultName;
  }

  int options = k_TASK_OPTIONS;
  if (qx_kel_osdep_Thread_DisableStackProfiling != 0) options |= k_NO_STACK_FILL;

  TASK_ID const id = taskSpawn(name, priorities_[k_START_PRIORITY], options, stackSize, taskEntry,
                               reinterpret_cast<_Vx_usr_arg_t>(this), reinterpret_cast<_Vx_usr_arg_t>(startSemaphore),
                               0, 0, 0, 0, 0, 0, 0, 0);
  if (id == TASK_ID_ERROR) fail(errnoGet(), k_SPAWN_FAILED, startSemaphore);
  taskId_ = id;
  // Only now may the task run the procedure: it sees taskId_ stored.
  semGive(startSemaphore);
}

void Thread::join() {
  std::lock_guard<std::mutex> g(joinLock_);
  if (started_ == 0) return;  // never started, start failed, or already joined
  if (joined_ == 0) {
    semTake(endSemaphore_, WAIT_FOREVER);
    joined_ = 1;
  }
  // proc() has returned; wait for the task's thread itself to be gone.
  qxTaskJoin(taskId_);
  semDelete(endSemaphore_);
  endSemaphore_ = nullptr;
  taskId_ = 0;
  started_ = 0;
}

}  // namespace qx::kel::osdep
