// Registering again the services of a manager whose endpoint the directory has stopped probing.
#include <vector>

#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "platform/module_static.h"
#include "platform/module_threads.h"
#include "qx/kel/osdep/Thread.h"

namespace {

// Built with the module rather than on first use, so that the end of the process reaches it before
// any thread it may still start could outlive the process's last clean-up.
qx::platform::ModuleStatic<qx::platform::ModuleThreads> g_renewals;

qx::platform::ModuleThreads& Renewals() { return *g_renewals; }

}  // namespace

bool KovraAdsManager::HostProbeQuiet(uint32_t quietMs) {
  if (quietMs < k_RENEW_QUIET_MS || !ListsServices()) return false;
  // One renewal at a time; the quiet is looked at again at the next pass.
  if (renewing_.exchange(true, std::memory_order_acq_rel)) return false;
  // The endpoint holds its owner while it calls it: the renewal's own hold is taken safely here.
  Lock();
  bool const started = Renewals().Spawn([this] {
    // The renewal blocks on its exchanges with the directory; the last holds it may let go
    // (a service, the manager) are let go here, on no endpoint's thread.
    for (KovraAd* service : LockListedServices()) {
      try {
        service->RenewRegistrations();
      } catch (...) {
        qx::kel::osdep::ReportCaughtException("the service is registered again at the next quiet");
      }
      service->Unlock();
    }
    renewing_.store(false, std::memory_order_release);
    Unlock();
  });
  if (!started) {
    renewing_.store(false, std::memory_order_release);
    Unlock();  // not the last: the endpoint still holds its owner
  }
  return true;
}

void KovraAdsManager::JoinRenewals() { Renewals().joinAll(false); }
