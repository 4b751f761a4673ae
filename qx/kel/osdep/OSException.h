#pragma once
// The operating-system branch of the foundation's exceptions.
#include <cstdint>
#include <memory>
#include <string>

#include "qx/kel/Exception.h"

namespace qx::kel::osdep {

// A platform failure: a message and the platform's error number.
class OSException : public qx::kel::exception::Exception {
 public:
  OSException();
  OSException(char const* message, int32_t errorNumber);
  char const* what() const noexcept override;
  int32_t getErrorCode() const noexcept override;  // 42
  virtual int32_t whatcode() const noexcept;       // the stored error number

 protected:
  int32_t errorNumber_ = 0;
  std::shared_ptr<std::string const> message_;
};

// A failed POSIX call. Made without arguments it takes the current errno and its text.
// Its code: 0 for error number 0, 7 for ENOENT (2), 42 for every other number.
class PosixError : public OSException {
 public:
  PosixError();
  PosixError(char const* message, int32_t errorNumber);
  int32_t getErrorCode() const noexcept override;
};

class NotResolvedException : public qx::kel::exception::Exception {
 public:
  char const* what() const noexcept override;
};

}  // namespace qx::kel::osdep
