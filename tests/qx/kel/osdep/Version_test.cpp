#include "qx/kel/osdep/Version.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using VersionAccessor = char const* const* (*)();

// True when the shared library exports name as a defined global function (its dynamic symbol
// table, read from the file: loading the module into this test would run its initialisers).
bool exportsFunction(std::string const& file, char const* name) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), {});
  if (image.size() < sizeof(Elf64_Ehdr)) return false;
  auto const* header = reinterpret_cast<Elf64_Ehdr const*>(image.data());
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) return false;
  if (header->e_shoff + uint64_t{header->e_shnum} * sizeof(Elf64_Shdr) > image.size()) return false;
  auto const* sections = reinterpret_cast<Elf64_Shdr const*>(image.data() + header->e_shoff);
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM || sections[i].sh_link >= header->e_shnum) continue;
    Elf64_Shdr const& strings = sections[sections[i].sh_link];
    if (sections[i].sh_offset + sections[i].sh_size > image.size() ||
        strings.sh_offset + strings.sh_size > image.size()) {
      return false;
    }
    auto const* symbols = reinterpret_cast<Elf64_Sym const*>(image.data() + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; ++s) {
      if (symbols[s].st_name >= strings.sh_size) continue;
      char const* symbolName = image.data() + strings.sh_offset + symbols[s].st_name;
      if (std::strncmp(symbolName, name, strings.sh_size - symbols[s].st_name) != 0) continue;
      return symbols[s].st_shndx != SHN_UNDEF && ELF64_ST_BIND(symbols[s].st_info) == STB_GLOBAL &&
             ELF64_ST_TYPE(symbols[s].st_info) == STT_FUNC;
    }
  }
  return false;
}

TEST(Version, ModuleExportsThePlainName) {
  char const* dir = std::getenv("QX_TEST_BINARY_DIR");
  ASSERT_NE(nullptr, dir);
  EXPECT_TRUE(exportsFunction(std::string(dir) + "/libkvsock.so", "nQXVersion_KVSOCK_IMPL_getVersionStringArray"));
}

TEST(Version, Record) {
  // Reached by its plain name, as a host finds it.
  auto accessor = reinterpret_cast<VersionAccessor>(dlsym(RTLD_DEFAULT, "nQXVersion_KVSOCK_IMPL_getVersionStringArray"));
  ASSERT_EQ(&nQXVersion_KVSOCK_IMPL_getVersionStringArray, accessor);
  char const* const* record = accessor();
  ASSERT_EQ(record, nQXVersion_KVSOCK_IMPL_getVersionStringArray());  // one static array

  char const* const expected[] = {
      "nQXVersion_ProductName=KVSOCK_IMPL",
      "nQXVersion_OriginalFilename=kvsock_impl.out",
      "nQXVersion_FileDescription=kvsock_impl",
      "nQXVersion_ProductVersion=5.4.0f1",
      "nQXVersion_FileVersion=5.4.0f1",
      "nQXVersion_InternalName=KVSOCK_IMPL 5.4.0f1",
  };
  for (size_t i = 0; i < 6; ++i) EXPECT_STREQ(expected[i], record[i]) << i;
  ASSERT_NE(nullptr, record[6]);
  // The variant path is this build's: the compiler that built the test built the module too.
#if defined(__clang__)
  std::string const tools = "clang/" + std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
                            std::to_string(__clang_patchlevel__);
#else
  std::string const tools = "gcc/" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                            std::to_string(__GNUC_PATCHLEVEL__);
#endif
  EXPECT_TRUE(std::regex_match(record[6], std::regex(R"(nQXVersion_Comments=\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}, )" +
                                                     std::string("kvsock_impl/linux/x86_64/") + tools)))
      << record[6];
  EXPECT_EQ(nullptr, record[7]);
}

}  // namespace
