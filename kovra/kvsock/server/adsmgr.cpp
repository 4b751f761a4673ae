/*
 * Creates, shares and tears down the managers that each own one UDP endpoint, and keeps the tables
 * that lead from a service key to its KovraAd. A manager is built around a new endpoint, then
 * passed to the endpoint's Open as its receiver; services are inserted by key, and lookups hand
 * them out locked. The last Release runs Shutdown, which closes the endpoint and drops the
 * manager's own lock; the last Unlock deletes the object. Process-wide state sits behind three
 * separate locks: the endpoint registry, the counted callback assist, and the shared manager
 * together with its table.
 */
#include "kovra/kvsock/server/adsmgr.h"
#include "platform/module_static.h"
#include "qx/kel/CriticalSection.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/module/KovraOEM.h"
#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/KovraSocketList.h"
#include "kovra/kvsock/server/adsmgr_identity.h"
#include "kovra/kvsock/stream/distributor.h"

namespace {

using Hold = qx::kel::CriticalSectionLock;

// The endpoints that live ads managers own, with their managers. A leaf lock: nothing is called
// while it is held.
struct ManagedEndpoints {
  std::mutex lock;
  std::map<RealSocket const*, KovraAdsManager*> managers;
};
ManagedEndpoints& Managed() {
  static qx::platform::ModuleStatic<ManagedEndpoints> managed;
  return *managed;
}
std::mutex& RegistryLock() { return Managed().lock; }
std::map<RealSocket const*, KovraAdsManager*>& Registry() { return Managed().managers; }

// Works on UTF-16 units, so a character outside the basic plane becomes two question marks. For
// example, "Abé" gives "Ab?.".
std::string NarrowPrefix(KovraAdsManager::Key const& name) {
  std::string prefix;
  prefix.reserve(name.length() + 1);
  for (char16_t c : name) prefix.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  prefix.push_back('.');
  return prefix;
}

}  // namespace

// Exists exactly while AssistCount_ is above 0; both change only under AssistGuard_.
oru::UserCallbackAssist* KovraAdsManager::UserCallbackAssist_ = nullptr;
uint32_t KovraAdsManager::AssistCount_ = 0;
qx::platform::ModuleStatic<qx::kel::CriticalSection> KovraAdsManager::AssistGuard_;

// Not counted as a user: Release clears it when the last user goes.
UniversalAdsManager* UniversalAdsManager::adsMgr_ = nullptr;
qx::platform::ModuleStatic<qx::kel::CriticalSection> UniversalAdsManager::adsGuard_;

// ---------------------------------------------------------------------------------------------
// KovraAdsManager

KovraAdsManager* KovraAdsManager::Create(bool privateManager, char16_t const* name, bool directory) {
  // Either way the caller receives one user count, to be given back with Release.
  if (privateManager) return PrivateAdsManager::Create(name, directory);
  return UniversalAdsManager::Acquire(name, directory);
}

KovraAdsManager::KovraAdsManager(Key const& name, RealSocket* endpoint)
    : endpoint_(endpoint), name_(name), threadPrefix_(NarrowPrefix(name)) {
  kovra::KovraOEM* settings = kovra::KovraOEM::getInstance();
  try {
    qx::kel::Vector<Key> allowed = settings->getAllowedVendors();
    for (Key const& vendor : allowed) allowedVendors_.insert(vendor);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the settings reference is
    // given back here as well as on the normal path.
    settings->Release();
    throw;
  }
  settings->Release();
  AcquireUserCallbackAssist();
  std::lock_guard<std::mutex> guard(RegistryLock());
  try {
    Registry()[endpoint_] = this;
  } catch (...) {
    ReleaseUserCallbackAssist();
    throw;
  }
}

KovraAdsManager::~KovraAdsManager() {
  {
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto it = Registry().find(endpoint_);
    // The endpoint pointer serves only as a key here. Shutdown has already released the endpoint,
    // so a newer one may have the same address and its manager may have taken over the entry; that
    // entry must stay.
    if (it != Registry().end() && it->second == this) Registry().erase(it);
  }
  ReleaseUserCallbackAssist();
}

bool KovraAdsManager::IsAdsManagerEndpoint(RealSocket const* endpoint) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  return Registry().count(endpoint) != 0;
}

bool KovraAdsManager::AllowsVendor(Key const& vendor) const {
  // An empty list admits every vendor.
  return allowedVendors_.empty() || allowedVendors_.count(vendor) != 0;
}

uint32_t KovraAdsManager::AddUser() { return users_.fetch_add(1, std::memory_order_acq_rel) + 1; }

