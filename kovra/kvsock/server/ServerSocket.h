#pragma once
// The server end of one accepted connection. The accepting ads manager creates it for a connect
// request to an advertised service, attaches it to the requester's stream and hands it to the
// service's publisher. Closing it (Disconnect, or Reset by the peer or the endpoint) first tells
// the shared user-callback assist, when the socket's stream still leads to an ads manager.
//
// A message sent urgent by the client is its logon data: it is read as the peer's identity and
// never reaches the receiver's Receive.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "qx/kel/StringBase.h"

class KovraAd;
namespace oru {
class UserCallbackAssist;
}

class ServerSocket : public KovraSocket {
 public:
  using Key = qx::kel::StringBase<char16_t, char, char16_t>;

  // Blocking, with the requester's socket id as peer socket id.
  explicit ServerSocket(uint32_t peerSocketId);

  Key Service() override;
  int32_t Disconnect() override;
  void Reset(int32_t code) override;
  void callbackReceiver(bool urgent) override;
  void Releasing() override;

  // While the accepting thread is inside the publisher's NewConnection the socket is not yet
  // attached to its stream, and that same thread is the one that would attach it: a blocking
  // Send or Receive made there would never end, so it fails at once with 0x8ABC0003. Other
  // threads wait as usual and proceed once the socket is connected.
  int32_t Send(void const* data, int32_t length, uint32_t timeoutMs) override;
  int32_t Send(qx::kel::AutoBuffer const& message, uint32_t timeoutMs) override;
  int32_t Receive(qx::kel::AutoBuffer& message, uint32_t timeoutMs) override;

  // The shared assist when the socket's stream is open and belongs to an ads manager's endpoint.
  oru::UserCallbackAssist* getUserCallbackAssist();

  // Set by the accepting ads manager.
  void SetAd(KovraAd* ad) { ad_.store(ad, std::memory_order_release); }
  KovraAd* Ad() const { return ad_.load(std::memory_order_acquire); }
  void SetService(Key const& key) { service_ = key; }
  void BeginAccept() { acceptingThread_.store(std::this_thread::get_id(), std::memory_order_release); }
  void EndAccept() { acceptingThread_.store(std::thread::id(), std::memory_order_release); }
  // The accepting manager's count of its live server sockets: one more from now until the socket
  // closes (or, never connected, goes).
  void CountIn(std::shared_ptr<std::atomic<uint32_t>> live);

 protected:
  ~ServerSocket() override;

 private:
  bool onAcceptingThread() const;
  void tellAssistClosing();
  void countOut();

  std::atomic<KovraAd*> ad_{nullptr};
  Key service_;
  std::atomic<std::thread::id> acceptingThread_{};
  std::shared_ptr<std::atomic<uint32_t>> live_;  // set once, before the socket is shared
  std::atomic<bool> counted_{false};
};
