#include "kovra/kvsock/module/kovrasock.h"
#include "platform/module_static.h"
#include "kovra/kvsock/client/msock.h"
#include "qx/kel/CriticalSection.h"

#include <atomic>
#include <utility>

#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/StatusChain.h"
#include "qx/kel/osdep/Thread.h"

namespace {

constexpr char16_t k_COMPANION_NAME[] = u"vokentar";
constexpr uint32_t k_COMPANION_VERSION = 2001;

struct ObserverSlot {
  std::atomic<KovraStartupTesting::Observer> observer{nullptr};
  std::atomic<void*> context{nullptr};

  void set(KovraStartupTesting::Observer o, void* c) {
    context.store(c, std::memory_order_release);
    observer.store(o, std::memory_order_release);
  }
  void notify() {
    if (KovraStartupTesting::Observer o = observer.load(std::memory_order_acquire)) {
      o(context.load(std::memory_order_acquire));
    }
  }
};
ObserverSlot g_shutdownObserver;
ObserverSlot g_explicitGuardObserver;

using Hold = qx::kel::CriticalSectionLock;

}  // namespace

qx::platform::ModuleStatic<qx::kel::CriticalSection> GlobalKovraStartup::explicitGuard_;
qx::platform::ModuleStatic<qx::kel::CriticalSection> GlobalKovraStartup::startupGuard_;
uint32_t GlobalKovraStartup::explicitStartupCount_ = 0;
uint32_t GlobalKovraStartup::implicitStartupCount_ = 0;
bool GlobalKovraStartup::implicitTookExplicit_ = false;
qx::platform::ModuleStatic<qx::kel::LibraryInterface<qx::halvo::IHalvo3>> GlobalKovraStartup::halvo_;

void GlobalKovraStartup::loadHalvo() {
  if (halvo_->interface) return;  // still held from a start-up in force
  // A failed load is not reported: the module works without the companion library.
  qx::kel::StatusChain status(E_FAIL);
  try {
    qx::halvo::LoadHalvoCore(qx::kel::WideString(k_COMPANION_NAME), k_COMPANION_VERSION, *halvo_, status);
  } catch (qx::kel::exception::Exception const&) {
    // No platform loader in this process (a program that exports no symbols): the module
    // starts without its companion library, as it does when the library is missing.
  }
}

int32_t GlobalKovraStartup::explicitStartup() {
  // A host call from inside a receiver: the guard may be held by a clean-up that waits for this
  // very thread.
  if (qx::kel::osdep::IsOwnThread()) return qx::kel::KV_E_WRONG_MODE;
  qx::platform::ModuleBusy inCall;
  Hold explicitHold(*explicitGuard_);
  g_explicitGuardObserver.notify();
  Hold startupHold(*startupGuard_);
  if (implicitTookExplicit_) {
    // An endpoint made before this start-up has counted it already.
    implicitTookExplicit_ = false;
    return 1;
  }
  if (explicitStartupCount_ == 0) loadHalvo();  // may raise std::bad_alloc: the count stays
  ++explicitStartupCount_;
  qx::platform::ModuleBusyEnter();  // each start-up in force, until its clean-up
  return 1;
}

int32_t GlobalKovraStartup::explicitCleanup() {
  // The shutdown joins the module's threads: never from one of them.
  if (qx::kel::osdep::IsOwnThread()) return qx::kel::KV_E_WRONG_MODE;
  qx::platform::ModuleBusy inCall;
  bool ended;
  {
    Hold explicitHold(*explicitGuard_);
    bool last;
    {
      Hold startupHold(*startupGuard_);
      if (explicitStartupCount_ == 0) return E_UNEXPECTED;  // no start-up to end
      last = explicitStartupCount_ == 1;
    }
    if (last) {
      // Only the explicit guard is held here: the shutdown takes the main endpoint's lock, and
      // the endpoint's destruction performs an implicit clean-up (the start-up guard).
      g_shutdownObserver.notify();
      ShutdownMainClientEndpoint();
    }
    Hold startupHold(*startupGuard_);
    --explicitStartupCount_;
    qx::platform::ModuleBusyLeave();
    ended = explicitStartupCount_ == 0;
    if (ended) implicitTookExplicit_ = false;
    if (ended && implicitStartupCount_ == 0) releaseHalvo();
  }
  // Endpoints released on their own threads are destroyed on threads of their own, and
  // directory entries are renewed on threads of their own; the host may unload the module once
  // this returns, so those threads are done by then (a renewal may release an endpoint).
  if (ended) {
    KovraAdsManager::JoinRenewals();
    RealSocket::JoinDestroyThreads();
  }
  return S_OK;
}

int32_t GlobalKovraStartup::implicitStartup() {
  // Never waits for the explicit guard (see the lock order in the header). With nothing started,
  // it does what the first explicit start-up does, under the start-up guard that the explicit
  // start-up also holds while it loads, so the library is loaded once whichever comes first.
  Hold startupHold(*startupGuard_);
  if (implicitStartupCount_ == 0 && explicitStartupCount_ == 0) {
    loadHalvo();
    ++explicitStartupCount_;
    qx::platform::ModuleBusyEnter();
    implicitTookExplicit_ = true;
  }
  ++implicitStartupCount_;
  qx::platform::ModuleBusyEnter();
  return 1;
}

void GlobalKovraStartup::implicitCleanup() {
  Hold startupHold(*startupGuard_);
  --implicitStartupCount_;
  qx::platform::ModuleBusyLeave();
  if (implicitStartupCount_ == 0 && explicitStartupCount_ == 0) releaseHalvo();
}

void GlobalKovraStartup::releaseHalvo() {
  qx::kel::SmartPtr<qx::halvo::IHalvo3> held(std::move(halvo_->interface));
  held.reset();  // the interface goes before its library
  try {
    halvo_->library.unload();
  } catch (...) {
    // Without the platform's unloader the library stays loaded; a clean-up reports nothing.
  }
}

GlobalKovraStartup::State GlobalKovraStartup::state() {
  Hold startupHold(*startupGuard_);
  return State{explicitStartupCount_, implicitStartupCount_, halvo_->interface.get(), halvo_->library.isLoaded()};
}

void ShutdownMainClientEndpoint() { MainSocket::shutdownCurrent(); }

CKovraSocketStartup::CKovraSocketStartup() { GlobalKovraStartup::implicitStartup(); }

CKovraSocketStartup::~CKovraSocketStartup() { GlobalKovraStartup::implicitCleanup(); }

void KovraStartupTesting::SetShutdownObserver(Observer observer, void* context) {
  g_shutdownObserver.set(observer, context);
}

void KovraStartupTesting::SetExplicitGuardObserver(Observer observer, void* context) {
  g_explicitGuardObserver.set(observer, context);
}
