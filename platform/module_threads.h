#pragma once
// Short-lived threads of the module that nobody may wait for where they are started (a thread
// that cannot join itself, a worker thread that must not block). Each counts the module busy from
// before it can run until its body has returned. Finished ones are joined whenever a new one
// starts, the rest by joinAll (the host's last clean-up, or the unloading of the module) or at the
// end of a process that still uses the module (leftInPlace).
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/module_static.h"

namespace qx::platform {

class ModuleThreads {
 public:
  // Starts `work` (which lets no exception out) on a thread of its own; false when none could be
  // started or the list is gone, and `work` has not run.
  template <class Work>
  bool Spawn(Work work) {
    std::vector<std::thread> finished;
    ModuleBusyEnter();  // the thread's, from before it can run
    bool started = false;
    try {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard<std::mutex> guard(lock_);
      if (!gone_) {
        if (!letGo_) running_.reserve(running_.size() + 1);
        std::thread thread([work = std::move(work), done]() mutable {
          ModuleThreadBody body;
          work();
          done->store(true, std::memory_order_release);
        });
        if (letGo_) {
          thread.detach();
        } else {
          running_.push_back({std::move(thread), done});
        }
        started = true;
        TakeFinishedLocked(finished);
      }
    } catch (std::exception const&) {
    }
    if (!started) ModuleBusyLeave();
    for (std::thread& thread : finished) thread.join();
    return started;
  }

  // Joins every thread handed in, also those handed in meanwhile, until the list stays empty;
  // `closing` then marks the list gone.
  void joinAll(bool closing) {
    for (;;) {
      std::vector<Entry> left;
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (running_.empty()) {
          if (closing) gone_ = true;
          return;
        }
        left.swap(running_);
      }
      for (Entry& entry : left) entry.thread.join();
    }
  }

  // At unloading none may be left running in code about to go.
  ~ModuleThreads() { joinAll(true); }
  // At the end of a process that still uses the module: the threads that are done are joined,
  // the others (each counts the module busy) are let go, to run while the process ends. So are
  // those started from then on (the process's end may still release an endpoint on its own
  // thread): nobody is left to join them, and a thread left joinable would outlive its handle.
  void leftInPlace() {
    std::vector<Entry> left;
    {
      std::lock_guard<std::mutex> guard(lock_);
      letGo_ = true;
      left.swap(running_);
    }
    for (Entry& entry : left) {
      if (entry.done->load(std::memory_order_acquire)) {
        entry.thread.join();
      } else {
        entry.thread.detach();
      }
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void TakeFinishedLocked(std::vector<std::thread>& finished) {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(it->thread));
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex lock_;
  std::vector<Entry> running_;
  // Set under the lock once the list is going (unloading, or the end of the process): nothing
  // starts after that.
  bool gone_ = false;
  // Set under the lock by leftInPlace: threads started from then on are let go at once.
  bool letGo_ = false;
};

}  // namespace qx::platform
