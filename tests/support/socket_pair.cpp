#include "support/socket_pair.h"

#include <arpa/inet.h>

#include <chrono>

#include "kovra/kvsock/endpoint/realsock.h"

qx::kel::StringBase<char16_t, char, char16_t> PairSocket::Service() {
  return qx::kel::StringBase<char16_t, char, char16_t>(u"Pair/TEST");
}

void PairSocket::Reset(int32_t code) {
  KovraSocket::Reset(code);
  close(code);
}

void OpenOnStream(PairSocket* socket, Distributor* stream, uint32_t peerSocketId, IKovraSocketReceiver* receiver) {
  socket->SetPeerSocketId(peerSocketId);
  socket->SetStatus(KOVRA_STATE_CONNECTED, 0);
  socket->signalReady();
  socket->attachDistributor(stream);
  socket->setReceiver(receiver);
  socket->markConnected();
}

int32_t RecordingReceiver::QueryInterface(_GUID const& iid, void** out) {
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IKOVRASOCKETRECEIVER) {
    *out = static_cast<IKovraSocketReceiver*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

void RecordingReceiver::Receive(qx::kel::AutoBuffer& message) {
  std::lock_guard<std::mutex> hold(lock_);
  messages_.emplace_back(message.data(), message.data() + message.size());
  changed_.notify_all();
}

void RecordingReceiver::Status(uint32_t state, uint32_t error, uint32_t) {
  std::lock_guard<std::mutex> hold(lock_);
  statuses_.push_back({state, error});
  changed_.notify_all();
}

void RecordingReceiver::OnAccessTokenChange(IAccessToken const* token) {
  std::lock_guard<std::mutex> hold(lock_);
  tokens_.push_back(token);
}

std::vector<std::vector<uint8_t>> RecordingReceiver::messages() {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_;
}

size_t RecordingReceiver::messageCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_.size();
}

std::vector<RecordingReceiver::StatusCall> RecordingReceiver::statuses() {
  std::lock_guard<std::mutex> hold(lock_);
  return statuses_;
}

std::vector<IAccessToken const*> RecordingReceiver::tokens() {
  std::lock_guard<std::mutex> hold(lock_);
  return tokens_;
}

bool RecordingReceiver::WaitForMessages(size_t count, int limitMs) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(limitMs), [&] { return messages_.size() >= count; });
}

bool RecordingReceiver::WaitForStatus(uint32_t state, int limitMs) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(limitMs), [&] {
    for (auto const& s : statuses_)
      if (s.state == state) return true;
    return false;
  });
}

EndpointPair::EndpointPair(uint16_t version) {
  uint32_t const loopback = inet_addr("127.0.0.1");
  for (int i = 0; i < 2; ++i) {
    endpoints_[i] = new RealSocket(false);
    if (endpoints_[i]->Open(&owners_[i], false, false) != 0) return;
  }
  for (int i = 0; i < 2; ++i)
    streams_[i] = endpoints_[i]->FindOrCreateDistributor(loopback, htons(endpoints_[1 - i]->OwnPort()), true);
  if (streams_[0] == nullptr || streams_[1] == nullptr) return;
  for (int i = 0; i < 2; ++i) {
    streams_[i]->SetPeerStreamId(streams_[1 - i]->OwnId());
    streams_[i]->SetPeerVersion(version);
  }
  ok_ = true;
}

EndpointPair::~EndpointPair() {
  for (Distributor* stream : streams_)
    if (stream != nullptr) stream->Release();
  for (RealSocket* endpoint : endpoints_) {
    if (endpoint == nullptr) continue;
    endpoint->Close();
    endpoint->Release();
  }
}

std::pair<PairSocket*, PairSocket*> EndpointPair::NewSockets(bool noBlock0, bool noBlock1,
                                                             IKovraSocketReceiver* receiver0,
                                                             IKovraSocketReceiver* receiver1) {
  auto* a = new PairSocket(noBlock0);
  auto* b = new PairSocket(noBlock1);
  OpenOnStream(a, streams_[0], b->OwnId(), receiver0);
  OpenOnStream(b, streams_[1], a->OwnId(), receiver1);
  return {a, b};
}
