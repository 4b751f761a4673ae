#pragma once
// Pieces for tests of the accepting side: connect requests written field by field, an
// advertised service, a publisher and a receiver that record what the module does with them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/ServerSocket.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "qx/kel/Guid.h"
#include "sessions/ITokens.h"

namespace raw_requester {

using Bytes = std::vector<uint8_t>;

inline void PutLE16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutLE32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline uint32_t LE32(Bytes const& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
inline uint16_t LE16(Bytes const& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Type 0x01, flags, attempt id, requester socket id, requester stream id, new-connection flag,
// N = 0; then the caller's bytes (token entries, extended part, logon data) as they are.
inline Bytes Request(uint8_t flags, uint16_t attempt, uint32_t socketId, uint32_t streamId, uint8_t newConnection,
                     Bytes const& tail = {}, uint16_t n = 0) {
  Bytes b{0x01, flags};
  PutLE16(b, attempt);
  PutLE32(b, socketId);
  PutLE32(b, streamId);
  b.push_back(newConnection);
  PutLE16(b, n);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// Packed "Svc" and "PROCESS", as written on the wire.
inline Bytes const k_SvcProcess{0x18, 'S', 'v', 'c', 0x00, 0x38, 'P', 'R', 'O', 'C', 'E', 'S', 'S', 0x00};
// Version list 0x0100, 0x0101.
inline Bytes const k_BothVersions{0x02, 0x00, 0x00, 0x01, 0x01, 0x01};
// Packed "QX".
inline Bytes const k_VendorQX{0x10, 'Q', 'X', 0x00};

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (Bytes const& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Records what reaches a server socket's receiver.
class TestReceiver final : public IKovraSocketReceiver {
 public:
  struct StatusCall {
    uint32_t state;
    int32_t error;
  };

  int32_t QueryInterface(_GUID const& iid, void** out) override {
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IKOVRASOCKETRECEIVER)) return static_cast<int32_t>(0x80004002u);
    *out = static_cast<IKovraSocketReceiver*>(this);
    AddRef();
    return 0;
  }
  uint32_t AddRef() override {
    std::lock_guard<std::mutex> g(lock_);
    return ++refs_;
  }
  uint32_t Release() override {
    uint32_t left;
    {
      std::lock_guard<std::mutex> g(lock_);
      left = --refs_;
    }
    if (left == 0) delete this;
    return left;
  }
  void Receive(qx::kel::AutoBuffer& message) override {
    std::lock_guard<std::mutex> g(lock_);
    messages_.emplace_back(reinterpret_cast<char const*>(message.data()), message.size());
    changed_.notify_all();
  }
  void Status(uint32_t state, uint32_t error, uint32_t) override {
    std::lock_guard<std::mutex> g(lock_);
    statuses_.push_back({state, static_cast<int32_t>(error)});
    changed_.notify_all();
  }
  void OnAccessTokenChange(IAccessToken const* token) override {
    std::lock_guard<std::mutex> g(lock_);
    users_.push_back(*token->GetUserID());
    changed_.notify_all();
  }

  bool WaitFor(std::function<bool(TestReceiver&)> const& done, int ms = 5000) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return done(*this); });
  }
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> g(lock_);
    return messages_;
  }
  std::vector<StatusCall> Statuses() {
    std::lock_guard<std::mutex> g(lock_);
    return statuses_;
  }
  std::vector<qx::kel::Guid> Users() {
    std::lock_guard<std::mutex> g(lock_);
    return users_;
  }

  // Unlocked views for WaitFor conditions.
  std::vector<std::string> messages_;
  std::vector<StatusCall> statuses_;
  std::vector<qx::kel::Guid> users_;

 private:
  ~TestReceiver() = default;
  std::mutex lock_;
  std::condition_variable changed_;
  uint32_t refs_ = 1;
};

// Answers NewConnection as told, keeps every socket it accepts, and counts its calls.
class TestPublisher : public IKovraPublisher {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return static_cast<int32_t>(0x80004002u);
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override {
    std::lock_guard<std::mutex> g(lock);
    ++calls;
    if (inside) inside(socket);
    if (answer == 0 || giveReceiver) {
      if (giveReceiver) {
        lastReceiver = new TestReceiver();
        lastReceiver->AddRef();  // the test's own
        kept.push_back(lastReceiver);
        *receiver = lastReceiver;
      }
    }
    if (answer == 0) {
      socket->AddRef();
      sockets.push_back(static_cast<ServerSocket*>(static_cast<IKovraSocketNoBlock*>(socket)));
    }
    return answer;
  }
  // Releases the kept sockets and receivers.
  void Drop() {
    std::lock_guard<std::mutex> g(lock);
    for (ServerSocket* s : sockets) s->Release();
    sockets.clear();
    for (TestReceiver* r : receivers()) r->Release();
    kept.clear();
  }
  std::vector<TestReceiver*>& receivers() { return kept; }
  // The publisher is called on the accepting thread: its settings change under its lock.
  void Configure(int32_t newAnswer, bool newGiveReceiver) {
    std::lock_guard<std::mutex> g(lock);
    answer = newAnswer;
    giveReceiver = newGiveReceiver;
  }
  void SetInside(std::function<void(IKovraSocket*)> hook) {
    std::lock_guard<std::mutex> g(lock);
    inside = std::move(hook);
  }
  void ForgetLastReceiver() {
    std::lock_guard<std::mutex> g(lock);
    lastReceiver = nullptr;
  }
  ~TestPublisher() { Drop(); }

  std::mutex lock;
  std::atomic<int> refs{0};
  int calls = 0;
  int32_t answer = 0;
  bool giveReceiver = true;
  std::function<void(IKovraSocket*)> inside;
  std::vector<ServerSocket*> sockets;
  TestReceiver* lastReceiver = nullptr;
  std::vector<TestReceiver*> kept;
};

// A service as its manager sees it.
class TestAd : public KovraAd {
 public:
  explicit TestAd(IKovraPublisher* publisher) { publisher_.store(publisher); }
  void SetTimeouts(uint32_t disconnectMs, uint32_t pingMs) {
    disconnectTimeout_.store(disconnectMs);
    pingTimeout_.store(pingMs);
  }
  void MarkReleased() { released_.store(true); }
  uint32_t LockCount() const { return lockCount_.load(); }
  // Lets a test hold a service whose count has already reached 0.
  void ForceLockCount(uint32_t n) { lockCount_.store(n); }
};

// "Svc" of type "PROCESS", advertised through a private ads manager bound to 127.0.0.1 and
// answered by the given publisher.
struct ServedService {
  // Answers whether the manager could be made.
  bool Open(IKovraPublisher* publisher) {
    RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK));
    manager = PrivateAdsManager::Create(u"Svc", false);
    if (manager == nullptr) return false;
    ad = new TestAd(publisher);
    manager->InsertKovraAd(u"Svc/PROCESS", ad);
    return true;
  }
  // After the publisher has dropped what it keeps.
  void Close() {
    if (manager != nullptr) {
      manager->RemoveAllKeysOf(ad);
      manager->Release();
    }
    if (ad != nullptr) ad->Unlock();
    manager = nullptr;
    ad = nullptr;
  }

  KovraAdsManager* manager = nullptr;
  TestAd* ad = nullptr;
};

}  // namespace raw_requester
