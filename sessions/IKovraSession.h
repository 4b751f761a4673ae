#pragma once
// The host's handles on a user's identity for the client sockets it opens.
//
// IKovraSession is the module's own logon: it holds the user's security token, and the one logon
// it grants is the "(nobody)" logon. IDomainSession logs the user on through the security
// domain. One session object answers both; the first operation of either family fixes the
// session to that family, and an operation of the other family is refused with E_UNEXPECTED (or
// an empty pointer). The operations of each interface are declared in the order of their slots.
#include <cstdint>

#include "platform/guts_com.h"
#include "platform/thinauth.h"
#include "qx/kel/Guid.h"
#include "qx/kel/RefCountedInterface.h"
#include "qx/kel/SmartPtr.h"
#include "sessions/ITokens.h"

// {6ED1A083-1641-495B-93D4-BD61CB100702}
inline constexpr _GUID IID_IDOMAINSESSION = {
    0x6ED1A083, 0x1641, 0x495B, {0x93, 0xD4, 0xBD, 0x61, 0xCB, 0x10, 0x07, 0x02}};
// {6CDC1941-0D3A-11D3-BCD5-0000C0E58BBE}
inline constexpr _GUID IID_IKOVRASESSION = {
    0x6CDC1941, 0x0D3A, 0x11D3, {0xBC, 0xD5, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};

class IDomainSession : public IUnknown {
 public:
  // S_OK, or the result code of the domain's refusal.
  virtual int32_t login(char16_t const* user, char16_t const* password, qx::kel::Guid const& domain) = 0;
  virtual int32_t authenticate(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials) = 0;
  // A domain session without credentials.
  virtual int32_t nobodyLogin() = 0;
  // Each with one reference of its own; a session without a logon first logs on without
  // credentials.
  virtual qx::kel::SmartPtr<qx::security::ICredentials> queryCredentials() = 0;
  virtual qx::kel::SmartPtr<IThinAuthToken> queryAccessToken() = 0;

 protected:
  ~IDomainSession() = default;
};

class IKovraSession : public IUnknown {
 public:
  // The module keeps no users of its own: E_FAIL for every user.
  virtual int32_t Logon(char16_t const* user, char16_t const* password, char16_t const* domain) = 0;
  virtual int32_t ChangePassword(char16_t const* user, char16_t const* oldPassword, char16_t const* newPassword) = 0;
  // The "(nobody)" token.
  virtual int32_t NobodyLogon() = 0;
  virtual int32_t Logoff() = 0;  // E_NOTIMPL
  // S_OK with the token and a reference for the caller; E_FAIL while the session holds none.
  virtual int32_t QuerySecureToken(ISecureToken** token) = 0;

 protected:
  ~IKovraSession() = default;
};

namespace oru {

// Registered with a domain session by the host; the module keeps a reference to it while it is
// registered.
class ISessionChangeCallback : public qx::kel::RefCountedInterface<ISessionChangeCallback> {
 protected:
  ~ISessionChangeCallback() = default;
};

}  // namespace oru
