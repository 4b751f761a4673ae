#pragma once
// A logon through the security domain, behind a session's IDomainSession face. It keeps the
// domain session that the domain's client made for the last successful logon, answers the
// session's credentials and the domain's token from it, and writes the domain logon block that
// travels with the connect requests of the session's client sockets.
//
// Domain logon block, as serializeCredentials writes it with its identity header (little-endian;
// the client socket puts the 16-bit value 1 in front of it):
//   offset 0   2 bytes   1: an access-token block with one identifier and no groups
//   offset 2   16 bytes  ID_NOBODY (the peer learns the user from the credentials, never from here)
//   offset 18  1 byte    0
//   offset 19  rest      the credentials, as they serialise themselves
//
// The lock guards the domain session: a logon on a host thread replaces it while the connect
// thread writes it into a request. The domain's client is never called under the lock.
#include <cstdint>

#include "platform/thinauth.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/Guid.h"
#include "qx/kel/SmartPtr.h"

namespace oru {

class DomainSession {
 public:
  // Obtains the domain's client; a failure to obtain it is raised to the creator.
  DomainSession();
  DomainSession(DomainSession const&) = delete;
  DomainSession& operator=(DomainSession const&) = delete;
  ~DomainSession();

  // A domain session without credentials in place of the held one; the client's failures reach
  // the caller.
  void nobodyLogin();
  // S_OK, or the code of the foundation exception raised on the way (a failure; the domain
  // session held before is kept).
  int32_t login(char16_t const* user, char16_t const* password, qx::kel::Guid const& domain);
  int32_t authenticate(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials);
  // Without a domain session these first log on without credentials.
  qx::kel::SmartPtr<qx::security::ICredentials> queryCredentials();
  qx::kel::SmartPtr<IThinAuthToken> queryAccessToken();
  // Appends the logon block (with `identity`, from its count field on; without, from the marker
  // byte on) and answers 1; 0 and nothing appended without a domain session. On a failure the
  // buffer is as it was.
  int32_t serializeCredentials(qx::kel::AutoBuffer& buffer, bool identity);

 private:
  // The held domain session with a reference for the caller, or null.
  IThinAuthSession* current();
  // Holds `fresh` (taking over its reference) and releases the one held before.
  void replace(IThinAuthSession* fresh);

  IThinAuth* client_ = nullptr;
  IThinAuthSession* session_ = nullptr;
  qx::kel::CriticalSection lock_;
};

}  // namespace oru
