#include "qx/kel/osdep/SharedLibrary.h"

#include "platform/vx_sym.h"

namespace qx::kel::osdep {

void* FindRuntimeSymbol(char const* name) {
  char* value = nullptr;
  SYM_TYPE type = 0;
  if (symFindByName(sysSymTbl, name, &value, &type) != 0) return nullptr;
  return value;
}

namespace {
template <class Proc>
void resolve(Proc& slot, char const* name) {
  if (void* address = FindRuntimeSymbol(name)) slot = reinterpret_cast<Proc>(address);
}
}  // namespace

RTSymbolLoader::RTSymbolLoader() {
  resolve(MultiByteToWideChar, "MultiByteToWideChar");
  resolve(WideCharToMultiByte, "WideCharToMultiByte");
  resolve(enetGetNetworkDeviceCount, "enetGetNetworkDeviceCount");
  resolve(enetGetIPAddressByIndex, "enetGetIPAddressByIndex");
  resolve(enetGetMACAddressByIndex, "enetGetMACAddressByIndex");
}

RTSymbolLoader& RTSymbolLoader::instance() {
  static RTSymbolLoader loaderInstance;
  return loaderInstance;
}

namespace {
// Fills the table while the module loads, before any other code can need it.
struct SingletonInitializer {
  SingletonInitializer() { RTSymbolLoader::instance(); }
};
SingletonInitializer g_initializer;
}  // namespace

}  // namespace qx::kel::osdep
