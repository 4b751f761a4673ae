#include "qx/kel/LoadSharedLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/vx_log.h"
#include "qx/kel/RefCounted.h"
#include "qx/kel/osdep/ReleaseAssert.h"
#include "support/TempRtRoot.h"

namespace {

using qx::halvo::IHalvo3;
using qx::kel::IRefCounted;
using qx::kel::LibraryInterface;
using qx::kel::StatusChain;
using qx::kel::WideString;
namespace os = qx::kel::osdep;

constexpr int32_t k_NO_FACTORY = static_cast<int32_t>(0x8ABC7021u);
constexpr int32_t k_BAD_VERSION = static_cast<int32_t>(0x8ABC7001u);

std::string builtLibrary() {
  char const* dir = std::getenv("QX_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/libvokentar.so";
}

bool resident(std::string const& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// A root whose system library directory holds the companion library as "vokentar.out".
struct InstalledRoot {
  qxtest::TempRtRoot root;
  std::string installed = root.installCompanionLibrary();
};

TEST(LoadHalvoCore, FromTheSystemLibraryDirectory) {
  InstalledRoot r;
  ASSERT_FALSE(resident(r.installed));
  {
    LibraryInterface<IHalvo3> holder;
    StatusChain status;
    qx::halvo::LoadHalvoCore(WideString(u"vokentar"), 2001, holder, status);
    EXPECT_EQ(0, status.code);
    ASSERT_TRUE(holder.interface);
    EXPECT_TRUE(holder.library.isLoaded());
    EXPECT_EQ(2u, holder.interface->addRef());  // the holder's reference plus this one
    EXPECT_EQ(1u, holder.interface->release());
    EXPECT_TRUE(resident(r.installed));

    // Taken out and released, then unloaded, as the last clean-up does.
    IHalvo3* taken = holder.interface.detach();
    EXPECT_EQ(0u, taken->release());
    holder.library.unload();
    EXPECT_FALSE(resident(r.installed));
  }
  {
    LibraryInterface<IHalvo3> holder;
    StatusChain status;
    qx::halvo::LoadHalvoCore(WideString(u"vokentar"), 2001, holder, status);
    ASSERT_TRUE(holder.interface);
  }
  EXPECT_FALSE(resident(r.installed));  // the holder releases its interface, then unloads
}

TEST(LoadHalvoCore, Failures) {
  InstalledRoot r;
  std::u16string installed(r.installed.begin(), r.installed.end());
  struct Case {
    char const* what;
    std::u16string name;
    uint32_t version;
    int32_t code;
  } const cases[] = {
      {"missing relative name", u"nosuchlib", 2001, k_NO_FACTORY},
      {"missing absolute name", u"/nonexistent/vokentar", 2001, k_NO_FACTORY},
      {"unsupported version, tried once", installed, 2002, k_BAD_VERSION},
      // After the refusal in the system directory the name is tried as given, where it is missing.
      {"unsupported version, tried twice", u"vokentar", 2002, k_NO_FACTORY},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryInterface<IHalvo3> holder;
    StatusChain status;
    qx::halvo::LoadHalvoCore(WideString(c.name.c_str()), c.version, holder, status);
    EXPECT_EQ(c.code, status.code);
    EXPECT_FALSE(holder.interface);
    EXPECT_FALSE(holder.library.isLoaded());
    EXPECT_FALSE(resident(r.installed));
  }
  // An absolute name is loaded as given.
  LibraryInterface<IHalvo3> holder;
  StatusChain status;
  qx::halvo::LoadHalvoCore(WideString(r.installed.c_str()), 2001, holder, status);
  EXPECT_EQ(0, status.code);
  EXPECT_TRUE(holder.interface);
}

TEST(InterfaceRequest, MissingSymbolKeepsDetails) {
  StatusChain status;
  status.addDetail(qx::kel::StatusEntry(7));
  status.setMessage(u"earlier");
  qx::kel::InterfaceRequest request(2001, status, WideString(u"noSuchFactory"));
  EXPECT_EQ(E_FAIL, status.code);  // preset: details cleared with the message
  EXPECT_EQ(nullptr, status.details);
  status.addDetail(qx::kel::StatusEntry(8));
  status.setMessage(u"from before the call");

  os::SharedLibrary library(WideString(builtLibrary().c_str()), true);
  EXPECT_FALSE(request.invoke(library));
  EXPECT_EQ(k_NO_FACTORY, status.code);
  EXPECT_EQ(nullptr, status.message);
  ASSERT_NE(nullptr, status.details);
  ASSERT_EQ(1u, status.details->size());
  EXPECT_EQ(8, (*status.details)[0].code);
}

// Factories standing in for a library's, with an object that counts its destruction.
int g_destroyed = 0;

class Plain : public qx::kel::RefCountedImplementation<qx::kel::RefCountedInterface<Plain>> {
 public:
  ~Plain() override { ++g_destroyed; }
};

IRefCounted* failingFactory(uint32_t, StatusChain& status) {
  status.code = E_FAIL;
  return new Plain;
}
IRefCounted* nullFactory(uint32_t, StatusChain& status) {
  status.code = 0;
  return nullptr;
}
IRefCounted* wrongTypeFactory(uint32_t, StatusChain& status) {
  status.code = 0;
  return new Plain;
}

TEST(InterfaceRequest, FactoryOutcomes) {
  os::SharedLibrary library(WideString(builtLibrary().c_str()), true);
  ASSERT_TRUE(library.isLoaded());
  std::string log;
  vxLogSetSink([](char const* text, void* context) { *static_cast<std::string*>(context) += text; }, &log);
  bool before = os::SetShowReleaseAssertsForTesting(true);

  struct {
    char const* what;
    qx::kel::InterfaceFactory factory;
    int32_t code;
    bool asserts;
  } const cases[] = {
      {"factory reports failure", failingFactory, E_FAIL, false},
      {"no object without an error", nullFactory, E_NOINTERFACE, false},
      {"object of another type", wrongTypeFactory, E_NOINTERFACE, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    g_destroyed = 0;
    log.clear();
    LibraryInterface<IHalvo3> holder;
    StatusChain status;
    qx::kel::InterfaceRequest request(2001, status, WideString(u"unused"));
    qx::kel::detail::AdoptInterface(library, request.call(c.factory), status, holder);
    EXPECT_EQ(c.code, status.code);
    EXPECT_FALSE(holder.interface);
    EXPECT_FALSE(holder.library.isLoaded());
    EXPECT_EQ(c.factory == nullFactory ? 0 : 1, g_destroyed);  // every object made is destroyed, once
    EXPECT_EQ(c.asserts ? "qx/kel/LoadSharedLibrary(283): Release Assertion failed: if getInterfaceFunc() "
                          "succeeds, the returned pointer should be castable to the desired interface\a\n"
                        : "",
              log);
  }
  os::SetShowReleaseAssertsForTesting(before);
  vxLogSetSink(nullptr, nullptr);
}

}  // namespace
