#pragma once
// Character attributes of the module: case folding for the case-insensitive comparisons.
//
// Folding turns only the letters a..z into A..Z, whatever the locale; every other character,
// 0x80 and above included, stays as it is. (A locale's toupper is never applied to 16-bit
// values.)

#include <cstddef>
#include <cstdint>

namespace qx::kel::osdep {

constexpr char16_t FoldCase(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// Narrow characters fold as their unsigned byte values.
constexpr unsigned char FoldCase(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - ('a' - 'A')) : b;
}

namespace detail {
// (units left in the first) - (units left in the second), kept within 32 bits with its sign.
constexpr std::int32_t RestDifference(std::ptrdiff_t first, std::ptrdiff_t second) {
  const std::ptrdiff_t d = first - second;
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(d);
}
}  // namespace detail

}  // namespace qx::kel::osdep
