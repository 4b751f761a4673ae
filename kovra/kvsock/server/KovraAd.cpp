#include "kovra/kvsock/server/KovraAd.h"

#include <atomic>
#include <utility>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/KovraSocketList.h"
#include "kovra/kvsock/endpoint/BroadcastSocket.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvstatic/vardata.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/SerializeToBuffer.h"

using namespace qx::kel;  // result codes
#include "qx/kel/osdep/HostInfo.h"

// ---------------------------------------------------------------------------------------------
// The registration exchange with the local directory
// ---------------------------------------------------------------------------------------------

namespace directoryreg {

namespace {

// A blocking client socket, with no session and no receiver, to the directory of this host.
int32_t ClientConnector(IKovraSocket*& socket) {
  socket = nullptr;
  int32_t rc = NewClientSocket(nullptr, qx::kel::osdep::GetCachedHostName().c_str(), k_CLASSADS_NAME,
                               k_CLASSADS_TYPE, nullptr, socket);
  if (Failed(rc) && socket != nullptr) {
    socket->Release();
    socket = nullptr;
  }
  return rc;
}

std::atomic<Connector> g_connector{nullptr};

}  // namespace

void SetConnectorForTesting(Connector connector) { g_connector.store(connector, std::memory_order_release); }

bool IsDirectoryService(Key const& name, Key const& type) {
  return name == k_CLASSADS_NAME && type == k_CLASSADS_TYPE;
}

qx::kel::AutoBuffer BuildRequest(Request request, Key const& name, Key const& type, AdMapValue const& value) {
  qx::kel::AutoBuffer message;
  uint8_t header[2] = {0, 0};
  uint32_t headerSize = 1;
  int form = AdsMap::k_OLD_FORM;
  switch (request) {
    case Request::RegisterKovra: header[0] = 0x01; break;
    case Request::RemoveKovra: header[0] = 0x02; break;
    case Request::RegisterNonKovra:
      header[0] = 0x16;
      headerSize = 2;
      form = AdsMap::k_NEW_FORM;
      break;
    case Request::RemoveNonKovra:
      header[0] = 0x17;
      headerSize = 2;
      form = AdsMap::k_NEW_FORM;
      break;
  }
  message.append(header, headerSize);
  AdsMap::SerializeEntry(message, name, type, value, form);
  return message;
}

int32_t ReadRegisterAnswer(qx::kel::AutoBuffer const& answer) {
  if (answer.size() == 0 || answer.data()[0] != 0xFF) return S_OK;
  if (answer.size() < 5) return QX_E_DESERIALIZATION;  // a code that is cut short
  return qx::kel::FromLittleEndian<int32_t>(answer.data() + 1);
}

int32_t Exchange(qx::kel::AutoBuffer& message, uint32_t sendTimeoutMs, uint32_t receiveTimeoutMs,
                 int32_t* connectResult) {
  Connector connector = g_connector.load(std::memory_order_acquire);
  IKovraSocket* socket = nullptr;
  int32_t rc = connector != nullptr ? connector(socket) : ClientConnector(socket);
  if (Succeeded(rc) && socket == nullptr) rc = E_FAIL;
  if (connectResult != nullptr) *connectResult = rc;
  if (Failed(rc)) return rc;
  // A request that could not be sent gets no answer: waiting for one would only add a time-out.
  rc = socket->Send(message, sendTimeoutMs);
  if (Succeeded(rc)) rc = socket->Receive(message, receiveTimeoutMs);
  socket->Release();
  return rc;
}

}  // namespace directoryreg

// ---------------------------------------------------------------------------------------------
// Non-Kovra entries
// ---------------------------------------------------------------------------------------------

int32_t KovraAd::RegisterNonKovra(Key const& name, Key const& type, AdMapValue const& value) {
  using namespace directoryreg;
  if (IsDirectoryService(name, type)) return S_OK;
  qx::kel::AutoBuffer message = BuildRequest(Request::RegisterNonKovra, name, type, value);
  int32_t rc = Exchange(message, REGISTER_TIMEOUT, REGISTER_TIMEOUT);
  if (Failed(rc)) return rc;
  return ReadRegisterAnswer(message);
}

void KovraAd::UnregisterNonKovra(KovraAd* service, Key const& name, Key const& type, AdMapValue const& value) {
  using namespace directoryreg;
  if (IsDirectoryService(name, type)) return;
  if (service == nullptr || !service->holdsPublisher_) return;
  qx::kel::AutoBuffer message = BuildRequest(Request::RemoveNonKovra, name, type, value);
  (void)Exchange(message, KovraAdsManager::UNREGISTER_TIMEOUT, KovraAdsManager::UNREGISTER_TIMEOUT);
}

