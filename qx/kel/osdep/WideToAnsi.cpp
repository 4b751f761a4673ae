#include "qx/kel/osdep/WideToAnsi.h"

#include "qx/kel/Exception.h"
#include "qx/kel/osdep/Locale.h"
#include "qx/kel/osdep/SharedLibrary.h"

namespace qx::kel::osdep {
namespace {

constexpr const char* k_SOURCE = "qx/kel/osdep/WideToAnsi";

}  // namespace

std::uint32_t WideToAnsiLength(const char16_t* first, const char16_t* last, const char* localeName) {
  (void)localeName;
  if (first == last) return 0;
  const std::int32_t count = detail::PlatformCount(first, last);
  if (const auto fn = RTSymbolLoader::instance().WideCharToMultiByte) {
    detail::ClearErrorNumber();
    const std::int32_t n = fn(k_DEFAULT_CODE_PAGE, 0, first, count, nullptr, 0, nullptr, nullptr);
    if (n <= 0) detail::RaisePlatformFailure(k_SOURCE, 184);
    return static_cast<std::uint32_t>(n);
  }
  return static_cast<std::uint32_t>(count);
}

std::uint32_t WideToAnsi(const char16_t* first, const char16_t* last, const char* localeName, char* dest,
                         char*& destEnd) {
  if (first == last) {
    destEnd = dest;
    return 0;
  }
  const std::int32_t count = detail::PlatformCount(first, last);
  if (const auto fn = RTSymbolLoader::instance().WideCharToMultiByte) {
    const std::int32_t room = detail::PlatformRoom(dest, destEnd);
    detail::ClearErrorNumber();
    const std::int32_t n = fn(k_DEFAULT_CODE_PAGE, 0, first, count, dest, room, nullptr, nullptr);
    if (n <= 0) detail::RaisePlatformFailure(k_SOURCE, 211);
    destEnd = dest + (n < room ? n : room);
    return static_cast<std::uint32_t>(destEnd - dest);
  }
  if (!IsFallbackLocale(localeName)) exception::Raise<exception::InvalidLocale>({k_SOURCE, 101});
  char* out = dest;
  const char16_t* in = first;
  for (; in < last && out < destEnd; ++in, ++out) {
    *out = *in <= 0xFF ? static_cast<char>(static_cast<unsigned char>(*in)) : '?';
  }
  if (in < last) detail::RaiseDestinationFull(k_SOURCE, 109);
  destEnd = out;
  return static_cast<std::uint32_t>(out - dest);
}

}  // namespace qx::kel::osdep
