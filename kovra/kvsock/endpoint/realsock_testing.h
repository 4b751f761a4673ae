#pragma once
// Seams through which tests watch and steer an endpoint. Nothing in the module uses them.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "kovra/kvsock/endpoint/realsock.h"

class RealSocketTesting {
 public:
  // Sees every datagram any endpoint sends (streams, replies, the close wake-up); answering true
  // keeps the datagram off the network. Null removes the tap.
  using SendTap = bool (*)(void* context, RealSocket* endpoint, sockaddr_in const& to, uint8_t const* bytes,
                           uint32_t length);
  static void SetSendTap(SendTap tap, void* context);

  // Address the next endpoints bind to (network byte order; 0 = every interface), in place of the
  // configured one until UseConfiguredBindAddress.
  static void SetBindAddress(uint32_t address);
  static void UseConfiguredBindAddress();

  // Gives an endpoint that is not opened an owner, as Open does first (Lock included), so that
  // its dispatch and queues can be driven without a socket or threads.
  static void Adopt(RealSocket& endpoint, IRealSocketReceiver* owner) {
    endpoint.owner_ = owner;
    owner->Lock();
  }

  static int Descriptor(RealSocket& endpoint) { return endpoint.socket_; }
  static void WakeProcessing(RealSocket& endpoint) { endpoint.processEvent_.set(); }
  static void WakeSending(RealSocket& endpoint) { endpoint.sendEvent_.set(); }
  static uint32_t NextRetryWait(RealSocket& endpoint) { return endpoint.nextRetryWait_; }
  static uint32_t RefCount(RealSocket& endpoint) { return endpoint.refCount_; }
  // The retry clock's reading (milliseconds) of the last pass that showed the owner the quiet
  // since the last version probe from this host.
  static uint32_t QuietCheckedAt(RealSocket& endpoint) {
    return endpoint.quietCheckedAt_.load(std::memory_order_acquire);
  }

  static size_t PeerCount(RealSocket& endpoint) {
    endpoint.peerTableLock_.enter();
    size_t n = endpoint.peers_.size();
    endpoint.peerTableLock_.leave();
    return n;
  }
  static Distributor* Peer(RealSocket& endpoint, size_t index) { return endpoint.peers_[static_cast<uint32_t>(index)]; }
  static size_t SidebandCount(RealSocket& endpoint) {
    endpoint.processingLock_.enter();
    size_t n = endpoint.sideband_.size();
    endpoint.processingLock_.leave();
    return n;
  }
  static size_t ProcessingQueueLength(RealSocket& endpoint) {
    endpoint.processingLock_.enter();
    size_t n = endpoint.processingQueue_.size();
    endpoint.processingLock_.leave();
    return n;
  }
  static size_t SendQueueLength(RealSocket& endpoint) {
    endpoint.sendQueueLock_.enter();
    size_t n = endpoint.sendQueue_.size();
    endpoint.sendQueueLock_.leave();
    return n;
  }
};
