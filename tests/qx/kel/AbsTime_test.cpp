#include "qx/kel/AbsTime.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "qx/kel/Exception.h"
#include "tests/qx/kel/abstime_vectors.inc"

namespace {

using qx::kel::AbsTime;
using Fixed = nQXSS100::tFixedPoint128<64u, true>;

using namespace abstime_vectors;

Fixed make(W const& w) { return Fixed(w.w[0], w.w[1], w.w[2], w.w[3]); }

std::array<uint32_t, 4> words(Fixed const& f) {
  std::array<uint32_t, 4> a{};
  f.getWords(a[0], a[1], a[2], a[3]);
  return a;
}
std::array<uint32_t, 4> words(W const& w) { return {w.w[0], w.w[1], w.w[2], w.w[3]}; }

TEST(AbsTime, FromDoubleTruncatesAndSaturates) {
  for (auto const& c : kFromDouble) {
    EXPECT_EQ(words(Fixed(c.in)), words(c.out)) << std::hexfloat << c.in;
  }
}

TEST(AbsTime, ToDoubleAndFractionSumInDoublePrecision) {
  for (auto const& c : kToDouble) {
    Fixed const f = make(c.in);
    long double const v = static_cast<long double>(f);
    // Exactly a double: nothing of the 80-bit format may leak into the result.
    EXPECT_EQ(v, static_cast<long double>(static_cast<double>(v)));
    EXPECT_EQ(static_cast<double>(v), c.value) << std::hex << c.in.w[0] << " " << c.in.w[1];
    EXPECT_EQ(f.fraction(), c.frac) << std::hex << c.in.w[2] << " " << c.in.w[3];
  }
}

TEST(AbsTime, MultiplyRoundsHalfAwayFromZeroAndWraps) {
  for (auto const& c : kMultiply) {
    Fixed a = make(c.a);
    a *= make(c.b);
    EXPECT_EQ(words(a), words(c.result)) << std::hex << c.a.w[1] << " * " << c.b.w[1];
    Fixed b = make(c.b);
    b *= make(c.a);
    EXPECT_EQ(words(b), words(c.result)) << "commuted";
  }
}

TEST(AbsTime, DivideGivesTruncatedQuotientAndRemainder) {
  for (auto const& c : kDivide) {
    Fixed q(1), r(1);
    Fixed::divide(make(c.a), make(c.b), q, &r);
    EXPECT_EQ(words(q), words(c.result)) << std::hex << c.a.w[1] << " / " << c.b.w[1];
    EXPECT_EQ(words(r), words(c.rest)) << std::hex << c.a.w[1] << " % " << c.b.w[1];
    Fixed a = make(c.a);
    a /= make(c.b);
    EXPECT_EQ(words(a), words(c.result));
  }
}

TEST(AbsTime, DivideByZeroIsRefusedAndWritesNothing) {
  Fixed q(7), r(9);
  EXPECT_THROW(Fixed::divide(Fixed(5), Fixed(0), q, &r), qx::kel::exception::InvalidArgument);
  EXPECT_EQ(q, Fixed(7));
  EXPECT_EQ(r, Fixed(9));
  Fixed a(0);
  EXPECT_THROW(a /= Fixed(0), qx::kel::exception::InvalidArgument);
  EXPECT_EQ(a, Fixed(0));
}

TEST(AbsTime, RoundToIntegerModesLimitsAndFirstError) {
  for (auto const& c : kRound) {
    Fixed v = make(c.in);
    int32_t status = c.statusBefore;
    Fixed::roundToInteger(c.mode, Fixed(static_cast<long long>(c.hi)),
                          Fixed(static_cast<long long>(c.lo)), v, status);
    EXPECT_EQ(words(v), words(c.out))
        << "mode " << c.mode << " in " << std::hex << c.in.w[1] << "." << c.in.w[2];
    EXPECT_EQ(status, c.status) << "mode " << c.mode << " in " << std::hex << c.in.w[1];
  }
}

TEST(AbsTime, IntegerCountsByEpochAndUnit) {
  for (auto const& c : kCount) {
    int32_t status = c.statusBefore;
    int64_t const n = Fixed::toIntegerCount(make(c.in), c.epoch, c.unit, c.mode, status);
    EXPECT_EQ(n, c.count) << "epoch " << c.epoch << " unit " << c.unit << " mode " << c.mode;
    EXPECT_EQ(status, c.status) << "epoch " << c.epoch << " unit " << c.unit << " mode "
                                << c.mode;
  }
}

TEST(AbsTime, ConstructionFromIntegers) {
  EXPECT_EQ(words(Fixed(7u)), (std::array<uint32_t, 4>{0, 7, 0, 0}));
  EXPECT_EQ(words(Fixed(0xFFFFFFFFu)), (std::array<uint32_t, 4>{0, 0xFFFFFFFF, 0, 0}));
  EXPECT_EQ(words(Fixed(-2)), (std::array<uint32_t, 4>{0xFFFFFFFF, 0xFFFFFFFE, 0, 0}));
  EXPECT_EQ(words(Fixed(-0x123456789LL)),
            (std::array<uint32_t, 4>{0xFFFFFFFE, 0xDCBA9877, 0, 0}));
  EXPECT_EQ(words(Fixed(INT64_MIN)), words(AbsTime::min));
  EXPECT_EQ(words(AbsTime::max),
            (std::array<uint32_t, 4>{0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}));
  Fixed z(1);
  z.zero();
  EXPECT_TRUE(z.isZero());
  EXPECT_TRUE(Fixed(-3).isOdd());
  EXPECT_FALSE(Fixed(-4).isOdd());
  EXPECT_EQ(Fixed(-3).low32(), 0xFFFFFFFDu);
}

TEST(AbsTime, AdditionSubtractionAndBitOperationsWrap) {
  Fixed a = AbsTime::max;
  a.increment();
  EXPECT_EQ(a, AbsTime::min);
  a -= Fixed(0u, 0u, 0u, 1u);
  EXPECT_EQ(a, AbsTime::max);
  a += Fixed(1);
  EXPECT_EQ(words(a), (std::array<uint32_t, 4>{0x80000000, 0, 0xFFFFFFFF, 0xFFFFFFFF}));
  Fixed m = AbsTime::min;
  m.negate();
  EXPECT_EQ(m, AbsTime::min);
  EXPECT_EQ(2 - Fixed(0.5), Fixed(1.5));
  EXPECT_EQ(Fixed(2.75) - Fixed(3), Fixed(-0.25));
  EXPECT_EQ(Fixed(0x0F0F0F0Fu, 1u, 2u, 3u) & Fixed(0xFF00FF00u, 3u, 3u, 1u),
            Fixed(0x0F000F00u, 1u, 2u, 1u));
  Fixed i(0u, 0u, 0u, 0u);
  i.invert();
  EXPECT_EQ(i, Fixed(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST(AbsTime, ShiftsFillBySignAndFlag) {
  struct Case {
    int n;
    bool arithmetic;
    std::array<uint32_t, 4> out;
  };
  Case const cases[] = {
      {4, true, {0xFFFFFFFF, 0xFFFFFFFF, 0xF0000000, 0}},
      {4, false, {0x0FFFFFFF, 0xFFFFFFFF, 0xF0000000, 0}},
      {68, true, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
      {128, true, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
      {128, false, {0, 0, 0, 0}},
      {-4, true, {0xFFFFFFFF, 0xFFFFFFF0, 0, 0}},
      {-96, false, {0, 0, 0, 0}},
      {-128, true, {0, 0, 0, 0}},
      {0, true, {0xFFFFFFFF, 0xFFFFFFFF, 0, 0}},
  };
  for (auto const& c : cases) {
    Fixed v(-1);
    v.shiftRight(c.n, c.arithmetic);
    EXPECT_EQ(words(v), c.out) << c.n << " " << c.arithmetic;
    Fixed u(-1);
    u.shiftLeft(-c.n, c.arithmetic);
    EXPECT_EQ(words(u), c.out) << "left " << -c.n;
  }
  Fixed p(1);
  p.shiftRight(200, true);
  EXPECT_TRUE(p.isZero());
}

TEST(AbsTime, ComparesAsSigned128BitNumbers) {
  Fixed const ordered[] = {AbsTime::min, Fixed(-1.5), Fixed(-1), Fixed(0u, 0u, 0u, 1u),
                           Fixed(0u, 0u, 0xFFFFFFFFu, 0u), Fixed(1), Fixed(0x7FFFFFFFu, 0u, 0u, 0u),
                           AbsTime::max};
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
      EXPECT_EQ(ordered[i] > ordered[j], i > j) << i << " " << j;
      EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
      EXPECT_EQ(ordered[i] != ordered[j], i != j) << i << " " << j;
    }
  }
  EXPECT_FALSE(Fixed(-1) != -1);
  EXPECT_TRUE(Fixed(-1) != 0xFFFFFFFFu);
  EXPECT_FALSE(Fixed(0xFFFFFFFFu) != 0xFFFFFFFFu);
}

}  // namespace
