#include "qx/kel/osdep/Mutex.h"
#include "platform/module_static.h"

#include <pthread.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "qx/kel/CriticalSection.h"
#include "qx/kel/RefCounted.h"
#include "qx/kel/SmartPtr.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/osdep/CriticalSection.h"

namespace qx::kel::osdep {
namespace {

using Name = StringBase<char16_t, char, char16_t>;

class MutexGlobalStatics : public RefCountedImplementation<IRefCounted> {
 public:
  struct Entry {
    uint32_t objects = 0;
    uint32_t locks = 0;
    std::unique_ptr<osdep::CriticalSection> mutex;
  };

  // Runs f on the entry of the name (made empty when missing) under the registry lock.
  template <class F>
  auto withEntry(Name const& name, F&& f) {
    qx::kel::CriticalSectionLock hold(lock_);
    return f(entries_[name], name);
  }
  void erase(Name const& name) { entries_.erase(name); }

 private:
  qx::kel::CriticalSection lock_;
  std::map<Name, Entry> entries_;  // ordered without regard to case
};

MutexGlobalStatics* g_GlobalStaticsPtr = nullptr;
pthread_once_t onceControl = PTHREAD_ONCE_INIT;

SmartPtr<MutexGlobalStatics>& LocalStaticPointer() {
  // Keeps the registry alive until the module's statics go.
  static qx::platform::ModuleStatic<SmartPtr<MutexGlobalStatics>> pointer;
  return *pointer;
}

void InitializeGlobalStaticsPointer() {
  SmartPtr<MutexGlobalStatics>& local = LocalStaticPointer();
  auto* statics = new MutexGlobalStatics;
  statics->addRef();
  g_GlobalStaticsPtr = statics;
  local = SmartPtr<MutexGlobalStatics>(statics);
}

}  // namespace

struct Mutex::Impl {
  Name name;
  SmartPtr<MutexGlobalStatics> statics;

  osdep::CriticalSection* mutex() {
    return statics->withEntry(name, [](MutexGlobalStatics::Entry& e, Name const&) {
      return e.mutex.get();
    });
  }
};

Mutex::Mutex(char16_t const* name) : impl_(new Impl{Name(name), {}}) {
  try {
    pthread_once(&onceControl, InitializeGlobalStaticsPointer);
    if (g_GlobalStaticsPtr == nullptr) throw std::bad_alloc();
    impl_->statics = SmartPtr<MutexGlobalStatics>(g_GlobalStaticsPtr);
    impl_->statics->withEntry(impl_->name, [](MutexGlobalStatics::Entry& e, Name const&) {
      if (e.objects == 0) e.mutex = std::make_unique<osdep::CriticalSection>();
      ++e.objects;
      return 0;
    });
  } catch (...) {
    delete impl_;
    throw;
  }
}

Mutex::~Mutex() {
  MutexGlobalStatics* statics = impl_->statics.get();
  statics->withEntry(impl_->name, [statics](MutexGlobalStatics::Entry& e, Name const& key) {
    if (--e.objects == 0) statics->erase(key);  // destroys the name's lock with the entry
    return 0;
  });
  delete impl_;  // releases this object's reference to the registry
}

void Mutex::lock() {
  impl_->mutex()->enter();  // outside the registry lock: waiting blocks no other name
  impl_->statics->withEntry(impl_->name, [](MutexGlobalStatics::Entry& e, Name const&) {
    return ++e.locks;
  });
}

void Mutex::unlock() {
  osdep::CriticalSection* m =
      impl_->statics->withEntry(impl_->name, [](MutexGlobalStatics::Entry& e, Name const&) {
        --e.locks;
        return e.mutex.get();
      });
  m->leave();
}

int Mutex::tryLock() {
  if (!impl_->mutex()->tryEnter()) return 0;
  // Counted like lock, so that the unlock that follows balances it.
  impl_->statics->withEntry(impl_->name, [](MutexGlobalStatics::Entry& e, Name const&) {
    return ++e.locks;
  });
  return 1;
}

}  // namespace qx::kel::osdep