// ---------------------------------------------------------------------------------------------
// The advertised service
// ---------------------------------------------------------------------------------------------

namespace {

constexpr char16_t k_PING_TIMEOUT[] = u"KOVRA_PING_TIMEOUT";
constexpr char16_t k_DISCONNECT_TIMEOUT[] = u"KOVRA_DISCONNECT_TIMEOUT";
constexpr char16_t k_COALESCING[] = u"KOVRASOCK_COALESCING";
constexpr char16_t k_TRANSMIT_WINSIZE[] = u"TRANSMIT_WINSIZE";
constexpr char16_t k_RECEIVE_WINSIZE[] = u"RECEIVE_WINSIZE";

enum class Attribute { None, Ping, Disconnect, Coalescing, Transmit, Receive };

Attribute AttributeOf(char16_t const* name) {
  KovraAd::Key const key(name);
  if (key == k_PING_TIMEOUT) return Attribute::Ping;
  if (key == k_DISCONNECT_TIMEOUT) return Attribute::Disconnect;
  if (key == k_COALESCING) return Attribute::Coalescing;
  if (key == k_TRANSMIT_WINSIZE) return Attribute::Transmit;
  if (key == k_RECEIVE_WINSIZE) return Attribute::Receive;
  return Attribute::None;
}

// Truncation toward zero into 0..limit: negative numbers and NaN give 0, larger ones the limit.
uint32_t ToUnsigned(double d, uint32_t limit) {
  if (!(d > 0.0)) return 0;
  if (d >= static_cast<double>(limit)) return limit;
  return static_cast<uint32_t>(d);
}

}  // namespace

// Makes a service of the kind and hands it out only once it is advertised; a failure (result or
// exception) releases it again.
int32_t KovraAd::Create(Kind kind, char16_t const* serviceName, char16_t const* serviceType,
                        char16_t const* valueName, char16_t const* valueType, uint8_t const* data, uint32_t length,
                        uint16_t slot, uint16_t port, IKovraPublisher* publisher, IKovraAd*& ad) {
  ad = nullptr;
  KovraAd* service = new KovraAd();
  int32_t rc;
  try {
    rc = service->Init(kind, serviceName, serviceType, valueName, valueType, data, length, slot, port, publisher);
  } catch (...) {
    service->Release();
    throw;
  }
  if (Failed(rc)) {
    service->Release();
    return rc;
  }
  ad = service;
  return rc;
}

int32_t KovraAd::newKovraAd(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                            char16_t const* valueType, unsigned char const* data, uint32_t length,
                            IKovraPublisher* publisher, IKovraAd*& ad) {
  return Create(Kind::Private, serviceName, serviceType, valueName, valueType, data, length, 0, 0, publisher, ad);
}

int32_t KovraAd::newKovraAdEx(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                              char16_t const* valueType, unsigned char const* data, uint32_t length,
                              IKovraPublisher* publisher, IKovraAd*& ad) {
  return Create(Kind::Shared, serviceName, serviceType, valueName, valueType, data, length, 0, 0, publisher, ad);
}

int32_t KovraAd::newNonKovraAd(char16_t const* serviceName, char16_t const* serviceType, char16_t const* valueName,
                               char16_t const* valueType, qx::kel::BufferWrapper const& data, uint16_t slot,
                               uint16_t port, IKovraPublisher& publisher, IKovraAd*& ad) {
  return Create(Kind::NonKovra, serviceName, serviceType, valueName, valueType, data.data, data.length, slot, port,
                &publisher, ad);
}

KovraAd::~KovraAd() {
  if (holdsPublisher_) {
    if (IKovraPublisher* publisher = publisher_.load(std::memory_order_acquire)) publisher->Release();
  }
  if (manager_ != nullptr) manager_->Release();
}

int32_t KovraAd::Init(Kind kind, char16_t const* serviceName, char16_t const* serviceType,
                      char16_t const* valueName, char16_t const* valueType, uint8_t const* data, uint32_t length,
                      uint16_t slot, uint16_t port, IKovraPublisher* publisher) {
  if (Key(serviceType) == k_INVALID_SERVICE_TYPE) return E_INVALIDARG;
  // Every connection to the service is decided by its publisher: there is no service without one.
  if (publisher == nullptr) return E_INVALIDARG;
  if (data == nullptr) length = 0;

  name_ = serviceName;
  type_ = serviceType;
  value_.assign(1, 0, Key(valueName), Key(valueType), data, length);
  if (kind == Kind::NonKovra) {
    value_.setSlot(slot, port);
    disconnectTimeout_.store(0, std::memory_order_release);
  }
  publisher_.store(publisher, std::memory_order_release);

  if (kind == Kind::NonKovra) {
    int32_t rc = RegisterNonKovra(name_, type_, value_);
    if (Succeeded(rc)) {
      KeepPublisher();
    } else {
      ForgetPublisher();
    }
    return rc;
  }
  return AttachToAdsManager(kind == Kind::Private);
}

