#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "qx/kel/Exception.h"
#include "qx/kel/osdep/AnsiToWide.h"
#include "qx/kel/osdep/OSException.h"
#include "qx/kel/osdep/SharedLibrary.h"
#include "qx/kel/osdep/WideToAnsi.h"

namespace {

namespace osdep = qx::kel::osdep;
namespace ex = qx::kel::exception;

constexpr const char* k_ANSI = "qx/kel/osdep/AnsiToWide";
constexpr const char* k_WIDE = "qx/kel/osdep/WideToAnsi";

template <class E, class F>
E RaisedAt(F&& f, const char* file, int line) {
  try {
    f();
  } catch (const E& e) {
    EXPECT_STREQ(e.getFile(), file);
    EXPECT_EQ(e.getLine(), line);
    return e;
  }
  ADD_FAILURE() << "nothing raised; expected line " << line;
  return E();
}

TEST(CodePageFallback, ByteForCharacter) {
  const char bytes[] = {0x41, static_cast<char>(0xE9)};
  EXPECT_EQ(osdep::AnsiToWideLength(bytes, bytes + 2, ""), 2u);
  char16_t wide[2];
  char16_t* wideEnd = wide + 2;
  EXPECT_EQ(osdep::AnsiToWide(bytes, bytes + 2, "", wide, wideEnd), 2u);
  EXPECT_EQ(wideEnd, wide + 2);
  EXPECT_EQ(wide[0], 0x0041);
  EXPECT_EQ(wide[1], 0x00E9);

  const char16_t chars[] = {0x0041, 0x00FF, 0x0100, 0x20AC};
  EXPECT_EQ(osdep::WideToAnsiLength(chars, chars + 4, "UTF-8"), 4u);  // the length looks at no locale
  char narrow[4];
  char* narrowEnd = narrow + 4;
  EXPECT_EQ(osdep::WideToAnsi(chars, chars + 4, "US-ASCII", narrow, narrowEnd), 4u);
  EXPECT_EQ(narrowEnd, narrow + 4);
  EXPECT_EQ(std::string(narrow, 4), std::string("A\xFF??"));
}

TEST(CodePageFallback, OnlyTheDefaultAndUsAsciiLocales) {
  const char bytes[] = "a";
  const char16_t chars[] = u"a";
  for (const char* name : {"", "US-ASCII"}) {
    char16_t w[1];
    char16_t* we = w + 1;
    EXPECT_EQ(osdep::AnsiToWide(bytes, bytes + 1, name, w, we), 1u) << name;
    char n[1];
    char* ne = n + 1;
    EXPECT_EQ(osdep::WideToAnsi(chars, chars + 1, name, n, ne), 1u) << name;
  }
  for (const char* name : {"UTF-8", "C", "us-ascii"}) {
    SCOPED_TRACE(name);
    char16_t w[1];
    char16_t* we = w + 1;
    RaisedAt<ex::InvalidLocale>([&] { osdep::AnsiToWide(bytes, bytes + 1, name, w, we); }, k_ANSI, 100);
    EXPECT_EQ(we, w + 1);
    char n[1];
    char* ne = n + 1;
    RaisedAt<ex::InvalidLocale>([&] { osdep::WideToAnsi(chars, chars + 1, name, n, ne); }, k_WIDE, 101);
    EXPECT_EQ(ne, n + 1);
  }
}

TEST(CodePageFallback, AFullDestinationRaisesADefiniteErrorNumber) {
  const char bytes[] = "abc";
  const char16_t chars[] = u"abc";
  char16_t w[3] = {0, 0, 0};
  char16_t* we = w + 2;
  errno = ENOENT;  // an older error number must not be reported
  auto e = RaisedAt<osdep::PosixError>([&] { osdep::AnsiToWide(bytes, bytes + 3, "", w, we); }, k_ANSI, 108);
  EXPECT_EQ(e.whatcode(), E2BIG);
  EXPECT_EQ(e.getErrorCode(), 42);
  EXPECT_EQ(we, w + 2);
  EXPECT_EQ(w[0], u'a');  // what was converted stays

  char n[2];
  char* ne = n + 2;
  errno = 0;
  e = RaisedAt<osdep::PosixError>([&] { osdep::WideToAnsi(chars, chars + 3, "", n, ne); }, k_WIDE, 109);
  EXPECT_EQ(e.whatcode(), E2BIG);
  EXPECT_EQ(ne, n + 2);
}

// A stand-in for the platform's functions that records how it is called.
struct FakePlatform {
  std::vector<std::string> calls;
  std::int32_t answer = 0;  // for the length call and the conversion; 0 fails
  int errorNumber = 0;      // left in errno on failure
};
FakePlatform* g_fake = nullptr;

std::int32_t FakeMultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char* src, std::int32_t n,
                                     char16_t* dest, std::int32_t room, std::int32_t last) {
  g_fake->calls.push_back("mb " + std::to_string(codePage) + " " + std::to_string(flags) + " " +
                          std::string(src, n) + " " + (dest ? "dest" : "null") + " " + std::to_string(room) + " " +
                          std::to_string(last));
  if (g_fake->answer == 0) {
    errno = g_fake->errorNumber;
    return 0;
  }
  for (std::int32_t i = 0; dest && i < g_fake->answer && i < room; ++i) dest[i] = u'#';
  return g_fake->answer;
}

