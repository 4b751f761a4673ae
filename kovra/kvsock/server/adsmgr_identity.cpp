#include "kovra/kvsock/server/adsmgr_identity.h"

#include "kovra/kvsock/server/ServerSocket.h"
#include "sessions/UserCallbackAssist.h"

// The accepting side hands the peer's identity bytes to the shared user-callback assist, which
// reads them within their bounds and asks the security domain to vouch for any credentials.
namespace peer_identity {

oru::UserCallbackAssist* NewAssist() { return new oru::UserCallbackAssist(); }

void DeleteAssist(oru::UserCallbackAssist* assist) { delete assist; }

void SocketClosed(oru::UserCallbackAssist* assist, ServerSocket& socket) {
  if (assist != nullptr) assist->socketClosed(socket);
}

void DeliverFromRequest(oru::UserCallbackAssist* assist, ServerSocket& socket, uint8_t const* packet,
                        uint32_t parsedEnd, uint32_t length, bool logonData) {
  oru::UserCallbackAssist::DeliverFromRequest(assist, socket, packet, parsedEnd, length, logonData);
}

void DeliverFromLogonMessage(oru::UserCallbackAssist* assist, ServerSocket& socket, uint8_t const* data,
                             uint32_t length) {
  oru::UserCallbackAssist::DeliverFromLogonMessage(assist, socket, data, length);
}

}  // namespace peer_identity
