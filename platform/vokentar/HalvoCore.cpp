// The companion library: it exports the factory the module loads at its first start-up and
// nothing else. Its object only counts references; the module holds it and calls nothing in it.
//
// The library is self-contained: it is loaded with local scope, so it must not need any symbol
// of the module. It only stores the status code; the caller owns everything else in the record.
#include <cstdint>
#include <new>

// Nothing from the headers is exported: only the factory below is given default visibility.
#pragma GCC visibility push(hidden)
#include "qx/kel/LoadSharedLibrary.h"
#pragma GCC visibility pop

namespace {

constexpr uint32_t k_HALVO_VERSION = 2001;

class HalvoCoreObject final : public qx::halvo::IHalvo3 {
 public:
  uint32_t addRef() override { return __atomic_add_fetch(&count_, 1u, __ATOMIC_RELAXED); }
  uint32_t release() override {
    uint32_t count = __atomic_sub_fetch(&count_, 1u, __ATOMIC_ACQ_REL);
    if (count == 0) delete this;
    return count;
  }

 private:
  uint32_t count_ = 0;
};

}  // namespace

qx::kel::IRefCounted* qx::halvo::HalvoCore::GetInterface(
    uint32_t version, qx::kel::StatusChain& status) {
  if (version != k_HALVO_VERSION) {
    status.code = qx::kel::KV_E_BAD_VERSION;
    return nullptr;
  }
  qx::kel::IRefCounted* object = new (std::nothrow) HalvoCoreObject;
  status.code = object != nullptr ? S_OK : E_FAIL;
  return object;
}