std::int32_t FakeWideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const char16_t* src, std::int32_t n,
                                     char* dest, std::int32_t room, const char* defaultChar, std::int32_t* used) {
  g_fake->calls.push_back("wc " + std::to_string(codePage) + " " + std::to_string(flags) + " " +
                          std::to_string(n) + " " + std::to_string(src[0]) + " " + (dest ? "dest" : "null") + " " +
                          std::to_string(room) + " " + (defaultChar || used ? "set" : "0 0"));
  if (g_fake->answer == 0) {
    errno = g_fake->errorNumber;
    return 0;
  }
  for (std::int32_t i = 0; dest && i < g_fake->answer && i < room; ++i) dest[i] = '#';
  return g_fake->answer;
}

class CodePagePlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = &fake;
    table.MultiByteToWideChar = &FakeMultiByteToWideChar;
    table.WideCharToMultiByte = &FakeWideCharToMultiByte;
  }
  void TearDown() override {
    table.MultiByteToWideChar = savedMb;
    table.WideCharToMultiByte = savedWc;
    g_fake = nullptr;
  }
  FakePlatform fake;
  osdep::RTSymbolLoader& table = osdep::RTSymbolLoader::instance();
  osdep::MultiByteToWideCharProc savedMb = table.MultiByteToWideChar;
  osdep::WideCharToMultiByteProc savedWc = table.WideCharToMultiByte;
};

TEST_F(CodePagePlatform, TheFunctionsDoTheWorkWithTheirArguments) {
  const char bytes[] = "xyz";
  const char16_t chars[] = u"xyz";
  fake.answer = 2;
  EXPECT_EQ(osdep::AnsiToWideLength(bytes, bytes + 3, "any name"), 2u);
  char16_t w[5];
  char16_t* we = w + 5;
  EXPECT_EQ(osdep::AnsiToWide(bytes, bytes + 3, "any name", w, we), 2u);
  EXPECT_EQ(we, w + 2);
  EXPECT_EQ(osdep::WideToAnsiLength(chars, chars + 3, ""), 2u);
  char n[4];
  char* ne = n + 4;
  EXPECT_EQ(osdep::WideToAnsi(chars, chars + 3, "", n, ne), 2u);
  EXPECT_EQ(ne, n + 2);
  const std::vector<std::string> expected = {
      "mb 0 0 xyz null 0 -1", "mb 0 0 xyz dest 5 -1", "wc 0 0 3 120 null 0 0 0", "wc 0 0 3 120 dest 4 0 0"};
  EXPECT_EQ(fake.calls, expected);
}

TEST_F(CodePagePlatform, EmptySourcesCallNothing) {
  const char bytes[] = "";
  const char16_t chars[] = u"";
  char16_t w[1];
  char16_t* we = w + 1;
  char n[1];
  char* ne = n + 1;
  EXPECT_EQ(osdep::AnsiToWideLength(bytes, bytes, ""), 0u);
  EXPECT_EQ(osdep::AnsiToWide(bytes, bytes, "", w, we), 0u);
  EXPECT_EQ(osdep::WideToAnsiLength(chars, chars, ""), 0u);
  EXPECT_EQ(osdep::WideToAnsi(chars, chars, "", n, ne), 0u);
  EXPECT_EQ(we, w);
  EXPECT_EQ(ne, n);
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(CodePagePlatform, FailuresRaiseWithThePlatformsErrorNumber) {
  const char bytes[] = "a";
  const char16_t chars[] = u"a";
  char16_t w[1];
  char16_t* we = w + 1;
  char n[1];
  char* ne = n + 1;
  const struct {
    int left;      // what the platform leaves in errno
    int reported;  // what the exception carries
  } cases[] = {{EACCES, EACCES}, {0, 0}};  // never the stale ENOENT
  for (const auto& k : cases) {
    fake.errorNumber = k.left;
    errno = ENOENT;  // stale
    EXPECT_EQ(RaisedAt<osdep::PosixError>([&] { osdep::AnsiToWideLength(bytes, bytes + 1, ""); }, k_ANSI, 173).whatcode(),
              k.reported);
    EXPECT_EQ(RaisedAt<osdep::PosixError>([&] { osdep::AnsiToWide(bytes, bytes + 1, "", w, we); }, k_ANSI, 204).whatcode(),
              k.reported);
    EXPECT_EQ(RaisedAt<osdep::PosixError>([&] { osdep::WideToAnsiLength(chars, chars + 1, ""); }, k_WIDE, 184).whatcode(),
              k.reported);
    EXPECT_EQ(RaisedAt<osdep::PosixError>([&] { osdep::WideToAnsi(chars, chars + 1, "", n, ne); }, k_WIDE, 211).whatcode(),
              k.reported);
    EXPECT_EQ(we, w + 1);
    EXPECT_EQ(ne, n + 1);
  }
}

}  // namespace
