#include "kovra/kvsock/client/ClientSocket.h"

#include <arpa/inet.h>

#include <utility>


#include "kovra/kvsock/module/UniqueId.h"
#include "kovra/kvsock/client/connect.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/client/svrads.h"
#include "kovra/kvstatic/adsmap.h"
#include "qx/kel/ResultCodes.h"
#include "sessions/Session.h"

namespace {

using Hold = qx::kel::CriticalSectionLock;

}  // namespace

ClientSocket* MakeClientSocket(MainSocket* main, IKovraSession const* session, char16_t const* hostName,
                               char16_t const* serviceName, char16_t const* serviceType,
                               IKovraSocketReceiver* receiver, bool noBlock, IKovraSocket** out) {
  oru::Session* own = session != nullptr ? main->findSession(session) : nullptr;
  ClientSocket* socket = new ClientSocket(main, own, hostName, serviceName, serviceType, noBlock);
  // The caller's pointer is set before the receiver hears of the socket's first status.
  if (out != nullptr) *out = static_cast<IKovraSocketNoBlock*>(socket);
  socket->setReceiver(receiver);
  if (own != nullptr) own->addSocket(socket);
  // A browser's own directory connection is marked before the shelter thread can see it, so
  // that it never attaches a browser of its own.
  if (receiver != nullptr) {
    void* browser = nullptr;
    if (receiver->QueryInterface(IID_IKOVRASERVERADS, &browser) == S_OK && browser != nullptr) {
      socket->markDirectoryConnection(static_cast<ServerAds*>(static_cast<IKovraServerAds*>(browser)));
      static_cast<IKovraServerAds*>(browser)->Release();
    }
  }
  return socket;
}

int32_t NewSocket(IKovraSession const* session, char16_t const* hostName, char16_t const* serviceName,
                  char16_t const* serviceType, IKovraSocketReceiver* receiver, bool noBlock, IKovraSocket** out) {
  if (out != nullptr) *out = nullptr;
  if (hostName == nullptr || hostName[0] == u'\0') return E_INVALIDARG;
  MainSocket* main = MainSocket::instance();
  ClientSocket* socket = MakeClientSocket(main, session, hostName, serviceName, serviceType, receiver, noBlock, out);
  main->addConnecting(socket);
  return S_OK;
}

int32_t NewClientSocket(IKovraSession const* session, char16_t const* hostName, char16_t const* serviceName,
                        char16_t const* serviceType, IKovraSocketReceiver* receiver, IKovraSocket*& out) {
  IKovraSocket* socket = nullptr;
  int32_t const rc = NewSocket(session, hostName, serviceName, serviceType, receiver, false, &socket);
  out = socket;
  return rc;
}

int32_t NewClientSocketNoBlock(IKovraSession const* session, char16_t const* hostName, char16_t const* serviceName,
                               char16_t const* serviceType, IKovraSocketReceiver* receiver,
                               IKovraSocketNoBlock*& out) {
  IKovraSocket* socket = nullptr;
  int32_t const rc = NewSocket(session, hostName, serviceName, serviceType, receiver, true, &socket);
  out = static_cast<IKovraSocketNoBlock*>(socket);
  return rc;
}

ClientSocket::ClientSocket(MainSocket* main, oru::Session* session, char16_t const* hostName,
                           char16_t const* serviceName, char16_t const* serviceType, bool noBlock)
    : KovraSocket(0, noBlock),
      session_(session),
      main_(main),
      hostName_(hostName),
      serviceName_(serviceName),
      serviceType_(serviceType) {
  // The socket keeps its session alive: every request it sends carries the session's identity.
  if (session_ != nullptr) static_cast<IKovraSession*>(session_)->AddRef();
  newAttempt();
}

ClientSocket::~ClientSocket() = default;

int32_t ClientSocket::QueryInterface(_GUID const& iid, void** out) {
  if (out != nullptr && iid == IID_CLIENTSOCKET) {
    *out = this;
    AddRef();
    return S_OK;
  }
  return KovraSocket::QueryInterface(iid, out);
}

