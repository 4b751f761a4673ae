#include "kovra/kvstatic/DisplayFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

std::string Format(uint32_t index, double value, uint32_t size = 64, int32_t* result = nullptr) {
  char buffer[64] = {};
  int32_t const n = FormatDouble(index, buffer, size, value);
  if (result) *result = n;
  return buffer;
}

struct Case {
  uint32_t index;
  double value;
  char const* expect;
};

TEST(FormatDouble, Patterns) {
  Case const cases[] = {
      {0, 1.5, "1.5"},           {100, 1.5, "1.5"},  // above 73 counts as 0
      {0, 1e20, "1E+20"},        {3, 3.14159, "3.14"},
      {10, 12345.0, "1E+04"},    {12, 12345.0, "1.23E+04"},
      {19, 7.0, "07"},           {25, -3.0, "-0000003"},
      {26, 1.5, "36"},           {30, 0.5, "720.0"},
      {34, 0.25, "21600.00"},
      {35, 1.75, "42:00"},       {36, 1.75, "42:00:00"},
      {37, 0.5 + 1.5 / 86400, "12:00:01.5"},
      {39, 0.5 + 1.25 / 86400, "12:00:01.250"},
      {40, 1.0 / 24 + 1.0 / 1440, "61:00"},
      {43, 2.0 / 1440 + 3.5 / 86400, "02:03.500"},
      {44, 1.5, "12:00"},        {45, 1.5, "12:00:00"},
      {46, 36526.25, "01/01 06:00"},
      {48, 36526.0, "01/01/00"},  {53, 36557.0, "01/02/00"},
      {50, 61.0, "03/01/00 00:00:00"},
      {56, 255.9, "0xFF"},       {63, 255.9, "0x000000FF"},
      {64, 60.0, "02/29/1900"},  {67, 61.0, "01/03/1900"},
      {70, 1.5, "1900-01-01"},   {70, 36526.0, "2000-01-01"},
      {72, 36526.5, "2000-01-01 12:00:00"},
      {73, 0.5 + 1.25 / 86400, "12:00:01.2"},
  };
  for (auto const& c : cases) EXPECT_EQ(Format(c.index, c.value), c.expect) << "index " << c.index;
}

TEST(FormatDouble, HugeNegativeAndNonFiniteValuesNeverMisbehave) {
  double const inf = std::numeric_limits<double>::infinity();
  double const nan = std::numeric_limits<double>::quiet_NaN();
  int32_t n = 0;
  // Elapsed times too large overflow: 15 asterisks in a large buffer.
  EXPECT_EQ(Format(36, 3e9, 64, &n), "***************");
  EXPECT_EQ(n, -15);
  EXPECT_EQ(Format(36, nan, 64, &n), "***************");
  EXPECT_EQ(Format(35, -inf, 64, &n), "***************");
  // Hexadecimal saturates instead of converting out of range.
  EXPECT_EQ(Format(63, 1e300), "0x7FFFFFFF");
  EXPECT_EQ(Format(63, -1e300), "0x80000000");
  EXPECT_EQ(Format(63, nan), "0x00000000");
  EXPECT_EQ(Format(0, inf), "INF");
  // Dates of values far outside the day range still give some date and no fault.
  EXPECT_FALSE(Format(72, 1e300).empty());
  EXPECT_FALSE(Format(72, -1e300).empty());
  EXPECT_FALSE(Format(72, nan).empty());
}

TEST(FormatDouble, SmallBuffers) {
  int32_t n = 0;
  char one[1] = {'x'};
  EXPECT_EQ(FormatDouble(36, one, 1, 3e9), 0);  // overflow in one byte: just the terminator
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(Format(36, 3e9, 5, &n), "****");
  EXPECT_EQ(n, -4);
  EXPECT_EQ(FormatDouble(0, nullptr, 10, 1.0), 0);
  char some[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(FormatDouble(0, some, 0, 1.0), 0);
  EXPECT_EQ(some[0], 'a');
  // A text cut by the buffer reports the full length, as snprintf does.
  EXPECT_EQ(Format(9, 3.0, 4, &n), "3.0");
  EXPECT_EQ(n, 10);
}

TEST(GetDate0, CalendarFields) {
  struct DateCase {
    double value;
    unsigned short year, doy, month, day, dow, hour, minute, second, ms, mdays, ydays;
  } const cases[] = {
      {0.0, 1900, 0, 1, 0, 7, 0, 0, 0, 0, 31, 366},
      {1.0, 1900, 1, 1, 1, 1, 0, 0, 0, 0, 31, 366},
      {60.0, 1900, 60, 2, 29, 4, 0, 0, 0, 0, 29, 366},
      {61.0, 1900, 61, 3, 1, 5, 0, 0, 0, 0, 31, 366},
      {367.0, 1901, 1, 1, 1, 3, 0, 0, 0, 0, 31, 365},
      {1461.0, 1903, 365, 12, 31, 5, 0, 0, 0, 0, 31, 365},
      {1462.0, 1904, 1, 1, 1, 6, 0, 0, 0, 0, 31, 366},
      {36526.75, 2000, 1, 1, 1, 7, 18, 0, 0, 0, 31, 366},
      {36526.0 + 59, 2000, 60, 2, 29, 3, 0, 0, 0, 0, 29, 366},
      {1.0 + 1.0 / 24 + 2.0 / 1440 + 3.004 / 86400, 1900, 1, 1, 1, 1, 1, 2, 3, 4, 31, 366},
  };
  for (auto const& c : cases) {
    unsigned short r[kDateFields];
    GetDate0(&c.value, r);
    unsigned short const expect[kDateFields] = {c.year, c.doy,  c.month,  c.day,   c.dow, c.hour,
                                                c.minute, c.second, c.ms, c.mdays, c.ydays};
    for (int i = 0; i < kDateFields; ++i) EXPECT_EQ(r[i], expect[i]) << c.value << " field " << i;
  }
}

TEST(HexText, PaddedToWidth) {
  qx::kel::StringBase<char> narrow;
  EXPECT_STREQ(ToHexText32(narrow, 31).c_str(), "0x0000001F");
  EXPECT_STREQ(ToHexText64(narrow, 1).c_str(), "0x0000000000000001");
  EXPECT_STREQ(ToHexText32(narrow, 0xFFFFFFFFu).c_str(), "0xFFFFFFFF");
  qx::kel::StringBase<char16_t> wide;
  ToHexTextW64(wide, 0xFEDCBA9876543210ull);
  EXPECT_EQ(std::u16string(wide.begin(), wide.end()), u"0xFEDCBA9876543210");
  ToHexTextW32(wide, 0xAB);
  EXPECT_EQ(std::u16string(wide.begin(), wide.end()), u"0x000000AB");
}

}  // namespace
