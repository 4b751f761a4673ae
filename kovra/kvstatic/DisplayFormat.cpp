#include "kovra/kvstatic/DisplayFormat.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "qx/kel/osdep/IntegerToString.h"

namespace {

constexpr char const* pszFmt[74] = {
    "%G",
    "%0.0f", "%0.1f", "%0.2f", "%0.3f", "%0.4f", "%0.5f", "%0.6f", "%0.7f", "%0.8f",
    "%0.0E", "%0.1E", "%0.2E", "%0.3E", "%0.4E", "%0.5E", "%0.6E", "%0.7E", "%0.8E",
    "%02.0f", "%03.0f", "%04.0f", "%05.0f", "%06.0f", "%07.0f", "%08.0f",
    "%0.0f", "%0.1f", "%0.2f", "%0.0f", "%0.1f", "%0.2f", "%0.0f", "%0.1f", "%0.2f",
    "%2.2lu:%2.2u", "%2.2lu:%2.2u:%2.2u", "%2.2lu:%2.2u:%2.2u.%1u", "%2.2lu:%2.2u:%2.2u.%2.2u",
    "%2.2lu:%2.2u:%2.2u.%3.3u", "%2.2lu:%2.2u", "%2.2lu:%2.2u.%1u", "%2.2lu:%2.2u.%2.2u",
    "%2.2lu:%2.2u.%3.3u",
    "%2.2u:%2.2u", "%2.2u:%2.2u:%2.2u",
    "%2.2u/%2.2u %2.2u:%2.2u", "%2.2u/%2.2u %2.2u:%2.2u:%2.2u", "%2.2u/%2.2u/%2.2u",
    "%2.2u/%2.2u/%2.2u %2.2u:%2.2u", "%2.2u/%2.2u/%2.2u %2.2u:%2.2u:%2.2u",
    "%2.2u/%2.2u %2.2u:%2.2u", "%2.2u/%2.2u %2.2u:%2.2u:%2.2u", "%2.2u/%2.2u/%2.2u",
    "%2.2u/%2.2u/%2.2u %2.2u:%2.2u", "%2.2u/%2.2u/%2.2u %2.2u:%2.2u:%2.2u",
    "0x%01X", "0x%02X", "0x%03X", "0x%04X", "0x%05X", "0x%06X", "0x%07X", "0x%08X",
    "%2.2u/%2.2u/%4.4u", "%2.2u/%2.2u/%4.4u %2.2u:%2.2u", "%2.2u/%2.2u/%4.4u %2.2u:%2.2u:%2.2u",
    "%2.2u/%2.2u/%4.4u", "%2.2u/%2.2u/%4.4u %2.2u:%2.2u", "%2.2u/%2.2u/%4.4u %2.2u:%2.2u:%2.2u",
    "%4.4u-%2.2u-%2.2u", "%4.4u-%2.2u-%2.2u %2.2u:%2.2u", "%4.4u-%2.2u-%2.2u %2.2u:%2.2u:%2.2u",
    "%2.2u:%2.2u:%2.2u.%1u",
};

// Truncation toward zero into an integer type, saturating at its limits; NaN gives 0. A plain
// conversion of an out-of-range double is undefined.
template <class T>
T Saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Shortens a three-digit exponent with a leading zero ("1.5E+007" -> "1.5E+07", "1E+000" ->
// "1E+0"); answers the new length.
int32_t ShortenExponent(char* buffer, int32_t length) {
  if (length < 3 || buffer[length - 3] != '0') return length;
  if (buffer[length - 2] == '0') {
    buffer[length - 3] = buffer[length - 1];
    length -= 2;
  } else {
    buffer[length - 3] = buffer[length - 2];
    buffer[length - 2] = buffer[length - 1];
    length -= 1;
  }
  buffer[length] = 0;
  return length;
}

template <class... A>
int32_t Print(char* buffer, uint32_t size, char const* fmt, A... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  return std::snprintf(buffer, size, fmt, args...);
#pragma GCC diagnostic pop
}

int32_t Result(char* buffer, uint32_t size, int32_t n) {
  return n < 0 ? SetOverflow(buffer, size) : n;
}

const unsigned short kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

int32_t SetOverflow(char* buffer, unsigned int size) {
  static constexpr char szOverflow[] = "***************";
  if (buffer == nullptr || size == 0) return 0;
  uint32_t const count = (size < 16 ? size : 16) - 1;
  std::memcpy(buffer, szOverflow, count);
  buffer[count] = 0;
  return -static_cast<int32_t>(count);
}

void GetDate0(double const* date, unsigned short* record) {
  double const value = *date;
  uint32_t const D = static_cast<uint16_t>(Saturate<int64_t>(value));
  for (int i = 0; i < kDateFields; ++i) record[i] = 0;
  record[kDayOfWeek] = static_cast<unsigned short>(((D + 6) % 7) + 1);

  uint32_t ms = Saturate<uint32_t>((value - D + 0.00000001) * 86400000.0);
  record[kHour] = static_cast<unsigned short>(ms / 3600000);
  ms %= 3600000;
  record[kMinute] = static_cast<unsigned short>(ms / 60000);
  ms %= 60000;
  record[kSecond] = static_cast<unsigned short>(ms / 1000);
  record[kMillisecond] = static_cast<unsigned short>(ms % 1000);

  // Four-year blocks of 1461 days whose first year is a leap year.
  uint32_t const q = D == 0 ? 0 : (D - 1) / 1461;
  uint32_t r = D - 1461 * q;
  uint32_t year = 1900 + 4 * q;
  bool leap = true;
  if (r > 366) {
    leap = false;
    uint32_t const extra = (r - 367) / 365 + 1;  // 1, 2 or 3
    r -= 366 + 365 * (extra - 1);
    year += extra;
  }
  record[kYear] = static_cast<unsigned short>(year);
  record[kDayOfYear] = static_cast<unsigned short>(r);
  record[kDaysInYear] = leap ? 366 : 365;

  uint32_t month = 0;
  uint32_t day = r;
  for (; month < 11; ++month) {
    uint32_t const len = kMonthDays[month] + (month == 1 && leap ? 1 : 0);
    if (day <= len) break;
    day -= len;
  }
  record[kMonth] = static_cast<unsigned short>(month + 1);
  record[kDay] = static_cast<unsigned short>(day);
  record[kDaysInMonth] = static_cast<unsigned short>(kMonthDays[month] + (month == 1 && leap ? 1 : 0));
}

int32_t FormatDouble(uint32_t format, char* buffer, uint32_t size, double value) {
  if (buffer == nullptr || size == 0) return 0;
  if (format > 73) format = 0;
  char const* const fmt = pszFmt[format];

  if (format <= 25 || (format >= 56 && format <= 63)) {
    int32_t n;
    if (format <= 25) {
      n = Print(buffer, size, fmt, value);
      if (n < 0) {
        format = 0;
        n = Print(buffer, size, "%G", value);
        if (n < 0) return SetOverflow(buffer, size);
      }
    } else {
      n = Print(buffer, size, fmt, static_cast<unsigned>(Saturate<int32_t>(value)));
      if (n < 0) return SetOverflow(buffer, size);
    }
    bool const exponent =
        (format >= 10 && format <= 18) || (format == 0 && std::strchr(buffer, 'E') != nullptr);
    // Only a text that fitted whole can be shortened in place.
    if (exponent && static_cast<uint32_t>(n) < size) n = ShortenExponent(buffer, n);
    return n;
  }

  if (format <= 34) {
    double const scale = format <= 28 ? 24.0 : format <= 31 ? 1440.0 : 86400.0;
    return Result(buffer, size, Print(buffer, size, fmt, value * scale));
  }

  if (format <= 43) {
    if (!(std::fabs(value) < 2147483647.0)) return SetOverflow(buffer, size);
    int32_t const d = static_cast<int32_t>(value);
    int64_t m = Saturate<int64_t>((value - d + 0.00000001) * 86400000.0);
    int64_t const hours = m / 3600000;
    m -= hours * 3600000;
    int64_t const minutes = m / 60000;
    m -= minutes * 60000;
    int64_t const seconds = m / 1000;
    int64_t const millis = m - seconds * 1000;
    // The controller prints these as 32-bit unsigned values.
    auto u = [](int64_t v) { return static_cast<unsigned>(static_cast<uint32_t>(v)); };
    auto ul = [](int64_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); };
    unsigned long const h = ul(hours + 24 * int64_t{d});
    unsigned long const mm = ul(minutes + 60 * hours + 1440 * int64_t{d});
    int32_t n;
    switch (format) {
      case 35: n = Print(buffer, size, fmt, h, u(minutes)); break;
      case 36: n = Print(buffer, size, fmt, h, u(minutes), u(seconds)); break;
      case 37: n = Print(buffer, size, fmt, h, u(minutes), u(seconds), u(millis / 100)); break;
      case 38: n = Print(buffer, size, fmt, h, u(minutes), u(seconds), u(millis / 10)); break;
      case 39: n = Print(buffer, size, fmt, h, u(minutes), u(seconds), u(millis)); break;
      case 40: n = Print(buffer, size, fmt, mm, u(seconds)); break;
      case 41: n = Print(buffer, size, fmt, mm, u(seconds), u(millis / 100)); break;
      case 42: n = Print(buffer, size, fmt, mm, u(seconds), u(millis / 10)); break;
      default: n = Print(buffer, size, fmt, mm, u(seconds), u(millis)); break;
    }
    return Result(buffer, size, n);
  }

  unsigned short rec[kDateFields];
  GetDate0(&value, rec);
  unsigned const Y = rec[kYear], YY = rec[kYear] % 100u, M = rec[kMonth], D = rec[kDay];
  unsigned const h = rec[kHour], mi = rec[kMinute], s = rec[kSecond];
  unsigned const tenths = rec[kMillisecond] / 100u;
  int32_t n;
  switch (format) {
    case 44: n = Print(buffer, size, fmt, h, mi); break;
    case 45: n = Print(buffer, size, fmt, h, mi, s); break;
    case 46: n = Print(buffer, size, fmt, M, D, h, mi); break;
    case 47: n = Print(buffer, size, fmt, M, D, h, mi, s); break;
    case 48: n = Print(buffer, size, fmt, M, D, YY); break;
    case 49: n = Print(buffer, size, fmt, M, D, YY, h, mi); break;
    case 50: n = Print(buffer, size, fmt, M, D, YY, h, mi, s); break;
    case 51: n = Print(buffer, size, fmt, D, M, h, mi); break;
    case 52: n = Print(buffer, size, fmt, D, M, h, mi, s); break;
    case 53: n = Print(buffer, size, fmt, D, M, YY); break;
    case 54: n = Print(buffer, size, fmt, D, M, YY, h, mi); break;
    case 55: n = Print(buffer, size, fmt, D, M, YY, h, mi, s); break;
    case 64: n = Print(buffer, size, fmt, M, D, Y); break;
    case 65: n = Print(buffer, size, fmt, M, D, Y, h, mi); break;
    case 66: n = Print(buffer, size, fmt, M, D, Y, h, mi, s); break;
    case 67: n = Print(buffer, size, fmt, D, M, Y); break;
    case 68: n = Print(buffer, size, fmt, D, M, Y, h, mi); break;
    case 69: n = Print(buffer, size, fmt, D, M, Y, h, mi, s); break;
    case 70: n = Print(buffer, size, fmt, Y, M, D); break;
    case 71: n = Print(buffer, size, fmt, Y, M, D, h, mi); break;
    case 72: n = Print(buffer, size, fmt, Y, M, D, h, mi, s); break;
    default: n = Print(buffer, size, fmt, h, mi, s, tenths); break;  // 73
  }
  return Result(buffer, size, n);
}

namespace {

template <class Out>
Out& HexText(Out& out, uint64_t value, bool wide64) {
  auto const digits = wide64 ? qx::kel::osdep::IntegerToString(value, 16)
                             : qx::kel::osdep::IntegerToString(static_cast<uint32_t>(value), 16);
  uint32_t const width = wide64 ? 16 : 8;
  using C = typename Out::value_type;
  C text[2 + 16 + 1];
  uint32_t n = 0;
  text[n++] = C('0');
  text[n++] = C('x');
  for (uint32_t i = digits.length(); i < width; ++i) text[n++] = C('0');
  for (char16_t c : digits) text[n++] = static_cast<C>(c);
  out.assign(text, n);
  return out;
}

}  // namespace

qx::kel::StringBase<char>& ToHexText32(qx::kel::StringBase<char>& out, uint32_t value) {
  return HexText(out, value, false);
}
qx::kel::StringBase<char>& ToHexText64(qx::kel::StringBase<char>& out, uint64_t value) {
  return HexText(out, value, true);
}
qx::kel::StringBase<char16_t>& ToHexTextW32(qx::kel::StringBase<char16_t>& out, uint32_t value) {
  return HexText(out, value, false);
}
qx::kel::StringBase<char16_t>& ToHexTextW64(qx::kel::StringBase<char16_t>& out, uint64_t value) {
  return HexText(out, value, true);
}
