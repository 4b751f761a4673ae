#include "sessions/Session.h"

#include <algorithm>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/client/msock.h"
#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"
#include "sessions/DomainSession.h"
#include "sessions/OwnLogon.h"

namespace oru {
namespace {

// The main client endpoint, made on first use. The session list is the process's, so the
// endpoint itself (which a clean-up may destroy while the session lives on) is never touched
// again through the session.
void* ListWithMainSocket(Session* session) {
  MainSocket* main = MainSocket::instance();
  MainSocket::addSession(session);
  return main;
}

void UnlistFromMainSocket(void* /*owner*/, Session* session) { MainSocket::removeSession(session); }

constinit std::atomic<void* (*)(Session*)> g_addToOwner{&ListWithMainSocket};
constinit std::atomic<void (*)(void*, Session*)> g_removeFromOwner{&UnlistFromMainSocket};

}  // namespace

void SetSessionOwner(SessionOwner owner) {
  g_removeFromOwner.store(owner.remove, std::memory_order_release);
  g_addToOwner.store(owner.add, std::memory_order_release);
}

Session::Session() {
  void* (*add)(Session*) = g_addToOwner.load(std::memory_order_acquire);
  removeFromOwner_ = g_removeFromOwner.load(std::memory_order_acquire);
  if (add != nullptr) owner_ = add(this);
}

Session::~Session() {
  if (removeFromOwner_ != nullptr) removeFromOwner_(owner_, this);
  callbacks_.clear();
  // Sockets unlist themselves before they let the session go; whatever is left is given back.
  for (KovraSocket* socket : sockets_) socket->Unlock();
  sockets_.clear();
  if (KovraSession* own = kovra_.load()) own->release();
  delete domain_.load();
}

int32_t Session::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IKOVRASESSION) {
    *out = static_cast<IKovraSession*>(this);
  } else if (iid == IID_IDOMAINSESSION) {
    *out = static_cast<IDomainSession*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t Session::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t Session::Release() {
  uint32_t const left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

KovraSession* Session::ownLogon() {
  if (KovraSession* own = kovra_.load(std::memory_order_acquire)) return own;
  qx::kel::CriticalSectionLock hold(familyLock_);
  if (domain_.load(std::memory_order_acquire) != nullptr) return nullptr;
  KovraSession* own = kovra_.load(std::memory_order_acquire);
  if (own == nullptr) {
    own = new KovraSession();
    kovra_.store(own, std::memory_order_release);
  }
  return own;
}

DomainSession* Session::domain() {
  if (DomainSession* domain = domain_.load(std::memory_order_acquire)) return domain;
  qx::kel::CriticalSectionLock hold(familyLock_);
  if (kovra_.load(std::memory_order_acquire) != nullptr) return nullptr;
  DomainSession* domain = domain_.load(std::memory_order_acquire);
  if (domain == nullptr) {
    domain = new DomainSession();
    domain_.store(domain, std::memory_order_release);
  }
  return domain;
}

// --- IDomainSession ---

int32_t Session::login(char16_t const* user, char16_t const* password, qx::kel::Guid const& domainId) {
  DomainSession* impl;
  try {
    impl = domain();
  } catch (qx::kel::exception::Exception const& e) {
    return qx::kel::ResultFromException(e);
  }
  if (impl == nullptr) return E_UNEXPECTED;
  int32_t const rc = impl->login(user, password, domainId);
  return rc < 0 ? rc : S_OK;
}

int32_t Session::authenticate(qx::kel::SmartPtr<qx::security::ICredentials> const& credentials) {
  DomainSession* impl = domain();
  if (impl == nullptr) return E_UNEXPECTED;
  int32_t const rc = impl->authenticate(credentials);
  return rc < 0 ? rc : S_OK;
}

int32_t Session::nobodyLogin() {
  DomainSession* impl = domain();
  if (impl == nullptr) return E_UNEXPECTED;
  impl->nobodyLogin();
  return S_OK;
}

qx::kel::SmartPtr<qx::security::ICredentials> Session::queryCredentials() {
  DomainSession* impl = domain();
  if (impl == nullptr) return {};
  return impl->queryCredentials();
}

qx::kel::SmartPtr<IThinAuthToken> Session::queryAccessToken() {
  DomainSession* impl = domain();
  if (impl == nullptr) return {};
  return impl->queryAccessToken();
}

// --- IKovraSession ---

int32_t Session::Logon(char16_t const* user, char16_t const* password, char16_t const* domainName) {
  KovraSession* impl = ownLogon();
  if (impl == nullptr) return E_UNEXPECTED;
  return impl->Logon(user, password, domainName);
}

int32_t Session::ChangePassword(char16_t const* user, char16_t const* oldPassword, char16_t const* newPassword) {
  KovraSession* impl = ownLogon();
  if (impl == nullptr) return E_UNEXPECTED;
  return impl->ChangePassword(user, oldPassword, newPassword);
}

int32_t Session::NobodyLogon() {
  KovraSession* impl = ownLogon();
  if (impl == nullptr) return E_UNEXPECTED;
  int32_t const rc = impl->NobodyLogon();
  return rc < 0 ? rc : S_OK;
}

int32_t Session::Logoff() { return E_NOTIMPL; }

int32_t Session::QuerySecureToken(ISecureToken** token) {
  KovraSession* impl = ownLogon();
  if (impl == nullptr) return E_UNEXPECTED;
  return impl->QuerySecureToken(token);
}

// --- for the client sockets ---

void Session::addSocket(KovraSocket* socket) {
  if (socket == nullptr) return;
  qx::kel::CriticalSectionLock hold(lock_);
  sockets_.reserve(sockets_.size() + 1);
  socket->Lock();
  sockets_.push_back(socket);
}

void Session::removeSocket(KovraSocket* socket) {
  KovraSocket* found = nullptr;
  {
    qx::kel::CriticalSectionLock hold(lock_);
    auto it = std::find(sockets_.begin(), sockets_.end(), socket);
    if (it == sockets_.end()) return;
    found = *it;
    sockets_.erase(it);
  }
  found->Unlock();
}

uint16_t Session::serializeKovraToken(qx::kel::AutoBuffer& buffer) {
  KovraSession* own = kovra_.load(std::memory_order_acquire);
  return own != nullptr ? own->serializeToken(buffer, false) : 0;
}

int32_t Session::serializeDomainCredentials(qx::kel::AutoBuffer& buffer) {
  DomainSession* impl = domain_.load(std::memory_order_acquire);
  return impl != nullptr ? impl->serializeCredentials(buffer, true) : 0;
}

// --- session-change callbacks ---

int32_t Session::addCallback(qx::kel::SmartPtr<ISessionChangeCallback> const& callback) {
  if (!callback) return E_INVALIDARG;
  qx::kel::CriticalSectionLock hold(lock_);
  callbacks_.push_back(callback);
  return S_OK;
}

int32_t Session::removeCallback(qx::kel::SmartPtr<ISessionChangeCallback> const& callback) {
  qx::kel::SmartPtr<ISessionChangeCallback> removed;
  qx::kel::CriticalSectionLock hold(lock_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                         [&callback](auto const& held) { return held.get() == callback.get(); });
  if (callback.empty() || it == callbacks_.end()) return qx::kel::KV_E_NOT_FOUND;
  removed = std::move(*it);
  callbacks_.erase(it);
  return S_OK;
}

}  // namespace oru

namespace {

// The module's session behind a host's reference, or null for any other object.
oru::Session* AsSession(IDomainSession* session) {
  if (session == nullptr) return nullptr;
  return dynamic_cast<oru::Session*>(session);
}

}  // namespace

int32_t oru_NewKovraSession(IKovraSession** session) {
  if (session == nullptr) return E_INVALIDARG;
  auto* made = new oru::Session();
  made->AddRef();
  *session = made;
  return 1;
}

int32_t oru_NewDomainSession(IDomainSession** session) {
  if (session == nullptr) return E_INVALIDARG;
  auto* made = new oru::Session();
  made->AddRef();
  *session = made;
  return 1;
}

int32_t oru_RegisterForDomainSessionCallbacks(IDomainSession& session,
                                              qx::kel::SmartPtr<oru::ISessionChangeCallback> const& callback) {
  oru::Session* own = AsSession(&session);
  if (own == nullptr) return E_INVALIDARG;
  return own->addCallback(callback);
}

int32_t oru_UnregisterDomainSessionCallbacks(IDomainSession& session,
                                             qx::kel::SmartPtr<oru::ISessionChangeCallback> const& callback) {
  oru::Session* own = AsSession(&session);
  if (own == nullptr) return E_INVALIDARG;
  return own->removeCallback(callback);
}
