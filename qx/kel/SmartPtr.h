#pragma once
// Holder of one reference to a reference-counted object (anything with addRef and release).
//
// Taking a non-null pointer and copying add a reference; destruction, and the old value on
// assignment, give it back. Assignment takes the new reference before it releases the old one,
// so assigning a holder to itself (or to another holder of the same object) is safe.
// Not safe for concurrent use.
#include <utility>

namespace qx::kel {

// Copy policy: a copied pointer carries a reference of its own.
struct AddRefCopyPolicy {
  template <class T>
  static T* clone(T* pointee) {
    if (pointee != nullptr) pointee->addRef();
    return pointee;
  }
};

// Release policy: references are given back through release.
struct RefCountedReleasePolicy {
  template <class T>
  static void release(T* pointee) {
    if (pointee != nullptr) pointee->release();
  }
};

// Storage policy: one plain pointer, null when empty.
template <class T>
struct PointerSPStoragePolicy {
  T* pointee_ = nullptr;
};

template <class T, class CopyPolicy = AddRefCopyPolicy, class ReleasePolicy = RefCountedReleasePolicy,
          template <class> class StoragePolicy = PointerSPStoragePolicy>
class SmartPtr : private StoragePolicy<T> {
  using Storage = StoragePolicy<T>;

 public:
  SmartPtr() = default;
  // Takes a reference of its own to pointee.
  explicit SmartPtr(T* pointee) { Storage::pointee_ = CopyPolicy::clone(pointee); }
  // Takes over a reference the caller already holds (none is added); it is given back as usual.
  static SmartPtr adopt(T* pointee) {
    SmartPtr held;
    held.pointee_ = pointee;
    return held;
  }
  SmartPtr(SmartPtr const& other) { Storage::pointee_ = CopyPolicy::clone(other.get()); }
  SmartPtr(SmartPtr&& other) noexcept { Storage::pointee_ = other.detach(); }
  ~SmartPtr() { ReleasePolicy::release(Storage::pointee_); }

  SmartPtr& operator=(SmartPtr const& other) {
    reset(other.get());
    return *this;
  }
  SmartPtr& operator=(SmartPtr&& other) noexcept {
    if (this != &other) {
      T* old = Storage::pointee_;
      Storage::pointee_ = other.detach();
      ReleasePolicy::release(old);
    }
    return *this;
  }

  // Holds pointee instead (a reference of its own is taken first), then releases the old one.
  void reset(T* pointee = nullptr) {
    T* taken = CopyPolicy::clone(pointee);
    T* old = Storage::pointee_;
    Storage::pointee_ = taken;
    ReleasePolicy::release(old);
  }

  // Hands the held reference to the caller; the holder becomes empty.
  T* detach() { return std::exchange(Storage::pointee_, nullptr); }

  T* get() const { return Storage::pointee_; }
  T* operator->() const { return Storage::pointee_; }
  T& operator*() const { return *Storage::pointee_; }
  explicit operator bool() const { return Storage::pointee_ != nullptr; }
  bool empty() const { return Storage::pointee_ == nullptr; }
};

}  // namespace qx::kel
