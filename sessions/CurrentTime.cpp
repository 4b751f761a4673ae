#include "sessions/CurrentTime.h"

#include <cstdint>
#include <limits>

#include "qx/kel/AbsTime.h"
#include "qx/kel/osdep/CurrentSystemTime.h"

namespace {

// 100-nanosecond units per second.
constexpr long long k_100NS_PER_SECOND = 10000000LL;
// 100-nanosecond units from 1601-01-01 to 1899-12-30.
constexpr uint64_t k_1601_TO_1899_100NS = 94353120000000000ULL;
constexpr double k_NS_PER_DAY = 86400000000000.0;

// The value as a double, dropping (not rounding) the bits a double cannot hold.
double TruncatedToDouble(uint64_t m) {
  int bits = 0;
  for (uint64_t v = m; v != 0; v >>= 1) ++bits;
  if (bits > 53) m &= ~((uint64_t{1} << (bits - 53)) - 1);
  return static_cast<double>(m);
}

}  // namespace

void CurrentTime(double& date) {
  qx::kel::AbsTime t = qx::kel::osdep::CurrentSystemTime();
  t += qx::kel::AbsTime(nQXSS100::k_SECONDS_1601_TO_1904);
  t *= qx::kel::AbsTime(k_100NS_PER_SECOND);

  // The clock stays far inside these limits; its range status is not consulted.
  int32_t status = 0;
  nQXSS100::tFixedPoint128<64u, true>::roundToInteger(
      nQXSS100::k_ROUND_NEAREST_EVEN, qx::kel::AbsTime(std::numeric_limits<long long>::max()),
      qx::kel::AbsTime(std::numeric_limits<long long>::min()), t, status);

  uint32_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
  t.getWords(w0, w1, w2, w3);
  uint64_t const n = (static_cast<uint64_t>(w0) << 32) | w1;  // the integer part, 100 ns since 1601

  uint64_t const m = (n - k_1601_TO_1899_100NS) * 100u;  // nanoseconds since 1899-12-30
  date = TruncatedToDouble(m) / k_NS_PER_DAY;
}
