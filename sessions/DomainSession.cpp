#include "sessions/DomainSession.h"

#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/StringBase.h"
#include "sessions/SecureToken.h"
#include "sessions/SecurityIds.h"

namespace oru {
namespace {

namespace thinauth = qx::security::domain::client::thinauth;
using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

constexpr uint32_t k_TIMEOUT_MS = 5000;
constexpr qx::kel::exception::Location k_NoClient{"sessions/DomainSession", 20};

template <class T>
struct Held {
  T* p;
  ~Held() {
    if (p != nullptr) p->release();
  }
};

}  // namespace

DomainSession::DomainSession() {
  IThinAuth* client = thinauth::GetThinAuthInterface(2);
  if (client == nullptr) qx::kel::exception::Raise(thinauth::ThinAuthError(thinauth::THINAUTH_E_NO_DOMAIN), k_NoClient);
  client->addRef();
  client_ = client;
}

DomainSession::~DomainSession() {
  if (session_ != nullptr) session_->release();
  client_->release();
}

IThinAuthSession* DomainSession::current() {
  qx::kel::CriticalSectionLock hold(lock_);
  if (session_ != nullptr) session_->addRef();
  return session_;
}

void DomainSession::replace(IThinAuthSession* fresh) {
  IThinAuthSession* previous;
  {
    qx::kel::CriticalSectionLock hold(lock_);
    previous = session_;
    session_ = fresh;
  }
  if (previous != nullptr) previous->release();
}

void DomainSession::nobodyLogin() { replace(client_->sessionFromCredentials(nullptr)); }

int32_t DomainSession::login(char16_t const* user, char16_t const* password, qx::kel::Guid const& domain) {
  try {
    WideString const name(user);
    WideString secret(password);
    IThinAuthSession* fresh;
    try {
      fresh = client_->login(domain, name, secret, k_TIMEOUT_MS, 0);
    } catch (...) {
      SecureToken::Wipe(secret);
      throw;
    }
    SecureToken::Wipe(secret);
    replace(fresh);
  } catch (qx::kel::exception::Exception const& e) {
    return qx::kel::ResultFromException(e);
  }
  return S_OK;
}

int32_t DomainSession::authenticate(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials) {
  try {
    Held<IThinAuthResult> result{client_->authenticate(credentials, k_TIMEOUT_MS, 0, 0)};
    replace(client_->sessionFromAuthentication(credentials, result.p));
  } catch (qx::kel::exception::Exception const& e) {
    return qx::kel::ResultFromException(e);
  }
  return S_OK;
}

qx::kel::SmartPtr<qx::security::ICredentials> DomainSession::queryCredentials() {
  Held<IThinAuthSession> session{current()};
  if (session.p == nullptr) {
    nobodyLogin();
    session.p = current();
  }
  qx::kel::SmartPtr<qx::security::ICredentials> out;
  if (session.p == nullptr) return out;
  Held<qx::security::ICredentials> credentials{session.p->credentials()};
  out.reset(credentials.p);
  return out;
}

qx::kel::SmartPtr<IThinAuthToken> DomainSession::queryAccessToken() {
  Held<IThinAuthSession> session{current()};
  if (session.p == nullptr) {
    nobodyLogin();
    session.p = current();
  }
  qx::kel::SmartPtr<IThinAuthToken> out;
  if (session.p == nullptr) return out;
  Held<IThinAuthToken> token{session.p->accessToken()};
  out.reset(token.p);
  return out;
}

int32_t DomainSession::serializeCredentials(qx::kel::AutoBuffer& buffer, bool identity) {
  Held<IThinAuthSession> session{current()};
  if (session.p == nullptr) return 0;
  Held<qx::security::ICredentials> credentials{session.p->credentials()};
  uint32_t const before = buffer.size();
  try {
    if (identity) {
      uint8_t header[18] = {0x01, 0x00};
      uint8_t* cursor = header + 2;
      ID_NOBODY.serialize(cursor, header + sizeof header);
      buffer.append(header, sizeof header);
    }
    if (credentials.p != nullptr) {
      uint8_t const marker = 0;
      buffer.append(&marker, 1);
      qx::kel::SerializeToBuffer(*credentials.p, buffer);
    }
  } catch (...) {
    buffer.truncate(before);
    throw;
  }
  return 1;
}

}  // namespace oru
