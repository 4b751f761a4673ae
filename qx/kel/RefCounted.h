#pragma once
// One reusable implementation of a thread-safe reference count for the foundation's interfaces.
//
//   class Service : public qx::kel::RefCountedImplementation<IService> { ... IService's operations };
//   qx::kel::SmartPtr<IService> s(new Service);   // born with count 0; the holder takes the first
//
// The count starts at 0; the release that brings it back to 0 destroys the object. The storage
// comes from and goes back to the foundation's allocator pair.
#include <cstddef>
#include <cstdint>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/RefCountedInterface.h"
#include "qx/kel/osdep/Atomic.h"

namespace qx::kel {

// Objects allocated and freed through the foundation's allocator pair (std::bad_alloc when
// memory runs out).
class DLLAlloced {
 public:
  static void* operator new(std::size_t bytes) { return DllAlloc(bytes); }
  static void operator delete(void* block) noexcept { DllFree(block); }
};

class RefCountedThreadSafePolicy : public DLLAlloced {
 public:
  RefCountedThreadSafePolicy() { osdep::AtomicInit(&count_, 0u); }
  virtual ~RefCountedThreadSafePolicy() { osdep::AtomicDestroy(&count_); }
  RefCountedThreadSafePolicy(RefCountedThreadSafePolicy const&) = delete;
  RefCountedThreadSafePolicy& operator=(RefCountedThreadSafePolicy const&) = delete;

 protected:
  uint32_t volatile count_;
};

template <class I, class Policy = RefCountedThreadSafePolicy>
class RefCountedImplementation : public I, public Policy {
 public:
  uint32_t addRef() override { return osdep::AtomicIncrement(&this->count_); }

  uint32_t release() override {
    uint32_t count = osdep::AtomicDecrement(&this->count_);
    if (count == 0) delete static_cast<Policy*>(this);  // the most derived destructor, then the storage
    return count;
  }

 protected:
  RefCountedImplementation() = default;
  ~RefCountedImplementation() override = default;
};

}  // namespace qx::kel
