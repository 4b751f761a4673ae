#include "kovra/kvsock/client/msock.h"

#include "sessions/Session.h"

#include <algorithm>
#include <utility>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/module/KovraOEM.h"
#include "kovra/kvsock/client/connect.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/client/svrads.h"
#include "qx/kel/ResultCodes.h"

MainSocket* MainSocket::mainSocket_ = nullptr;
qx::platform::ModuleStatic<qx::kel::CriticalSection> MainSocket::csMain_;
qx::platform::ModuleStatic<qx::kel::CriticalSection> MainSocket::sessionLock_;
qx::platform::ModuleStatic<std::vector<oru::Session*>> MainSocket::sessions_;

namespace {

constexpr uint32_t k_SHELTER_STACK = 32768;
constexpr uint32_t k_SHUTDOWN_WAIT_MS = 5000;

using Hold = qx::kel::CriticalSectionLock;

// What a stream hands out as "all its sockets": each with an internal lock, given back on
// release.
class SocketCollector {
 public:
  void Add(KovraSocket* socket) {
    socket->Lock();
    try {
      sockets_.push_back(socket);
    } catch (...) {
      socket->Unlock();
      throw;
    }
  }
  void Reset() {}
  void Release() {
    for (KovraSocket* socket : sockets_) socket->Unlock();
    delete this;
  }
  std::vector<KovraSocket*> const& sockets() const { return sockets_; }

 private:
  std::vector<KovraSocket*> sockets_;
};

// Keeps the main endpoint alive while one of its operations may give back the last lock.
class KeepAlive {
 public:
  explicit KeepAlive(MainSocket* main) : main_(main) { main_->Lock(); }
  ~KeepAlive() { main_->Unlock(); }
  KeepAlive(KeepAlive const&) = delete;
  KeepAlive& operator=(KeepAlive const&) = delete;

 private:
  MainSocket* main_;
};

}  // namespace

