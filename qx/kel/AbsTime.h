#pragma once
// Absolute time as signed 64.64 fixed-point seconds since 1904-01-01 00:00:00 UTC.

#include <cstdint>

namespace nQXSS100 {

// Status codes stored into a caller's status variable. A code is stored only while the
// variable is not already negative, so the first failure of a chain of calls is the one kept;
// success leaves the variable alone.
constexpr int32_t k_STATUS_UNKNOWN_SELECTOR = -50003;  // unknown rounding mode, epoch or unit
constexpr int32_t k_STATUS_OUT_OF_RANGE = -50175;      // overflow, or result outside the limits

// Rounding modes.
constexpr int32_t k_ROUND_NEAREST_EVEN = 1;
constexpr int32_t k_ROUND_TOWARD_ZERO = 2;
constexpr int32_t k_ROUND_UP = 3;    // toward plus infinity
constexpr int32_t k_ROUND_DOWN = 4;  // toward minus infinity

// Epochs of toIntegerCount, named by their year.
constexpr int32_t k_EPOCH_0001 = 1;
constexpr int32_t k_EPOCH_1601 = 1601;
constexpr int32_t k_EPOCH_1970 = 1970;

// Seconds from each epoch to 1904-01-01 00:00:00 UTC, the zero of absolute time.
constexpr long long k_SECONDS_0001_TO_1904 = 60052752000LL;
constexpr long long k_SECONDS_1601_TO_1904 = 9561628800LL;
constexpr long long k_SECONDS_1904_TO_1970 = 2082844800LL;

// Units of toIntegerCount.
constexpr int32_t k_UNIT_ATTOSECONDS = 919263159;   // 10^18 per second
constexpr int32_t k_UNIT_FEMTOSECONDS = 919263162;  // 10^15
constexpr int32_t k_UNIT_PICOSECONDS = 919263165;   // 10^12
constexpr int32_t k_UNIT_NANOSECONDS = 919263168;   // 10^9
constexpr int32_t k_UNIT_100NS = 919263170;         // 10^7
constexpr int32_t k_UNIT_MICROSECONDS = 919263171;  // 10^6
constexpr int32_t k_UNIT_MILLISECONDS = 919263174;  // 10^3
constexpr int32_t k_UNIT_SECONDS = 919263177;
constexpr int32_t k_UNIT_MINUTES = 919263179;
constexpr int32_t k_UNIT_HOURS = 919263181;
constexpr int32_t k_UNIT_DAYS = 919263183;

template <unsigned FractionBits, bool Signed>
class tFixedPoint128;

// A two's-complement 128-bit integer w0:w1:w2:w3 (most significant word first) read in units
// of 2^-64. Addition, subtraction and multiplication wrap silently; the callers that care
// about range check it themselves or go through roundToInteger / toIntegerCount.
template <>
class tFixedPoint128<64u, true> {
 public:
  // Leaves the words unset, as a plain value type does; `tFixedPoint128 t{}` is zero.
  tFixedPoint128() = default;
  constexpr tFixedPoint128(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
      : w_{w0, w1, w2, w3} {}
  constexpr tFixedPoint128(unsigned int v) : w_{0u, v, 0u, 0u} {}
  constexpr tFixedPoint128(int v)
      : w_{v < 0 ? 0xFFFFFFFFu : 0u, static_cast<uint32_t>(v), 0u, 0u} {}
  constexpr tFixedPoint128(long long v)
      : w_{static_cast<uint32_t>(static_cast<unsigned long long>(v) >> 32),
           static_cast<uint32_t>(v), 0u, 0u} {}
  // int64_t is `long` here; without this it would be ambiguous between the overloads above.
  constexpr tFixedPoint128(long v) : tFixedPoint128(static_cast<long long>(v)) {}
  // Truncates toward zero to a multiple of 2^-64. Infinities and not-a-numbers give the
  // largest or smallest value by their sign bit; so does any finite magnitude of 2^63 or more,
  // which the format cannot hold.
  tFixedPoint128(double d);

  void getWords(uint32_t& w0, uint32_t& w1, uint32_t& w2, uint32_t& w3) const {
    w0 = w_[0];
    w1 = w_[1];
    w2 = w_[2];
    w3 = w_[3];
  }
  constexpr bool isNegative() const { return (w_[0] & 0x80000000u) != 0; }
  constexpr bool isZero() const { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }
  constexpr bool isOdd() const { return (w_[1] & 1u) != 0; }
  void zero() { w_[0] = w_[1] = w_[2] = w_[3] = 0; }

  tFixedPoint128& operator+=(const tFixedPoint128& o);
  tFixedPoint128& operator-=(const tFixedPoint128& o);
  // Rounded to the last fraction bit, half away from zero; bits above the 128 kept are lost.
  tFixedPoint128& operator*=(const tFixedPoint128& o);
  // Quotient truncated toward zero; a zero divisor raises qx::kel::exception::InvalidArgument.
  tFixedPoint128& operator/=(const tFixedPoint128& o);
  tFixedPoint128& operator&=(const tFixedPoint128& o);

  void invert();
  void increment();  // adds 2^-64
  void negate();
  // n > 0 shifts right (with sign fill when `arithmetic` and negative), n < 0 shifts left.
  void shiftRight(int n, bool arithmetic);
  void shiftLeft(int n, bool arithmetic) { shiftRight(-n, arithmetic); }

  bool operator<(const tFixedPoint128& o) const { return sbits() < o.sbits(); }
  bool operator>(const tFixedPoint128& o) const { return sbits() > o.sbits(); }
  bool operator==(const tFixedPoint128& o) const {
    return w_[0] == o.w_[0] && w_[1] == o.w_[1] && w_[2] == o.w_[2] && w_[3] == o.w_[3];
  }
  bool operator!=(const tFixedPoint128& o) const { return !(*this == o); }
  bool operator!=(int v) const { return *this != tFixedPoint128(v); }
  bool operator!=(unsigned int v) const { return *this != tFixedPoint128(v); }

  // Rounds `value` in place to an integral value by `mode`. A rounding that wraps past the
  // ends of the format, or a result above `max` or below `min`, stores k_STATUS_OUT_OF_RANGE;
  // an unknown mode truncates toward zero and stores k_STATUS_UNKNOWN_SELECTOR. The value keeps
  // the rounded result in every case (it is not clamped).
  static void roundToInteger(int32_t mode, const tFixedPoint128& max, const tFixedPoint128& min,
                             tFixedPoint128& value, int32_t& status);

  // The value in double precision: the words summed from the lowest up, each step rounded to
  // a double (never to the wider long double), then widened.
  explicit operator long double() const;
  // The fraction words alone as a double in [0, 1], also for negative values.
  double fraction() const;
  uint32_t low32() const { return w_[1]; }

  // Quotient in units of 2^-64 truncated toward zero (negated when the signs differ); the
  // remainder, when asked, is dividend - quotient x divisor and has the dividend's sign.
  // A zero divisor raises qx::kel::exception::InvalidArgument and writes nothing.
  static void divide(const tFixedPoint128& dividend, const tFixedPoint128& divisor,
                     tFixedPoint128& quotient, tFixedPoint128* remainder);

  // The time as a signed 64-bit count of `unit` since `epoch`, rounded by `mode`; failures go
  // to `status` as above.
  static int64_t toIntegerCount(const tFixedPoint128& value, int32_t epoch, int32_t unit,
                                int32_t mode, int32_t& status);

  friend tFixedPoint128 operator-(tFixedPoint128 a, const tFixedPoint128& b) { return a -= b; }
  friend tFixedPoint128 operator-(int a, const tFixedPoint128& b) {
    return tFixedPoint128(a) -= b;
  }
  friend tFixedPoint128 operator&(tFixedPoint128 a, const tFixedPoint128& b) { return a &= b; }

 private:
  using u128 = unsigned __int128;
  using s128 = __int128;

  constexpr u128 bits() const {
    return (static_cast<u128>(w_[0]) << 96) | (static_cast<u128>(w_[1]) << 64) |
           (static_cast<u128>(w_[2]) << 32) | static_cast<u128>(w_[3]);
  }
  constexpr s128 sbits() const { return static_cast<s128>(bits()); }
  void setBits(u128 b) {
    w_[0] = static_cast<uint32_t>(b >> 96);
    w_[1] = static_cast<uint32_t>(b >> 64);
    w_[2] = static_cast<uint32_t>(b >> 32);
    w_[3] = static_cast<uint32_t>(b);
  }
  static tFixedPoint128 fromBits(u128 b) {
    tFixedPoint128 t;
    t.setBits(b);
    return t;
  }
  u128 magnitude() const { return isNegative() ? ~bits() + 1 : bits(); }
  // The product as operator*= makes it; `overflow` tells whether the exact rounded product
  // lies outside the format.
  static tFixedPoint128 multiply(const tFixedPoint128& a, const tFixedPoint128& b, bool& overflow);

  uint32_t w_[4];
};

}  // namespace nQXSS100

namespace qx::kel {

// 0 is 1904-01-01 00:00:00 UTC.
class AbsTime : public nQXSS100::tFixedPoint128<64u, true> {
 public:
  using Base = nQXSS100::tFixedPoint128<64u, true>;
  using Base::Base;
  AbsTime() = default;
  constexpr AbsTime(const Base& b) : Base(b) {}

  static const AbsTime max;
  static const AbsTime min;
};

inline constexpr AbsTime AbsTime::max{0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
inline constexpr AbsTime AbsTime::min{0x80000000u, 0u, 0u, 0u};

}  // namespace qx::kel
