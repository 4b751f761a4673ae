#include "qx/kel/osdep/CurrentSystemTime.h"

#include <atomic>
#include <cstdint>

namespace qx::kel::osdep {

namespace {

std::atomic<seam::RealtimeReader> g_reader{nullptr};

}  // namespace

void seam::SetRealtimeReader(RealtimeReader reader) { g_reader.store(reader); }

qx::kel::AbsTime CurrentSystemTime() {
  timespec ts{};
  seam::RealtimeReader const reader = g_reader.load();
  (reader ? reader : &clock_gettime)(CLOCK_REALTIME, &ts);
  qx::kel::AbsTime t(static_cast<uint32_t>(ts.tv_sec));
  t += qx::kel::AbsTime(static_cast<double>(static_cast<int32_t>(ts.tv_nsec)) / 1e9);
  t += qx::kel::AbsTime(nQXSS100::k_SECONDS_1904_TO_1970);
  return t;
}

}  // namespace qx::kel::osdep
