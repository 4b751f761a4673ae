#pragma once
// Optional platform functions found by name at run time, and (below) shared libraries loaded
// through the platform's loader.
#include <cstdint>

#include "qx/kel/StringBase.h"

namespace qx::kel::osdep {

// The optional functions, as the platform offers them. A missing one is no error: each user
// tests its pointer and falls back on its own.
//
// "MultiByteToWideChar": code page, flags (0), source bytes, source byte count, destination (null
// when only the length is wanted), destination capacity in characters (0 then), reserved (-1).
// Answers the characters written or needed, 0 on failure.
using MultiByteToWideCharProc = int32_t (*)(uint32_t codePage, uint32_t flags, char const* source,
                                            int32_t sourceBytes, char16_t* destination,
                                            int32_t destinationChars, int32_t reserved);
// "WideCharToMultiByte": code page, flags (0), source characters, source character count,
// destination (null for the length), destination capacity in bytes (0 then), null, null.
// Answers the bytes written or needed, 0 on failure.
using WideCharToMultiByteProc = int32_t (*)(uint32_t codePage, uint32_t flags, char16_t const* source,
                                            int32_t sourceChars, char* destination,
                                            int32_t destinationBytes, char const* defaultChar,
                                            int32_t* usedDefault);
// "enetGetNetworkDeviceCount": called with 0; the number of network devices.
using EnetGetNetworkDeviceCountProc = int32_t (*)(int32_t reserved);
// "enetGetIPAddressByIndex": device index, 0, text buffer, in/out length, 0, in/out auxiliary
// word (0 in), 0. Negative on failure.
using EnetGetIPAddressByIndexProc = int32_t (*)(int32_t index, int32_t reserved1, char* text,
                                                uint32_t* length, int32_t reserved2,
                                                uint32_t* auxiliary, int32_t reserved3);
// "enetGetMACAddressByIndex": device index, text buffer, in/out length. Negative on failure.
using EnetGetMACAddressByIndexProc = int32_t (*)(int32_t index, char* text, uint32_t* length);

// The process-wide table of the optional functions, resolved once when the module is loaded and
// read-only afterwards. Tests may assign a pointer to inject a function, and restore it after.
class RTSymbolLoader {
 public:
  static RTSymbolLoader& instance();

  MultiByteToWideCharProc MultiByteToWideChar = nullptr;
  WideCharToMultiByteProc WideCharToMultiByte = nullptr;
  EnetGetNetworkDeviceCountProc enetGetNetworkDeviceCount = nullptr;
  EnetGetIPAddressByIndexProc enetGetIPAddressByIndex = nullptr;
  EnetGetMACAddressByIndexProc enetGetMACAddressByIndex = nullptr;

  RTSymbolLoader(RTSymbolLoader const&) = delete;
  RTSymbolLoader& operator=(RTSymbolLoader const&) = delete;

 private:
  RTSymbolLoader();
};

// The address of a global symbol of the process (the platform's symbol table), or null.
void* FindRuntimeSymbol(char const* name);

// One load of a library module through the platform's loader ("VxLoadLibraryFromPath" and
// "VxFreeLibrary", found by name on every load and unload).
//
// A path whose file name has no "." gets ".out" appended (lib/foo -> lib/foo.out). Each object
// owns its own load: a copy loads the library again. A load that the platform refuses leaves
// the object unloaded (isLoaded false) and every symbol missing. Failures of the loader
// machinery itself raise PosixError with error number 0; the destructor never raises.
// Not guarded: one task at a time.
class SharedLibrary {
 public:
  SharedLibrary();
  explicit SharedLibrary(WideString const& path, bool unloadOnDestroy = true);
  SharedLibrary(SharedLibrary const& other);
  SharedLibrary& operator=(SharedLibrary const& other);
  virtual ~SharedLibrary();

  virtual void unload();
  virtual void load();

  // The address of a symbol that the loaded library itself defines. Missing: null when quiet,
  // else PosixError.
  void* getFunctionPointer(NarrowString const& name, bool quiet) const;
  void* getFunctionPointer(WideString const& name, bool quiet) const;

  bool isLoaded() const { return handle_ != nullptr; }
  WideString const& path() const { return path_; }

 private:
  WideString path_;
  void* handle_ = nullptr;
  bool unloadOnDestroy_ = true;
};

// The directory of the controller's system libraries: "/c/qx-rt/system" under the root
// directory ($QX_RT_ROOT, "/" when unset).
WideString GetSystemLibraryDirectory();

}  // namespace qx::kel::osdep
