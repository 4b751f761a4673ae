#include "kovra/kvsock/server/ServerSocket.h"

#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/server/adsmgr_identity.h"
#include "kovra/kvsock/stream/distributor.h"
#include "qx/kel/ResultCodes.h"

ServerSocket::ServerSocket(uint32_t peerSocketId) : KovraSocket(peerSocketId, false) {}

ServerSocket::~ServerSocket() { countOut(); }

void ServerSocket::CountIn(std::shared_ptr<std::atomic<uint32_t>> live) {
  live_ = std::move(live);
  live_->fetch_add(1, std::memory_order_acq_rel);
  counted_.store(true, std::memory_order_release);
}

void ServerSocket::countOut() {
  if (counted_.exchange(false, std::memory_order_acq_rel)) live_->fetch_sub(1, std::memory_order_acq_rel);
}

ServerSocket::Key ServerSocket::Service() { return service_; }

bool ServerSocket::onAcceptingThread() const {
  return acceptingThread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

int32_t ServerSocket::Send(void const* data, int32_t length, uint32_t timeoutMs) {
  if (onAcceptingThread()) return qx::kel::KV_E_WRONG_MODE;
  return KovraSocket::Send(data, length, timeoutMs);
}

int32_t ServerSocket::Send(qx::kel::AutoBuffer const& message, uint32_t timeoutMs) {
  if (onAcceptingThread()) return qx::kel::KV_E_WRONG_MODE;
  return KovraSocket::Send(message, timeoutMs);
}

int32_t ServerSocket::Receive(qx::kel::AutoBuffer& message, uint32_t timeoutMs) {
  if (onAcceptingThread()) return qx::kel::KV_E_WRONG_MODE;
  return KovraSocket::Receive(message, timeoutMs);
}

oru::UserCallbackAssist* ServerSocket::getUserCallbackAssist() {
  Distributor* stream = getDistributor();
  if (stream == nullptr) return nullptr;
  oru::UserCallbackAssist* assist = nullptr;
  if (!stream->IsClosing() && stream->Endpoint() != nullptr &&
      KovraAdsManager::IsAdsManagerEndpoint(stream->Endpoint())) {
    assist = KovraAdsManager::GetUserCallbackAssist();
  }
  stream->Release();
  return assist;
}

void ServerSocket::tellAssistClosing() {
  oru::UserCallbackAssist* assist = getUserCallbackAssist();
  if (assist != nullptr) peer_identity::SocketClosed(assist, *this);
}

int32_t ServerSocket::Disconnect() {
  tellAssistClosing();
  close(E_ABORT);
  return S_OK;
}

void ServerSocket::Reset(int32_t code) {
  KovraSocket::Reset(code);  // the connected event
  tellAssistClosing();
  close(code);
}

void ServerSocket::callbackReceiver(bool urgent) {
  if (!urgent) {
    KovraSocket::callbackReceiver(false);
    return;
  }
  // The client's logon data. Whatever it holds, it must not end the "ProcessPackets" thread that
  // delivers it: a message that cannot be read is dropped.
  qx::kel::AutoBuffer logon;
  messageLock_.enter();
  logon.swap(messageBuffer_);
  messageLock_.leave();
  try {
    peer_identity::DeliverFromLogonMessage(getUserCallbackAssist(), *this, logon.data(), logon.size());
  } catch (...) {
  }
}

void ServerSocket::Releasing() {
  ad_.store(nullptr, std::memory_order_release);
  countOut();
}
