// The hand-out of an endpoint's broadcast socket.

#include "kovra/kvsock/endpoint/BroadcastSocket.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "qx/kel/ResultCodes.h"

int32_t RealSocket::BeginBroadcasting(IKovraBroadcastSocket** out, IKovraSocketReceiver* receiver) {
  qx::kel::CriticalSectionLock hold(receiverLock_);
  if (IsClosing() || broadcast_ == nullptr) return E_FAIL;
  return broadcast_->HandOut(out, receiver);
}

int32_t BeginBroadcastingOn(RealSocket* endpoint, IKovraBroadcastSocket*& out, IKovraSocketReceiver* receiver) {
  out = nullptr;
  // A service without an ads manager (only registered with the directory) has no endpoint.
  if (endpoint == nullptr) return E_FAIL;
  return endpoint->BeginBroadcasting(&out, receiver);
}
