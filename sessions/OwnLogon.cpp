#include "sessions/OwnLogon.h"

#include "qx/kel/ResultCodes.h"
#include "sessions/AccessToken.h"
#include "sessions/SecureToken.h"

namespace oru {

KovraSession::~KovraSession() {
  if (token_ != nullptr) token_->Release();
}

int32_t KovraSession::Logon(char16_t const*, char16_t const*, char16_t const*) { return E_FAIL; }

int32_t KovraSession::ChangePassword(char16_t const*, char16_t const*, char16_t const*) { return E_FAIL; }

int32_t KovraSession::NobodyLogon() {
  ISecureToken2* fresh = nullptr;
  int32_t const rc = NewNobodySecureToken(&fresh);
  if (rc < 0) return rc;
  ISecureToken* previous;
  {
    qx::kel::CriticalSectionLock hold(lock_);
    previous = token_;
    token_ = fresh;
  }
  if (previous != nullptr) previous->Release();
  return rc;
}

int32_t KovraSession::QuerySecureToken(ISecureToken** token) {
  if (token == nullptr) return E_INVALIDARG;
  qx::kel::CriticalSectionLock hold(lock_);
  if (token_ == nullptr) return E_FAIL;
  token_->AddRef();
  *token = token_;
  return S_OK;
}

uint16_t KovraSession::serializeToken(qx::kel::AutoBuffer& buffer, bool withCount) {
  qx::kel::CriticalSectionLock hold(lock_);
  if (token_ == nullptr) {
    if (withCount) {
      uint8_t const none[2] = {0, 0};
      buffer.append(none, 2);
    }
    return 0;
  }
  IAccessToken* access = nullptr;
  token_->GetAccessToken(access);
  struct Drop {
    IAccessToken* t;
    ~Drop() {
      if (t != nullptr) t->Release();
    }
  } drop{access};
  if (access == nullptr) return 0;
  return AppendTokenBlock(*access, buffer, withCount);
}

}  // namespace oru
