#include "kovra/kvsock/realsock_hooks.h"

#include <atomic>

#include "kovra/kvsock/realsock.h"
#include "kovra/kvsock/realsock_testing.h"

namespace {
std::atomic<uint32_t> g_bindAddress{0};
}  // namespace

uint32_t EndpointBindAddress() { return g_bindAddress.load(std::memory_order_acquire); }

char const* EndpointThreadPrefix(IRealSocketReceiver* /*owner*/) { return k_Client_ThreadPrefix; }

void EndpointImplicitStartup() {}
void EndpointImplicitCleanup() {}

void EndpointSignalSocketAbort(KovraSocket* /*socket*/) {}

void RealSocketTesting::SetBindAddress(uint32_t address) { g_bindAddress.store(address, std::memory_order_release); }
