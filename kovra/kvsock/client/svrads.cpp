#include "kovra/kvsock/client/svrads.h"

#include <vector>

#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/client/msock.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/CallQPC.h"

namespace {

constexpr char16_t k_DIRECTORY_NAME[] = u"KovraClassifieds";
constexpr char16_t k_DIRECTORY_TYPE[] = u"CLASSADS";
constexpr uint16_t k_DIRECTORY_PORT = RealSocket::k_WELL_KNOWN_PORT;
constexpr uint32_t k_LOOKUP_STACK = 32768;

constexpr uint8_t k_VERSION_ANSWER = 0xFE;
constexpr uint8_t k_VERSION_NONE = 0xFF;
constexpr uint8_t k_LIST_OLD = 0x84;
constexpr uint8_t k_LIST_NEW = 0x8E;

qx::kel::osdep::CallQPC const g_lookupClock;

uint32_t NowSeconds() {
  return static_cast<uint32_t>(g_lookupClock(qx::kel::osdep::CallQPC::k_SECONDS));
}

using Hold = qx::kel::CriticalSectionLock;

bool IsDirectory(qx::kel::WideString const& name, qx::kel::WideString const& type) {
  return qx::kel::osdep::CompareNoCase(name.c_str(), k_DIRECTORY_NAME) == 0 &&
         qx::kel::osdep::CompareNoCase(type.c_str(), k_DIRECTORY_TYPE) == 0;
}

}  // namespace

int32_t GetIKovraServerAds(char16_t const* hostName, IKovraServerAds** serverAds) {
  if (serverAds == nullptr) return E_INVALIDARG;
  *serverAds = nullptr;
  if (hostName == nullptr) return E_INVALIDARG;
  // An empty name gets its browser too, whose lookup fails with 0x8ABC0008.
  ServerAds* browser = MainSocket::instance()->getServerAds(qx::kel::WideString(hostName));
  *serverAds = browser;
  return 1;
}

int32_t LookupThread::proc() {
  owner_->runLookup();
  return 0;
}

ServerAds::ServerAds(MainSocket* main, WideString const& hostName) : mainSocket_(main), hostName_(hostName) {
  mainSocket_->Lock();
}

ServerAds::~ServerAds() = default;

