// Reads arbitrary bytes as a configuration file, then looks up the names it found and a few
// fixed ones through every typed lookup.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ini/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) return 0;
  IniFileReader* reader = IniNew(0);
  if (reader == nullptr) {
    std::fclose(file);
    return 0;
  }
  // Byte 0 does double duty: its low four bits set the flags, and it is still the first byte of
  // the parsed text. A file starting with '[' (0x5B) therefore runs with flags 0x0B.
  reader->flags = data[0] & 0x0F;  // every option combination
  if (IniReadFile(reader, file) == 0) {
    int32_t sections = ListMemBlockCount(reader->sections);
    // List positions run from 1 to the count, and each slot holds a pointer to the record.
    for (int32_t s = 1; s <= sections; ++s) {
      auto* section = *static_cast<IniSection**>(ListMemBlockItemPtr(reader->sections, s));
      int32_t entries = ListMemBlockCount(section->entries);
      for (int32_t e = 1; e <= entries; ++e) {
        auto* entry = *static_cast<IniEntry**>(ListMemBlockItemPtr(section->entries, e));
        char const* value = nullptr;
        int32_t flag = 0;
        // Both string lookups write to the reader's one value buffer, so the pointer from the
        // first is stale once the second returns.
        IniGetString(reader, section->name, entry->name, &value);
        IniGetEscapedString(reader, section->name, entry->name, &value);
        IniGetBool(reader, section->name, entry->name, &flag);
      }
    }
    char const* value = nullptr;
    IniGetEscapedString(reader, "kovra", "ServiceBindto", &value);
    IniEntryExists(reader, "QHE", "ShowReleaseAsserts");
  }
  IniDispose(reader);
  std::fclose(file);
  return 0;
}
