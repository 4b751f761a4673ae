#pragma once
// The foundation's reference-counted interfaces: only addRef and release, no QueryInterface.
//
// An object built on them is destroyed only by its own release; deleting one through an
// interface pointer is not possible (the destructor is not public).
#include <cstdint>

namespace qx::kel {

class IRefCounted {
 public:
  // The count after the change.
  virtual uint32_t addRef() = 0;
  // The count after the change; 0 when this call destroyed the object.
  virtual uint32_t release() = 0;

 protected:
  ~IRefCounted() = default;
};

// Base of every reference-counted interface I; adds nothing to IRefCounted.
template <class I>
class RefCountedInterface : public IRefCounted {
 protected:
  ~RefCountedInterface() = default;
};

}  // namespace qx::kel
