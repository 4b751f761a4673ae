#pragma once
// One object of type T for each thread that asks for it, made at the thread's first get() and
// destroyed when that thread ends. Unlike a thread_local with a destructor it never keeps the
// library that holds it loaded: destroying the PerThread (the library's static destruction at
// its unloading) destroys the objects of the threads still running, which no longer reach them.
#include <pthread.h>

#include <mutex>
#include <set>
#include <utility>

namespace qx::kel::osdep {

template <class T>
class PerThread {
 public:
  PerThread() { haveKey_ = pthread_key_create(&key_, &PerThread::ThreadEnded) == 0; }
  ~PerThread() {
    if (haveKey_) pthread_key_delete(key_);
    std::lock_guard<std::mutex> hold(lock_);
    for (Slot* slot : slots_) delete slot;
  }
  PerThread(PerThread const&) = delete;
  PerThread& operator=(PerThread const&) = delete;

  // The calling thread's object; raises std::bad_alloc when it cannot be made.
  T& get() {
    if (haveKey_) {
      if (void* known = pthread_getspecific(key_)) return static_cast<Slot*>(known)->value;
    }
    Slot* slot = new Slot{this, T()};
    {
      std::lock_guard<std::mutex> hold(lock_);
      slots_.insert(slot);  // may raise: the slot goes with it
    }
    if (haveKey_) pthread_setspecific(key_, slot);
    return slot->value;
  }

 private:
  struct Slot {
    PerThread* owner;
    T value;
  };

  static void ThreadEnded(void* known) {
    auto* slot = static_cast<Slot*>(known);
    {
      std::lock_guard<std::mutex> hold(slot->owner->lock_);
      slot->owner->slots_.erase(slot);
    }
    delete slot;
  }

  pthread_key_t key_{};
  bool haveKey_ = false;
  std::mutex lock_;
  std::set<Slot*> slots_;
};

}  // namespace qx::kel::osdep
