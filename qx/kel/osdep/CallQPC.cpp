#include "qx/kel/osdep/CallQPC.h"

#include "platform/vx_clock.h"

namespace qx::kel::osdep {

CallQPC::CallQPC() : frequency_(qxTimestampFreq()) {}

uint64_t CallQPC::operator()(uint32_t unit) const { return scale(qxTimestamp64(), unit, frequency_); }

uint64_t CallQPC::scale(uint64_t ticks, uint32_t unit, uint64_t frequency) {
  // A unit of 0 has no multiplier (and would divide by zero); a frequency that does not fit
  // 32 bits would let the remainder below overflow.
  if (unit == 0 || frequency == 0 || frequency > 0xFFFFFFFFu) return 0;
  uint32_t m;
  switch (unit) {
    case 100: m = 10000000u; break;
    case k_MICRO: m = 1000000u; break;
    case k_MILLI: m = 1000u; break;
    case k_SECONDS: m = 1u; break;
    default: m = k_SECONDS / unit; break;
  }
  // The 96-bit product ticks x m, divided by the frequency in two steps of 64 bits.
  uint64_t const lowProduct = (ticks & 0xFFFFFFFFu) * m;
  uint64_t const low = lowProduct & 0xFFFFFFFFu;
  uint64_t const high = (ticks >> 32) * m + (lowProduct >> 32);
  uint64_t const q1 = high / frequency;
  uint64_t const r = high % frequency;  // below 2^32, since the frequency is
  uint64_t const q0 = ((r << 32) | low) / frequency;
  return (q1 << 32) + q0;
}

}  // namespace qx::kel::osdep