int32_t KovraAd::AttachToAdsManager(bool privateManager) {
  bool const directory = directoryreg::IsDirectoryService(name_, type_);
  manager_ = KovraAdsManager::Create(privateManager, name_.c_str(), directory);
  sharedManager_ = !privateManager;
  if (manager_ == nullptr) {
    ForgetPublisher();
    return E_FAIL;
  }
  std::lock_guard<std::mutex> registering(registrationLock_);
  int32_t rc = directoryreg::RegisterAd(manager_, this, name_, type_, value_);
  if (Succeeded(rc)) {
    KeepPublisher();
    registered_.store(true, std::memory_order_release);
  } else {
    ForgetPublisher();
  }
  return rc;
}

void KovraAd::RenewRegistrations() {
  std::vector<Alias> names;
  std::lock_guard<std::mutex> registering(registrationLock_);
  if (IsReleased()) return;
  if (registered_.load(std::memory_order_acquire) && !unregistered_.load(std::memory_order_acquire)) {
    names.push_back(Alias{name_, type_, value_, true});
  }
  {
    qx::kel::CriticalSectionLock hold(aliasLock_);
    for (Alias const& alias : aliases_) {
      if (alias.kovra) names.push_back(alias);
    }
  }
  for (Alias const& entry : names) {
    if (AdsMap::MakeKey(entry.name, entry.type) == CLASSADS_SERVICE) continue;
    directoryreg::RenewAd(entry.name, entry.type, entry.value);
  }
}

void KovraAd::KeepPublisher() {
  if (IKovraPublisher* publisher = publisher_.load(std::memory_order_acquire)) {
    publisher->AddRef();
    holdsPublisher_ = true;
  }
}

void KovraAd::ForgetPublisher() { publisher_.store(nullptr, std::memory_order_release); }

