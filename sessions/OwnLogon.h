#pragma once
// The module's own logon behind a session's IKovraSession face. The module keeps no users: a
// logon with a name and password is refused, and the one logon granted is the "(nobody)" logon,
// which gives the session the "(nobody)" security token (user ID_NOBODY, no groups).
//
// The lock guards the token: the connect thread writes it into connect requests while host
// threads log on or query it.
#include <cstdint>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/CriticalSection.h"
#include "sessions/ITokens.h"

namespace oru {

class KovraSession {
 public:
  KovraSession() = default;
  KovraSession(KovraSession const&) = delete;
  KovraSession& operator=(KovraSession const&) = delete;
  virtual ~KovraSession();

  // Destroys the object.
  void release() { delete this; }

  // E_FAIL for every input; nothing changes.
  int32_t Logon(char16_t const* user, char16_t const* password, char16_t const* domain);
  int32_t ChangePassword(char16_t const* user, char16_t const* oldPassword, char16_t const* newPassword);
  // Holds a fresh "(nobody)" token in place of the one held before; answers 1.
  int32_t NobodyLogon();
  // S_OK with the token and a reference for the caller; E_FAIL (out unchanged) without a token.
  int32_t QuerySecureToken(ISecureToken** token);
  // Appends the held token's access-token block and answers its count N (0 without a token).
  // With `withCount` the block starts with its 2-byte count (00 00 without a token); without, only
  // the identifiers are appended and the caller writes N.
  uint16_t serializeToken(qx::kel::AutoBuffer& buffer, bool withCount);

 private:
  qx::kel::CriticalSection lock_;
  ISecureToken* token_ = nullptr;
};

}  // namespace oru
