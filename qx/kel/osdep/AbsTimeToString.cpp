#include "qx/kel/osdep/AbsTimeToString.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "qx/kel/Exception.h"

namespace qx::kel::osdep {
namespace {

constexpr char const* kSource = "qx/kel/osdep/AbsTimeToString";
constexpr exception::Location kLocalOutOfRange{kSource, 104};
constexpr exception::Location kUtcOutOfRange{kSource, 143};
constexpr exception::Location kTooManyDigits{kSource, 596};

using Wide = StringBase<char16_t, char, char16_t>;
using Narrow = StringBase<char, char16_t, char16_t>;

// The environment's locale, made once, without touching the global locale.
locale_t EnvironmentLocale() {
  static locale_t const loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

std::string decimalSeparator(int32_t selector) {
  if (selector == 1) return ".";
  if (selector == 2) return ",";
  locale_t const loc = EnvironmentLocale();
  char const* radix = loc ? nl_langinfo_l(RADIXCHAR, loc) : ".";
  return radix && *radix ? radix : ".";
}

// The fraction of the second as a double. A fraction that a double cannot tell from a whole
// second is a whole second: it carries into the next second, as 0.9996 does with three digits.
double fractionalSeconds(AbsTime const& t) {
  double const f = t.fraction();
  double const eps = std::numeric_limits<double>::epsilon();
  if (f >= 1.0 || std::fabs(f - 1.0) <= eps * std::fmax(1.0, std::fabs(f))) return 1.0;
  return f;
}

AbsTime Seconds(long long s) { return AbsTime(s); }

// Breaks the time down. Rounding is to the nearest (ties to even) when no fraction is shown,
// else down to the second the fraction counts from (toward zero from 1970 on; before 1970 the
// fraction counts from the earlier second); the whole 64-bit time_t range is used, so dates
// before 1970 and after 2038 come out right.
void toTm(AbsTime const& time, bool round, bool utc, struct tm& out) {
  AbsTime::Base t = time;
  t -= Seconds(nQXSS100::k_SECONDS_1904_TO_1970);
  int32_t status = 0;
  AbsTime::Base const max(std::numeric_limits<long long>::max());
  AbsTime::Base const min(std::numeric_limits<long long>::min());
  AbsTime::roundToInteger(round ? nQXSS100::k_ROUND_NEAREST_EVEN : nQXSS100::k_ROUND_DOWN, max, min, t, status);
  uint32_t w0, w1, w2, w3;
  t.getWords(w0, w1, w2, w3);
  time_t const secs = static_cast<time_t>((static_cast<uint64_t>(w0) << 32) | w1);
  bool ok = status >= 0 && (utc ? gmtime_r(&secs, &out) : localtime_r(&secs, &out)) != nullptr;
  if (!ok)
    exception::Raise<exception::OutOfRange>(utc ? kUtcOutOfRange : kLocalOutOfRange);
  out.tm_isdst = -1;
}

// Inserts the printed fraction after every seconds conversion ("%S" or "%#S").
Wide insertFraction(Wide const& format, std::u16string const& fraction) {
  std::u16string out;
  char16_t const* p = format.c_str();
  uint32_t const n = format.length();
  for (uint32_t i = 0; i < n; ++i) {
    out.push_back(p[i]);
    if (p[i] == u'S' && i > 0 &&
        (p[i - 1] == u'%' || (p[i - 1] == u'#' && i > 1 && p[i - 2] == u'%')))
      out += fraction;
  }
  return Wide(out.c_str(), static_cast<uint32_t>(out.size()));
}

}  // namespace

AbsTime const& GetMinTime_T() {
  static AbsTime const k_JAN_1_1970 = Seconds(nQXSS100::k_SECONDS_1904_TO_1970);
  return k_JAN_1_1970;
}

AbsTime const& GetMaxTime_T() {
  static AbsTime const k_JAN_18_2038 = Seconds(0x7FFFFFFFLL + nQXSS100::k_SECONDS_1904_TO_1970);
  return k_JAN_18_2038;
}

Wide AbsTimeToString(AbsTime const& timeIn, char16_t const* dateFormat, char16_t const* timeFormat,
                     uint32_t digits, int32_t zone, int32_t order, char16_t const* suffix,
                     int32_t separator) {
  if (digits > 3) exception::Raise<exception::InvalidArgument>(kTooManyDigits);
  if (timeIn == AbsTime::min) return Wide();

  AbsTime time = timeIn;
  bool const localeFormats = dateFormat == nullptr || timeFormat == nullptr;
  Wide date(dateFormat ? dateFormat : u"%x");
  Wide clock(timeFormat ? timeFormat : u"%X");

  if (suffix && *suffix && !clock.empty()) {
    clock += u" ";
    clock += suffix;
  }
  if (digits > 0 && !clock.empty()) {
    double const scale = std::pow(10.0, static_cast<double>(digits));
    double v = std::fma(fractionalSeconds(time), scale, 0.5);
    if (v >= scale) {
      AbsTime::Base t = time;
      t += Seconds(1);
      time = t;
      v = 0;
    }
    char printed[32];
    std::snprintf(printed, sizeof printed, "%s%0*d", decimalSeparator(separator).c_str(),
                  static_cast<int>(digits), static_cast<int>(v));
    Wide const wideFraction{Narrow(printed)};
    clock = insertFraction(clock, std::u16string(wideFraction.begin(), wideFraction.end()));
  }

  Wide joined = order == 0 ? date : clock;
  Wide const& second = order == 0 ? clock : date;
  if (!joined.empty() && !second.empty()) joined += u" ";
  joined += second;

  struct tm parts {};
  toTm(time, digits == 0, zone == 0, parts);

  Narrow const narrowFormat(joined);
  char buffer[512];
  size_t const n = localeFormats
                       ? strftime_l(buffer, sizeof buffer, narrowFormat.c_str(), &parts,
                                    EnvironmentLocale())
                       : strftime(buffer, sizeof buffer, narrowFormat.c_str(), &parts);
  if (n == 0) return Wide();
  return Wide(Narrow(buffer, static_cast<uint32_t>(n)));
}

}  // namespace qx::kel::osdep
