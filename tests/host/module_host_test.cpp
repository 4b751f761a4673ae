// The built module as a host program meets it: loaded with dlopen, reached only through its
// exported names, cleaned up and unloaded, again and again in one process. This program links
// nothing of the module; its own copies of AutoBuffer, logMsg, taskSpawn and their neighbours are
// exported, so a call of the module that went to them instead of the module's own code would
// show in them.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovra/kvsock/IKovraAd.h"
#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/IKovraSockets.h"
#include "platform/vx_log.h"
#include "platform/vx_task.h"
#include "support/TempRtRoot.h"
#include "support/raw_udp_peer.h"
#include "host_module.h"

namespace {

using qxhost::Built;
using qxhost::DirectoryProgram;
using qxhost::Module;
using qxhost::Publisher;
using qxhost::Receiver;
using qxhost::WaitUntil;

// ---------------------------------------------------------------------------------------------
// What the dynamic linker sees of a library.

struct DynamicImage {
  bool ok = false;
  std::set<std::string> exported;    // defined global and weak symbols
  std::set<std::string> unique;      // STB_GNU_UNIQUE symbols
  std::set<std::string> boundByName; // defined symbols that relocations reach through the global scope
  std::set<std::string> imported;    // undefined symbols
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
    if (s.st_shndx == SHN_UNDEF) {
      image.imported.insert(names + s.st_name);
      continue;
    }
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
    // A thread_local with a destructor keeps the library loaded while the thread lives.
    EXPECT_EQ(0u, image.imported.count("__cxa_thread_atexit"));
    EXPECT_EQ(0u, image.imported.count("__cxa_thread_atexit_impl"));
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

// ---------------------------------------------------------------------------------------------
// Fifty rounds of a whole host session: load, advertise, connect, exchange, clean up, unload.

// This test's own network, so that the directory's well-known port and the module's port ranges
// never meet another program's.
bool const g_privateNetwork = EnterPrivateNetwork();

// Standard error, taken into a file while the object lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(::fileno(file_), 2); }
  ~StandardErrorCapture() {
    restore();
    std::fclose(file_);
  }
  StandardErrorCapture(StandardErrorCapture const&) = delete;
  StandardErrorCapture& operator=(StandardErrorCapture const&) = delete;
  // Gives standard error back and answers what was written to it.
  std::string take() {
    restore();
    std::string text;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

// An exception that a host callback raises on a module thread is caught by the module, across
// the library's boundary, and reported through the module's own logMsg (to standard error),
// never through the host's function of that name; the connect request is refused.
TEST_F(ModuleHost, ACallbackThatRaisesIsReportedByTheModuleItself) {
  if (!g_privateNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  DirectoryProgram directory;
  ASSERT_TRUE(directory.ready()) << "the directory program does not answer";
  Module module;
  ASSERT_TRUE(module.ok()) << dlerror();
  kovra::IKovraSockets* sockets = module.open();
  ASSERT_EQ(1, sockets->kovraSocketStartup());
  Publisher publisher;
  publisher.raiseOnConnection();
  IKovraAd* ad = nullptr;
  ASSERT_EQ(S_OK, sockets->advertiseKovraService(u"Echo", u"ECHO", u"", u"", nullptr, 0, &publisher, ad));
  StandardErrorCapture standardError;
  Receiver clientSide;
  IKovraSocket* client = nullptr;
  ASSERT_EQ(S_OK, sockets->newKovraClientSocket(nullptr, u"127.0.0.1", u"Echo", u"ECHO", &clientSide, client));
  EXPECT_TRUE(WaitUntil([&] { return clientSide.closedSeen(); }));
  client->Release();
  ad->Release();
  EXPECT_EQ(S_OK, sockets->kovraSocketCleanup());
  sockets->release();
  std::string const logged = standardError.take();
  EXPECT_NE(std::string::npos, logged.find("Echo.ProcessPackets: publisher fault caught")) << logged;
  EXPECT_TRUE(module.unload());
}

TEST_F(ModuleHost, FiftyRoundsOfLoadingUsingCleaningUpAndUnloading) {
  if (!g_privateNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  DirectoryProgram directory;
  ASSERT_TRUE(directory.ready()) << "the directory program does not answer";
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Module module;
    ASSERT_TRUE(module.ok()) << dlerror();
    kovra::IKovraSockets* sockets = module.open();
    ASSERT_NE(nullptr, sockets);
    ASSERT_EQ(1, sockets->kovraSocketStartup());

    Publisher publisher;
    IKovraAd* ad = nullptr;
    ASSERT_EQ(S_OK, sockets->advertiseKovraService(u"Echo", u"ECHO", u"", u"", nullptr, 0, &publisher, ad));
    Receiver clientSide;
    IKovraSocket* client = nullptr;
    ASSERT_EQ(S_OK, sockets->newKovraClientSocket(nullptr, u"127.0.0.1", u"Echo", u"ECHO", &clientSide, client));
    ASSERT_TRUE(WaitUntil([&] { return clientSide.state() == KOVRA_STATE_CONNECTED && publisher.accepted(); }));
    // The module's tasks are its own: none of them is known to the host's task registry.
    EXPECT_EQ(ERROR, taskNameToId("MainSocket.Shelter"));

    ASSERT_EQ(S_OK, client->Send("ping", 4, 5000));
    ASSERT_TRUE(WaitUntil([&] { return !publisher.receiver().messages().empty(); }));
    EXPECT_EQ(publisher.receiver().messages(), std::vector<std::string>{"ping"});
    ASSERT_EQ(S_OK, publisher.accepted()->Send("pong", 4, 5000));
    ASSERT_TRUE(WaitUntil([&] { return !clientSide.messages().empty(); }));
    EXPECT_EQ(clientSide.messages(), std::vector<std::string>{"pong"});

    client->Release();
    publisher.accepted()->Release();
    ad->Release();
    EXPECT_EQ(S_OK, sockets->kovraSocketCleanup());
    EXPECT_EQ(0u, sockets->release());
    // Nothing of the module holds the host's objects, and nothing of it runs.
    EXPECT_EQ(0u, publisher.refs());
    EXPECT_EQ(0u, clientSide.refs());
    EXPECT_EQ(0u, publisher.receiver().refs());
    EXPECT_EQ(ModuleThreads(), std::vector<std::string>{});
    EXPECT_TRUE(module.unload());
  }
}

}  // namespace
