#include "platform/vx_clock.h"

#include <time.h>

#include <atomic>

#include "platform/vx_clock_seam.h"

namespace qx::platform {
namespace {

std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtualNs{0};
std::atomic<uint64_t> g_virtualReads{0};

uint64_t realNowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

uint64_t clockNowNs() {
  if (g_virtual.load(std::memory_order_acquire)) {
    g_virtualReads.fetch_add(1, std::memory_order_relaxed);
    return g_virtualNs.load(std::memory_order_acquire);
  }
  return realNowNs();
}

void clockUseVirtual(uint64_t startNs) {
  g_virtualNs.store(startNs, std::memory_order_release);
  g_virtual.store(true, std::memory_order_release);
}

void clockUseReal() { g_virtual.store(false, std::memory_order_release); }

bool clockIsVirtual() { return g_virtual.load(std::memory_order_acquire); }

void clockSetNs(uint64_t ns) {
  uint64_t cur = g_virtualNs.load(std::memory_order_acquire);
  while (ns > cur && !g_virtualNs.compare_exchange_weak(cur, ns, std::memory_order_acq_rel)) {
  }
}

void clockAdvanceNs(uint64_t ns) { g_virtualNs.fetch_add(ns, std::memory_order_acq_rel); }

uint64_t clockVirtualReads() { return g_virtualReads.load(std::memory_order_acquire); }

}  // namespace qx::platform

extern "C" uint64_t qxTimestamp64(void) { return qx::platform::clockNowNs(); }

extern "C" uint32_t qxTimestampFreq(void) { return 1000000000u; }

extern "C" int sysClkRateGet(void) { return 1000; }
