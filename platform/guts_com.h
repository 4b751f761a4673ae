#pragma once
// The component-object base: every payload object (and every interface of the component-object
// kind) starts with these three operations. QueryInterface clears the out pointer, compares the
// identifier field by field, and on a match stores the object, adds a reference and answers 0,
// else E_NOINTERFACE. AddRef and Release answer the new count; Release destroys at 0.

#include <cstdint>

#include "qx/kel/Guid.h"

// {00000000-0000-0000-C000-000000000046}
inline constexpr _GUID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
 public:
  virtual int32_t QueryInterface(const _GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};
