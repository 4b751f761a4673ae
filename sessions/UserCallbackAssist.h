#pragma once
// The peer's identity on the accepting side. A connect request (or an urgent message on a server
// socket) may carry the client's access-token block or a domain logon block; the assist reads
// them, has the security domain check received credentials, and hands the server socket's
// receiver what it may believe about the peer:
//
//   the request carries                       plain receiver          IKovraSocketReceiver2
//   token block, N > 0                        the "(nobody)" token    the domain's token of a
//                                                                     session without credentials
//   token block, N = 0                        nothing                 the same
//   logon block, bit 0 of its word clear      nothing                 nothing
//   logon block without credentials           the "(nobody)" token    the domain's token of a
//                                                                     session without credentials
//   logon block with credentials              the "(nobody)" token    the domain's token for the
//                                             when the domain checks  credentials, when the domain
//                                             them, else nothing      checks them, else nothing
//
// What a request merely claims (the identifiers of a token block, the user of a logon block) is
// read, and so checked for its bounds, but never handed on as the peer's identity. Where an
// IKovraSocketReceiver2 would get the domain's token but the domain gives none, it is treated as a
// plain receiver.
//
// One assist serves every ads manager of the process; requests are handled on several
// "ProcessPackets" threads at once. Readers never read past the received bytes: short or
// malformed data raises qx::kel::exception::DeserializationError, and the caller refuses the
// connection.
#include <cstdint>

#include "platform/thinauth.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/SmartPtr.h"
#include "sessions/ITokens.h"

class KovraSocket;
class IKovraSocketReceiver2;

namespace oru {

class UserCallbackAssist {
 public:
  using CredentialsHolder = qx::kel::SmartPtr<qx::security::ICredentials>;

  // Obtains the domain's client; a failure leaves the assist without one (it then vouches for no
  // one).
  UserCallbackAssist();
  UserCallbackAssist(UserCallbackAssist const&) = delete;
  UserCallbackAssist& operator=(UserCallbackAssist const&) = delete;
  ~UserCallbackAssist();

  // --- entry points of the accepting side (assist may be null: no domain vouches) ---
  // The identity of an accepted request (socket connected, with its receiver): with logon data,
  // the 16-bit word at parsedEnd and, when its bit 0 is set, the logon block behind it up to
  // `length`; without, the token block of the header (count at offset 13, within parsedEnd).
  static void DeliverFromRequest(UserCallbackAssist* assist, KovraSocket& socket, uint8_t const* packet,
                                 uint32_t parsedEnd, uint32_t length, bool logonData);
  // The identity of an urgent message on a server socket: a logon block from its count field on.
  static void DeliverFromLogonMessage(UserCallbackAssist* assist, KovraSocket& socket, uint8_t const* data,
                                      uint32_t length);

  // --- the operations behind them ---
  // One access-token block from its count on: a new token with one reference for the caller.
  IAccessToken* readAccessToken(uint8_t const*& cursor, uint8_t const* end);
  // A logon block from its count field on: the access-token block into `token` (the caller owns it
  // from then on, also when a later step raises), then, when bytes remain, a marker byte and the
  // credentials into `credentials`.
  void readLogonData(uint8_t const*& cursor, uint8_t const* end, IAccessToken*& token,
                     CredentialsHolder& credentials);
  // Has the domain check received credentials and hands what it vouches for to the receiver.
  void dispatch(KovraSocket* socket, CredentialsHolder const& credentials);
  // Hands the domain's token to the receiver: the token itself to an IKovraSocketReceiver2, the
  // "(nobody)" access token to any other receiver.
  void notifyReceiver(KovraSocket* socket, qx::kel::SmartPtr<IThinAuthToken> const& token);
  // The domain's token of a session without credentials to the receiver; 1 when one was passed.
  int passToken(IKovraSocketReceiver2* receiver2);
  // A server socket closes: nothing to do.
  void socketClosed(KovraSocket& socket);

 private:
  IThinAuth* client_ = nullptr;
  qx::kel::CriticalSection lock_;
};

}  // namespace oru
