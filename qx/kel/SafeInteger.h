#pragma once
// Checked size arithmetic. Every size the foundation computes is checked in 32 bits: a result
// past 0xFFFFFFFF raises qx::kel::exception::OutOfRange and nothing is changed. Operands are taken
// 64 bits wide so that a size_t above the 32-bit range is refused rather than cut.
#include <cstdint>

#include "qx/kel/Exception.h"

namespace qx::kel {

namespace safe_integer_where {
inline constexpr exception::Location kAdd{"qx/kel/SafeInteger", 125};
inline constexpr exception::Location kMultiply{"qx/kel/SafeInteger", 163};
inline constexpr exception::Location kDouble{"qx/kel/SafeInteger", 194};
}  // namespace safe_integer_where

inline constexpr uint64_t kMaxSize32 = 0xFFFFFFFFu;

// a + b (also the +1 of a terminator or a grown capacity, the increment of a count).
inline uint32_t SafeAdd(uint64_t a, uint64_t b) {
  if (a > kMaxSize32 || b > kMaxSize32 - a) exception::Raise<exception::OutOfRange>(safe_integer_where::kAdd);
  return static_cast<uint32_t>(a + b);
}

// An element count times an element size.
inline uint32_t SafeMultiply(uint64_t count, uint64_t size) {
  if (count > kMaxSize32 || size > kMaxSize32 || (size != 0 && count > kMaxSize32 / size))
    exception::Raise<exception::OutOfRange>(safe_integer_where::kMultiply);
  return static_cast<uint32_t>(count * size);
}

// 2 * n, the byte size of n 16-bit characters.
inline uint32_t SafeDouble(uint64_t n) {
  if (n >= 0x80000000u) exception::Raise<exception::OutOfRange>(safe_integer_where::kDouble);
  return static_cast<uint32_t>(2 * n);
}

}  // namespace qx::kel
