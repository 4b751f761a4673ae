#include "qx/kel/osdep/SharedLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qx/kel/osdep/OSException.h"
#include "support/TempRtRoot.h"

namespace {

using qx::kel::NarrowString;
using qx::kel::WideString;
namespace os = qx::kel::osdep;

char const k_FACTORY[] = "_ZN2qx5halvo9HalvoCore12GetInterfaceEjRNS_3kel11StatusChainE";

std::string builtLibrary() {
  char const* dir = std::getenv("QX_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/libvokentar.so";
}

// True while the dynamic linker holds the library (by any load).
bool resident(std::string const& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

TEST(SharedLibrary, PathNormalisation) {
  struct {
    char const* given;
    char const* normalised;
  } const cases[] = {
      {"vokentar", "vokentar.out"},
      {"/c/qx-rt/system/vokentar", "/c/qx-rt/system/vokentar.out"},
      {"a.b/c", "a.b/c.out"},
      {"lib/foo.so", "lib/foo.so"},
      {"foo.out", "foo.out"},
      {"dir/", "dir/"},
      {"", ""},
  };
  for (auto const& c : cases) {
    os::SharedLibrary library(WideString(c.given), true);  // none of them exists: nothing loads
    EXPECT_STREQ(c.normalised, NarrowString(library.path()).c_str()) << c.given;
    EXPECT_FALSE(library.isLoaded()) << c.given;
    EXPECT_EQ(nullptr, library.getFunctionPointer(NarrowString(k_FACTORY), true));
  }
  os::SharedLibrary empty;
  EXPECT_FALSE(empty.isLoaded());
  empty.unload();
}

TEST(SharedLibrary, EachObjectOwnsItsLoad) {
  std::string path = builtLibrary();
  ASSERT_FALSE(resident(path));
  {
    os::SharedLibrary first(WideString(path.c_str()), true);
    ASSERT_TRUE(first.isLoaded());
    EXPECT_NE(nullptr, first.getFunctionPointer(NarrowString(k_FACTORY), false));
    EXPECT_NE(nullptr, first.getFunctionPointer(WideString(k_FACTORY), true));
    EXPECT_EQ(nullptr, first.getFunctionPointer(NarrowString("malloc"), true));  // not this library's
    EXPECT_THROW(first.getFunctionPointer(NarrowString("noSuchSymbol_42"), false), os::PosixError);

    auto* copy = new os::SharedLibrary(first);  // loads again
    os::SharedLibrary assigned;
    assigned = first;  // and again
    first.unload();
    EXPECT_FALSE(first.isLoaded());
    EXPECT_TRUE(resident(path));
    delete copy;
    EXPECT_TRUE(resident(path));  // the assigned object still holds a load
    assigned = os::SharedLibrary();
    EXPECT_FALSE(resident(path));
  }
  {
    os::SharedLibrary kept(WideString(path.c_str()), false);
    ASSERT_TRUE(kept.isLoaded());
  }
  EXPECT_TRUE(resident(path));  // not unloaded on destruction when asked so
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  dlclose(handle);
  dlclose(handle);
  EXPECT_FALSE(resident(path));
}

TEST(SharedLibrary, SystemLibraryDirectoryFollowsTheRoot) {
  qxtest::TempRtRoot root;
  EXPECT_EQ(root.path() + "/c/qx-rt/system", NarrowString(os::GetSystemLibraryDirectory()).c_str());
}

}  // namespace
