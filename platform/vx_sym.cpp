#include "platform/vx_sym.h"

#include <dlfcn.h>

#include "platform/vx_loader.h"

struct VxSymbolTable {
  int unused;
};

namespace {
VxSymbolTable g_systemTable{0};

// The library loader is reached only through the symbol table; these references keep it in
// every program that can look it up.
[[gnu::used]] void* const k_keepLoaderExports[] = {
    reinterpret_cast<void*>(&VxLoadLibraryFromPath),
    reinterpret_cast<void*>(&VxFreeLibrary),
};

// The symbol in the library (or program) that holds this function, when it is not in the global
// scope.
void* findInOwnModule(char const* name) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&findInOwnModule), &info) == 0 || info.dli_fname == nullptr) {
    return nullptr;
  }
  void* self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (self == nullptr) return nullptr;
  void* address = dlsym(self, name);
  dlclose(self);
  return address;
}
}  // namespace

SYMTAB_ID sysSymTbl = &g_systemTable;

int symFindByName(SYMTAB_ID table, char const* name, char** value, SYM_TYPE* type) {
  if (table == nullptr || name == nullptr || value == nullptr) return -1;
  void* address = dlsym(RTLD_DEFAULT, name);
  if (address == nullptr) address = findInOwnModule(name);
  if (address == nullptr) return -1;
  *value = static_cast<char*>(address);
  if (type != nullptr) *type = 0;
  return 0;
}
