#pragma once
// Result codes of the module's interfaces: 32-bit, negative for failure.
#include <cstdint>

inline constexpr int32_t S_OK = 0;
inline constexpr int32_t E_NOTIMPL = static_cast<int32_t>(0x80004001u);
inline constexpr int32_t E_NOINTERFACE = static_cast<int32_t>(0x80004002u);
inline constexpr int32_t E_ABORT = static_cast<int32_t>(0x80004004u);
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t E_UNEXPECTED = static_cast<int32_t>(0x8000FFFFu);
inline constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);

namespace qx::kel {

// The module's own codes.
inline constexpr int32_t KV_E_BAD_PACKET = static_cast<int32_t>(0x8ABC0001u);      // malformed or short packet/request, or a send of no bytes
inline constexpr int32_t KV_E_WRONG_MODE = static_cast<int32_t>(0x8ABC0003u);      // operation in the wrong mode
inline constexpr int32_t KV_E_BIND_FAILED = static_cast<int32_t>(0x8ABC0004u);     // a fixed port cannot be bound
inline constexpr int32_t KV_E_NOT_FOUND = static_cast<int32_t>(0x8ABC0005u);       // service or entry not found
inline constexpr int32_t KV_E_WRONG_OBJECT = static_cast<int32_t>(0x8ABC0006u);    // argument is not the kind of object needed
inline constexpr int32_t KV_E_HOST_NOT_RESOLVED = static_cast<int32_t>(0x8ABC0008u);
inline constexpr int32_t KV_E_TIMEOUT = static_cast<int32_t>(0x8ABC0009u);         // time-out, or the peer is lost
inline constexpr int32_t KV_E_CLOSED = static_cast<int32_t>(0x8ABC0010u);          // closed, reset or aborted by the peer
inline constexpr int32_t KV_E_NO_PORT = static_cast<int32_t>(0x8ABC0011u);         // no port for the service
inline constexpr int32_t KV_E_NO_REPLY = static_cast<int32_t>(0x8ABC0012u);        // connect request not answered
inline constexpr int32_t KV_E_UNKNOWN_ATTRIBUTE = static_cast<int32_t>(0x8ABC0091u);
inline constexpr int32_t KV_E_ATTRIBUTE_TYPE = static_cast<int32_t>(0x8ABC0092u);  // wrong attribute value type
inline constexpr int32_t KV_E_NO_STREAM = static_cast<int32_t>(0x8ABC0093u);       // socket without a stream
inline constexpr int32_t KV_E_BAD_VERSION = static_cast<int32_t>(0x8ABC7001u);     // unsupported interface version
inline constexpr int32_t KV_E_NO_FACTORY = static_cast<int32_t>(0x8ABC7021u);      // interface factory symbol missing

// Codes of the foundation's exceptions.
inline constexpr int32_t QX_E_OUT_OF_RANGE = static_cast<int32_t>(0x8ABC7007u);
inline constexpr int32_t QX_E_OBJECT_ALREADY_EXISTS = static_cast<int32_t>(0x8ABC7009u);
inline constexpr int32_t QX_E_INVALID_ARGUMENT = static_cast<int32_t>(0x8ABC700Fu);
inline constexpr int32_t QX_E_DESERIALIZATION = static_cast<int32_t>(0x8ABC7014u);
inline constexpr int32_t QX_E_BUFFER_OVERFLOW = static_cast<int32_t>(0x8ABC7017u);
inline constexpr int32_t QX_E_ACCESS_DENIED = static_cast<int32_t>(0x8ABC7019u);
inline constexpr int32_t QX_E_FILE_ALREADY_EXISTS = static_cast<int32_t>(0x8ABC701Bu);
inline constexpr int32_t QX_E_INVALID_LOCALE = static_cast<int32_t>(0x8ABC7024u);
inline constexpr int32_t QX_E_INVALID_SEQUENCE = static_cast<int32_t>(0x8ABC7030u);
inline constexpr int32_t QX_E_BAD_GUID_STRING = static_cast<int32_t>(0x8ABC7032u);
inline constexpr int32_t QX_E_UNABLE_TO_CONVERT = static_cast<int32_t>(0x8ABC7034u);

inline constexpr bool Failed(int32_t rc) noexcept { return rc < 0; }
inline constexpr bool Succeeded(int32_t rc) noexcept { return rc >= 0; }

// An error code that is about to be reported as a failure: a code that is not negative (a
// platform error number of 0, say) would read as success, so it becomes E_FAIL.
inline constexpr int32_t ResultFromErrorCode(int32_t code) noexcept { return code < 0 ? code : E_FAIL; }

namespace exception {
class Exception;
}
// The result code for a caught exception of the foundation: its getErrorCode, made a failure.
int32_t ResultFromException(exception::Exception const& e) noexcept;

}  // namespace qx::kel
