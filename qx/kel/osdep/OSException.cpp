#include "qx/kel/osdep/OSException.h"

#include <cerrno>
#include <cstring>

namespace qx::kel::osdep {

namespace {
std::shared_ptr<std::string const> MakeMessage(char const* text) {
  return std::make_shared<std::string const>(text != nullptr ? text : "");
}
}  // namespace

OSException::OSException() : message_(MakeMessage(nullptr)) {}
OSException::OSException(char const* message, int32_t errorNumber)
    : errorNumber_(errorNumber), message_(MakeMessage(message)) {}
char const* OSException::what() const noexcept { return message_->c_str(); }
int32_t OSException::getErrorCode() const noexcept { return 42; }
int32_t OSException::whatcode() const noexcept { return errorNumber_; }

PosixError::PosixError() {
  int32_t const number = errno;
  char buf[256];
  buf[0] = '\0';
  // The GNU strerror_r may answer its own static text instead of filling buf.
  char const* text = strerror_r(number, buf, sizeof buf);
  errorNumber_ = number;
  message_ = MakeMessage(text != nullptr ? text : buf);
}
PosixError::PosixError(char const* message, int32_t errorNumber) : OSException(message, errorNumber) {}

int32_t PosixError::getErrorCode() const noexcept {
  switch (errorNumber_) {
    case 0:
      return 0;
    case ENOENT:
      return 7;
    default:
      return 42;
  }
}

char const* NotResolvedException::what() const noexcept {
  return "Not able to resolve the network name or address";
}

}  // namespace qx::kel::osdep
