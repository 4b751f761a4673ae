#pragma once
// The controller's library loader, over dlopen/dlclose. Both functions are exported under their
// plain names: the foundation finds them through the symbol table, never by linking.
//
// A library is loaded with its symbols kept local to it; VxLibrarySymbol looks a name up in one
// loaded library only.

extern "C" {
// The handle of the loaded library, or null when it cannot be loaded. flags must be 0.
__attribute__((visibility("default"))) void* VxLoadLibraryFromPath(char const* path, int flags);
// Unloads one load of the library; 0 done, -1 for a null handle or a failure.
__attribute__((visibility("default"))) int VxFreeLibrary(void* handle, int flags);
}

// The address of name within the library of handle (not its dependencies' or the program's
// global symbols), or null.
void* VxLibrarySymbol(void* handle, char const* name);
