#include "kovra/kvsock/realsock_hooks.h"

#include <atomic>
#include <mutex>

#include "kovra/kvsock/realsock.h"
#include "kovra/kvsock/realsock_testing.h"

namespace {

std::atomic<uint32_t> g_bindAddress{0};

// Socket operations: none until the socket class provides them (tests may stand in).
std::atomic<RealSocketTesting::SocketOps const*> g_socketOps{nullptr};

}  // namespace

uint32_t EndpointBindAddress() { return g_bindAddress.load(std::memory_order_acquire); }

char const* EndpointThreadPrefix(IRealSocketReceiver* /*owner*/) { return "KovraClient."; }

void EndpointImplicitStartup() {}
void EndpointImplicitCleanup() {}

void EndpointLockSocket(KovraSocket* socket) {
  if (auto const* ops = g_socketOps.load(std::memory_order_acquire)) ops->lock(socket);
}
void EndpointUnlockSocket(KovraSocket* socket) {
  if (auto const* ops = g_socketOps.load(std::memory_order_acquire)) ops->unlock(socket);
}
void EndpointResetSocket(KovraSocket* socket, int32_t code) {
  if (auto const* ops = g_socketOps.load(std::memory_order_acquire)) ops->reset(socket, code);
}
void EndpointSignalSocketAbort(KovraSocket* socket) {
  if (auto const* ops = g_socketOps.load(std::memory_order_acquire)) ops->signalAbort(socket);
}
uint32_t EndpointPeerSocketId(KovraSocket* socket) {
  if (auto const* ops = g_socketOps.load(std::memory_order_acquire)) return ops->peerSocketId(socket);
  return 0;
}

void RealSocketTesting::SetBindAddress(uint32_t address) { g_bindAddress.store(address, std::memory_order_release); }
void RealSocketTesting::SetSocketOps(SocketOps const* ops) { g_socketOps.store(ops, std::memory_order_release); }
