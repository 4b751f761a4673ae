#include "qx/kel/Exception.h"

namespace qx::kel {

int32_t ResultFromException(exception::Exception const& e) noexcept {
  return ResultFromErrorCode(e.getErrorCode());
}

}  // namespace qx::kel

namespace qx::kel::exception {

namespace {
std::shared_ptr<std::string const> JoinMessage(char const* prefix, char const* detail) {
  std::string text(prefix);
  if (detail != nullptr) text += detail;
  return std::make_shared<std::string const>(std::move(text));
}
}  // namespace

char const* Exception::what() const noexcept { return "unspecified exception"; }
int32_t Exception::getErrorCode() const noexcept { return -1; }

char const* OutOfRange::what() const noexcept { return "Out of range"; }
int32_t OutOfRange::getErrorCode() const noexcept { return QX_E_OUT_OF_RANGE; }

OutOfRange2::OutOfRange2() : message_(JoinMessage("Out of range: ", nullptr)) {}
OutOfRange2::OutOfRange2(char const* detail) : message_(JoinMessage("Out of range: ", detail)) {}
char const* OutOfRange2::what() const noexcept { return message_->c_str(); }

char const* ObjectAlreadyExists::what() const noexcept { return "Object already exists"; }
int32_t ObjectAlreadyExists::getErrorCode() const noexcept { return QX_E_OBJECT_ALREADY_EXISTS; }

char const* InvalidArgument::what() const noexcept { return "Invalid argument(s)"; }
int32_t InvalidArgument::getErrorCode() const noexcept { return QX_E_INVALID_ARGUMENT; }

char const* DeserializationError::what() const noexcept { return "Failed to deserialize"; }
int32_t DeserializationError::getErrorCode() const noexcept { return QX_E_DESERIALIZATION; }

char const* BufferOverflow::what() const noexcept { return "Buffer overflowed"; }
int32_t BufferOverflow::getErrorCode() const noexcept { return QX_E_BUFFER_OVERFLOW; }

AccessDenied::AccessDenied() : message_(JoinMessage("Access denied: ", nullptr)) {}
AccessDenied::AccessDenied(char const* path) : message_(JoinMessage("Access denied: ", path)) {}
char const* AccessDenied::what() const noexcept { return message_->c_str(); }
int32_t AccessDenied::getErrorCode() const noexcept { return QX_E_ACCESS_DENIED; }

char const* FileAlreadyExists::what() const noexcept { return "File already exists"; }
int32_t FileAlreadyExists::getErrorCode() const noexcept { return QX_E_FILE_ALREADY_EXISTS; }

char const* InvalidLocale::what() const noexcept { return "Invalid locale"; }
int32_t InvalidLocale::getErrorCode() const noexcept { return QX_E_INVALID_LOCALE; }

char const* InvalidSequence::what() const noexcept { return "Invalid UTF8 encoding sequence"; }
int32_t InvalidSequence::getErrorCode() const noexcept { return QX_E_INVALID_SEQUENCE; }

char const* BadGuidString::what() const noexcept { return "Badly formatted Guid string."; }
int32_t BadGuidString::getErrorCode() const noexcept { return QX_E_BAD_GUID_STRING; }

char const* UnableToConvert::what() const noexcept { return "Unable to convert."; }
int32_t UnableToConvert::getErrorCode() const noexcept { return QX_E_UNABLE_TO_CONVERT; }

}  // namespace qx::kel::exception