void ClientSocket::Releasing() {
  if (session_ != nullptr) {
    session_->removeSocket(this);
    static_cast<IKovraSession*>(session_)->Release();
    session_ = nullptr;
  }
  main_->removeConnecting(this);
}

ClientSocket::WideString ClientSocket::Service() { return AdsMap::MakeKey(serviceName_, serviceType_); }


void ClientSocket::Reset(int32_t code) {
  KovraSocket::Reset(code);  // the connected event
  Hold message(messageLock_);
  Hold connecting(main_->connectingLock());
  signalAbort();
  if (IsClosed()) return;  // closed by the host: its close status stands
  // The reconnect pass reports the change.
  SetStatusQuietly(5, code);
  main_->addConnecting(this);
}

void ClientSocket::notifyStatus() {
  Hold message(messageLock_);
  notifyStatusLocked();
}

bool ClientSocket::completeConnect() {
  Hold message(messageLock_);
  if (State() != 3 || IsClosed()) return false;
  if (!markConnected()) return false;
  SetStatus(4, 0);
  signalReady();
  return true;
}

void ClientSocket::newAttempt() {
  peerAddress_ = 0;
  peerPort_ = 0;
  // A reply to the attempt before must never match this one.
  uint16_t const previous = attemptId_;
  do {
    attemptId_ = static_cast<uint16_t>(NewUniqueId::next());
  } while (attemptId_ == previous);
  SetState(0);
}

void ClientSocket::reconnect() {
  notifyStatus();
  newAttempt();
  resetForRetry();
  detachDistributor();
}

bool ClientSocket::isAnsweredBy(sockaddr_in const& sender, uint16_t attemptId) const {
  return peerAddress_ == sender.sin_addr.s_addr && peerPort_ == ntohs(sender.sin_port) && attemptId_ == attemptId;
}

ServerAds* ClientSocket::detachBrowser() {
  uint32_t const bits = flags();
  if ((bits & k_FLAG_HAS_BROWSER) == 0 || (bits & k_FLAG_DIRECTORY) != 0) return nullptr;
  clearFlags(k_FLAG_HAS_BROWSER);
  return std::exchange(browser_, nullptr);
}

void ClientSocket::markDirectoryConnection(ServerAds* browser) {
  browser_ = browser;
  setFlags(k_FLAG_DIRECTORY);
  if (!IsClosed()) setFlags(k_FLAG_HAS_BROWSER);
}

bool ClientSocket::reportDue() const {
  uint32_t const t = ticks_;
  if (t == 3 || t == 6 || t == 9 || t == 15 || t == 30) return true;
  return t >= 60 && t % 60 == 0;
}

uint16_t ClientSocket::writeAccessToken(qx::kel::AutoBuffer& request) {
  // An own-logon session appends the user's and the groups' identifiers.
  return session_ != nullptr ? session_->serializeKovraToken(request) : 0;
}

bool ClientSocket::writeLogonData(qx::kel::AutoBuffer& request) {
  // A domain session appends its logon block.
  if (session_ == nullptr) return false;
  qx::kel::AutoBuffer block;
  if (session_->serializeDomainCredentials(block) <= 0) return false;
  connectpacket::AppendLogonData(request, block);
  return true;
}

bool ClientSocket::buildConnectRequest(qx::kel::AutoBuffer& request, uint32_t streamId, bool newConnection,
                                       WideString const& vendor) {
  bool const extended = fallback_ == 0;
  connectpacket::StartRequest(request, extended, attemptId_, OwnId(), streamId, newConnection);
  uint16_t const identities = writeAccessToken(request);
  if (identities > 0) connectpacket::SetIdentityCount(request, identities);
  if (extended) {
    connectpacket::AppendExtendedPart(request, serviceName_.c_str(), serviceType_.c_str(), connectpacket::k_VERSIONS,
                                      connectpacket::k_VERSION_COUNT,
                                      vendor.c_str());
    writeLogonData(request);
  }
  return request.size() <= KovraPacket::k_MAX_SIZE;
}
