#pragma once
// One object of type T for each thread that asks for it, made at the thread's first get() and
// destroyed when that thread ends. Unlike a thread_local with a destructor it never keeps the
// library that holds it loaded: destroying the PerThread (the library's static destruction at
// its unloading) destroys the objects of the threads still running, which no longer reach them.
// At the end of a process whose tasks still run (they may be using their objects) everything is
// left to them instead.
#include <pthread.h>

#include <mutex>
#include <set>
#include <utility>

#include "platform/vx_task.h"

namespace qx::kel::osdep {

template <class T>
class PerThread {
 public:
  PerThread() : state_(new State) { state_->haveKey = pthread_key_create(&state_->key, &PerThread::ThreadEnded) == 0; }
  ~PerThread() {
    if (qx::platform::tasksStillRunning()) return;
    if (state_->haveKey) pthread_key_delete(state_->key);
    {
      std::lock_guard<std::mutex> hold(state_->lock);
      for (Slot* slot : state_->slots) delete slot;
    }
    delete state_;
  }
  PerThread(PerThread const&) = delete;
  PerThread& operator=(PerThread const&) = delete;

  // The calling thread's object; raises std::bad_alloc when it cannot be made.
  T& get() {
    State& state = *state_;
    if (state.haveKey) {
      if (void* known = pthread_getspecific(state.key)) return static_cast<Slot*>(known)->value;
    }
    Slot* slot = new Slot{&state, T()};
    {
      std::lock_guard<std::mutex> hold(state.lock);
      state.slots.insert(slot);  // may raise: the slot goes with it
    }
    if (state.haveKey) pthread_setspecific(state.key, slot);
    return slot->value;
  }

 private:
  struct Slot;
  struct State {
    pthread_key_t key{};
    bool haveKey = false;
    std::mutex lock;
    std::set<Slot*> slots;
  };
  struct Slot {
    State* owner;
    T value;
  };

  static void ThreadEnded(void* known) {
    auto* slot = static_cast<Slot*>(known);
    {
      std::lock_guard<std::mutex> hold(slot->owner->lock);
      slot->owner->slots.erase(slot);
    }
    delete slot;
  }

  State* state_;
};

}  // namespace qx::kel::osdep
