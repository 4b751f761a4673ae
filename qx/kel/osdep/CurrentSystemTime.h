#pragma once
// The realtime clock read as an absolute time.

#include <ctime>

#include "qx/kel/AbsTime.h"

namespace qx::kel::osdep {

// Now, as seconds since 1904-01-01 00:00:00 UTC.
qx::kel::AbsTime CurrentSystemTime();

namespace seam {
// Where CurrentSystemTime reads the realtime clock; clock_gettime's shape. Tests put a clock
// they can move here; null restores the system clock.
using RealtimeReader = int (*)(clockid_t, timespec*);
void SetRealtimeReader(RealtimeReader reader);
}  // namespace seam

}  // namespace qx::kel::osdep
