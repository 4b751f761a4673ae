#include "qx/kel/osdep/AnsiToWide.h"

#include "qx/kel/Exception.h"
#include "qx/kel/osdep/Locale.h"
#include "qx/kel/osdep/SharedLibrary.h"

namespace qx::kel::osdep {
namespace {

constexpr const char* k_SOURCE = "qx/kel/osdep/AnsiToWide";

}  // namespace

std::uint32_t AnsiToWideLength(const char* first, const char* last, const char* localeName) {
  (void)localeName;
  if (first == last) return 0;
  const std::int32_t count = detail::PlatformCount(first, last);
  if (const auto fn = RTSymbolLoader::instance().MultiByteToWideChar) {
    detail::ClearErrorNumber();
    const std::int32_t n = fn(k_DEFAULT_CODE_PAGE, 0, first, count, nullptr, 0, -1);
    if (n <= 0) detail::RaisePlatformFailure(k_SOURCE, 173);
    return static_cast<std::uint32_t>(n);
  }
  return static_cast<std::uint32_t>(count);
}

std::uint32_t AnsiToWide(const char* first, const char* last, const char* localeName, char16_t* dest,
                         char16_t*& destEnd) {
  if (first == last) {
    destEnd = dest;
    return 0;
  }
  const std::int32_t count = detail::PlatformCount(first, last);
  if (const auto fn = RTSymbolLoader::instance().MultiByteToWideChar) {
    const std::int32_t room = detail::PlatformRoom(dest, destEnd);
    detail::ClearErrorNumber();
    const std::int32_t n = fn(k_DEFAULT_CODE_PAGE, 0, first, count, dest, room, -1);
    if (n <= 0) detail::RaisePlatformFailure(k_SOURCE, 204);
    destEnd = dest + (n < room ? n : room);
    return static_cast<std::uint32_t>(destEnd - dest);
  }
  if (!IsFallbackLocale(localeName)) exception::Raise<exception::InvalidLocale>({k_SOURCE, 100});
  char16_t* out = dest;
  const char* in = first;
  for (; in < last && out < destEnd; ++in, ++out) *out = static_cast<unsigned char>(*in);
  if (in < last) detail::RaiseDestinationFull(k_SOURCE, 108);
  destEnd = out;
  return static_cast<std::uint32_t>(out - dest);
}

}  // namespace qx::kel::osdep
