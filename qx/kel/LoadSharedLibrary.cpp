#include "qx/kel/LoadSharedLibrary.h"

#include "qx/kel/osdep/path.h"

namespace qx::kel {

InterfaceRequest::InterfaceRequest(uint32_t version, StatusChain& status, WideString const& symbolName)
    : version_(version), status_(status), symbolName_(symbolName) {
  status_.preset(E_FAIL);
}

SmartPtr<IRefCounted> InterfaceRequest::invoke(osdep::SharedLibrary& library) {
  auto factory = reinterpret_cast<InterfaceFactory>(library.getFunctionPointer(symbolName_, true));
  if (factory == nullptr) {
    status_.set(KV_E_NO_FACTORY);
    return SmartPtr<IRefCounted>();
  }
  return call(factory);
}

SmartPtr<IRefCounted> InterfaceRequest::call(InterfaceFactory factory) {
  SmartPtr<IRefCounted> result(factory(version_, status_));
  if (Failed(status_.code)) result.reset();  // an object the factory gave up on is destroyed here
  return result;
}

}  // namespace qx::kel

namespace qx::halvo {

void LoadHalvoCore(kel::WideString const& name, uint32_t version, kel::LibraryInterface<IHalvo3>& holder,
                   kel::StatusChain& status) {
  status.preset(E_FAIL);
  kel::InterfaceRequest request(version, status, kel::WideString(k_HALVO_FACTORY_SYMBOL));
  if (!kel::osdep::IsAbsolutePath(name)) {
    kel::LoadLibraryInterface(kel::osdep::CombinePath(kel::osdep::GetSystemLibraryDirectory(), name), request,
                              holder);
  }
  if (kel::Failed(status.code)) {
    status.preset(E_FAIL);
    kel::LoadLibraryInterface(name, request, holder);
  }
}

}  // namespace qx::halvo
