#include "qx/kel/osdep/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qx/kel/Exception.h"
#include "qx/kel/osdep/OSException.h"
#include "support/TempRtRoot.h"

namespace {

using qx::kel::NarrowString;
using qx::kel::WideString;
namespace ex = qx::kel::exception;
namespace os = qx::kel::osdep;

WideString W(std::string const& s) { return WideString(s.c_str()); }
std::string N(WideString const& w) { return NarrowString(w).c_str(); }

std::string readFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Path, Text) {
  struct {
    char const* path;
    char const* fileName;
    bool absolute;
  } const names[] = {
      {"/c/lib/", "", true}, {"plain", "plain", false}, {"/c/x", "x", true}, {"c:/x", "x", true},
      {"host:/dir/f.txt", "f.txt", true}, {"c:x", "c:x", false}, {"", "", false}, {"a.b/c", "c", false},
      {"/c/x:y", "x:y", true},  // starts with "/": absolute, whatever follows a later colon
      {":/", "", true},
  };
  for (auto const& n : names) {
    SCOPED_TRACE(n.path);
    EXPECT_EQ(n.fileName, N(os::GetFileName(W(n.path))));
    EXPECT_EQ(n.absolute, os::IsAbsolutePath(W(n.path)));
    EXPECT_EQ(n.absolute, os::IsAbsolutePath(n.path));
    EXPECT_EQ(n.absolute, os::IsAbsolutePath(W(n.path).c_str()));
  }
  EXPECT_FALSE(os::IsAbsolutePath(static_cast<char const*>(nullptr)));

  struct {
    char const* directory;
    char const* name;
    char const* joined;
  } const joins[] = {
      {"/c/qx-rt/system", "vokentar", "/c/qx-rt/system/vokentar"}, {"/c/dir/", "a", "/c/dir/a"},
      {"/c/dir", "/c/abs", "/c/abs"}, {"", "rel", "rel"}, {"/d", "../x", "/d/../x"}, {"/d", "", "/d/"},
  };
  for (auto const& j : joins) {
    SCOPED_TRACE(std::string(j.directory) + " + " + j.name);
    EXPECT_EQ(j.joined, N(os::CombinePath(W(j.directory), W(j.name))));
    EXPECT_STREQ(j.joined, os::CombinePath(NarrowString(j.directory), NarrowString(j.name)).c_str());
  }

  WideString slash = W("/c/d");
  os::EnsureTrailingSlash(slash);
  os::EnsureTrailingSlash(slash);
  EXPECT_EQ("/c/d/", N(slash));
  WideString empty;
  EXPECT_THROW(os::EnsureTrailingSlash(empty), ex::InvalidArgument);
  EXPECT_TRUE(os::IsCaseSensitiveFileSystem());
}

class PathFiles : public ::testing::Test {
 protected:
  qxtest::TempRtRoot root;
  std::string at(std::string const& relative) const { return root.file(relative); }
};

TEST_F(PathFiles, TestsAndDelete) {
  root.write("f.txt", "x");
  EXPECT_TRUE(os::IsFile(W(at("f.txt"))));
  EXPECT_FALSE(os::IsFile(W(at("missing"))));
  EXPECT_FALSE(os::IsFile(W(root.path())));
  EXPECT_TRUE(os::IsDirectory(W(root.path())));
  EXPECT_FALSE(os::IsDirectory(W(at("f.txt"))));
  EXPECT_FALSE(os::IsDirectory(W(".")));  // relative: false, never raises
  EXPECT_THROW(os::IsFile(W("f.txt")), ex::InvalidArgument);

  os::DeleteFile(W(at("f.txt")));
  EXPECT_FALSE(std::filesystem::exists(at("f.txt")));
  EXPECT_THROW(os::DeleteFile(W("f.txt")), ex::InvalidArgument);
  try {
    os::DeleteFile(W(at("f.txt")));
    FAIL() << "deleting a missing file must raise";
  } catch (os::PosixError const& e) {
    EXPECT_EQ(ENOENT, e.whatcode());
    EXPECT_STREQ("qx/kel/osdep/path", e.getFile());
  }
}

