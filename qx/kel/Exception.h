#pragma once
// The foundation's exception family. Every member answers a fixed text and a 32-bit error code;
// one raised with a location also records the source file (its path stem, as a constant) and
// line of the raising place.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "qx/kel/ResultCodes.h"

namespace qx::kel::exception {

// A raising place: source path stem ("qx/kel/SafeInteger") and line. Each raising place keeps
// its own constant, so the recorded location does not move when the file is edited.
struct Location {
  char const* file;
  int32_t line;
};

class Exception : public std::exception {
 public:
  Exception() noexcept = default;
  Exception(Exception const&) noexcept = default;
  Exception& operator=(Exception const&) noexcept = default;
  ~Exception() override = default;

  char const* what() const noexcept override;
  virtual int32_t getErrorCode() const noexcept;

  // Location of the raising place: line 0 and a null file when raised without one.
  int32_t getLine() const noexcept { return line_; }
  char const* getFile() const noexcept { return file_; }
  void setLocation(Location where) noexcept {
    file_ = where.file;
    line_ = where.line;
  }

 private:
  int32_t line_ = 0;
  char const* file_ = nullptr;
};

class OutOfRange : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

// Out of range with a detail: the message is "Out of range: " followed by the detail.
class OutOfRange2 : public OutOfRange {
 public:
  OutOfRange2();
  explicit OutOfRange2(char const* detail);
  char const* what() const noexcept override;

 private:
  std::shared_ptr<std::string const> message_;  // shared, so that copies never fail
};

class ObjectAlreadyExists : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

class InvalidArgument : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

class DeserializationError : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

class BufferOverflow : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

// Access refused: the message is "Access denied: " followed by the path concerned.
class AccessDenied : public Exception {
 public:
  AccessDenied();
  explicit AccessDenied(char const* path);
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;

 private:
  std::shared_ptr<std::string const> message_;
};

class FileAlreadyExists : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

class InvalidLocale : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

class InvalidSequence : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

class BadGuidString : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

class UnableToConvert : public Exception {
 public:
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;
};

// Raises a copy of `e` that carries the raising place.
template <class E>
[[noreturn]] void Raise(E e, Location where) {
  e.setLocation(where);
  throw e;
}

// Raises a default-made E with the raising place.
template <class E>
[[noreturn]] void Raise(Location where) {
  Raise(E(), where);
}

}  // namespace qx::kel::exception