int32_t KovraAd::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IKOVRAAD) {
    *out = static_cast<IKovraAd*>(this);
  } else if (iid == IID_IKOVRAATTRIBUTE) {
    *out = static_cast<IKovraAttribute*>(this);
  } else if (iid == IID_INONKOVRAAD) {
    *out = static_cast<oru::INonKovraAd*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t KovraAd::AddRef() { return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint32_t KovraAd::Release() {
  uint32_t count = refCount_.load(std::memory_order_acquire);
  do {
    if (count == 0) return 0;  // a release too many changes nothing
  } while (!refCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel));
  if (count - 1 != 0) return count - 1;

  RemoveEverything();
  released_.store(true, std::memory_order_release);
  unregistered_.store(true, std::memory_order_release);
  Unlock();
  return 0;
}

void KovraAd::RemoveEverything() {
  std::vector<Alias> aliases;
  {
    qx::kel::CriticalSectionLock hold(aliasLock_);
    aliases.swap(aliases_);
  }
  // Removals report nothing: whatever the directory answers, the service ends here.
  auto quietly = [](auto&& removal) {
    try {
      removal();
    } catch (...) {
    }
  };
  if (manager_ != nullptr) {
    std::lock_guard<std::mutex> registering(registrationLock_);
    // From here on no renewal lists the own name again.
    bool const listed = !unregistered_.exchange(true, std::memory_order_acq_rel);
    for (Alias& alias : aliases) {
      if (alias.kovra) quietly([&] { directoryreg::UnregisterAd(manager_, this, alias.name, alias.type, alias.value); });
    }
    if (listed) {
      quietly([&] { directoryreg::UnregisterAd(manager_, this, name_, type_, value_); });
    }
    // No table may keep a pointer to a service that is about to be destroyed.
    manager_->RemoveAllKeysOf(this);
  } else if (value_.slot[0] == 0) {
    quietly([&] { UnregisterNonKovra(this, name_, type_, value_); });
  }
  for (Alias& alias : aliases) {
    if (!alias.kovra) quietly([&] { UnregisterNonKovra(this, alias.name, alias.type, alias.value); });
  }
}

bool KovraAd::HoldsKey(Key const& name, Key const& type) {
  KovraAd* holder = manager_->FindKovraAd(AdsMap::MakeKey(name, type));
  if (holder == nullptr) return false;
  bool const ours = holder == this;
  holder->Unlock();
  return ours;
}

bool KovraAd::FindAlias(Key const& name, Key const& type, bool kovra, AdMapValue* value, bool erase) {
  qx::kel::CriticalSectionLock hold(aliasLock_);
  for (auto it = aliases_.begin(); it != aliases_.end(); ++it) {
    if (it->kovra == kovra && it->name == name && it->type == type) {
      if (value != nullptr) *value = it->value;
      if (erase) aliases_.erase(it);
      return true;
    }
  }
  return false;
}

int32_t KovraAd::GetSockets(IKovraSockets*& sockets) {
  sockets = nullptr;
  if (value_.slot[0] == 0 || manager_ == nullptr) return E_NOTIMPL;
  RealSocket* endpoint = manager_->Endpoint();
  if (endpoint == nullptr) return E_NOTIMPL;
  KovraSockets* list = nullptr;
  int32_t rc = sharedManager_ ? endpoint->GetServiceSockets<KovraSockets>(AdsMap::MakeKey(name_, type_), &list)
                              : endpoint->GetAllSockets<KovraSockets>(&list);
  sockets = list;
  return rc;
}

int32_t KovraAd::SetTimeout(uint32_t) { return E_NOTIMPL; }

int32_t KovraAd::RegisterKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                    char16_t const* valueName, char16_t const* valueType, unsigned char const* data,
                                    uint32_t length) {
  if (manager_ == nullptr) return E_FAIL;
  if (data == nullptr) length = 0;
  Key const name(serviceName);
  Key const type(serviceType);
  AdMapValue value(uint16_t(0), Key(valueName), Key(valueType), data, length);
  int32_t rc = directoryreg::RegisterAd(manager_, this, name, type, value);
  if (rc == qx::kel::QX_E_OBJECT_ALREADY_EXISTS) return rc;  // another service's name: untouched
  if (Failed(rc)) {
    // A name the directory refused does not stay reachable here either (a failed exchange has
    // taken it out of the table already).
    if (HoldsKey(name, type)) {
      try {
        directoryreg::UnregisterAd(manager_, this, name, type, value);
      } catch (...) {
      }
    }
    return rc;
  }
  RememberAlias(name, type, value, true);
  return rc;
}

void KovraAd::RememberAlias(Key const& name, Key const& type, AdMapValue const& value, bool kovra) {
  qx::kel::CriticalSectionLock hold(aliasLock_);
  for (Alias& alias : aliases_) {
    if (alias.kovra == kovra && alias.name == name && alias.type == type) {
      alias.value = value;
      return;
    }
  }
  aliases_.push_back(Alias{name, type, value, kovra});
}

int32_t KovraAd::UnregisterKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                      char16_t const* valueName, char16_t const* valueType,
                                      unsigned char const* data, uint32_t length) {
  if (manager_ == nullptr) return E_FAIL;
  if (data == nullptr) length = 0;
  Key const name(serviceName);
  Key const type(serviceType);
  std::lock_guard<std::mutex> registering(registrationLock_);
  if (name == name_ && type == type_) {
    unregistered_.store(true, std::memory_order_release);
  } else if (!FindAlias(name, type, true, nullptr, true) && !HoldsKey(name, type)) {
    return S_OK;  // no name of this service: nothing of it to remove, nothing sent
  }
  AdMapValue value(value_.slot[0], Key(valueName), Key(valueType), data, length);
  return directoryreg::UnregisterAd(manager_, this, name, type, value);
}

int32_t KovraAd::registerNonKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                       char16_t const* valueName, char16_t const* valueType,
                                       qx::kel::BufferWrapper const& data, uint16_t slot) {
  uint16_t port = 0;
  if (slot < 1 || slot > 3 || !value_.getSlot(slot, port) || port == 0) return qx::kel::KV_E_NO_PORT;
  Key const name(serviceName);
  Key const type(serviceType);
  AdMapValue value(slot, port, Key(valueName), Key(valueType), data.data, data.data != nullptr ? data.length : 0);
  int32_t rc = RegisterNonKovra(name, type, value);
  if (Failed(rc)) return rc;
  RememberAlias(name, type, value, false);
  return rc;
}

