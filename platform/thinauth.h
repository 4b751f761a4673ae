#pragma once
// The security domain's thin-authentication client, and the layer that stands in for it here.
//
// The client logs users on with a security domain and hands out domain sessions. A domain
// session has credentials (a proof of the user's logon, made to travel to a peer) and the
// domain's access token for the user. Every result is a counted object handed over with one
// reference; failures are raised as qx::kel::exception::Exception carrying a result code.
//
// Credentials are never trusted as received. The side that receives them asks the domain to
// check their proof (sessionFromCredentials); only a proof the domain accepts yields a token, and
// a proof it does not accept yields a session without one. The proof is opaque bytes that only
// the domain that issued them can check.
//
// Which domain the client asks is set with InstallSecurityDomain. Without one (the default) no
// logon can be checked: login and authenticate fail with THINAUTH_E_NO_DOMAIN, received proofs
// yield no token, and a session without credentials carries no token.
//
// Credentials on the wire (little-endian):
//   offset 0   1 byte    format, 0x01
//   offset 1   2 bytes   L, the length of the proof (at most k_MAX_PROOF)
//   offset 3   L bytes   the proof; L = 0 for the credentials of a session without a logon
#include <cstdint>
#include <memory>
#include <vector>

#include "qx/kel/Exception.h"
#include "qx/kel/Guid.h"
#include "qx/kel/RefCountedInterface.h"
#include "qx/kel/SmartPtr.h"
#include "qx/kel/StringBase.h"

namespace qx::security {

// What the domain checks: the proof bytes of one credentials object, valid while it lives.
struct CredentialsHandle {
  uint8_t const* proof;
  uint32_t length;
};

// Slot order as hosts and the domain's client declare it: addRef, release, two operations the
// module does not call, handle, four more it does not call, serializedSize, serialize,
// deserialize. The operations the module does not call answer E_NOTIMPL here.
class ICredentials : public qx::kel::RefCountedInterface<ICredentials> {
 public:
  virtual int32_t unused3() = 0;
  virtual int32_t unused4() = 0;
  // The proof for the domain to check; null for credentials without a proof.
  virtual CredentialsHandle const* handle() const = 0;
  virtual int32_t unused6() = 0;
  virtual int32_t unused7() = 0;
  virtual int32_t unused8() = 0;
  virtual int32_t unused9() = 0;
  // The byte length of the serialised form.
  virtual uint32_t serializedSize() const = 0;
  // Writes exactly serializedSize() bytes; BufferOverflow (cursor unchanged) when they do not fit.
  virtual void serialize(uint8_t*& cursor, uint8_t const* end) const = 0;
  // Reads the serialised form and advances the cursor past it; DeserializationError (object and
  // cursor unchanged) for anything short, malformed or longer than a proof may be.
  virtual void deserialize(uint8_t const*& cursor, uint8_t const* end) = 0;

 protected:
  ~ICredentials() = default;
};

}  // namespace qx::security

// The domain's access token for a user. The module passes it on unread.
class IThinAuthToken : public qx::kel::RefCountedInterface<IThinAuthToken> {
 protected:
  ~IThinAuthToken() = default;
};

// A domain session.
class IThinAuthSession : public qx::kel::RefCountedInterface<IThinAuthSession> {
 public:
  // One reference for the caller, never null.
  virtual qx::security::ICredentials* credentials() = 0;
  // One reference for the caller, or null when the domain vouches for no one.
  virtual IThinAuthToken* accessToken() = 0;

 protected:
  ~IThinAuthSession() = default;
};

// The result of authenticating credentials; good only for sessionFromAuthentication.
class IThinAuthResult : public qx::kel::RefCountedInterface<IThinAuthResult> {
 protected:
  ~IThinAuthResult() = default;
};

class IThinAuth : public qx::kel::RefCountedInterface<IThinAuth> {
 public:
  using WideString = qx::kel::StringBase<char16_t, char, char16_t>;

  // Empty credentials, to read themselves from received bytes.
  virtual qx::security::ICredentials* newCredentials() = 0;
  // A domain session for credentials that authenticate answered for.
  virtual IThinAuthSession* sessionFromAuthentication(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials,
                                                      IThinAuthResult* result) = 0;
  // Has the domain check the credentials' proof; raises when the domain does not accept it.
  virtual IThinAuthResult* authenticate(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials,
                                        uint32_t timeoutMs, uint32_t flags, uint32_t reserved) = 0;
  // Logs the user on with the domain; raises when the domain refuses.
  virtual IThinAuthSession* login(qx::kel::Guid const& domain, WideString const& user, WideString const& password,
                                  uint32_t timeoutMs, uint32_t flags) = 0;
  // The seventh operation, which the module does not call; answers E_NOTIMPL here.
  virtual int32_t unused7() = 0;
  // A domain session for received credentials, whose proof the domain checks; null: a session
  // without credentials. Never null.
  virtual IThinAuthSession* sessionFromCredentials(qx::security::CredentialsHandle const* handle) = 0;

 protected:
  ~IThinAuth() = default;
};

namespace qx::security::domain::client::thinauth {

// No security domain is installed.
inline constexpr int32_t THINAUTH_E_NO_DOMAIN = static_cast<int32_t>(0x8007054Bu);
// The domain refused the user's name and password, or the proof of the credentials.
inline constexpr int32_t THINAUTH_E_LOGON_FAILURE = static_cast<int32_t>(0x8007052Eu);

// The longest proof credentials may carry.
inline constexpr uint32_t k_MAX_PROOF = 512;

// The client (version 2); null for any other version. The caller adds its own reference.
IThinAuth* GetThinAuthInterface(uint32_t version);

// A failure of the client, with its result code (a failure code; E_FAIL stands in for any other).
class ThinAuthError : public qx::kel::exception::Exception {
 public:
  explicit ThinAuthError(int32_t code) noexcept : code_(code < 0 ? code : E_FAIL) {}
  char const* what() const noexcept override { return "Security domain error"; }
  int32_t getErrorCode() const noexcept override { return code_; }

 private:
  int32_t code_;
};

// The security domain that the client asks. Its operations may run on several threads at once.
class ISecurityDomain {
 public:
  virtual ~ISecurityDomain() = default;
  // Checks a user's name and password with the named domain. S_OK with a proof of the logon
  // (bytes that only this domain can check, at most k_MAX_PROOF) and the user's token (one
  // reference), or a failure code.
  virtual int32_t logon(qx::kel::Guid const& domain, char16_t const* user, char16_t const* password,
                        std::vector<uint8_t>& proof, IThinAuthToken*& token) = 0;
  // Checks a proof. S_OK with the token of the user it was issued for (one reference), or a
  // failure code.
  virtual int32_t check(uint8_t const* proof, uint32_t length, IThinAuthToken*& token) = 0;
  // The token of a session without credentials (one reference), or null.
  virtual IThinAuthToken* anonymousToken() = 0;
};

// Sets the domain the client asks from now on; null: none.
void InstallSecurityDomain(std::shared_ptr<ISecurityDomain> domain);

}  // namespace qx::security::domain::client::thinauth
