#include <atomic>
#include <mutex>

#include "platform/vx_fault_seam.h"

namespace qx::platform {
namespace {

struct Plan {
  int err = 0;
  uint32_t skip = 0;
  uint32_t count = 0;
};

std::atomic<int> g_armed{0};  // plans with calls left to fail; 0 keeps the fast path lock-free
std::mutex g_lock;
Plan g_plans[static_cast<int>(Fault::Count_)];

}  // namespace

void failCalls(Fault fault, int err, uint32_t skip, uint32_t count) {
  std::lock_guard<std::mutex> g(g_lock);
  Plan& p = g_plans[static_cast<int>(fault)];
  if (p.count != 0) g_armed.fetch_sub(1);
  p = Plan{err, skip, count};
  if (count != 0) g_armed.fetch_add(1);
}

void clearFaults() {
  std::lock_guard<std::mutex> g(g_lock);
  for (Plan& p : g_plans) p = Plan{};
  g_armed.store(0);
}

bool takeFault(Fault fault, int* err) {
  if (g_armed.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> g(g_lock);
  Plan& p = g_plans[static_cast<int>(fault)];
  if (p.count == 0) return false;
  if (p.skip != 0) {
    --p.skip;
    return false;
  }
  if (--p.count == 0) g_armed.fetch_sub(1);
  *err = p.err;
  return true;
}

}  // namespace qx::platform
