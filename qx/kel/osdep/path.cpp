#include "qx/kel/osdep/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qx/kel/Exception.h"
#include "qx/kel/osdep/OSException.h"

namespace qx::kel::osdep {

namespace {

using qx::kel::exception::Location;
using qx::kel::exception::Raise;

constexpr char k_SOURCE[] = "qx/kel/osdep/path";
constexpr Location k_AT_TRAILING_SLASH{k_SOURCE, 508};
constexpr Location k_AT_MKDIR_EXISTS{k_SOURCE, 523};
constexpr Location k_AT_MKDIR_NO_PARENT{k_SOURCE, 525};
constexpr Location k_AT_MKDIR_OTHER{k_SOURCE, 529};
constexpr Location k_AT_RMDIR{k_SOURCE, 550};
constexpr Location k_AT_MKDIRS_RELATIVE{k_SOURCE, 643};
constexpr Location k_AT_MKDIRS_EMPTY{k_SOURCE, 646};
constexpr Location k_AT_ISFILE_RELATIVE{k_SOURCE, 998};
constexpr Location k_AT_DELETE_RELATIVE{k_SOURCE, 1055};
constexpr Location k_AT_UNLINK{k_SOURCE, 1068};
constexpr Location k_AT_COPY_RELATIVE{k_SOURCE, 1096};
constexpr Location k_AT_COPY_EXISTS{k_SOURCE, 1099};
constexpr Location k_AT_COPY{k_SOURCE, 1115};

// Directories are made with every permission the process's umask allows: a directory made
// with mode 0 could not be entered by its owner.
constexpr mode_t k_DIRECTORY_MODE = 0777;
constexpr mode_t k_FILE_MODE = 0666;

NarrowString narrow(WideString const& path) { return NarrowString(path); }

template <class C>
bool isAbsolute(C const* path, uint32_t length) {
  if (length == 0) return false;
  if (path[0] == C('/')) return true;
  for (uint32_t i = 0; i < length; ++i) {
    if (path[i] == C(':')) return i + 1 < length && path[i + 1] == C('/');
  }
  return false;
}

template <class C>
uint32_t lengthOf(C const* text) {
  uint32_t n = 0;
  while (text[n] != C(0)) ++n;
  return n;
}

[[noreturn]] void raisePosix(Location where) { Raise(PosixError(), where); }

bool statOf(NarrowString const& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

bool isRegularFile(NarrowString const& path) {
  struct stat info {};
  return statOf(path, info) && S_ISREG(info.st_mode);
}

// Two names of one file: the same text, or the same file reached another way (a link, or a
// file system that ignores letter case).
bool sameFile(NarrowString const& a, NarrowString const& b) {
  if (std::strcmp(a.c_str(), b.c_str()) == 0) return true;
  struct stat first {};
  struct stat second {};
  return statOf(a, first) && statOf(b, second) && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Copies the bytes of one file to another, which is created or truncated. errno tells a failure.
bool copyContents(char const* source, char const* destination) {
  int in = ::open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, k_FILE_MODE);
  if (out < 0) {
    int saved = errno;
    ::close(in);
    errno = saved;
    return false;
  }
  char buffer[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  int saved = errno;
  ::close(in);
  if (::close(out) != 0 && ok) {
    saved = errno;
    ok = false;
  }
  errno = saved;
  return ok;
}

}  // namespace

WideString GetFileName(WideString const& path) {
  uint32_t length = path.length();
  uint32_t start = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (path[i] == u'/') start = i + 1;
  }
  return WideString(path.c_str() + start, length - start);
}

bool IsAbsolutePath(char16_t const* path) { return path != nullptr && isAbsolute(path, lengthOf(path)); }
bool IsAbsolutePath(WideString const& path) { return isAbsolute(path.c_str(), path.length()); }
bool IsAbsolutePath(char const* path) { return path != nullptr && isAbsolute(path, lengthOf(path)); }

WideString CombinePath(WideString const& directory, WideString const& name) {
  if (IsAbsolutePath(name) || directory.empty()) return name;
  WideString joined(directory);
  if (joined[joined.length() - 1] != u'/') joined.append(u"/", 1);
  joined.append(name);
  return joined;
}

NarrowString CombinePath(NarrowString const& directory, NarrowString const& name) {
  if (IsAbsolutePath(name.c_str()) || directory.empty()) return name;
  NarrowString joined(directory);
  if (joined[joined.length() - 1] != '/') joined.append("/", 1);
  joined.append(name);
  return joined;
}

void EnsureTrailingSlash(WideString& path) {
  if (path.empty()) Raise<qx::kel::exception::InvalidArgument>(k_AT_TRAILING_SLASH);
  if (path[path.length() - 1] != u'/') path.append(u"/", 1);
}

bool IsCaseSensitiveFileSystem() { return true; }

bool IsDirectory(WideString const& path) {
  if (!IsAbsolutePath(path)) return false;
  struct stat info {};
  return statOf(narrow(path), info) && S_ISDIR(info.st_mode);
}

bool IsFile(WideString const& path) {
  if (!IsAbsolutePath(path)) Raise<qx::kel::exception::InvalidArgument>(k_AT_ISFILE_RELATIVE);
  return isRegularFile(narrow(path));
}

void DeleteFile(WideString const& path) {
  if (!IsAbsolutePath(path)) Raise<qx::kel::exception::InvalidArgument>(k_AT_DELETE_RELATIVE);
  if (::unlink(narrow(path).c_str()) != 0) raisePosix(k_AT_UNLINK);
}

void CopyFile(WideString const& source, WideString const& destination, bool overwrite) {
  if (!IsAbsolutePath(source) || !IsAbsolutePath(destination)) {
    Raise<qx::kel::exception::InvalidArgument>(k_AT_COPY_RELATIVE);
  }
  NarrowString from = narrow(source);
  NarrowString to = narrow(destination);
  if (!overwrite && isRegularFile(to)) Raise<qx::kel::exception::FileAlreadyExists>(k_AT_COPY_EXISTS);
  if (sameFile(from, to)) return;  // truncating the destination would destroy the source
  if (!copyContents(from.c_str(), to.c_str())) raisePosix(k_AT_COPY);
}

void MoveFile(WideString const& source, WideString const& destination) {
  if (!IsAbsolutePath(source) || !IsAbsolutePath(destination)) {
    Raise<qx::kel::exception::InvalidArgument>(k_AT_COPY_RELATIVE);
  }
  NarrowString from = narrow(source);
  NarrowString to = narrow(destination);
  if (sameFile(from, to)) return;  // deleting the destination first would delete the source
  // Nothing at the destination is given up before the source is known to be a readable file.
  int const probe = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) raisePosix(k_AT_COPY);
  struct stat info {};
  bool const regular = ::fstat(probe, &info) == 0 && S_ISREG(info.st_mode);
  int const error = regular ? 0 : (S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  ::close(probe);
  if (!regular) {
    errno = error;
    raisePosix(k_AT_COPY);
  }
  // An existing destination is set aside under a fresh name beside it and put back (over any
  // part of the copy) when the move fails, so a failed move loses neither file.
  NarrowString aside;
  if (isRegularFile(to)) {
    aside = to;
    aside.append(".moving-XXXXXX");
    int const held = ::mkstemp(&aside[0]);
    if (held < 0) raisePosix(k_AT_COPY);
    ::close(held);
    if (::rename(to.c_str(), aside.c_str()) != 0) {
      int const saved = errno;
      ::unlink(aside.c_str());
      errno = saved;
      raisePosix(k_AT_COPY);
    }
  }
  struct stat present {};
  bool const occupied = ::lstat(to.c_str(), &present) == 0;  // something that is not a file
  auto undo = [&] {
    if (!aside.empty()) {
      ::rename(aside.c_str(), to.c_str());
    } else if (!occupied) {
      ::unlink(to.c_str());  // whatever part of the copy was made
    }
  };
  try {
    CopyFile(source, destination, false);
    DeleteFile(source);
  } catch (...) {
    undo();
    throw;
  }
  if (!aside.empty()) ::unlink(aside.c_str());
}

void CreateDirectory(WideString const& path) {
  NarrowString name = narrow(path);
  if (::mkdir(name.c_str(), k_DIRECTORY_MODE) == 0) return;
  int error = errno;
  if (error == EEXIST) Raise<qx::kel::exception::ObjectAlreadyExists>(k_AT_MKDIR_EXISTS);
  if (error == ENOENT) Raise(qx::kel::exception::AccessDenied(name.c_str()), k_AT_MKDIR_NO_PARENT);
  raisePosix(k_AT_MKDIR_OTHER);
}

void CreateDirectories(WideString const& path) {
  if (!IsAbsolutePath(path)) Raise<qx::kel::exception::InvalidArgument>(k_AT_MKDIRS_RELATIVE);
  uint32_t length = path.length();
  uint32_t last = WideString::npos;
  for (uint32_t i = 0; i < length; ++i) {
    if (path[i] == u'/') last = i;
  }
  if (last == WideString::npos) Raise<qx::kel::exception::InvalidArgument>(k_AT_MKDIRS_EMPTY);
  // Prefixes ending just before the second and each later "/", then the path up to and
  // including its last "/".
  uint32_t slashes = 0;
  for (uint32_t i = 0; i <= last; ++i) {
    if (path[i] != u'/') continue;
    ++slashes;
    if (slashes < 2) continue;
    WideString prefix(path.c_str(), i);
    if (!IsDirectory(prefix)) CreateDirectory(prefix);
  }
  WideString whole(path.c_str(), last + 1);
  if (!IsDirectory(whole)) CreateDirectory(whole);
}

void RemoveDirectory(WideString const& path) {
  NarrowString name = narrow(path);
  if (::rmdir(name.c_str()) != 0) Raise(qx::kel::exception::AccessDenied(name.c_str()), k_AT_RMDIR);
}

int Mkdir(char const* path) { return ::mkdir(path, k_DIRECTORY_MODE); }
int Mkdir(char16_t const* path) { return Mkdir(NarrowString(path).c_str()); }
int Rmdir(char const* path) { return ::rmdir(path); }
int Rmdir(char16_t const* path) { return Rmdir(NarrowString(path).c_str()); }
uint32_t StringLength(char const* text) { return lengthOf(text); }
uint32_t StringLength(char16_t const* text) { return lengthOf(text); }
char* StringCopy(char* destination, char const* source) { return std::strcpy(destination, source); }
char16_t* StringCopy(char16_t* destination, char16_t const* source) {
  uint32_t i = 0;
  do {
    destination[i] = source[i];
  } while (source[i++] != u'\0');
  return destination;
}

}  // namespace qx::kel::osdep
