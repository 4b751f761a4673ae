#pragma once
// An advertised service, as far as its ads manager uses it to accept connections: the internal
// lock count that keeps it alive while an accept uses it, the host's publisher, the time-outs
// that new connections get, and whether the host has released it.
//
// The ads managers' tables hold plain pointers to services. A service therefore leaves every
// table (its own key and the keys of its aliases, KovraAdsManager::RemoveAllKeysOf) before its
// lock count can reach 0, and a table lookup raises the count only while it is not 0 (TryLock).
//
// The fields read on the accepting thread are written by the host's threads (creation, the
// attribute operations, the last Release), so they are atomic.

#include <atomic>
#include <cstdint>

class IKovraPublisher;

class KovraAd {
 public:
  KovraAd(KovraAd const&) = delete;
  KovraAd& operator=(KovraAd const&) = delete;

  // Internal count; the last Unlock destroys the service.
  uint32_t Lock() { return lockCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Raises the count unless it has already fallen to 0 (the service is being destroyed).
  bool TryLock() {
    uint32_t count = lockCount_.load(std::memory_order_acquire);
    while (count != 0) {
      if (lockCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  uint32_t Unlock() {
    uint32_t left = lockCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  // The host's publisher; null before the service is set up and after a failed registration.
  IKovraPublisher* Publisher() const { return publisher_.load(std::memory_order_acquire); }
  // Set by the last public Release: new connections are refused from then on.
  bool IsReleased() const { return released_.load(std::memory_order_acquire); }
  // Milliseconds.
  uint32_t DisconnectTimeout() const { return disconnectTimeout_.load(std::memory_order_acquire); }
  uint32_t PingTimeout() const { return pingTimeout_.load(std::memory_order_acquire); }

 protected:
  KovraAd() = default;
  virtual ~KovraAd() = default;

  std::atomic<uint32_t> lockCount_{1};
  std::atomic<IKovraPublisher*> publisher_{nullptr};
  std::atomic<uint32_t> disconnectTimeout_{10000};
  std::atomic<uint32_t> pingTimeout_{10000};
  std::atomic<bool> released_{false};
};
