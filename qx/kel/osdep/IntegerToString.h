#pragma once
// Unsigned integers as wide text in any radix from 2 to 36: the digits most significant first,
// upper-case letters, no sign, prefix or leading zeros. A radix outside 2..36 raises
// qx::kel::exception::UnableToConvert.
#include <cstdint>

#include "qx/kel/StringBase.h"

namespace qx::kel::osdep {

StringBase<char16_t, char, char16_t> IntegerToString(uint32_t value, uint32_t radix);
StringBase<char16_t, char, char16_t> IntegerToString(uint64_t value, uint32_t radix);

}  // namespace qx::kel::osdep
