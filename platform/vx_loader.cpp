#include "platform/vx_loader.h"

#include <dlfcn.h>
#include <link.h>

extern "C" void* VxLoadLibraryFromPath(char const* path, int /*flags*/) {
  if (path == nullptr || *path == '\0') return nullptr;
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

extern "C" int VxFreeLibrary(void* handle, int /*flags*/) {
  if (handle == nullptr) return -1;
  return dlclose(handle) == 0 ? 0 : -1;
}

void* VxLibrarySymbol(void* handle, char const* name) {
  if (handle == nullptr || name == nullptr) return nullptr;
  void* address = dlsym(handle, name);
  if (address == nullptr) return nullptr;
  // dlsym on a handle also searches the library's dependencies; keep only what the library
  // itself defines.
  link_map* library = nullptr;
  link_map* owner = nullptr;
  Dl_info info{};
  if (dlinfo(handle, RTLD_DI_LINKMAP, &library) != 0 ||
      dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) {
    return nullptr;
  }
  return owner == library ? address : nullptr;
}
