#include "kovra/kvsock/adsmgr_identity.h"

#include "kovra/kvsock/ServerSocket.h"
#include "qx/kel/Exception.h"
#include "sessions/AccessToken.h"
#include "sessions/SecurityIds.h"

namespace {

constexpr qx::kel::exception::Location k_ShortLogonData{"kovra/kvsock/adsmgr_identity", 30};

// Releases a token on every path.
struct TokenHold {
  IAccessToken* token;
  ~TokenHold() {
    if (token != nullptr) token->Release();
  }
};

void DeliverNobody(ServerSocket& socket) {
  TokenHold nobody{NewAccessToken()};
  nobody.token->SetUser(&ID_NOBODY);
  socket.callOnAccessTokenChange(nobody.token);
}

// A logon block from its count field on: the access-token block, then, when bytes remain, the
// security domain's credentials.
void DeliverLogonBlock(oru::UserCallbackAssist* /*assist*/, ServerSocket& socket, uint8_t const* cursor,
                       uint8_t const* end) {
  TokenHold claimed{ReadTokenBlock(cursor, end)};
  if (cursor < end) {
    // PEER IDENTITY HOOK: credentials are turned into the domain's identity by the assist's
    // security-domain client. Without it nothing vouches for the user, and nothing is delivered.
    return;
  }
  // A block without credentials names no user the domain has checked.
  DeliverNobody(socket);
}

}  // namespace

namespace peer_identity {

oru::UserCallbackAssist* NewAssist() { return nullptr; }

void DeleteAssist(oru::UserCallbackAssist* /*assist*/) {}

void SocketClosed(oru::UserCallbackAssist* /*assist*/, ServerSocket& /*socket*/) {}

void DeliverFromRequest(oru::UserCallbackAssist* assist, ServerSocket& socket, uint8_t const* packet,
                        uint32_t parsedEnd, uint32_t length, bool logonData) {
  if (logonData) {
    if (parsedEnd > length || length - parsedEnd < 2) {
      qx::kel::exception::Raise<qx::kel::exception::DeserializationError>(k_ShortLogonData);
    }
    uint16_t const word = static_cast<uint16_t>(packet[parsedEnd] | packet[parsedEnd + 1] << 8);
    if ((word & 1) == 0) return;
    DeliverLogonBlock(assist, socket, packet + parsedEnd + 2, packet + length);
    return;
  }
  uint16_t const n = static_cast<uint16_t>(packet[13] | packet[14] << 8);
  if (n == 0) return;
  // The block is read (and so checked) but what it claims is not passed on.
  uint8_t const* cursor = packet + 13;
  TokenHold claimed{ReadTokenBlock(cursor, packet + parsedEnd)};
  DeliverNobody(socket);
}

void DeliverFromLogonMessage(oru::UserCallbackAssist* assist, ServerSocket& socket, uint8_t const* data,
                             uint32_t length) {
  if (data == nullptr || length == 0) {
    qx::kel::exception::Raise<qx::kel::exception::DeserializationError>(k_ShortLogonData);
  }
  DeliverLogonBlock(assist, socket, data, data + length);
}

}  // namespace peer_identity
