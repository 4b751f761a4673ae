// The built module as a host program meets it: loaded with dlopen, reached only through its
// exported names, cleaned up and unloaded, again and again in one process. This program links
// nothing of the module; its own copies of AutoBuffer, logMsg, taskSpawn and their neighbours are
// exported, so a call of the module that went to them instead of the module's own code would
// show in them.
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/IKovraSockets.h"
#include "platform/vx_log.h"
#include "platform/vx_task.h"
#include "support/TempRtRoot.h"

namespace {

using Factory = kovra::IKovraSockets* (*)(uint32_t, qx::kel::StatusChain*);

std::string Built(char const* file) {
  char const* binaries = std::getenv("QX_TEST_BINARY_DIR");
  return std::string(binaries != nullptr ? binaries : ".") + "/" + file;
}

// ---------------------------------------------------------------------------------------------
// What the dynamic linker sees of a library.

struct DynamicImage {
  bool ok = false;
  std::set<std::string> exported;    // defined global and weak symbols
  std::set<std::string> unique;      // STB_GNU_UNIQUE symbols
  std::set<std::string> boundByName; // defined symbols that relocations reach through the global scope
  bool nodelete = false;
};

DynamicImage ReadDynamicImage(std::string const& path) {
  DynamicImage image;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(in ? static_cast<size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (bytes.size() < sizeof(Elf64_Ehdr)) return image;
  auto const* header = reinterpret_cast<Elf64_Ehdr const*>(bytes.data());
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64) return image;
  auto const* sections = reinterpret_cast<Elf64_Shdr const*>(bytes.data() + header->e_shoff);
  auto at = [&](Elf64_Off offset) { return bytes.data() + offset; };

  Elf64_Shdr const* dynsym = nullptr;
  uint32_t dynsymIndex = 0;
  for (uint32_t i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type == SHT_DYNSYM) {
      dynsym = &sections[i];
      dynsymIndex = i;
    }
  }
  if (dynsym == nullptr) return image;
  auto const* symbols = reinterpret_cast<Elf64_Sym const*>(at(dynsym->sh_offset));
  size_t const count = dynsym->sh_size / sizeof(Elf64_Sym);
  char const* names = at(sections[dynsym->sh_link].sh_offset);
  for (size_t i = 1; i < count; ++i) {
    Elf64_Sym const& s = symbols[i];
    if (s.st_shndx == SHN_UNDEF) continue;
    unsigned const bind = ELF64_ST_BIND(s.st_info);
    if (bind == STB_GNU_UNIQUE) image.unique.insert(names + s.st_name);
    if (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) image.exported.insert(names + s.st_name);
  }
  for (uint32_t i = 0; i < header->e_shnum; ++i) {
    Elf64_Shdr const& section = sections[i];
    if (section.sh_type == SHT_RELA && section.sh_link == dynsymIndex) {
      auto const* relocations = reinterpret_cast<Elf64_Rela const*>(at(section.sh_offset));
      for (size_t r = 0; r < section.sh_size / sizeof(Elf64_Rela); ++r) {
        uint32_t const symbol = ELF64_R_SYM(relocations[r].r_info);
        if (symbol != 0 && symbols[symbol].st_shndx != SHN_UNDEF) image.boundByName.insert(names + symbols[symbol].st_name);
      }
    }
    if (section.sh_type == SHT_DYNAMIC) {
      auto const* entries = reinterpret_cast<Elf64_Dyn const*>(at(section.sh_offset));
      for (size_t e = 0; e < section.sh_size / sizeof(Elf64_Dyn) && entries[e].d_tag != DT_NULL; ++e) {
        if (entries[e].d_tag == DT_FLAGS_1 && (entries[e].d_un.d_val & DF_1_NODELETE) != 0) image.nodelete = true;
      }
    }
  }
  image.ok = true;
  return image;
}