int32_t ShelterThread::proc() {
  owner_->ShelterThreadProc();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Lifetime

MainSocket* MainSocket::instance() {
  Hold guard(*csMain_);
  if (mainSocket_ == nullptr) {
    RealSocket* endpoint = new RealSocket(false);
    MainSocket* main;
    try {
      main = new MainSocket(endpoint);
    } catch (...) {
      endpoint->Close();
      endpoint->Release();
      throw;
    }
    mainSocket_ = main;
    main->start();
  } else {
    // An endpoint that found no free port binds on a later use, once one is free.
    (void)mainSocket_->ensureBound();
  }
  return mainSocket_;
}

bool MainSocket::ensureBound() {
  RealSocket* endpoint = this->endpoint();
  if (endpoint == nullptr) return false;
  if (endpoint->IsOpen()) return true;
  if (binding_.exchange(true, std::memory_order_acq_rel)) return false;
  bool const open = endpoint->RetryOpen() == S_OK;
  binding_.store(false, std::memory_order_release);
  return open;
}

void MainSocket::shutdownCurrent() {
  MainSocket* main;
  {
    Hold guard(*csMain_);
    main = mainSocket_;
  }
  if (main != nullptr) main->shutdown();
}

MainSocket::MainSocket(RealSocket* endpoint) : endpoint_(endpoint) {
  kovra::KovraOEM* settings = kovra::KovraOEM::getInstance();
  try {
    vendor_ = settings->getVendor();
  } catch (...) {
    settings->Release();
    throw;
  }
  settings->Release();
}

MainSocket::~MainSocket() {
  if (destroyEvent_) destroyEvent_->set();
}

void MainSocket::start() {
  if (opened_ == 0) {
    opened_ = 1;
    // Without a port nothing is received; the connect machine still runs and reports its
    // failures on schedule.
    (void)endpoint()->Open(this, false, true);
  }
  stop_.store(0, std::memory_order_release);
  ShelterThread* shelter = new ShelterThread(this);
  try {
    shelter->start("MainSocket.Shelter", k_SHELTER_STACK);
  } catch (...) {
    delete shelter;
    throw;
  }
  shelter_ = shelter;
}

void MainSocket::stop() {
  if (shelter_ != nullptr) {
    stop_.store(1, std::memory_order_release);
    shelterEvent_.set();
    delete shelter_;
    shelter_ = nullptr;
  }
  RealSocket* endpoint = endpoint_.load(std::memory_order_acquire);
  if (endpoint != nullptr) {
    endpoint->Close();  // every peer disconnected with E_ABORT
    endpoint_.store(nullptr, std::memory_order_release);
    endpoint->Release();
  }
}

void MainSocket::shutdown() {
  {
    Hold guard(*csMain_);
    if (mainSocket_ == this) mainSocket_ = nullptr;
  }
  stop();
  std::shared_ptr<qx::kel::osdep::Event> destroyed = std::make_shared<qx::kel::osdep::Event>(true, false);
  destroyEvent_ = destroyed;
  Unlock();  // the singleton's own lock; the object may be gone from here on
  destroyed->waitTimeout(k_SHUTDOWN_WAIT_MS);
}

void MainSocket::Lock() { lockCount_.fetch_add(1, std::memory_order_acq_rel); }

void MainSocket::Unlock() {
  if (lockCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// ---------------------------------------------------------------------------------------------
// The owner of the UDP endpoint

void MainSocket::ReceivePacket(sockaddr_in sender, KovraPacket& packet, int length) {
  if (length <= 0) return;
  uint32_t const size = static_cast<uint32_t>(length);
  if (packet.type() == KovraPacket::k_CONNECT_REPLY) {
    connectpacket::Reply reply;
    if (!connectpacket::ParseReply(packet.bytes, size, reply)) return;
    queueSideband(reply.serverSocketId, sender, packet, length);
  } else if (packet.type() == KovraPacket::k_ERROR_REPLY) {
    connectpacket::ErrorReply error;
    if (!connectpacket::ParseErrorReply(packet.bytes, size, error)) return;
    // Keyed by the refused attempt, so that refusals of two attempts to one peer do not replace
    // each other while they wait.
    queueSideband(error.attemptId, sender, packet, length);
  }
}

void MainSocket::ProcessPacket(sockaddr_in sender, KovraPacket& packet, int length) {
  if (packet.type() == KovraPacket::k_CONNECT_REPLY) {
    processReply(sender, packet, length);
  } else if (packet.type() == KovraPacket::k_ERROR_REPLY) {
    processErrorReply(sender, packet, length);
  }
}

void MainSocket::SockConnLost(Distributor* /*peer*/, WideString const& /*serviceKey*/, int32_t /*code*/) {}

void MainSocket::ConnectionLost(Distributor* peer, int32_t code) {
  RealSocket* endpoint = endpoint_.load(std::memory_order_acquire);
  if (endpoint == nullptr || peer == nullptr) return;
  Hold connecting(connectingLock_);
  SocketCollector* list = nullptr;
  peer->GetAllSockets(&list);
  try {
    for (KovraSocket* socket : list->sockets()) endpoint->QueueSocketReset(socket, code);
  } catch (...) {
    list->Release();
    throw;
  }
  list->Release();
}

// ---------------------------------------------------------------------------------------------
// Connecting sockets

void MainSocket::addConnecting(ClientSocket* socket) {
  {
    Hold connecting(connectingLock_);
    if ((socket->flags() & ClientSocket::k_FLAG_CONNECTING) == 0 && !socket->IsClosed()) {
      socket->Lock();
      try {
        connecting_.push_back(socket);
      } catch (...) {
        socket->Unlock();
        throw;
      }
      socket->setFlags(ClientSocket::k_FLAG_CONNECTING);
    }
  }
  shelterEvent_.set();
}

void MainSocket::unlinkConnecting(ClientSocket* socket) {
  if ((socket->flags() & ClientSocket::k_FLAG_CONNECTING) == 0) return;
  auto it = std::find(connecting_.begin(), connecting_.end(), socket);
  if (it != connecting_.end()) connecting_.erase(it);
  socket->clearFlags(ClientSocket::k_FLAG_CONNECTING);
  socket->Unlock();
}

void MainSocket::removeConnecting(ClientSocket* socket) {
  KeepAlive alive(this);
  ServerAds* browser = nullptr;
  {
    Hold connecting(connectingLock_);
    unlinkConnecting(socket);
    Hold list(browserLock_);
    browser = socket->detachBrowser();
  }
  if (browser != nullptr) browser->Release();
}

ClientSocket* MainSocket::takeConnecting(sockaddr_in const& sender, uint16_t attemptId) {
  Hold connecting(connectingLock_);
  for (auto it = connecting_.begin(); it != connecting_.end(); ++it) {
    ClientSocket* socket = *it;
    if (socket->IsClosed() || !socket->isAnsweredBy(sender, attemptId)) continue;
    // Only a socket that waits for this reply on an open stream takes it: a late reply must not
    // mark a socket connected that has been reset or has moved on.
    if (socket->State() != 3) continue;
    Distributor* stream = socket->getDistributor();
    bool const open = stream != nullptr && !stream->IsClosing();
    if (stream != nullptr) stream->Release();
    if (!open) continue;
    connecting_.erase(it);
    socket->clearFlags(ClientSocket::k_FLAG_CONNECTING);
    return socket;  // the list's lock passes to the caller
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Browsers of server ads

ServerAds* MainSocket::findServerAds(WideString const& hostName) {
  for (ServerAds* browser : browsers_) {
    if (browser->HasHostName(hostName)) {
      browser->AddRef();
      return browser;
    }
  }
  return nullptr;
}

ServerAds* MainSocket::getServerAds(WideString const& hostName) {
  ServerAds* browser;
  bool made = false;
  {
    Hold list(browserLock_);
    browser = findServerAds(hostName);
    if (browser == nullptr) {
      browser = new ServerAds(this, hostName);
      try {
        browsers_.push_back(browser);
      } catch (...) {
        // Not listed: its release must not look for it in the list.
        browser->Release();
        throw;
      }
      made = true;
    }
  }
  if (made) {
    try {
      browser->StartNameLookup();
    } catch (...) {
      browser->Release();
      throw;
    }
  }
  return browser;
}

bool MainSocket::attachServerAds(ClientSocket* socket) {
  ServerAds* unused = nullptr;
  {
    Hold list(browserLock_);
    if ((socket->flags() & ClientSocket::k_FLAG_HAS_BROWSER) != 0) return true;
    ServerAds* browser = getServerAds(socket->hostName());
    if (!socket->IsClosed()) {
      socket->attachBrowser(browser);
      return true;
    }
    unused = browser;
  }
  unused->Release();
  return false;
}

ServerAds* MainSocket::serverAdsOf(ClientSocket* socket) {
  Hold list(browserLock_);
  ServerAds* const browser = socket->browser();
  if ((socket->flags() & ClientSocket::k_FLAG_HAS_BROWSER) == 0 || browser == nullptr) return nullptr;
  browser->AddRef();
  return browser;
}

void MainSocket::removeServerAds(ServerAds* browser) {
  Hold list(browserLock_);
  auto it = std::find(browsers_.begin(), browsers_.end(), browser);
  if (it != browsers_.end()) browsers_.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Sessions

void MainSocket::addSession(oru::Session* session) {
  Hold sessions(*sessionLock_);
  sessions_->push_back(session);
}

void MainSocket::removeSession(oru::Session* session) {
  Hold sessions(*sessionLock_);
  sessions_->erase(std::remove(sessions_->begin(), sessions_->end(), session), sessions_->end());
}

oru::Session* MainSocket::findSession(IKovraSession const* session) {
  // Sessions list themselves here when they are made; an object that is not one of them makes
  // the socket connect as one without a session.
  Hold hold(*sessionLock_);
  for (oru::Session* s : *sessions_)
    if (s->isKovraFace(session)) return s;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Sideband

void MainSocket::queueSideband(uint32_t id, sockaddr_in const& sender, KovraPacket const& packet, int length) {
  SidebandPacket record(id, sender, packet, length);
  {
    Hold sideband(sidebandLock_);
    if (!sideband_.Push(record)) return;
  }
  shelterEvent_.set();
}

void MainSocket::deliverSideband() {
  std::list<SidebandPacket> taken;
  {
    Hold sideband(sidebandLock_);
    if (sideband_.empty()) return;
    sideband_.TakeAll(taken);
  }
  for (SidebandPacket& record : taken) {
    try {
      record.Deliver(this);
    } catch (...) {
      // The socket the reply was for goes on waiting and tries again on schedule.
      qx::kel::osdep::ReportCaughtException("the reply is dropped");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Test seam

MainSocket* MainSocketTesting::Current() {
  Hold guard(*MainSocket::csMain_);
  return MainSocket::mainSocket_;
}

uint32_t MainSocketTesting::ShelterWaiters(MainSocket& m) {
  return qx::kel::osdep::testing::waitingTasks(m.shelterEvent_);
}

size_t MainSocketTesting::ConnectingCount(MainSocket& m) {
  Hold connecting(m.connectingLock_);
  return m.connecting_.size();
}

size_t MainSocketTesting::BrowserCount(MainSocket& m) {
  Hold list(m.browserLock_);
  return m.browsers_.size();
}

size_t MainSocketTesting::SidebandCount(MainSocket& m) {
  Hold sideband(m.sidebandLock_);
  return m.sideband_.size();
}
