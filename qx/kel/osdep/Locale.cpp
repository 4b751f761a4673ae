#include "qx/kel/osdep/Locale.h"

#include <cerrno>
#include <cstring>

#include "qx/kel/Exception.h"
#include "qx/kel/osdep/OSException.h"

namespace qx::kel::osdep {

bool IsFallbackLocale(const char* localeName) {
  return localeName == nullptr || localeName[0] == 0 || std::strcmp(localeName, "US-ASCII") == 0;
}

namespace detail {

std::int32_t PlatformCount(std::ptrdiff_t units) {
  if (units < 0 || units > INT32_MAX) throw exception::OutOfRange();
  return static_cast<std::int32_t>(units);
}

void ClearErrorNumber() { errno = 0; }

void RaisePlatformFailure(const char* source, int line) {
  exception::Raise(PosixError(), {source, line});
}

void RaiseDestinationFull(const char* source, int line) {
  exception::Raise(PosixError("Conversion destination too small", E2BIG), {source, line});
}

}  // namespace detail

}  // namespace qx::kel::osdep
