#pragma once
// Optional platform functions found by name at run time, and (below) shared libraries loaded
// through the platform's loader.
#include <cstdint>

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

}  // namespace qx::kel::osdep
