// The built module as a host sees it: loaded with dlopen, reached through its two exported names.
// This program links nothing of the module itself, so the library's statics are its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kovra/kvsock/IKovraSockets.h"
#include "support/TempRtRoot.h"

namespace {

using Factory = kovra::IKovraSockets* (*)(uint32_t, qx::kel::StatusChain*);
using VersionAccessor = char const* const* (*)();

TEST(ModuleLibrary, ExportsTheFactoryAndTheVersionRecord) {
  qxtest::TempRtRoot root;  // no configuration, no companion library
  char const* binaries = std::getenv("QX_TEST_BINARY_DIR");
  ASSERT_NE(nullptr, binaries);
  std::string const path = std::string(binaries) + "/libkvsock.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, module) << dlerror();

  auto factory = reinterpret_cast<Factory>(dlsym(module, "kvsock_GetInterface"));
  auto version = reinterpret_cast<VersionAccessor>(dlsym(module, "nQXVersion_KVSOCK_IMPL_getVersionStringArray"));
  ASSERT_NE(nullptr, factory);
  ASSERT_NE(nullptr, version);

  char const* const* entries = version();
  ASSERT_NE(nullptr, entries);
  ASSERT_NE(nullptr, entries[0]);
  for (char const* const* entry = entries; *entry != nullptr; ++entry) {
    EXPECT_EQ(0, std::strncmp(*entry, "nQXVersion_", 11)) << *entry;
    EXPECT_NE(nullptr, std::strchr(*entry + 11, '=')) << *entry;
  }

  // A record without message or details needs nothing of the foundation here; it is left as the
  // module leaves it.
  alignas(qx::kel::StatusChain) unsigned char storage[sizeof(qx::kel::StatusChain)];
  auto* status = new (storage) qx::kel::StatusChain(E_FAIL);
  EXPECT_EQ(nullptr, factory(2, status));
  EXPECT_EQ(qx::kel::KV_E_BAD_VERSION, status->code);

  kovra::IKovraSockets* sockets = factory(1, status);
  ASSERT_NE(nullptr, sockets);
  EXPECT_EQ(S_OK, status->code);
  EXPECT_EQ(nullptr, status->message);
  EXPECT_EQ(nullptr, status->details);
  EXPECT_EQ(1u, sockets->addRef());
  EXPECT_EQ(1, sockets->kovraSocketStartup());
  sockets->kovraSocketCleanup();
  EXPECT_EQ(0u, sockets->release());

  EXPECT_EQ(0, dlclose(module));
}

}  // namespace
