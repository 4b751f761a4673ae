#pragma once
// TEMPORARY stand-in until the shared component-object header lands.
#include <cstdint>
struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
inline constexpr _GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
class IUnknown {
 public:
  virtual int32_t QueryInterface(const _GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
 protected:
  ~IUnknown() = default;
};
