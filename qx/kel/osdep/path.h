#pragma once
// Path text and file-system operations, on the controller's path syntax: a path is absolute
// when it starts with "/" (a device such as /c) or when its first ":" is followed by "/"
// (host:/dir, c:/dir); components are separated by "/".
//
// The file operations take wide paths and convert them to narrow text for the platform. They
// raise the foundation's exceptions; the tests IsDirectory and IsFile (of an absolute path)
// never raise.
#include <cstdint>

#include "qx/kel/StringBase.h"

namespace qx::kel::osdep {

// The characters after the last "/", or the whole path when it has none.
WideString GetFileName(WideString const& path);

bool IsAbsolutePath(char16_t const* path);
bool IsAbsolutePath(WideString const& path);
bool IsAbsolutePath(char const* path);

// An absolute name, or a relative name with an empty directory, is answered unchanged; else the
// two are joined with one "/" between them. The name is never normalised.
WideString CombinePath(WideString const& directory, WideString const& name);
NarrowString CombinePath(NarrowString const& directory, NarrowString const& name);

// Appends "/" unless the path ends with one; an empty path raises InvalidArgument.
void EnsureTrailingSlash(WideString& path);

// File names on this platform's file systems compare exactly (letter case counts).
bool IsCaseSensitiveFileSystem();

// True when the path is absolute and names a directory.
bool IsDirectory(WideString const& path);
// True when the path names a regular file; a relative path raises InvalidArgument.
bool IsFile(WideString const& path);
// Relative path: InvalidArgument; a failed unlink: PosixError.
void DeleteFile(WideString const& path);
// Both paths absolute (else InvalidArgument); an existing destination without overwrite raises
// FileAlreadyExists. Copying a file onto itself does nothing.
void CopyFile(WideString const& source, WideString const& destination, bool overwrite);
// Replaces the destination with the source file: copies, then deletes the source. Both paths
// absolute (else InvalidArgument); a source that is not a readable file raises PosixError before
// the destination is touched. When the copy or the deletion of the source fails, the copy is
// removed, the old destination is back and the error passes on. Moving a file onto itself does
// nothing.
void MoveFile(WideString const& source, WideString const& destination);
// EEXIST: ObjectAlreadyExists; ENOENT: AccessDenied; any other failure: PosixError.
void CreateDirectory(WideString const& path);
// Makes every missing directory of an absolute path, parents first; the text after the last "/"
// (a file name) is not made.
void CreateDirectories(WideString const& path);
// Any failure: AccessDenied.
void RemoveDirectory(WideString const& path);

// Plain wrappers: the platform's own results.
int Mkdir(char const* path);
int Mkdir(char16_t const* path);
int Rmdir(char const* path);
int Rmdir(char16_t const* path);
uint32_t StringLength(char const* text);
uint32_t StringLength(char16_t const* text);
char* StringCopy(char* destination, char const* source);
char16_t* StringCopy(char16_t* destination, char16_t const* source);

}  // namespace qx::kel::osdep
