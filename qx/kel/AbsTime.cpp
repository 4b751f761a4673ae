/*
 * Does the arithmetic of a signed 128-bit fixed-point number with 64 integer and 64 fraction bits,
 * and turns such a time into a whole count of a chosen unit since a chosen epoch. The four 32-bit
 * words, w_[0] the most significant, are handled together as one two's complement integer equal to
 * the value times 2^64. Multiplication and division work on magnitudes and put the sign back at
 * the end. toIntegerCount brings the parts together: it shifts the epoch, scales to the unit and
 * then rounds, reporting trouble through a status.
 */
#include "qx/kel/AbsTime.h"

#include <cmath>
#include <cstring>

#include "qx/kel/Exception.h"

namespace nQXSS100 {

using T = tFixedPoint128<64u, true>;

namespace {

using u128 = unsigned __int128;
using u64 = uint64_t;

constexpr u128 k_SIGN_BIT = static_cast<u128>(1) << 127;

// The scale of each word in the double conversions.
constexpr double scale0 = 0x1p-64;
constexpr double scale32 = 0x1p-32;
constexpr double scale64 = 1.0;
constexpr double scale96 = 0x1p32;

// Keeps the first error: a negative status already present is not replaced, while zero or a
// positive one is.
void setStatus(int32_t& status, int32_t code) {
  if (status >= 0) status = code;
}

}  // namespace

T::tFixedPoint128(double d) : w_{0u, 0u, 0u, 0u} {
  u64 b = 0;
  std::memcpy(&b, &d, sizeof b);
  bool const negative = (b >> 63) != 0;
  int const e = static_cast<int>((b >> 52) & 0x7FF);
  // Infinities and NaNs alike: the sign bit alone picks the limit.
  if (e == 0x7FF) {
    *this = negative ? qx::kel::AbsTime::min : qx::kel::AbsTime::max;
    return;
  }
  if (e == 0) return;  // zero and subnormals are below 2^-64
  // |d| >= 2^63 does not fit; saturate (exact for -2^63 itself).
  if (e >= 1023 + 63) {
    *this = negative ? qx::kel::AbsTime::min : qx::kel::AbsTime::max;
    return;
  }
  u128 const m = (b & ((u64{1} << 52) - 1)) | (u64{1} << 52);
  setBits(m);
  // The double is m x 2^(e-1075) and the stored integer is 2^64 times the value, which leaves a
  // shift by 1011 - e. For 1.0, e is 1023 and m is 2^52, so the shift is 12 to the left and gives
  // 2^64. Bits shifted out on the right are dropped, which truncates toward zero.
  shiftRight(1011 - e, false);
  if (negative) negate();
}

// Wraps modulo 2^128 without notice; a caller that cares has to compare signs, as toIntegerCount
// does.
T& T::operator+=(const T& o) {
  setBits(bits() + o.bits());
  return *this;
}

T& T::operator-=(const T& o) {
  setBits(bits() - o.bits());
  return *this;
}

T& T::operator&=(const T& o) {
  for (int i = 0; i < 4; ++i) w_[i] &= o.w_[i];
  return *this;
}

void T::invert() {
  for (auto& w : w_) w = ~w;
}

void T::increment() { setBits(bits() + 1); }

// The most negative value has no positive counterpart and stays as it is.
void T::negate() {
  invert();
  increment();
}

void T::shiftRight(int n, bool arithmetic) {
  if (n == 0) return;
  if (n < 0) {
    // A negative n shifts left. Shifting a 128-bit integer by 128 or more is undefined, so such
    // counts are answered separately in both directions.
    setBits(n <= -128 ? 0 : bits() << -n);
    return;
  }
  bool const fill = arithmetic && isNegative();
  if (n >= 128) {
    setBits(fill ? ~u128{0} : 0);
    return;
  }
  u128 r = bits() >> n;
  if (fill) r |= ~u128{0} << (128 - n);
  setBits(r);
}

// Both operands carry a factor of 2^64, so the result is the 256-bit product without its lowest
// limb. For 1.5 x 2.5 the limbs come out as r2 = 3 and r1 = 0.75 x 2^64, which is 3.75. On
// overflow the wrapped low bits are still returned.
T T::multiply(const T& a, const T& b, bool& overflow) {
  bool const negative = a.isNegative() != b.isNegative();
  u128 const x = a.magnitude();
  u128 const y = b.magnitude();
  u64 const x0 = static_cast<u64>(x), x1 = static_cast<u64>(x >> 64);
  u64 const y0 = static_cast<u64>(y), y1 = static_cast<u64>(y >> 64);
  u128 const p00 = static_cast<u128>(x0) * y0;
  u128 const p01 = static_cast<u128>(x0) * y1;
  u128 const p10 = static_cast<u128>(x1) * y0;
  u128 const p11 = static_cast<u128>(x1) * y1;
  // Four 64-bit limbs r0 (lowest) .. r3 of the 256-bit product.
  u128 t = (p00 >> 64) + static_cast<u64>(p01) + static_cast<u64>(p10);
  u64 const r0 = static_cast<u64>(p00);
  u64 const r1 = static_cast<u64>(t);
  t = (t >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<u64>(p11);
  u64 const r2 = static_cast<u64>(t);
  t = (t >> 64) + (p11 >> 64);
  u64 const r3 = static_cast<u64>(t);

  u128 mid = (static_cast<u128>(r2) << 64) | r1;
  bool carry = false;
  // The top bit of the dropped limb stands for one half, so the magnitude is rounded to nearest
  // with halves away from zero. If that wraps mid to 0, the carry counts as overflow.
  if ((r0 >> 63) != 0) {
    ++mid;
    carry = mid == 0;
  }
  // The magnitude must fit 127 bits, or be exactly 2^127 for a negative result.
  overflow = r3 != 0 || carry || mid > k_SIGN_BIT || (mid == k_SIGN_BIT && !negative);
  T r = fromBits(mid);
  if (negative) r.negate();
  return r;
}

T& T::operator*=(const T& o) {
  bool overflow = false;
  *this = multiply(*this, o, overflow);
  return *this;
}

void T::divide(const T& dividend, const T& divisor, T& quotient, T* remainder) {
  // A zero divisor throws, even when the dividend is zero too.
  if (divisor.isZero()) throw qx::kel::exception::InvalidArgument();
  if (dividend.isZero()) {
    quotient.zero();
    if (remainder) remainder->zero();
    return;
  }
  // Long division of |dividend| x 2^64 (192 bits) by |divisor|, one bit at a time; the
  // quotient keeps its low 128 bits.
  u128 const a = dividend.magnitude();
  u128 const d = divisor.magnitude();
  u128 rem = 0, q = 0;
  for (int i = 191; i >= 0; --i) {
    // Keeps the bit that the shift pushes out of rem. When it is set the true remainder exceeds
    // any divisor, and the wrapping subtraction still gives the right result.
    bool const out = (rem >> 127) != 0;
    u128 const in = i >= 64 ? (a >> (i - 64)) & 1 : 0;
    rem = (rem << 1) | in;
    q <<= 1;
    if (out || rem >= d) {
      rem -= d;
      q |= 1;
    }
  }
  T qt = fromBits(q);
  if (dividend.isNegative() != divisor.isNegative()) qt.negate();
  if (remainder) {
    T prod = qt;
    prod *= divisor;
    *remainder = dividend;
    *remainder -= prod;
  }
  // Written last, so that the quotient may be the same object as the dividend, as in operator/=.
  quotient = qt;
}

T& T::operator/=(const T& o) {
  divide(*this, o, *this, nullptr);
  return *this;
}

void T::roundToInteger(int32_t mode, const T& max, const T& min, T& value, int32_t& status) {
  bool const neg = value.isNegative();
  T f(0u, 0u, value.w_[2], value.w_[3]);
  if (neg) {
    if (!f.isZero()) {
      // Fraction bits count upward from the next lower integer: -2.25 is stored as -3 plus 0.75.
      // Here f becomes 0.25, the distance to -2, and adding it truncates toward zero.
      f = T(1) - f;
      value += f;
    }
  } else {
    value -= f;
  }
  bool const cut = !f.isZero();
  // +1 wraps only from a non-negative value, -1 only from a negative one; a step from 0 to -1
  // is an ordinary rounding, not an overflow.
  bool wrapped = false;
  auto step = [&](int dir) {
    bool const before = value.isNegative();
    value += T(dir);
    wrapped = dir > 0 ? (!before && value.isNegative()) : (before && !value.isNegative());
  };
  switch (mode) {
    case k_ROUND_TOWARD_ZERO:
      break;
    case k_ROUND_UP:
      // The value is already truncated, which for a negative one is rounding up; only a positive
      // one with a cut fraction still needs the step.
      if (!neg && cut) step(1);
      break;
    case k_ROUND_DOWN:
      if (neg && cut) step(-1);
      break;
    case k_ROUND_NEAREST_EVEN: {
      T const half(0u, 0u, 0x80000000u, 0u);
      if (f > half || (f == half && value.isOdd())) step(neg ? -1 : 1);
      break;
    }
    default:
      // An unknown mode leaves the value truncated and skips the range check.
      setStatus(status, k_STATUS_UNKNOWN_SELECTOR);
      return;
  }
  // Tested apart from the limits because a wrapped value can lie between them: 2^63 - 0.5 rounded
  // up becomes -2^63.
  if (wrapped) {
    setStatus(status, k_STATUS_OUT_OF_RANGE);
  } else if (value > max || value < min) {
    setStatus(status, k_STATUS_OUT_OF_RANGE);
  }
}

T::operator long double() const {
  T m = *this;
  bool const neg = isNegative();
  if (neg) m.negate();
  // Adds the words from the smallest up, in double arithmetic, so the result has no more than
  // double precision despite its type.
  double r = static_cast<double>(m.w_[3]) * scale0;
  r = std::fma(static_cast<double>(m.w_[2]), scale32, r);
  r = std::fma(static_cast<double>(m.w_[1]), scale64, r);
  r = std::fma(static_cast<double>(m.w_[0]), scale96, r);
  return neg ? -r : r;
}

// For a negative value this is the distance above the next lower integer: -2.25 gives 0.75.
double T::fraction() const {
  return std::fma(static_cast<double>(w_[2]), scale32, static_cast<double>(w_[3]) * scale0);
}

int64_t T::toIntegerCount(const T& value, int32_t epoch, int32_t unit, int32_t mode,
                          int32_t& status) {
  T v = value;

  long long offset = 0;
  switch (epoch) {
    case k_EPOCH_0001: offset = k_SECONDS_0001_TO_1904; break;
    case k_EPOCH_1601: offset = k_SECONDS_1601_TO_1904; break;
    case k_EPOCH_1970: offset = -k_SECONDS_1904_TO_1970; break;
    default: setStatus(status, k_STATUS_UNKNOWN_SELECTOR); break;
  }
  if (offset != 0) {
    T const off(offset);
    bool const before = v.isNegative();
    v += off;
    // A sum can overflow only when both operands have the same sign, and then its sign differs
    // from theirs.
    if (before == off.isNegative() && v.isNegative() != before) {
      setStatus(status, k_STATUS_OUT_OF_RANGE);
    }
  }

  long long factor = 0;
  int divisor = 0;
  switch (unit) {
    case k_UNIT_ATTOSECONDS: factor = 1000000000000000000LL; break;
    case k_UNIT_FEMTOSECONDS: factor = 1000000000000000LL; break;
    case k_UNIT_PICOSECONDS: factor = 1000000000000LL; break;
    case k_UNIT_NANOSECONDS: factor = 1000000000LL; break;
    case k_UNIT_100NS: factor = 10000000LL; break;
    case k_UNIT_MICROSECONDS: factor = 1000000LL; break;
    case k_UNIT_MILLISECONDS: factor = 1000LL; break;
    case k_UNIT_SECONDS: break;
    case k_UNIT_MINUTES: divisor = 60; break;
    case k_UNIT_HOURS: divisor = 3600; break;
    case k_UNIT_DAYS: divisor = 86400; break;
    default: setStatus(status, k_STATUS_UNKNOWN_SELECTOR); break;
  }
  if (factor != 0) {
    // Any overflow of the product counts, not only one that happens to flip the sign.
    bool overflow = false;
    v = multiply(v, T(factor), overflow);
    if (overflow) setStatus(status, k_STATUS_OUT_OF_RANGE);
  } else if (divisor != 0) {
    // With hours, 5400 seconds become 1.5, and the rounding mode then makes that 1 or 2.
    divide(v, T(divisor), v, nullptr);
  }

  roundToInteger(mode, T(static_cast<long long>(INT64_MAX)),
                 T(static_cast<long long>(INT64_MIN)), v, status);
  // The upper two words are the integer part. They are returned even after an error, so the count
  // means something only together with the status.
  return static_cast<int64_t>((static_cast<uint64_t>(v.w_[0]) << 32) | v.w_[1]);
}

}  // namespace nQXSS100
