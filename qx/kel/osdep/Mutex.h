#pragma once
// Named locks shared across the process.
//
// Every Mutex made with the same name (letter case ignored) shares one recursive lock, so parts
// of the process that know nothing of each other can serialise on a resource by agreeing on a
// name. The lock behind a name lives while at least one Mutex of that name exists; the registry
// of names is made once per process on first use and lives while anything refers to it.
// A name's lock must not be held when its last Mutex is destroyed.
#include <cstdint>

namespace qx::kel::osdep {

class Mutex {
 public:
  explicit Mutex(char16_t const* name);
  ~Mutex();
  Mutex(Mutex const&) = delete;
  Mutex& operator=(Mutex const&) = delete;

  // Waits without limit; recursive for the holding task.
  void lock();
  void unlock();
  // 1 when the lock was entered without waiting (and then needs an unlock), else 0.
  int tryLock();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qx::kel::osdep