TEST_F(PathFiles, CopyAndMove) {
  root.write("a.txt", "alpha");
  root.write("b.txt", "beta");
  EXPECT_THROW(os::CopyFile(W("a.txt"), W(at("c.txt")), true), ex::InvalidArgument);
  EXPECT_THROW(os::CopyFile(W(at("a.txt")), W(at("b.txt")), false), ex::FileAlreadyExists);
  EXPECT_EQ("beta", readFile(at("b.txt")));
  os::CopyFile(W(at("a.txt")), W(at("b.txt")), true);
  EXPECT_EQ("alpha", readFile(at("b.txt")));
  os::CopyFile(W(at("a.txt")), W(at("c.txt")), false);
  EXPECT_EQ("alpha", readFile(at("c.txt")));
  EXPECT_THROW(os::CopyFile(W(at("missing")), W(at("d.txt")), false), os::PosixError);

  // Onto itself, by the same name or by another name of the same file: nothing is lost.
  ASSERT_EQ(0, link(at("a.txt").c_str(), at("hard.txt").c_str()));
  os::CopyFile(W(at("a.txt")), W(at("a.txt")), true);
  os::CopyFile(W(at("a.txt")), W(at("hard.txt")), true);
  os::MoveFile(W(at("a.txt")), W(at("a.txt")));
  os::MoveFile(W(at("a.txt")), W(at("hard.txt")));
  EXPECT_EQ("alpha", readFile(at("a.txt")));
  EXPECT_EQ("alpha", readFile(at("hard.txt")));

  // Letter case makes another file here.
  os::CopyFile(W(at("a.txt")), W(at("A.txt")), false);
  EXPECT_EQ("alpha", readFile(at("A.txt")));

  root.write("old.txt", "replaced");
  os::MoveFile(W(at("c.txt")), W(at("old.txt")));
  EXPECT_FALSE(std::filesystem::exists(at("c.txt")));
  EXPECT_EQ("alpha", readFile(at("old.txt")));
}

TEST_F(PathFiles, MoveThatCannotDeleteTheSourceRemovesTheCopy) {
  // A file that can be read but never deleted, whoever runs the test.
  EXPECT_THROW(os::MoveFile(W("/proc/self/cmdline"), W(at("dst.txt"))), os::PosixError);
  EXPECT_FALSE(std::filesystem::exists(at("dst.txt")));
}

TEST_F(PathFiles, FailedMoveKeepsTheDestination) {
  std::filesystem::create_directory(at("dir"));
  struct Case {
    const char* name;
    std::string source;
    bool invalid;  // InvalidArgument, else PosixError
  } const cases[] = {
      {"missing source", at("missing"), false},
      {"relative source", "rel.txt", true},
      {"source is a directory", at("dir"), false},
      {"source cannot be deleted", "/proc/self/cmdline", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root.write("dst.txt", "keep");
    if (c.invalid) {
      EXPECT_THROW(os::MoveFile(W(c.source), W(at("dst.txt"))), ex::InvalidArgument);
    } else {
      EXPECT_THROW(os::MoveFile(W(c.source), W(at("dst.txt"))), os::PosixError);
    }
    EXPECT_EQ("keep", readFile(at("dst.txt")));
    size_t entries = 0;
    for (auto it = std::filesystem::directory_iterator(root.path()); it != std::filesystem::directory_iterator(); ++it) ++entries;
    EXPECT_EQ(2u, entries) << "nothing left behind beside the destination";
  }
  EXPECT_TRUE(std::filesystem::is_directory(at("dir")));
}

TEST_F(PathFiles, Directories) {
  os::CreateDirectory(W(at("d")));
  EXPECT_TRUE(os::IsDirectory(W(at("d"))));
  EXPECT_THROW(os::CreateDirectory(W(at("d"))), ex::ObjectAlreadyExists);
  try {
    os::CreateDirectory(W(at("no/parent")));
    FAIL() << "a missing parent must raise";
  } catch (ex::AccessDenied const& e) {
    EXPECT_EQ("Access denied: " + at("no/parent"), e.what());
  }
  root.write("file", "");
  // Other failures keep their own error number.
  try {
    os::CreateDirectory(W(at("file/sub")));
    FAIL() << "a file as parent must raise";
  } catch (os::PosixError const& e) {
    EXPECT_EQ(ENOTDIR, e.whatcode());
  }

  os::CreateDirectories(W(at("x/y/z/file.txt")));
  EXPECT_TRUE(os::IsDirectory(W(at("x/y/z"))));
  EXPECT_FALSE(std::filesystem::exists(at("x/y/z/file.txt")));
  os::CreateDirectories(W(at("x/y/z/")));  // all present: nothing to do
  os::CreateDirectories(W("/"));
  EXPECT_THROW(os::CreateDirectories(W("rel/dir/")), ex::InvalidArgument);
  EXPECT_THROW(os::CreateDirectories(W("c:")), ex::InvalidArgument);

  os::RemoveDirectory(W(at("x/y/z")));
  EXPECT_FALSE(os::IsDirectory(W(at("x/y/z"))));
  EXPECT_THROW(os::RemoveDirectory(W(at("x"))), ex::AccessDenied);  // not empty
  EXPECT_THROW(os::RemoveDirectory(W(at("x/missing"))), ex::AccessDenied);

  EXPECT_EQ(0, os::Mkdir(at("plain").c_str()));
  EXPECT_EQ(0, os::Rmdir(W(at("plain")).c_str()));
  EXPECT_EQ(3u, os::StringLength(u"abc"));
  char16_t copy[4];
  EXPECT_EQ(std::u16string(u"abc"), os::StringCopy(copy, u"abc"));
}

}  // namespace