int32_t KovraAd::unregisterNonKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                         char16_t const* valueName, char16_t const* valueType,
                                         qx::kel::BufferWrapper const& data, uint16_t slot) {
  uint16_t port = 0;
  if (slot < 1 || slot > 3 || !value_.getSlot(slot, port) || port == 0) return qx::kel::KV_E_NO_PORT;
  Key const name(serviceName);
  Key const type(serviceType);
  if (name == name_ && type == type_) {
    unregistered_.store(true, std::memory_order_release);
  } else if (!FindAlias(name, type, false, nullptr, true)) {
    return S_OK;  // not an entry of this service: nothing of it to remove, nothing sent
  }
  AdMapValue value(slot, port, Key(valueName), Key(valueType), data.data, data.data != nullptr ? data.length : 0);
  UnregisterNonKovra(this, name, type, value);
  return S_OK;
}

int32_t KovraAd::SetAttribute(char16_t const* name, VarData const* value) {
  if (value_.slot[0] == 0) return E_NOTIMPL;
  Attribute const attribute = AttributeOf(name);
  if (attribute == Attribute::None) return qx::kel::KV_E_UNKNOWN_ATTRIBUTE;
  if (manager_ == nullptr) return E_NOTIMPL;
  if (value == nullptr) return E_INVALIDARG;
  RealSocket* endpoint = manager_->Endpoint();
  if (attribute == Attribute::Coalescing) {
    bool on = false;
    if (!value->GetBool(on)) return qx::kel::KV_E_ATTRIBUTE_TYPE;
    manager_->SetCoalescing(on);
    if (endpoint != nullptr) endpoint->SetCoalescing(on);
    return S_OK;
  }
  double number = 0.0;
  if (!value->GetDouble(number)) return qx::kel::KV_E_ATTRIBUTE_TYPE;
  switch (attribute) {
    case Attribute::Ping: {
      uint32_t const ms = ToUnsigned(number, MAX_PING_TIMEOUT);
      pingTimeout_.store(ms, std::memory_order_release);
      if (endpoint != nullptr) endpoint->SetPingTimeout(ms);
      break;
    }
    case Attribute::Disconnect: {
      uint32_t ms = ToUnsigned(number, UINT32_MAX);
      if (ms != 0) ms = ms < MIN_DISCONNECT_TIMEOUT ? MIN_DISCONNECT_TIMEOUT : ms > MAX_DISCONNECT_TIMEOUT ? MAX_DISCONNECT_TIMEOUT : ms;
      disconnectTimeout_.store(ms, std::memory_order_release);
      if (endpoint != nullptr) endpoint->SetDisconnectTimeout(ms);
      break;
    }
    case Attribute::Transmit: {
      uint32_t const packets = ToUnsigned(number, UINT32_MAX);
      manager_->SetTransmitWindow(packets);
      if (endpoint != nullptr) endpoint->SetTransmitWinsize(Distributor::ClampWindow(packets));
      break;
    }
    case Attribute::Receive: {
      uint32_t const packets = ToUnsigned(number, UINT32_MAX);
      manager_->SetReceiveWindow(packets);
      if (endpoint != nullptr) endpoint->SetReceiveWinsize(Distributor::ClampWindow(packets));
      break;
    }
    default: break;
  }
  return S_OK;
}

int32_t KovraAd::GetAttribute(char16_t const* name, VarData* value) {
  if (value_.slot[0] == 0) return E_NOTIMPL;
  Attribute const attribute = AttributeOf(name);
  if (attribute == Attribute::None) return qx::kel::KV_E_UNKNOWN_ATTRIBUTE;
  bool const ofManager = attribute != Attribute::Ping && attribute != Attribute::Disconnect;
  if (ofManager && manager_ == nullptr) return E_NOTIMPL;
  if (value == nullptr) return E_INVALIDARG;
  switch (attribute) {
    case Attribute::Ping: value->SetDouble(PingTimeout()); break;
    case Attribute::Disconnect: value->SetDouble(DisconnectTimeout()); break;
    case Attribute::Coalescing: value->SetBool(manager_->Coalescing()); break;
    case Attribute::Transmit: value->SetDouble(manager_->TransmitWindow()); break;
    case Attribute::Receive: value->SetDouble(manager_->ReceiveWindow()); break;
    default: break;
  }
  return S_OK;
}

int32_t BeginKovraBroadcasting(IKovraBroadcastSocket*& out, IKovraAd& ad, IKovraSocketReceiver* receiver) {
  out = nullptr;
  KovraAd* own = dynamic_cast<KovraAd*>(&ad);
  if (own == nullptr) return qx::kel::KV_E_WRONG_OBJECT;
  KovraAdsManager* manager = own->Manager();
  return BeginBroadcastingOn(manager != nullptr ? manager->Endpoint() : nullptr, out, receiver);
}
