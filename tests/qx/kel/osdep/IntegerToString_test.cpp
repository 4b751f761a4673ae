#include "qx/kel/osdep/IntegerToString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qx/kel/Exception.h"

using qx::kel::osdep::IntegerToString;

namespace {

std::u16string text(qx::kel::StringBase<char16_t, char, char16_t> const& s) {
  return std::u16string(s.begin(), s.end());
}

struct Case32 {
  uint32_t value;
  uint32_t radix;
  char16_t const* expect;
};

TEST(IntegerToString, Digits) {
  Case32 const cases[] = {
      {255, 16, u"FF"},        {0, 10, u"0"},     {35, 36, u"Z"},
      {36, 36, u"10"},         {10, 2, u"1010"},  {4294967295u, 10, u"4294967295"},
      {4294967295u, 16, u"FFFFFFFF"},
      {4294967295u, 2, u"11111111111111111111111111111111"},
      {4294967295u, 36, u"1Z141Z3"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text(IntegerToString(c.value, c.radix)), c.expect) << c.value << " r" << c.radix;

  EXPECT_EQ(text(IntegerToString(uint64_t{0xFFFFFFFFFFFFFFFFull}, 2)), std::u16string(64, u'1'));
  EXPECT_EQ(text(IntegerToString(uint64_t{0xFFFFFFFFFFFFFFFFull}, 10)), u"18446744073709551615");
  EXPECT_EQ(text(IntegerToString(uint64_t{0x123456789ABCDEFull}, 16)), u"123456789ABCDEF");
}

TEST(IntegerToString, BadRadixRaisesWithItsPlace) {
  struct Bad {
    uint32_t radix;
    int32_t line;
  } const cases[] = {{0, 53}, {1, 33}, {37, 33}, {1000, 33}};
  for (auto const& c : cases) {
    for (int width : {32, 64}) {
      try {
        if (width == 32)
          IntegerToString(uint32_t{5}, c.radix);
        else
          IntegerToString(uint64_t{5}, c.radix);
        ADD_FAILURE() << "radix " << c.radix << " did not raise";
      } catch (qx::kel::exception::UnableToConvert const& e) {
        EXPECT_EQ(e.getLine(), c.line) << "radix " << c.radix;
        EXPECT_STREQ(e.getFile(), "qx/kel/osdep/IntegerToString");
        EXPECT_EQ(static_cast<uint32_t>(e.getErrorCode()), 0x8ABC7034u);
      }
    }
  }
}

}  // namespace
