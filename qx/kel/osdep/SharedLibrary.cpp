#include "qx/kel/osdep/SharedLibrary.h"

#include <utility>

#include "platform/rt_root.h"
#include "platform/vx_loader.h"
#include "platform/vx_sym.h"
#include "qx/kel/Exception.h"
#include "qx/kel/osdep/OSException.h"
#include "qx/kel/osdep/path.h"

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

using qx::kel::exception::Location;

constexpr char k_SOURCE[] = "qx/kel/osdep/SharedLibrary";
constexpr Location k_AT_NO_LOADER{k_SOURCE, 293};
constexpr Location k_AT_NULL_LOADER{k_SOURCE, 297};
constexpr Location k_AT_NO_UNLOADER{k_SOURCE, 316};
constexpr Location k_AT_NULL_UNLOADER{k_SOURCE, 320};
constexpr Location k_AT_NO_SYMBOL{k_SOURCE, 339};

using LoadProc = void* (*)(char const* path, int flags);
using FreeProc = int (*)(void* handle, int flags);

[[noreturn]] void raise(char const* message, Location where) {
  qx::kel::exception::Raise(PosixError(message, 0), where);
}

// The platform loader function of that name: not found and found-but-null raise.
void* loaderFunction(char const* name, char const* notFound, Location notFoundAt, char const* null,
                     Location nullAt) {
  char* value = nullptr;
  SYM_TYPE type = 0;
  if (symFindByName(sysSymTbl, name, &value, &type) != 0) raise(notFound, notFoundAt);
  if (value == nullptr) raise(null, nullAt);
  return value;
}

WideString normalisedPath(WideString const& path) {
  if (path.empty()) return path;
  WideString name = GetFileName(path);
  for (uint32_t i = name.length(); i > 0; --i) {
    if (name[i - 1] == u'.') return path;
  }
  if (name.empty()) return path;
  WideString withSuffix(path);
  withSuffix.append(u".out", 4);
  return withSuffix;
}

}  // namespace

SharedLibrary::SharedLibrary() = default;

SharedLibrary::SharedLibrary(WideString const& path, bool unloadOnDestroy)
    : path_(normalisedPath(path)), unloadOnDestroy_(unloadOnDestroy) {
  load();
}

SharedLibrary::SharedLibrary(SharedLibrary const& other)
    : path_(other.path_), unloadOnDestroy_(other.unloadOnDestroy_) {
  if (other.handle_ != nullptr) load();
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary const& other) {
  SharedLibrary copy(other);
  path_.swap(copy.path_);
  std::swap(handle_, copy.handle_);
  std::swap(unloadOnDestroy_, copy.unloadOnDestroy_);
  return *this;  // the copy now unloads what this object held
}

SharedLibrary::~SharedLibrary() {
  if (!unloadOnDestroy_) return;
  try {
    SharedLibrary::unload();
  } catch (...) {
    // Without the platform's unloader the library stays loaded; a destructor must not raise.
  }
}

void SharedLibrary::load() {
  if (path_.empty()) return;
  auto loader = reinterpret_cast<LoadProc>(
      loaderFunction("VxLoadLibraryFromPath", "SharedLibrary::load got error loading library loader symbol",
                     k_AT_NO_LOADER, "SharedLibrary::load loaded symbol OK but value was NULL", k_AT_NULL_LOADER));
  NarrowString narrowPath(path_);
  handle_ = loader(narrowPath.c_str(), 0);
}

void SharedLibrary::unload() {
  if (handle_ == nullptr) return;
  auto unloader = reinterpret_cast<FreeProc>(loaderFunction(
      "VxFreeLibrary", "SharedLibrary::unload got error loading library unloader symbol", k_AT_NO_UNLOADER,
      "SharedLibrary::unload loaded symbol OK but value was NULL", k_AT_NULL_UNLOADER));
  unloader(handle_, 0);
  handle_ = nullptr;
}

void* SharedLibrary::getFunctionPointer(NarrowString const& name, bool quiet) const {
  void* address = VxLibrarySymbol(handle_, name.c_str());
  if (address == nullptr && !quiet) raise("SharedLibrary::getFunctionPointer failed", k_AT_NO_SYMBOL);
  return address;
}

void* SharedLibrary::getFunctionPointer(WideString const& name, bool quiet) const {
  return getFunctionPointer(NarrowString(name), quiet);
}

WideString GetSystemLibraryDirectory() { return WideString(qxRtPath("/c/qx-rt/system").c_str()); }

namespace {
// Fills the table while the module loads, before any other code can need it.
struct SingletonInitializer {
  SingletonInitializer() { RTSymbolLoader::instance(); }
};
SingletonInitializer g_initializer;
}  // namespace

}  // namespace qx::kel::osdep