void KovraAdsManager::Shutdown() {
  RealSocket* endpoint = endpoint_;
  endpoint->Close();
  endpoint->Release();
  // Drops the count that lockCount_ starts with. This may delete the manager, so no member may be
  // touched afterwards.
  Unlock();
}

void KovraAdsManager::Lock() { lockCount_.fetch_add(1, std::memory_order_acq_rel); }

void KovraAdsManager::Unlock() {
  // fetch_sub answers the value before the subtraction, so 1 means that the count has just reached
  // 0.
  if (lockCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void KovraAdsManager::ResetService(Key const& key) { endpoint_->SockConnLostAll(key, E_ABORT); }

void KovraAdsManager::ReceivePacket(sockaddr_in, KovraPacket&, int) {}

void KovraAdsManager::SockConnLost(Distributor* stream, Key const& serviceKey, int32_t code) {
  LockedSockets* list = nullptr;
  try {
    stream->GetServiceSockets<LockedSockets>(serviceKey, &list);
  } catch (...) {
    return;
  }
  KovraSocket* socket = nullptr;
  while (list->GetNext(socket)) socket->Reset(code);
  list->Release();
}

void KovraAdsManager::ConnectionLost(Distributor* stream, int32_t code) {
  LockedSockets* list = nullptr;
  try {
    stream->GetAllSockets<LockedSockets>(&list);
  } catch (...) {
    return;
  }
  // The stream's own endpoint is preferred; the manager's stands in when the stream has none.
  RealSocket* endpoint = stream->Endpoint() != nullptr ? stream->Endpoint() : endpoint_;
  KovraSocket* socket = nullptr;
  while (list->GetNext(socket)) endpoint->QueueSocketReset(socket, code);
  stream->Unregister();
  list->Release();
}

// The pointer is returned without a count of its own. It stays valid while the caller keeps a
// manager alive, or has its own AcquireUserCallbackAssist outstanding.
oru::UserCallbackAssist* KovraAdsManager::GetUserCallbackAssist() {
  Hold hold(*AssistGuard_);
  return UserCallbackAssist_;
}

void KovraAdsManager::AcquireUserCallbackAssist() {
  Hold hold(*AssistGuard_);
  // Made before the count rises, so an exception from NewAssist leaves the count unchanged.
  if (UserCallbackAssist_ == nullptr) UserCallbackAssist_ = peer_identity::NewAssist();
  ++AssistCount_;
}

void KovraAdsManager::ReleaseUserCallbackAssist() {
  Hold hold(*AssistGuard_);
  // A surplus release is ignored; otherwise the unsigned count would wrap from 0 to its maximum.
  if (AssistCount_ == 0) return;
  if (--AssistCount_ == 0) {
    peer_identity::DeleteAssist(UserCallbackAssist_);
    UserCallbackAssist_ = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// PrivateAdsManager

PrivateAdsManager* PrivateAdsManager::Create(char16_t const* name, bool directory) {
  RealSocket* endpoint = new RealSocket(directory);
  PrivateAdsManager* manager;
  try {
    manager = new PrivateAdsManager(Key(name), endpoint);
  } catch (...) {
    // No manager exists yet to own the endpoint. Once the constructor has succeeded, Shutdown
    // releases it instead.
    endpoint->Release();
    throw;
  }
  if (endpoint->Open(manager, directory, false) != S_OK) {
    // Takes the user count from 1 to 0, so Shutdown closes and releases the endpoint too.
    manager->Release();
    return nullptr;
  }
  return manager;
}

uint32_t PrivateAdsManager::Release() {
  uint32_t left = users_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) Shutdown();
  return left;
}

KovraAd* PrivateAdsManager::FindKovraAd(Key const& key) {
  Hold hold(lock_);
  if (service_ == nullptr) return nullptr;
  // An empty key skips the name check and yields the one service; any other key must be a
  // registered name.
  if (!key.empty() && names_.count(key) == 0) return nullptr;
  return service_->TryLock() ? service_ : nullptr;
}

void PrivateAdsManager::InsertKovraAd(Key const& key, KovraAd* ad) {
  Hold hold(lock_);
  names_.insert(key);
  // All names share this one pointer, so the latest insertion decides what each of them yields.
  service_ = ad;
}

void PrivateAdsManager::RemoveKovraAd(Key const& key, KovraAd*) {
  Hold hold(lock_);
  names_.erase(key);
  // With two names registered, removing one keeps the service reachable by the other; only the
  // last removal forgets it.
  if (names_.empty()) service_ = nullptr;
}

void PrivateAdsManager::RemoveAllKeysOf(KovraAd* ad) {
  Hold hold(lock_);
  if (service_ != ad) return;
  names_.clear();
  service_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// UniversalAdsManager

UniversalAdsManager* UniversalAdsManager::Acquire(char16_t const* name, bool directory) {
  // Held across both the check and the creation, so two first callers cannot each make a shared
  // manager.
  Hold hold(*adsGuard_);
  if (adsMgr_ != nullptr) {
    if (directory && adsMgr_->Port() != RealSocket::k_WELL_KNOWN_PORT) return nullptr;
    adsMgr_->AddUser();
    return adsMgr_;
  }
  RealSocket* endpoint = new RealSocket(directory);
  UniversalAdsManager* manager;
  try {
    manager = new UniversalAdsManager(Key(Key(name), Key(u"...")), endpoint);
  } catch (...) {
    endpoint->Release();
    throw;
  }
  adsMgr_ = manager;
  if (endpoint->Open(manager, directory, false) != S_OK) {
    // Release enters adsGuard_ again on this thread, which relies on the critical section being
    // re-entrant.
    manager->Release();
    adsMgr_ = nullptr;
    return nullptr;
  }
  return adsMgr_;
}

UniversalAdsManager* UniversalAdsManager::Current() {
  Hold hold(*adsGuard_);
  return adsMgr_;
}

uint32_t UniversalAdsManager::Release() {
  uint32_t left;
  {
    Hold hold(*adsGuard_);
    // Counted down under the guard, so Acquire cannot add a user to a manager whose count has
    // already reached 0.
    left = users_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0 && adsMgr_ == this) adsMgr_ = nullptr;
  }
  // Shutdown may destroy the manager, which is why the answer is kept in a local.
  if (left == 0) Shutdown();
  return left;
}

KovraAd* UniversalAdsManager::FindKovraAd(Key const& key) {
  Hold hold(*adsGuard_);
  // Many services can share this table, so a request without a name identifies none of them.
  if (key.empty()) return nullptr;
  auto it = services_.find(key);
  if (it == services_.end()) return nullptr;
  // TryLock runs under the guard that RemoveAllKeysOf also needs, so a service on its last release
  // cannot leave the table between the lookup and the lock.
  return it->second->TryLock() ? it->second : nullptr;
}

void UniversalAdsManager::InsertKovraAd(Key const& key, KovraAd* ad) {
  Hold hold(*adsGuard_);
  services_[key] = ad;
}

void UniversalAdsManager::RemoveKovraAd(Key const& key, KovraAd*) {
  Hold hold(*adsGuard_);
  services_.erase(key);
}

void UniversalAdsManager::RemoveAllKeysOf(KovraAd* ad) {
  Hold hold(*adsGuard_);
  for (auto it = services_.begin(); it != services_.end();) {
    if (it->second == ad) {
      // erase answers the next position; the erased iterator itself must not be advanced.
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The services with directory entries

namespace {

bool HasDirectoryEntry(KovraAdsManager::Key const& key) { return !(key == CLASSADS_SERVICE); }

// Each service once, locked, in the order met.
void AddLocked(std::vector<KovraAd*>& services, KovraAd* ad) {
  // Aliases lead several keys to one service. Testing for a repeat before TryLock leaves the
  // caller exactly one lock to drop per service.
  if (std::find(services.begin(), services.end(), ad) != services.end()) return;
  if (ad->TryLock()) services.push_back(ad);
}

}  // namespace

std::vector<KovraAd*> PrivateAdsManager::LockListedServices() {
  std::vector<KovraAd*> services;
  Hold hold(lock_);
  if (service_ != nullptr && ListsServicesLocked()) AddLocked(services, service_);
  return services;
}

bool PrivateAdsManager::ListsServices() {
  Hold hold(lock_);
  return ListsServicesLocked();
}

// The caller must hold lock_. One name other than the directory service's is enough.
bool PrivateAdsManager::ListsServicesLocked() const {
  return std::any_of(names_.begin(), names_.end(), HasDirectoryEntry);
}

std::vector<KovraAd*> UniversalAdsManager::LockListedServices() {
  std::vector<KovraAd*> services;
  Hold hold(*adsGuard_);
  for (auto const& [key, ad] : services_) {
    // If two keys lead to service X and the directory key to D, the result holds X once and D not
    // at all.
    if (HasDirectoryEntry(key)) AddLocked(services, ad);
  }
  return services;
}

bool UniversalAdsManager::ListsServices() {
  Hold hold(*adsGuard_);
  return std::any_of(services_.begin(), services_.end(), [](auto const& entry) { return HasDirectoryEntry(entry.first); });
}
