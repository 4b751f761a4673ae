#include "kovra/kvsock/endpoint/realsock_hooks.h"

#include <atomic>

#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"

namespace {
// A bind address set by a test replaces the configured one.
std::atomic<bool> g_bindAddressSet{false};
std::atomic<uint32_t> g_bindAddress{0};
}  // namespace

uint32_t EndpointBindAddress() {
  if (g_bindAddressSet.load(std::memory_order_acquire)) return g_bindAddress.load(std::memory_order_acquire);
  return GetServiceBindto();
}

void RealSocketTesting::SetBindAddress(uint32_t address) {
  g_bindAddress.store(address, std::memory_order_release);
  g_bindAddressSet.store(true, std::memory_order_release);
}

void RealSocketTesting::UseConfiguredBindAddress() { g_bindAddressSet.store(false, std::memory_order_release); }
