#pragma once
// Checked integer conversions: a value that the target type cannot hold raises
// qx::kel::exception::OutOfRange, never a silently different value.
#include <concepts>
#include <cstdint>
#include <limits>

#include "qx/kel/Exception.h"

namespace qx::kel {

namespace numeric_cast_where {
inline constexpr exception::Location kNarrowUnsigned{"qx/kel/NumericCast", 67};  // above the target's maximum
inline constexpr exception::Location kNegative32{"qx/kel/NumericCast", 92};      // negative, source of 32 bits or fewer
inline constexpr exception::Location kNegative64{"qx/kel/NumericCast", 112};     // negative, wider source
}  // namespace numeric_cast_where

template <std::integral To, std::integral From>
To NumericCast(From value) {
  if constexpr (std::is_signed_v<From> && std::is_unsigned_v<To>) {
    if (value < 0)
      exception::Raise<exception::OutOfRange>(sizeof(From) <= 4 ? numeric_cast_where::kNegative32
                                                                : numeric_cast_where::kNegative64);
  } else if constexpr (std::is_signed_v<From> && std::is_signed_v<To>) {
    if (value < std::numeric_limits<To>::min())
      exception::Raise<exception::OutOfRange>(sizeof(From) <= 4 ? numeric_cast_where::kNegative32
                                                                : numeric_cast_where::kNegative64);
  }
  // Here the value is not below the target's minimum; compare its magnitude unsigned.
  if (value > 0 && static_cast<std::make_unsigned_t<From>>(value) >
                       static_cast<std::make_unsigned_t<To>>(std::numeric_limits<To>::max()))
    exception::Raise<exception::OutOfRange>(numeric_cast_where::kNarrowUnsigned);
  return static_cast<To>(value);
}

}  // namespace qx::kel
