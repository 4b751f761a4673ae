#include "qx/kel/osdep/INIFileManager.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/vx_log.h"
#include "qx/kel/osdep/ReleaseAssert.h"
#include "support/TempRtRoot.h"

namespace {

using qx::kel::NarrowString;
namespace os = qx::kel::osdep;

std::optional<bool> readBool(char const* section, char const* key, bool initial) {
  os::INIFileManager config(os::GetIniFilePath(), section);
  bool value = initial;
  if (!config.readBool(config.section(), key, value)) {
    EXPECT_EQ(initial, value) << "a failed read leaves the value";
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> readString(char const* section, char const* key) {
  os::INIFileManager config(os::GetIniFilePath(), section);
  NarrowString value("untouched");
  if (!config.readString(config.section(), key, value)) {
    EXPECT_STREQ("untouched", value.c_str());
    return std::nullopt;
  }
  return std::string(value.c_str());
}

TEST(INIFileManager, TypedReadsAndDefaults) {
  qxtest::TempRtRoot root;
  EXPECT_EQ(root.file("qx-rt.ini"), os::GetIniFilePath().c_str());
  EXPECT_EQ(std::nullopt, readBool("kovra", "PreallocateSocketWindows", true));  // no file at all

  root.writeIni(
      "[kovra]\nPreallocateSocketWindows = false\nServiceBindto = primary\n"
      "[QHE]\nShowReleaseAsserts = 1\n"
      "[Quendal]\nDefault = True\nTab = a\\tb\n");
  struct {
    char const* section;
    char const* key;
    std::optional<bool> value;
  } const bools[] = {
      {"kovra", "PreallocateSocketWindows", false},
      {"KOVRA", "preallocatesocketwindows", false},
      {"kovra", "ServiceBindto", std::nullopt},   // not a boolean
      {"QHE", "ShowReleaseAsserts", std::nullopt},  // "1" is not a boolean
      {"kovra", "Missing", std::nullopt},
      {"", "", true},  // the default section "Quendal" and key "Default"
  };
  for (auto const& b : bools) {
    EXPECT_EQ(b.value, readBool(b.section, b.key, true)) << b.section << "/" << b.key;
  }
  EXPECT_EQ("primary", readString("kovra", "ServiceBindto"));
  EXPECT_EQ("a\tb", readString("", "Tab"));
  EXPECT_EQ(std::nullopt, readString("kovra", "Missing"));
  EXPECT_EQ(std::nullopt, readString("nosection", "ServiceBindto"));

  EXPECT_STREQ("Quendal", os::determineSection(NarrowString("")).c_str());
  EXPECT_STREQ("Default", os::determineKey(NarrowString("")).c_str());
  EXPECT_STREQ("s", os::determineSection(NarrowString("s")).c_str());
}

TEST(ReleaseAssert, SwitchAndMessage) {
  qxtest::TempRtRoot root;
  struct {
    char const* file;  // null: no configuration file
    bool show;
  } const switches[] = {
      {nullptr, false},
      {"[other]\nShowReleaseAsserts=True\n", false},
      {"[QHE]\nShowReleaseAsserts =  TRUE \n", true},
      {"[qhe]\nshowreleaseasserts=true\n", true},
      {"[QHE]\nShowReleaseAsserts=1\n", false},
      {"[QHE]\nShowReleaseAsserts=False\n", false},
  };
  for (auto const& s : switches) {
    if (s.file != nullptr) root.writeIni(s.file);
    EXPECT_EQ(s.show, os::GetShowAssertDialog()) << (s.file ? s.file : "no file");
  }

  std::string log;
  vxLogSetSink([](char const* text, void* context) { *static_cast<std::string*>(context) += text; }, &log);
  bool before = os::SetShowReleaseAssertsForTesting(false);
  os::OutputReleaseAssertion("x > 0", "", "src/a", 7);
  EXPECT_EQ("", log);  // disabled: silent
  os::SetShowReleaseAssertsForTesting(true);
  os::OutputReleaseAssertion("x > 0", "", "src/a", 7);
  os::OutputReleaseAssertion("false", "the message", "src/b", 283);
  os::SetShowReleaseAssertsForTesting(before);
  vxLogSetSink(nullptr, nullptr);
  EXPECT_EQ(
      "src/a(7): Release Assertion failed: x > 0\a\n"
      "src/b(283): Release Assertion failed: the message\a\n",
      log);
}

}  // namespace
