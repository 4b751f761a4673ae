#pragma once
// A publisher for tests whose every connection answers each message with itself. It keeps the
// server sockets until Drop.

#include <atomic>
#include <mutex>
#include <vector>

#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "qx/kel/Guid.h"
#include "qx/kel/ResultCodes.h"
#include "sessions/ITokens.h"

namespace qx::test {

// Answers every message with itself.
class EchoService : public IKovraPublisher {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override {
    std::lock_guard<std::mutex> g(lock_);
    Echo* echo = new Echo(socket, this);
    echoes_.push_back(echo);
    echo->AddRef();
    *receiver = echo;
    return S_OK;
  }
  void Drop() {
    std::lock_guard<std::mutex> g(lock_);
    for (Echo* e : echoes_) e->Drop();
    echoes_.clear();
  }
  // The server socket of the first connection (no reference added).
  IKovraSocket* FirstSocket() {
    std::lock_guard<std::mutex> g(lock_);
    return echoes_.empty() ? nullptr : echoes_.front()->Socket();
  }
  // The users of the access tokens the connections were given, in order.
  std::vector<qx::kel::Guid> Users() {
    std::lock_guard<std::mutex> g(lock_);
    return users_;
  }
  std::atomic<uint32_t> refs{0};

 private:
  void SawUser(qx::kel::Guid const& user) {
    std::lock_guard<std::mutex> g(lock_);
    users_.push_back(user);
  }

  class Echo final : public IKovraSocketReceiver {
   public:
    Echo(IKovraSocket* s, EchoService* service) : socket_(s), service_(service) { s->AddRef(); }
    int32_t QueryInterface(_GUID const&, void** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
      uint32_t left = --refs_;
      if (left == 0) delete this;
      return left;
    }
    void Receive(qx::kel::AutoBuffer& message) override { socket_->Send(message, 10000); }
    void Status(uint32_t, uint32_t, uint32_t) override {}
    void OnAccessTokenChange(IAccessToken const* token) override {
      if (token != nullptr && token->GetUserID() != nullptr) service_->SawUser(*token->GetUserID());
    }
    void Drop() {
      socket_->Release();
      Release();
    }
    IKovraSocket* Socket() const { return socket_; }

   private:
    ~Echo() = default;
    IKovraSocket* socket_;
    EchoService* service_;
    std::atomic<uint32_t> refs_{1};
  };

  std::mutex lock_;
  std::vector<Echo*> echoes_;
  std::vector<qx::kel::Guid> users_;
};

}  // namespace qx::test
