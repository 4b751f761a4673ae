// The Kovra names of an ads manager in the host's directory: each name (a service's own and its
// aliases') enters the manager's table and the directory together, with the port of the
// manager's endpoint, and leaves both together.
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "qx/kel/ResultCodes.h"

using qx::kel::Failed;

namespace directoryreg {

namespace {

// Whether the key is in the manager's table for a service other than this one.
bool BelongsToAnother(KovraAdsManager* manager, KovraAd* service, Key const& key) {
  KovraAd* found = manager->FindKovraAd(key);
  if (found == nullptr) return false;
  bool const another = found != service;
  found->Unlock();
  return another;
}

}  // namespace

int32_t RegisterAd(KovraAdsManager* manager, KovraAd* service, Key const& name, Key const& type,
                   AdMapValue& value) {
  Key const key = AdsMap::MakeKey(name, type);
  // An alias never takes a name over from another service; a service's own name is entered as
  // it is advertised.
  bool const alias = !(name == service->Name() && type == service->Type());
  if (alias && BelongsToAnother(manager, service, key)) return qx::kel::QX_E_OBJECT_ALREADY_EXISTS;

  if (key == CLASSADS_SERVICE) {
    // The directory service is never registered with itself; it is always at its own port.
    value.setSlot(1, k_CLASSADS_PORT);
    manager->InsertKovraAd(key, service);
    return S_OK;
  }

  value.setSlot(1, manager->Port());
  // Built before the name enters the table, so that a name the message cannot carry leaves
  // nothing behind.
  qx::kel::AutoBuffer message = BuildRequest(Request::RegisterKovra, name, type, value);
  // From here on a connect request may find the name while the directory is being told.
  manager->InsertKovraAd(key, service);
  int32_t const rc = Exchange(message, REGISTER_TIMEOUT, REGISTER_TIMEOUT);
  if (Failed(rc)) {
    manager->RemoveKovraAd(key, service);
    manager->ResetService(key);
    return rc;
  }
  return ReadRegisterAnswer(message);
}

int32_t UnregisterAd(KovraAdsManager* manager, KovraAd* service, Key const& name, Key const& type,
                     AdMapValue const& value) {
  Key const key = AdsMap::MakeKey(name, type);
  if (BelongsToAnother(manager, service, key)) return S_OK;

  int32_t result = S_OK;
  if (!(key == CLASSADS_SERVICE)) {
    qx::kel::AutoBuffer message = BuildRequest(Request::RemoveKovra, name, type, value);
    int32_t connect = S_OK;
    (void)Exchange(message, KovraAdsManager::UNREGISTER_TIMEOUT, KovraAdsManager::UNREGISTER_TIMEOUT, &connect);
    if (Failed(connect)) result = connect;
  }
  // Whether or not the directory could be reached.
  manager->RemoveKovraAd(key, service);
  manager->ResetService(key);
  return result;
}

void RenewAd(Key const& name, Key const& type, AdMapValue const& value) {
  qx::kel::AutoBuffer message = BuildRequest(Request::RegisterKovra, name, type, value);
  (void)Exchange(message, REGISTER_TIMEOUT, REGISTER_TIMEOUT);
}

}  // namespace directoryreg
