#pragma once
// A user session: one object behind IDomainSession and IKovraSession (see IKovraSession.h). It
// serves one family for its whole life, fixed by the first operation of either family. Client
// sockets made with a session list themselves with it and put its logon data into every connect
// request they send: the own logon's access token (serializeKovraToken) or the domain's logon
// block (serializeDomainCredentials), read afresh for every request.
//
// The reference count is shared by both faces and is 0 after construction; the maker adds the
// first. A session lists itself with its owner (the main client endpoint) when it is made and
// removes itself at its last Release.
//
// The lock guards the socket list and the callback list. The two implementations are made once,
// under their own lock, and read without one afterwards.
#include <atomic>
#include <cstdint>
#include <vector>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/SmartPtr.h"
#include "sessions/IKovraSession.h"

class KovraSocket;

namespace oru {

class DomainSession;
class KovraSession;
class Session;

// Where sessions list themselves: the main client endpoint.
struct SessionOwner {
  // Lists the session (the owner is made on first use) and answers the owner.
  void* (*add)(Session* session);
  // Removes every entry of the session from the owner answered by add.
  void (*remove)(void* owner, Session* session);
};
// Sets the owner of the sessions made from now on (the main client endpoint unless set; tests
// give their own).
void SetSessionOwner(SessionOwner owner);

class Session final : public IDomainSession, public IKovraSession {
 public:
  Session();
  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;

  // --- IUnknown, both faces: IID_IUnknown and IID_IKOVRASESSION give the IKovraSession face ---
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // --- IDomainSession ---
  int32_t login(char16_t const* user, char16_t const* password, qx::kel::Guid const& domain) override;
  int32_t authenticate(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials) override;
  int32_t nobodyLogin() override;
  qx::kel::SmartPtr<qx::security::ICredentials> queryCredentials() override;
  qx::kel::SmartPtr<IThinAuthToken> queryAccessToken() override;

  // --- IKovraSession ---
  int32_t Logon(char16_t const* user, char16_t const* password, char16_t const* domain) override;
  int32_t ChangePassword(char16_t const* user, char16_t const* oldPassword, char16_t const* newPassword) override;
  int32_t NobodyLogon() override;
  int32_t Logoff() override;
  int32_t QuerySecureToken(ISecureToken** token) override;

  // --- for the client sockets ---
  // Takes an internal lock of the socket and lists it.
  void addSocket(KovraSocket* socket);
  // Unlists the first entry of the socket and gives its lock back; an absent socket changes nothing.
  void removeSocket(KovraSocket* socket);
  // Appends the own logon's access-token identifiers (without their count) and answers the count
  // N for the request's header: 1 + groups, or 0 (nothing appended) without an own-logon token.
  uint16_t serializeKovraToken(qx::kel::AutoBuffer& buffer);
  // Appends the domain logon block from its count field on and answers 1; 0 (nothing appended)
  // for a session that is not of the domain family or has never logged on.
  int32_t serializeDomainCredentials(qx::kel::AutoBuffer& buffer);
  // Whether `face` is this session's IKovraSession face (how the main client endpoint finds the
  // session of a socket's factory argument).
  bool isKovraFace(IKovraSession const* face) const { return face == static_cast<IKovraSession const*>(this); }

  // --- session-change callbacks ---
  // S_OK; the list keeps a reference of its own.
  int32_t addCallback(qx::kel::SmartPtr<ISessionChangeCallback> const& callback);
  // S_OK, or 0x8ABC0005 when the callback is not registered.
  int32_t removeCallback(qx::kel::SmartPtr<ISessionChangeCallback> const& callback);

 private:
  ~Session();

  // The implementation of a family, made on first use; null when the session is of the other family.
  KovraSession* ownLogon();
  DomainSession* domain();

  std::atomic<uint32_t> refs_{0};
  void* owner_ = nullptr;
  void (*removeFromOwner_)(void*, Session*) = nullptr;
  std::atomic<DomainSession*> domain_{nullptr};
  std::atomic<KovraSession*> kovra_{nullptr};
  qx::kel::CriticalSection familyLock_;
  qx::kel::CriticalSection lock_;
  std::vector<KovraSocket*> sockets_;
  std::vector<qx::kel::SmartPtr<ISessionChangeCallback>> callbacks_;
};

}  // namespace oru

// Behind the main interface: a new session, with its first reference, through the chosen face;
// each answers 1.
int32_t oru_NewKovraSession(IKovraSession** session);
int32_t oru_NewDomainSession(IDomainSession** session);
// E_INVALIDARG when the session is not one of this module's; else S_OK (register) or S_OK /
// 0x8ABC0005 (unregister: the first registration of the same callback object is removed).
int32_t oru_RegisterForDomainSessionCallbacks(IDomainSession& session,
                                              qx::kel::SmartPtr<oru::ISessionChangeCallback> const& callback);
int32_t oru_UnregisterDomainSessionCallbacks(IDomainSession& session,
                                             qx::kel::SmartPtr<oru::ISessionChangeCallback> const& callback);
