#pragma once
// One object of type T for each thread that asks for it, made at the thread's first get() and
// destroyed when that thread ends. Unlike a thread_local with a destructor it never keeps the
// library that holds it loaded: destroying the PerThread (the library's static destruction at
// its unloading) destroys the objects of the threads still running, which no longer reach them.
//
// A PerThread is a static of the module, held in a ModuleStatic (platform/module_static.h): it
// is destroyed only when no thread of the module runs. The module's own threads (tasks and the
// other threads it starts) destroy their objects themselves before they count themselves out;
// any other thread's object goes with the thread's key clean-up.
#include <pthread.h>

#include <mutex>
#include <set>
#include <utility>

#include "platform/module_static.h"

namespace qx::kel::osdep {

template <class T>
class PerThread {
 public:
  PerThread() : state_(new State) { state_->haveKey = pthread_key_create(&state_->key, &PerThread::KeyEnded) == 0; }
  ~PerThread() {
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
    Slot* slot = new Slot(&state);
    {
      std::lock_guard<std::mutex> hold(state.lock);
      state.slots.insert(slot);  // may raise: the slot goes with it
    }
    if (state.haveKey) pthread_setspecific(state.key, slot);
    qx::platform::AtThreadEnd(slot);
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
  struct Slot : qx::platform::ThreadEndHook {
    explicit Slot(State* state) : owner(state) { run = &PerThread::HookRan; }
    State* owner;
    T value{};
  };

  static void Forget(Slot* slot) {
    {
      std::lock_guard<std::mutex> hold(slot->owner->lock);
      slot->owner->slots.erase(slot);
    }
    delete slot;
  }
  // At the end of a thread that runs its own clean-ups: the key no longer leads to the slot.
  static void HookRan(qx::platform::ThreadEndHook* hook) {
    Slot* slot = static_cast<Slot*>(hook);
    if (slot->owner->haveKey) pthread_setspecific(slot->owner->key, nullptr);
    Forget(slot);
  }
  static void KeyEnded(void* known) { Forget(static_cast<Slot*>(known)); }

  State* state_;
};

}  // namespace qx::kel::osdep
