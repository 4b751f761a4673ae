#include "sessions/UserCallbackAssist.h"

#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/sockets/KovraSocket.h"
#include "qx/kel/Exception.h"
#include "qx/kel/SerializeToBuffer.h"
#include "sessions/AccessToken.h"
#include "sessions/SecureToken.h"

namespace oru {
namespace {

namespace thinauth = qx::security::domain::client::thinauth;

constexpr qx::kel::exception::Location k_ShortLogonWord{"sessions/UserCallbackAssist", 14};
constexpr qx::kel::exception::Location k_ShortHeader{"sessions/UserCallbackAssist", 15};
constexpr qx::kel::exception::Location k_NoLogonBlock{"sessions/UserCallbackAssist", 16};

// One reference of a COM-style object, given back on every path.
template <class T>
struct ComHold {
  T* p = nullptr;
  ~ComHold() {
    if (p != nullptr) p->Release();
  }
};

template <class T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p != nullptr) p->release();
  }
};

// The access token of a fresh "(nobody)" security token: user ID_NOBODY, no groups.
IAccessToken* NobodyAccessToken() {
  ComHold<ISecureToken2> nobody;
  NewNobodySecureToken(&nobody.p);
  IAccessToken* access = nullptr;
  if (nobody.p != nullptr) nobody.p->GetAccessToken(access);
  return access;
}

// A logon block from its count field on.
void DeliverLogonBlock(UserCallbackAssist* assist, KovraSocket& socket, uint8_t const* cursor, uint8_t const* end) {
  ComHold<IAccessToken> claimed;
  UserCallbackAssist::CredentialsHolder credentials;
  if (assist != nullptr) {
    assist->readLogonData(cursor, end, claimed.p, credentials);
  } else {
    claimed.p = ReadTokenBlock(cursor, end);
    // Credentials that no domain can check vouch for no one.
    if (cursor < end) return;
  }
  if (credentials) {
    socket.deliverAccessToken(assist, credentials, static_cast<IAccessToken const*>(nullptr));
    return;
  }
  // The block names a user the domain has not checked.
  ComHold<IAccessToken> nobody{NobodyAccessToken()};
  socket.deliverAccessToken(assist, credentials, static_cast<IAccessToken const*>(nobody.p));
}

}  // namespace

UserCallbackAssist::UserCallbackAssist() {
  try {
    IThinAuth* client = thinauth::GetThinAuthInterface(2);
    if (client != nullptr) client->addRef();
    client_ = client;
  } catch (qx::kel::exception::Exception const&) {
    client_ = nullptr;
  }
}

UserCallbackAssist::~UserCallbackAssist() {
  if (client_ != nullptr) client_->release();
}

void UserCallbackAssist::DeliverFromRequest(UserCallbackAssist* assist, KovraSocket& socket, uint8_t const* packet,
                                            uint32_t parsedEnd, uint32_t length, bool logonData) {
  if (packet == nullptr || parsedEnd > length || parsedEnd < 15) {
    qx::kel::exception::Raise<qx::kel::exception::DeserializationError>(k_ShortHeader);
  }
  UserCallbackAssist::CredentialsHolder none;
  if (logonData) {
    if (length - parsedEnd < 2) qx::kel::exception::Raise<qx::kel::exception::DeserializationError>(k_ShortLogonWord);
    uint16_t const word = qx::kel::FromLittleEndian<uint16_t>(packet + parsedEnd);
    if ((word & 1) == 0) return;
    DeliverLogonBlock(assist, socket, packet + parsedEnd + 2, packet + length);
    return;
  }
  uint16_t const n = qx::kel::FromLittleEndian<uint16_t>(packet + 13);
  if (n == 0) {
    socket.deliverAccessToken(assist, none, static_cast<IAccessToken const*>(nullptr));
    return;
  }
  // The identifiers are read (and so checked) but what they claim is not passed on.
  uint8_t const* cursor = packet + 13;
  ComHold<IAccessToken> claimed{ReadTokenBlock(cursor, packet + parsedEnd)};
  ComHold<IAccessToken> nobody{NobodyAccessToken()};
  socket.deliverAccessToken(assist, none, static_cast<IAccessToken const*>(nobody.p));
}

void UserCallbackAssist::DeliverFromLogonMessage(UserCallbackAssist* assist, KovraSocket& socket,
                                                 uint8_t const* data, uint32_t length) {
  if (data == nullptr || length == 0) {
    qx::kel::exception::Raise<qx::kel::exception::DeserializationError>(k_NoLogonBlock);
  }
  DeliverLogonBlock(assist, socket, data, data + length);
}

IAccessToken* UserCallbackAssist::readAccessToken(uint8_t const*& cursor, uint8_t const* end) {
  return ReadTokenBlock(cursor, end);
}

void UserCallbackAssist::readLogonData(uint8_t const*& cursor, uint8_t const* end, IAccessToken*& token,
                                       CredentialsHolder& credentials) {
  token = readAccessToken(cursor, end);
  if (cursor >= end) return;
  ++cursor;  // the marker byte; its value is not used
  if (client_ == nullptr) {
    // No client to make credentials that a domain could check: they are skipped.
    cursor = end;
    return;
  }
  Held<qx::security::ICredentials> fresh{client_->newCredentials()};
  credentials.reset(fresh.p);
  credentials->deserialize(cursor, end);
}

void UserCallbackAssist::dispatch(KovraSocket* socket, CredentialsHolder const& credentials) {
  if (socket == nullptr || !credentials || client_ == nullptr) return;
  qx::kel::SmartPtr<IThinAuthToken> token;
  {
    qx::kel::CriticalSectionLock hold(lock_);
    Held<IThinAuthSession> session{client_->sessionFromCredentials(credentials->handle())};
    if (session.p != nullptr) {
      Held<IThinAuthToken> vouched{session.p->accessToken()};
      token.reset(vouched.p);
    }
  }
  if (token) notifyReceiver(socket, token);
}

void UserCallbackAssist::notifyReceiver(KovraSocket* socket, qx::kel::SmartPtr<IThinAuthToken> const& token) {
  if (socket == nullptr || !token) return;
  ComHold<IKovraSocketReceiver> receiver{socket->GetILSReceiver()};
  if (receiver.p == nullptr) return;
  void* extended = nullptr;
  if (receiver.p->QueryInterface(IID_IKOVRASOCKETRECEIVER2, &extended) == S_OK && extended != nullptr) {
    ComHold<IKovraSocketReceiver2> receiver2{static_cast<IKovraSocketReceiver2*>(extended)};
    socket->callOnAccessTokenChange2(receiver2.p, token.get());
    return;
  }
  ComHold<IAccessToken> nobody{NobodyAccessToken()};
  if (nobody.p != nullptr) socket->callOnAccessTokenChange(nobody.p);
}

int UserCallbackAssist::passToken(IKovraSocketReceiver2* receiver2) {
  if (receiver2 == nullptr || client_ == nullptr) return 0;
  Held<IThinAuthToken> token;
  {
    Held<IThinAuthSession> session{client_->sessionFromCredentials(nullptr)};
    if (session.p != nullptr) token.p = session.p->accessToken();
  }
  if (token.p == nullptr) return 0;
  receiver2->OnAccessTokenChange2(token.p);
  return 1;
}

void UserCallbackAssist::socketClosed(KovraSocket& /*socket*/) {}

}  // namespace oru
