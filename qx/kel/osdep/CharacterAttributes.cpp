#include "qx/kel/osdep/CharacterAttributes.h"
#include "platform/module_static.h"

#include <locale>
#include <stdexcept>

#include "qx/kel/StringBase.h"

namespace qx::kel::osdep {
namespace {

std::locale MakeDefaultSystemLocale() {
  try {
    return std::locale("");
  } catch (const std::runtime_error&) {
    return std::locale("C");  // the environment names a locale the library does not know
  }
}

// The one locale object of the module: built once when the module is loaded, kept until it is
// unloaded.
const std::locale& GetDefaultSystemLocale() {
  static qx::platform::ModuleStatic<const std::locale> k_DEFAULT_SYSTEM_LOCALE(MakeDefaultSystemLocale());
  return *k_DEFAULT_SYSTEM_LOCALE;
}

[[maybe_unused]] const std::locale& g_defaultSystemLocale = GetDefaultSystemLocale();

template <class Char>
std::int32_t compareTexts(const Char* a, const Char* b) {
  static constexpr Char k_EMPTY[1] = {0};
  if (a == nullptr) a = k_EMPTY;
  if (b == nullptr) b = k_EMPTY;
  for (; *a != 0 && *b != 0; ++a, ++b) {
    const auto fa = FoldCase(*a);
    const auto fb = FoldCase(*b);
    if (fa != fb) return static_cast<std::int32_t>(fa) - static_cast<std::int32_t>(fb);
  }
  using Unit = std::conditional_t<sizeof(Char) == 1, unsigned char, char16_t>;
  return static_cast<std::int32_t>(static_cast<Unit>(*a)) - static_cast<std::int32_t>(static_cast<Unit>(*b));
}

template <class Char>
std::int32_t compareRanges(const Char* a, const Char* aEnd, const Char* b, const Char* bEnd) {
  for (; a < aEnd && b < bEnd; ++a, ++b) {
    const auto fa = FoldCase(*a);
    const auto fb = FoldCase(*b);
    if (fa != fb) return static_cast<std::int32_t>(fa) - static_cast<std::int32_t>(fb);
  }
  return detail::RestDifference(aEnd > a ? aEnd - a : 0, bEnd > b ? bEnd - b : 0);
}

}  // namespace

std::int32_t CompareNoCase(const char16_t* first, const char16_t* second) {
  return compareTexts(first, second);
}

std::int32_t CompareNoCase(const char* first, const char* second) {
  return compareTexts(first, second);
}

std::int32_t CompareNoCase(const char16_t* first1, const char16_t* last1, const char16_t* first2,
                           const char16_t* last2) {
  return compareRanges(first1, last1, first2, last2);
}

std::int32_t CompareNoCase(const char* first1, const char* last1, const char* first2,
                           const char* last2) {
  return compareRanges(first1, last1, first2, last2);
}

}  // namespace qx::kel::osdep
