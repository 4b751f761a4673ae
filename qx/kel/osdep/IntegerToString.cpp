#include "qx/kel/osdep/IntegerToString.h"

#include <memory>

#include "qx/kel/DllAlloc.h"
#include "qx/kel/Exception.h"

namespace qx::kel::osdep {
namespace {

constexpr char const* kSource = "qx/kel/osdep/IntegerToString";
constexpr exception::Location kBadDigit{kSource, 33};
constexpr exception::Location kZeroRadix{kSource, 53};
constexpr exception::Location kNoRoom{kSource, 64};

char16_t ConvertDigitToCharacter(uint32_t digit, uint32_t radix) {
  static constexpr char16_t characterTable[] = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  if (radix < 2 || radix > 36 || digit >= radix)
    exception::Raise<exception::UnableToConvert>(kBadDigit);
  return characterTable[digit];
}

// One conversion for every width: a work buffer of bits + 1 characters, filled from its end.
template <class T>
StringBase<char16_t, char, char16_t> Convert(T value, uint32_t radix) {
  if (radix == 0) exception::Raise<exception::UnableToConvert>(kZeroRadix);
  constexpr uint32_t kBits = sizeof(T) * 8;
  struct Free {
    void operator()(char16_t* p) const { DllFree(p); }
  };
  std::unique_ptr<char16_t, Free> buffer(
      static_cast<char16_t*>(DllAlloc((kBits + 1) * sizeof(char16_t))));
  char16_t* const first = buffer.get();
  for (uint32_t i = 0; i <= kBits; ++i) first[i] = 0;
  char16_t* pos = first + kBits;  // stays the terminator
  T const r = static_cast<T>(radix);
  do {
    T const q = static_cast<T>(value / r);
    T const d = static_cast<T>(value - q * r);
    if (pos == first) exception::Raise<exception::UnableToConvert>(kNoRoom);
    --pos;
    *pos = ConvertDigitToCharacter(static_cast<uint32_t>(d), radix);
    value = q;
  } while (value != 0);
  return StringBase<char16_t, char, char16_t>(pos);
}

}  // namespace

StringBase<char16_t, char, char16_t> IntegerToString(uint32_t value, uint32_t radix) {
  return Convert<uint32_t>(value, radix);
}

StringBase<char16_t, char, char16_t> IntegerToString(uint64_t value, uint32_t radix) {
  return Convert<uint64_t>(value, radix);
}

}  // namespace qx::kel::osdep