int32_t ServerAds::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IKOVRASOCKETRECEIVER) {
    *out = static_cast<IKovraSocketReceiver*>(this);
  } else if (iid == IID_IKOVRASERVERADS) {
    *out = static_cast<IKovraServerAds*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t ServerAds::AddRef() { return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint32_t ServerAds::Release() {
  IKovraSocket* taken = nullptr;
  uint32_t count;
  {
    // Under the browser-list lock, so that a browser found in the list is never one whose count
    // has reached 0.
    Hold list(mainSocket_->browserListLock());
    count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0 || (count == 1 && directorySocket_ != nullptr)) {
      taken = directorySocket_;
      directorySocket_ = nullptr;
      Hold own(lock_);
      hostName_ = WideString();
      leaving_ = true;  // no longer found by name, the empty name included
    }
  }
  if (taken != nullptr) {
    // The socket's own reference on this browser goes with it and ends the browser.
    taken->Release();
    return count;
  }
  if (count == 0) {
    MainSocket* main = mainSocket_;
    main->removeServerAds(this);
    delete lookupThread_;  // waits for a running lookup
    lookupThread_ = nullptr;
    delete this;
    main->Unlock();
  }
  return count;
}

// ---------------------------------------------------------------------------------------------
// Name lookup

void ServerAds::StartNameLookup() {
  Hold list(mainSocket_->browserListLock());
  {
    Hold own(lock_);
    if (peerAddress_ != 0) return;
  }
  if (forceLookup_) {
    forceLookup_ = false;
  } else {
    Hold own(lock_);
    if (NowSeconds() - lastLookupTime_ < k_LOOKUP_INTERVAL_S) return;
  }
  if (lookupThread_ != nullptr) {
    bool running;
    {
      Hold own(lock_);
      running = lookupRunning_;
    }
    if (running) return;
    // The finished lookup's object goes now; the new lookup starts at a later call.
    delete lookupThread_;
    lookupThread_ = nullptr;
    return;
  }
  {
    Hold own(lock_);
    lookupRunning_ = true;
    status_ = 0;
  }
  lookupDone_.reset();
  lookupThread_ = new LookupThread(this);
  try {
    lookupThread_->start("ServerAds.Lookup", k_LOOKUP_STACK);
  } catch (...) {
    // Nothing runs: undo, so that waiters do not wait for a lookup that never ends and the next
    // call tries again at once.
    delete lookupThread_;
    lookupThread_ = nullptr;
    {
      Hold own(lock_);
      lookupRunning_ = false;
      status_ = qx::kel::KV_E_HOST_NOT_RESOLVED;
    }
    forceLookup_ = true;
    lookupDone_.set();
    throw;
  }
}

void ServerAds::runLookup() {
  WideString name;
  {
    Hold own(lock_);
    name = hostName_;
  }
  uint32_t address = 0;
  int32_t rc = E_FAIL;
  try {
    if (!name.empty()) rc = ResolveHostAddress(name.c_str(), &address);
  } catch (...) {
    // The lookup ends all the same, as one that failed: its waiters must not wait for good.
    qx::kel::osdep::ReportCaughtException("the host name is not resolved");
    rc = E_FAIL;
  }
  {
    Hold own(lock_);
    if (rc >= 0 && address != 0) {
      peerAddress_ = address;
    } else {
      status_ = qx::kel::KV_E_HOST_NOT_RESOLVED;
    }
    lastLookupTime_ = NowSeconds();
    lookupRunning_ = false;
  }
  mainSocket_->wakeShelter();
  lookupDone_.set();
}

int32_t ServerAds::WaitForNameLookup() {
  if (GetPeerAddress() != 0) return 1;
  StartNameLookup();
  lookupDone_.wait();
  return 1;
}

uint32_t ServerAds::GetPeerAddress() {
  Hold own(lock_);
  return peerAddress_;
}

int32_t ServerAds::GetLookupStatus() {
  Hold own(lock_);
  return status_;
}

bool ServerAds::HasHostName(WideString const& hostName) {
  Hold own(lock_);
  return !leaving_ && hostName_ == hostName;
}

// ---------------------------------------------------------------------------------------------
// The directory connection

bool ServerAds::wantsDirectorySocket() { return GetPeerAddress() != 0 && directorySocket_ == nullptr; }

void ServerAds::DoServicesLookup() {
  {
    Hold list(mainSocket_->browserListLock());
    if (!wantsDirectorySocket()) return;
  }
  WideString host;
  {
    Hold own(lock_);
    host = hostName_;
  }
  // The socket is made before the main endpoint's locks are taken (making it takes its message
  // lock, which comes first), and handed to the connect machine under them only if no other
  // caller has made one meanwhile. A failure leaves the browser without a directory connection;
  // a later call tries again.
  if (host.empty()) return;
  MainSocket* main = MainSocket::instance();
  ClientSocket* made = MakeClientSocket(main, nullptr, host.c_str(), k_DIRECTORY_NAME, k_DIRECTORY_TYPE, this, false);
  IKovraSocket* socket = static_cast<IKovraSocketNoBlock*>(made);
  {
    Hold connecting(mainSocket_->connectingLock());
    Hold list(mainSocket_->browserListLock());
    if (wantsDirectorySocket()) {
      directorySocket_ = socket;
      socket = nullptr;
      main->addConnecting(made);
    }
  }
  if (socket != nullptr) socket->Release();  // never seen by the connect machine: nothing was sent
}

IKovraSocket* ServerAds::takeDirectorySocket() {
  Hold list(mainSocket_->browserListLock());
  if (directorySocket_ != nullptr) directorySocket_->AddRef();
  return directorySocket_;
}

void ServerAds::Status(uint32_t state, uint32_t /*error*/, uint32_t /*elapsedMs*/) {
  if (state == 4) {
    {
      Hold own(lock_);
      status_ = 0;
    }
    if (IKovraSocket* socket = takeDirectorySocket()) {
      static uint8_t const k_SYNCH[] = {0xFD, 0x04, 0x01, 0x02, 0x03, 0x04};
      socket->Send(k_SYNCH, sizeof k_SYNCH, 0xFFFFFFFFu);
      socket->Release();
    }
  } else if (state == 5) {
    notifyBrowsers([](IServerCallBack* b) { b->AdsLost(qx::kel::KV_E_CLOSED); });
    {
      Hold own(lock_);
      status_ = qx::kel::KV_E_CLOSED;
      awaitingFirstList_ = true;
    }
    replyEvent_.reset();
  }
}

void ServerAds::OnAccessTokenChange(IAccessToken const* /*token*/) {}

void ServerAds::SendListRequest(uint32_t version) {
  static uint8_t const k_OLD_REQUEST[] = {0x04};
  static uint8_t const k_NEW_REQUEST[] = {0x18, 0x00};
  if (IKovraSocket* socket = takeDirectorySocket()) {
    if (version <= 2) {
      socket->Send(k_OLD_REQUEST, sizeof k_OLD_REQUEST, 0xFFFFFFFFu);
    } else {
      socket->Send(k_NEW_REQUEST, sizeof k_NEW_REQUEST, 0xFFFFFFFFu);
    }
    socket->Release();
  }
}

void ServerAds::Receive(qx::kel::AutoBuffer& message) {
  uint32_t const size = message.size();
  if (size == 0) return;
  uint8_t const* bytes = message.data();
  uint8_t const* const end = bytes + size;
  switch (bytes[0]) {
    case k_VERSION_ANSWER:
      if (size < 3) return;
      SendListRequest(bytes[2]);
      return;
    case k_VERSION_NONE:
      SendListRequest(1);
      return;
    case k_LIST_OLD:
    case k_LIST_NEW: {
      bool const newForm = bytes[0] == k_LIST_NEW;
      // The new form skips one byte after the type; a message without it holds an empty map.
      uint8_t const* cursor = bytes + 1;
      if (newForm) cursor = size >= 2 ? bytes + 2 : end;
      // Only a list read whole replaces the host's list: one that is cut short, malformed or
      // holds another number of entries than its count is not the host's list, and is dropped.
      AdsMap incoming;
      if (!incoming.Deserialize(cursor, end, newForm ? AdsMap::k_NEW_FORM : AdsMap::k_OLD_FORM)) return;
      ads_.swap(incoming);
      bool first;
      {
        Hold own(lock_);
        first = awaitingFirstList_;
        awaitingFirstList_ = false;
      }
      if (first) {
        replyEvent_.set();
      } else {
        notifyBrowsers([](IServerCallBack* b) { b->AdsChanged(); });
      }
      mainSocket_->wakeShelter();
      return;
    }
    default:
      return;
  }
}

template <class Call>
void ServerAds::notifyBrowsers(Call call) {
  // The lock is held across the calls, so that a callback removed by another thread is not
  // called once its removal has returned; the walk goes over a copy, so that a callback may add
  // or remove callbacks from inside its call.
  Hold callbacks(browsersLock_);
  std::vector<IServerCallBack*> const snapshot(browsers_.begin(), browsers_.end());
  for (IServerCallBack* b : snapshot) {
    if (browsers_.count(b) != 0) call(b);
  }
}

int32_t ServerAds::InsertBrowser(IServerCallBack* browser) {
  Hold callbacks(browsersLock_);
  return browsers_.insert(browser).second ? S_OK : E_FAIL;
}

void ServerAds::RemoveBrowser(IServerCallBack* browser) {
  Hold callbacks(browsersLock_);
  browsers_.erase(browser);
}

int32_t ServerAds::WaitReply(CBuffer& reply) {
  MultiWaitEvent* events[2] = {&replyEvent_, reply.abortEvent};
  int const which = WaitForMultipleEvents(2, events, 0, k_WAIT_REPLY_MS);
  switch (which) {
    case 0: {
      Hold list(*reply.listLock);
      ads_.Enumerate(*reply.list);
      return S_OK;
    }
    case 1:
      return E_ABORT;
    case -1:
      return qx::kel::KV_E_TIMEOUT;
    default:
      return E_FAIL;
  }
}

// ---------------------------------------------------------------------------------------------
// Port lookups

int32_t ServerAds::GetServicePort(WideString const& serviceName, WideString const& serviceType, uint16_t& port) {
  if (IsDirectory(serviceName, serviceType)) {
    port = k_DIRECTORY_PORT;
    return S_OK;
  }
  return ads_.GetSlot(serviceName, serviceType, 1, port);
}

bool ServerAds::LookupPort(WideString const& serviceName, WideString const& serviceType, uint16_t slot,
                           uint32_t& address, uint16_t& port) {
  uint16_t found = 0;
  if (IsDirectory(serviceName, serviceType)) {
    if (slot != 1) return false;
    found = k_DIRECTORY_PORT;
  } else if (ads_.GetSlot(serviceName, serviceType, slot, found) < 0) {
    return false;
  }
  Hold list(mainSocket_->browserListLock());
  if (directorySocket_ == nullptr) return false;
  // The host's own address: the directory socket's peer address is 0 between its attempts.
  uint32_t const host = GetPeerAddress();
  if (host == 0) return false;
  address = host;
  port = found;
  return true;
}

bool ServerAds::GetStatus(int32_t& status) {
  Hold own(lock_);
  status = status_;
  return replyEvent_.tryWait();
}

qx::kel::Vector<ServiceDataRecord> ServerAds::GetServiceData() {
  qx::kel::Vector<ServiceDataRecord> records;
  ads_.Export(records, true, true);
  return records;
}

bool ServerAdsTesting::HasDirectorySocket(ServerAds& b) {
  Hold list(b.mainSocket_->browserListLock());
  return b.directorySocket_ != nullptr;
}

bool ServerAdsTesting::HasLookupThread(ServerAds& b) {
  Hold list(b.mainSocket_->browserListLock());
  return b.lookupThread_ != nullptr;
}

bool ServerAdsTesting::LookupRunning(ServerAds& b) {
  Hold own(b.lock_);
  return b.lookupRunning_;
}
