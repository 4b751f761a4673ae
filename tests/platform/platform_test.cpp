#include "platform/vx_sym.h"

#include <gtest/gtest.h>

#include "platform/rt_root.h"
#include "platform/vx_loader.h"
#include "platform/vx_log.h"
#include "qx/kel/osdep/SharedLibrary.h"

#include <cstdlib>
#include <string>

// A stand-in for the platform's code-page function: the run-time table must pick it up by name.
extern "C" __attribute__((visibility("default"))) int32_t MultiByteToWideChar(uint32_t, uint32_t, char const*,
                                                                             int32_t, char16_t*, int32_t, int32_t) {
  return 0;
}

namespace {

TEST(PlatformSymbols, FindsExportedNamesOnly) {
  char* value = nullptr;
  SYM_TYPE type = 1;
  ASSERT_EQ(0, symFindByName(sysSymTbl, "VxLoadLibraryFromPath", &value, &type));
  EXPECT_EQ(reinterpret_cast<char*>(&VxLoadLibraryFromPath), value);
  EXPECT_EQ(0, type);
  value = nullptr;
  EXPECT_EQ(-1, symFindByName(sysSymTbl, "noSuchSymbolAnywhere_42", &value, &type));
  EXPECT_EQ(nullptr, value);
  EXPECT_EQ(-1, symFindByName(sysSymTbl, nullptr, &value, &type));

  auto& table = qx::kel::osdep::RTSymbolLoader::instance();
  EXPECT_EQ(&MultiByteToWideChar, table.MultiByteToWideChar);
  table.MultiByteToWideChar = nullptr;  // this stand-in converts nothing: keep the fallback
  EXPECT_EQ(nullptr, qx::kel::osdep::FindRuntimeSymbol("noSuchSymbolAnywhere_42"));
}

TEST(PlatformLoader, LoadsLooksUpAndFrees) {
  char const* dir = std::getenv("QX_TEST_BINARY_DIR");
  ASSERT_NE(nullptr, dir);
  std::string path = std::string(dir) + "/libvokentar.so";
  void* handle = VxLoadLibraryFromPath(path.c_str(), 0);
  ASSERT_NE(nullptr, handle);
  EXPECT_NE(nullptr, VxLibrarySymbol(handle, "_ZN2qx5halvo9HalvoCore12GetInterfaceEjRNS_3kel11StatusChainE"));
  EXPECT_EQ(nullptr, VxLibrarySymbol(handle, "malloc"));  // a dependency's symbol is not the library's
  EXPECT_EQ(nullptr, VxLibrarySymbol(handle, "noSuchSymbolAnywhere_42"));
  EXPECT_EQ(0, VxFreeLibrary(handle, 0));

  EXPECT_EQ(nullptr, VxLoadLibraryFromPath((path + ".missing").c_str(), 0));
  EXPECT_EQ(nullptr, VxLoadLibraryFromPath("", 0));
  EXPECT_EQ(-1, VxFreeLibrary(nullptr, 0));
}

TEST(PlatformLog, FormatsAtOnce) {
  std::string captured;
  vxLogSetSink([](char const* text, void* context) { *static_cast<std::string*>(context) += text; }, &captured);
  char file[] = "src/x";
  logMsg("%s(%d): %s\a\n", file, 12, "text");
  file[0] = 'X';  // the caller's memory changes after the call
  vxLogSetSink(nullptr, nullptr);
  EXPECT_EQ("src/x(12): text\a\n", captured);
}

TEST(PlatformRoot, FollowsTheEnvironment) {
  struct Case {
    char const* env;  // null: unset
    char const* root;
    char const* ini;
  } const cases[] = {
      {nullptr, "/", "/qx-rt.ini"},
      {"", "/", "/qx-rt.ini"},
      {"/tmp/r", "/tmp/r", "/tmp/r/qx-rt.ini"},
      {"/tmp/r/", "/tmp/r/", "/tmp/r/qx-rt.ini"},
  };
  char const* old = std::getenv("QX_RT_ROOT");
  std::string saved = old ? old : "";
  for (auto const& c : cases) {
    if (c.env) setenv("QX_RT_ROOT", c.env, 1);
    else unsetenv("QX_RT_ROOT");
    EXPECT_EQ(c.root, qxRtRoot());
    EXPECT_EQ(c.ini, qxRtPath("/qx-rt.ini"));
  }
  if (old) setenv("QX_RT_ROOT", saved.c_str(), 1);
  else unsetenv("QX_RT_ROOT");
}

}  // namespace
