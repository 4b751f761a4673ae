#pragma once
// The lock type of the system: recursive, owned by the entering task, waits without limit.
// Process-wide locks are static objects of this type. It offers no try operation (the named
// mutexes use qx::kel::osdep::CriticalSection directly for that).

namespace qx::kel {

namespace osdep {
class CriticalSection;
}

class CriticalSection {
 public:
  // Raises std::bad_alloc when memory runs out; nothing is left allocated then.
  CriticalSection();
  ~CriticalSection();
  CriticalSection(CriticalSection const&) = delete;
  CriticalSection& operator=(CriticalSection const&) = delete;

  void enter();
  void leave();
  // Takes the lock only when it is free (or already this thread's): true when taken.
  bool tryEnter();

 private:
  osdep::CriticalSection* cs_;
};

// Holds a lock for the rest of the scope: entered on construction, left on destruction.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection& cs) : cs_(cs) { cs_.enter(); }
  ~CriticalSectionLock() { cs_.leave(); }
  CriticalSectionLock(CriticalSectionLock const&) = delete;
  CriticalSectionLock& operator=(CriticalSectionLock const&) = delete;

 private:
  CriticalSection& cs_;
};

}  // namespace qx::kel