TEST(ModuleImage, ExportsOnlyItsEntryPointsAndCanBeUnloaded) {
  struct Case {
    char const* library;
    std::set<std::string> exports;
  } const cases[] = {
      {"libkvsock.so",
       {"kvsock_GetInterface", "nQXVersion_KVSOCK_IMPL_getVersionStringArray", "VxLoadLibraryFromPath",
        "VxFreeLibrary", "enetGetNetworkDeviceCount", "enetGetIPAddressByIndex", "enetGetMACAddressByIndex"}},
      {"libvokentar.so", {"_ZN2qx5halvo9HalvoCore12GetInterfaceEjRNS_3kel11StatusChainE"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.library);
    DynamicImage const image = ReadDynamicImage(Built(c.library));
    ASSERT_TRUE(image.ok);
    EXPECT_EQ(c.exports, image.exported);
    EXPECT_TRUE(image.unique.empty()) << *image.unique.begin();
    // Nothing the library defines is reached through the global scope, where a host's symbol
    // of the same name would win.
    EXPECT_TRUE(image.boundByName.empty()) << *image.boundByName.begin();
    EXPECT_FALSE(image.nodelete);
  }
}

// ---------------------------------------------------------------------------------------------
// Loading and unloading.

// Threads whose name is not the program's own: the module names every thread it starts (and a
// thread started by one of them inherits that name); a sanitizer's helper thread keeps the
// program's.
std::vector<std::string> ModuleThreads() {
  auto nameOf = [](std::string const& task) {
    std::ifstream in("/proc/self/task/" + task + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  };
  std::string const own = nameOf(std::to_string(getpid()));
  std::vector<std::string> found;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string const name = nameOf(entry->d_name);
      if (!name.empty() && name != own) found.push_back(name);
    }
    closedir(tasks);
  }
  return found;
}

// Texts the host's own logMsg wrote (the module must use its own).
std::vector<std::string>& HostLog() {
  static std::vector<std::string> lines;
  return lines;
}

class Module {
 public:
  Module() : path_(Built("libkvsock.so")) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) factory_ = reinterpret_cast<Factory>(dlsym(handle_, "kvsock_GetInterface"));
  }
  ~Module() { unload(); }
  Module(Module const&) = delete;
  Module& operator=(Module const&) = delete;

  bool ok() const { return factory_ != nullptr; }
  Factory factory() const { return factory_; }
  // The main interface with one reference.
  kovra::IKovraSockets* open() {
    alignas(qx::kel::StatusChain) unsigned char storage[sizeof(qx::kel::StatusChain)];
    auto* status = new (storage) qx::kel::StatusChain(E_FAIL);  // nothing in it to free
    kovra::IKovraSockets* sockets = factory_(kovra::k_KVSOCK_INTERFACE_VERSION, status);
    if (sockets != nullptr) sockets->addRef();
    return sockets;
  }
  // dlclose; true when the library is gone from the process afterwards.
  bool unload() {
    if (handle_ == nullptr) return true;
    dlclose(handle_);
    handle_ = nullptr;
    factory_ = nullptr;
    void* still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still == nullptr) return true;
    dlclose(still);
    return false;
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
  Factory factory_ = nullptr;
};

class ModuleHost : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeIni("[QHE]\nShowReleaseAsserts = True\n");
    root_.installCompanionLibrary();
    HostLog().clear();
    vxLogSetSink([](char const* text, void*) { HostLog().emplace_back(text); }, nullptr);
    ASSERT_EQ(ModuleThreads(), std::vector<std::string>{});
  }
  void TearDown() override {
    vxLogSetSink(nullptr, nullptr);
    EXPECT_TRUE(HostLog().empty()) << HostLog().front();
    // The module's tasks are its own: none of them is known to the host's task registry.
    EXPECT_EQ(ERROR, taskNameToId("MainSocket.Shelter"));
  }

  qxtest::TempRtRoot root_;
};

TEST_F(ModuleHost, FactoryWithoutStatusAnswersNothing) {
  Module module;
  ASSERT_TRUE(module.ok()) << dlerror();
  EXPECT_EQ(nullptr, module.factory()(kovra::k_KVSOCK_INTERFACE_VERSION, nullptr));
  EXPECT_EQ(nullptr, module.factory()(2, nullptr));
  EXPECT_TRUE(module.unload());
}

TEST_F(ModuleHost, LastCleanupLeavesNoThreadAndTheLibraryUnloads) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Module module;
    ASSERT_TRUE(module.ok()) << dlerror();
    kovra::IKovraSockets* sockets = module.open();
    ASSERT_NE(nullptr, sockets);
    EXPECT_EQ(1, sockets->kovraSocketStartup());
    IKovraSocket* client = nullptr;  // makes the main endpoint and its threads
    EXPECT_EQ(S_OK, sockets->newKovraClientSocket(nullptr, u"127.0.0.1", u"Nobody", u"NONE", nullptr, client));
    ASSERT_NE(nullptr, client);
    client->Release();
    sockets->kovraSocketCleanup();
    EXPECT_EQ(0u, sockets->release());
    EXPECT_EQ(ModuleThreads(), std::vector<std::string>{});
    EXPECT_TRUE(module.unload());
  }
}

}  // namespace
