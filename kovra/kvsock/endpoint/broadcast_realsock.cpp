// The hand-out of an endpoint's broadcast socket, and the begin of broadcasting on an advertised
// service's endpoint.

#include "kovra/kvsock/endpoint/BroadcastSocket.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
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

int32_t BeginKovraBroadcasting(IKovraBroadcastSocket*& out, IKovraAd& ad, IKovraSocketReceiver* receiver) {
  out = nullptr;
  KovraAd* own = dynamic_cast<KovraAd*>(&ad);
  if (own == nullptr) return qx::kel::KV_E_WRONG_OBJECT;
  KovraAdsManager* manager = own->Manager();
  return BeginBroadcastingOn(manager != nullptr ? manager->Endpoint() : nullptr, out, receiver);
}
