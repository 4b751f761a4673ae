#include "qx/kel/osdep/AbsTimeToString.h"

#include <gtest/gtest.h>

#include <string>

#include "qx/kel/Exception.h"

using qx::kel::AbsTime;
using qx::kel::osdep::AbsTimeToString;

namespace {

constexpr long long kBias = 2082844800LL;  // 1904-01-01 to 1970-01-01 in seconds

// Unix seconds plus a fraction, as an absolute time.
AbsTime At(long long unixSeconds, double fraction = 0.0) {
  AbsTime::Base t(unixSeconds + kBias);
  t += AbsTime::Base(fraction);
  return t;
}

std::string Utc(AbsTime const& t, char16_t const* date, char16_t const* time, uint32_t digits,
                int32_t order = 0, char16_t const* suffix = nullptr, int32_t sep = 1) {
  auto const s = AbsTimeToString(t, date, time, digits, 0, order, suffix, sep);
  return std::string(s.begin(), s.end());  // the test formats are ASCII
}

TEST(AbsTimeToString, FixedInstantsInUtc) {
  struct Case {
    long long secs;
    double frac;
    uint32_t digits;
    int32_t order;
    int32_t sep;
    char const* expect;
  } const cases[] = {
      {946684800, 0.0, 0, 0, 1, "2000-01-01 00:00:00"},
      {946684800, 0.25, 1, 0, 1, "2000-01-01 00:00:00.3"},  // seconds truncated, fraction rounded
      {946684800, 0.25, 2, 0, 2, "2000-01-01 00:00:00,25"},
      {946684800, 0.125, 3, 1, 1, "00:00:00.125 2000-01-01"},
      {946684800, 0.9996, 3, 0, 1, "2000-01-01 00:00:01.000"},  // carries into the seconds
      {946684800, 0.5, 0, 0, 1, "2000-01-01 00:00:00"},          // ties to the even second
      {946684801, 0.5, 0, 0, 1, "2000-01-01 00:00:02"},
      {-86400, 0.0, 0, 0, 1, "1969-12-31 00:00:00"},             // before 1970
      {-2082844800, 0.0, 0, 0, 1, "1904-01-01 00:00:00"},
      {4102444800, 0.0, 0, 0, 1, "2100-01-01 00:00:00"},         // after 2038
      {2147483648, 0.0, 0, 0, 1, "2038-01-19 03:14:08"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(Utc(At(c.secs, c.frac), u"%Y-%m-%d", u"%H:%M:%S", c.digits, c.order, nullptr, c.sep),
              c.expect)
        << c.secs << " + " << c.frac;
}

TEST(AbsTimeToString, FractionsCountFromTheSecondBefore) {
  // Fraction words w2:w3 of 64 bits: a fraction a double cannot tell from a whole second
  // carries into the next second; before 1970 the fraction still counts from the earlier second.
  struct Case {
    long long secs;
    uint32_t w2, w3;
    uint32_t digits;
    char const* expect;
  } const cases[] = {
      {946684800, 0xFFFFFFFFu, 0xFFFFFFF0u, 3, "2000-01-01 00:00:01.000"},  // 1 - 2^-60
      {946684800, 0xFFFFFFFFu, 0xFFFFF800u, 1, "2000-01-01 00:00:01.0"},    // 1 - 2^-53
      {946684800, 0xFFFFFFFFu, 0xFFFFFFF0u, 0, "2000-01-01 00:00:01"},
      {-86400, 0x40000000u, 0, 3, "1969-12-31 00:00:00.250"},
      {-1, 0x80000000u, 0, 1, "1969-12-31 23:59:59.5"},
      {-86400, 0xFFFFFFFFu, 0xFFFFFFF0u, 3, "1969-12-31 00:00:01.000"},
      {-86400, 0x40000000u, 0, 0, "1969-12-31 00:00:00"},
      {-86400, 0xC0000000u, 0, 0, "1969-12-31 00:00:01"},
  };
  for (auto const& c : cases) {
    AbsTime::Base t = At(c.secs);
    t += AbsTime::Base(0u, 0u, c.w2, c.w3);
    EXPECT_EQ(Utc(t, u"%Y-%m-%d", u"%H:%M:%S", c.digits), c.expect) << c.secs << " " << std::hex << c.w2 << c.w3;
  }
}

TEST(AbsTimeToString, FractionGoesAfterEverySecondsConversion) {
  AbsTime const t = At(946684800 + 59, 0.5);
  EXPECT_EQ(Utc(t, u"", u"%S|%#S|%M", 1), "59.5|59.5|00");
  EXPECT_EQ(Utc(t, u"", u"%H:%M", 3), "00:00");  // no seconds conversion: nothing inserted
  EXPECT_EQ(Utc(t, u"%d", u"", 3), "01");        // no time format: nothing inserted
}

TEST(AbsTimeToString, SuffixAndJoining) {
  AbsTime const t = At(946684800 + 3600);
  EXPECT_EQ(Utc(t, u"%Y", u"%H", 0, 0, u"UTC"), "2000 01 UTC");
  EXPECT_EQ(Utc(t, u"%Y", u"%H", 0, 1, u"UTC"), "01 UTC 2000");
  EXPECT_EQ(Utc(t, u"", u"%H", 0), "01");
  EXPECT_EQ(Utc(t, u"%Y", u"", 0, 0, u"UTC"), "2000");  // a suffix needs a time format
}

TEST(AbsTimeToString, MinimumIsEmptyAndTooManyDigitsRaise) {
  EXPECT_EQ(Utc(AbsTime::min, nullptr, nullptr, 3), "");
  try {
    Utc(At(0), u"%Y", u"%S", 4);
    ADD_FAILURE() << "4 digits did not raise";
  } catch (qx::kel::exception::InvalidArgument const& e) {
    EXPECT_EQ(e.getLine(), 596);
  }
}

TEST(AbsTimeToString, LocaleFormatsLeaveTheGlobalLocaleAlone) {
  std::string const before = setlocale(LC_ALL, nullptr);
  EXPECT_FALSE(Utc(At(946684800), nullptr, nullptr, 2, 0, nullptr, 0).empty());
  EXPECT_EQ(before, setlocale(LC_ALL, nullptr));
}

TEST(AbsTimeToString, TooLongARenderingIsEmpty) {
  std::u16string longFormat(600, u'x');
  EXPECT_EQ(Utc(At(0), longFormat.c_str(), u"", 0), "");
}

TEST(AbsTimeToString, TimeTLimits) {
  EXPECT_TRUE(qx::kel::osdep::GetMinTime_T() == At(0));
  EXPECT_TRUE(qx::kel::osdep::GetMaxTime_T() == At(0x7FFFFFFF));
}

}  // namespace
