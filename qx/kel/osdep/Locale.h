#pragma once
// What the code-page conversions share: the locale names the built-in fallback accepts, and how
// sizes and failures pass to and from the platform's optional functions.

#include <cstddef>
#include <cstdint>

namespace qx::kel::osdep {

// Locale names the built-in fallback accepts: the empty text (null counts as empty) and "US-ASCII".
bool IsFallbackLocale(const char* localeName);

// Code page handed to the platform functions: the platform's default.
constexpr std::uint32_t k_DEFAULT_CODE_PAGE = 0;

namespace detail {
// A source size as the platform functions take it. A source beyond the 32-bit signed range
// raises OutOfRange: there a negative count would read as "up to the terminator".
std::int32_t PlatformCount(std::ptrdiff_t units);
template <class Unit>
std::int32_t PlatformCount(const Unit* first, const Unit* last) {
  return PlatformCount(last - first);
}
// A destination room as the platform functions take it: capped, never widened.
template <class Unit>
std::int32_t PlatformRoom(const Unit* dest, const Unit* destEnd) {
  if (dest == nullptr || destEnd <= dest) return 0;
  const std::ptrdiff_t room = destEnd - dest;
  return room > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(room);
}
// Cleared before each platform call, so that a failure never reports an older error number
// (one that the platform did not set reads as 0).
void ClearErrorNumber();
// A failed platform conversion: PosixError from the error number the platform left.
[[noreturn]] void RaisePlatformFailure(const char* source, int line);
// The fallback's destination is full before the source ends: PosixError with E2BIG, the error
// number of a conversion whose output does not fit.
[[noreturn]] void RaiseDestinationFull(const char* source, int line);
}  // namespace detail

}  // namespace qx::kel::osdep
