#include "sessions/SecureToken.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/Atomic.h"
#include "sessions/AccessToken.h"
#include "sessions/CurrentTime.h"
#include "sessions/HashPassword.h"
#include "sessions/SecurityIds.h"

namespace {

constexpr char16_t k_NOBODY[] = u"(nobody)";
constexpr char16_t k_LOCAL_DOMAIN[] = u"Local";
constexpr uint16_t k_TOKEN_HASH_SCHEME = 2;

int32_t CopyOut(SecureToken::WideString const& text, char16_t** out) {
  if (out == nullptr) return E_INVALIDARG;
  char16_t* copy = qx::kel::AllocCountedString(text.c_str());
  if (copy == nullptr) throw std::bad_alloc();
  *out = copy;
  return S_OK;
}

}  // namespace

void SecureToken::Wipe(WideString& text) noexcept {
  explicit_bzero(text.begin(), (static_cast<std::size_t>(text.capacity()) + 1) * sizeof(char16_t));
}

SecureToken::Fields::~Fields() { Wipe(password); }

SecureToken::SecureToken(Fields const& fields, IAccessToken* accessToken)
    : userName_(fields.userName),
      password_(fields.password),
      domain_(fields.domain),
      hashScheme_(fields.hashScheme),
      admin_(fields.admin),
      securityLevel_(fields.securityLevel),
      passDate_(fields.passDate),
      passLifetime_(fields.passLifetime),
      idleTime_(fields.idleTime),
      accessToken_(accessToken) {
  if (accessToken == nullptr) throw qx::kel::exception::InvalidArgument();
  HashPassword(userHash_, userName_.c_str(), password_.text.c_str(), hashScheme_);
  accessToken_->AddRef();
  qx::kel::osdep::AtomicInit(&refs_, 1u);
}

SecureToken::~SecureToken() {
  explicit_bzero(userHash_, sizeof userHash_);
  accessToken_->Release();
  qx::kel::osdep::AtomicDestroy(&refs_);
}

int32_t SecureToken::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_ISECURETOKEN || iid == IID_ISECURETOKEN2) {
    *out = static_cast<ISecureToken2*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

uint32_t SecureToken::AddRef() { return qx::kel::osdep::AtomicIncrement(&refs_); }

uint32_t SecureToken::Release() {
  uint32_t const left = qx::kel::osdep::AtomicDecrement(&refs_);
  if (left == 0) delete this;
  return left;
}

int32_t SecureToken::IsAdmin() const { return admin_ ? S_OK : E_FAIL; }

int32_t SecureToken::IsNobody() const {
  constexpr std::size_t n = sizeof k_NOBODY / sizeof k_NOBODY[0] - 1;
  return qx::kel::osdep::CompareNoCase(userName_.begin(), userName_.end(), k_NOBODY, k_NOBODY + n) == 0
             ? S_OK
             : E_FAIL;
}

int32_t SecureToken::SecurityLevel(unsigned int& level) {
  level = securityLevel_;
  return S_OK;
}

int32_t SecureToken::GetUserName(char16_t** name) const { return CopyOut(userName_, name); }

int32_t SecureToken::GetUserID(qx::kel::Guid& id) const {
  id = *accessToken_->GetUserID();
  return S_OK;
}

int32_t SecureToken::GetPassword(char16_t** password) const { return CopyOut(password_.text, password); }

int32_t SecureToken::GetDomain(char16_t** domain) const { return CopyOut(domain_, domain); }

int32_t SecureToken::HasPassword() {
  // The hash of an empty password written over a copy of the stored bytes (the crypt scheme
  // reads its salt from the first two of them).
  unsigned char scratch[k_HASH_SIZE];
  std::memcpy(scratch, userHash_, sizeof scratch);
  HashPassword(scratch, userName_.c_str(), u"", hashScheme_);
  return std::memcmp(scratch, userHash_, sizeof scratch) != 0 ? S_OK : E_FAIL;
}

int32_t SecureToken::GetIdleTime(unsigned int* idle) const {
  if (idle == nullptr) return E_INVALIDARG;
  *idle = idleTime_;
  return S_OK;
}

int32_t SecureToken::SetIdleTime(unsigned int) { return E_NOTIMPL; }

int32_t SecureToken::SetPassDate() {
  CurrentTime(passDate_);
  return S_OK;
}

int32_t SecureToken::GetUserHash(unsigned char*& hash) const {
  if (hash == nullptr) return E_INVALIDARG;
  std::memcpy(hash, userHash_, 8);
  return S_OK;
}

int32_t SecureToken::GetAccessToken(IAccessToken*& token) const {
  token = accessToken_;
  token->AddRef();
  return 1;
}

int32_t SecureToken::PasswordExpired() const {
  double now = 0;
  CurrentTime(now);
  if (passLifetime_ == 0) return 0;
  return passDate_ + passLifetime_ < now ? 1 : 0;
}

int32_t SecureToken::GetUserHash2(unsigned char* hash, uint32_t* length) const {
  if (length == nullptr) return E_INVALIDARG;
  if (hash == nullptr) {
    *length = k_HASH_SIZE;
    return S_OK;
  }
  std::memcpy(hash, userHash_, std::min(*length, k_HASH_SIZE));
  return S_OK;
}

int32_t NewNobodySecureToken(ISecureToken2** token) {
  if (token == nullptr) return E_INVALIDARG;
  SecureToken::Fields f;
  f.userName = k_NOBODY;
  f.domain = k_LOCAL_DOMAIN;
  f.hashScheme = k_TOKEN_HASH_SCHEME;
  IAccessToken* access = NewAccessToken();
  try {
    access->SetUser(&ID_NOBODY);
    *token = new SecureToken(f, access);
  } catch (...) {
    access->Release();
    throw;
  }
  access->Release();  // the security token holds its own reference
  return 1;
}
