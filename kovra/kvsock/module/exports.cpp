// The module's exported factory. The version accessor (nQXVersion_KVSOCK_IMPL_getVersionStringArray)
// comes with the foundation, which the shared library carries whole.
#include "kovra/kvsock/IKovraSockets.h"

kovra::IKovraSockets* kvsock_GetInterface(uint32_t version, qx::kel::StatusChain* status) {
  // Without a record to report in there is no answer either.
  if (status == nullptr) return nullptr;
  return kovra::GetKovraSocketsInterface(version, *status);
}
