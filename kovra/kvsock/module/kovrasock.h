#pragma once
// Start-up counting of the module, and the transport's small process-wide services (bind
// address, host address resolution, unique identifiers).
//
// The host starts the module explicitly (kovraSocketStartup) and ends each start with one
// clean-up (kovraSocketCleanup); every UDP endpoint holds an implicit start-up while it exists.
// The first start-up of either kind loads the companion library and keeps its interface; when no
// start-up of either kind remains, the interface is released and the library unloaded. An
// implicit start-up made while nothing is started counts as an explicit one as well, so the
// host's single clean-up ends it.
//
// Lock order: explicitGuard_ before startupGuard_. The implicit operations take startupGuard_
// alone and never wait for explicitGuard_: they run inside the creation of endpoints, under locks
// (such as the main endpoint's) that an explicit clean-up takes while it holds explicitGuard_.
#include <cstdint>

#include "kovra/kvsock/endpoint/realsock_hooks.h"
#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/module/UniqueId.h"
#include "platform/module_static.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/LoadSharedLibrary.h"

class GlobalKovraStartup {
 public:
  GlobalKovraStartup() = delete;

  // The host's start-up; 1 (0x8ABC0003 on a module thread).
  static int32_t explicitStartup();
  // The host's clean-up; the one that ends the last explicit start-up shuts the main client
  // endpoint down first. S_OK, E_UNEXPECTED without a start-up, 0x8ABC0003 on a module thread.
  static int32_t explicitCleanup();
  // An endpoint's start-up and clean-up; the start-up answers 1.
  static int32_t implicitStartup();
  static void implicitCleanup();
  // Releases the companion interface and unloads its library; called with startupGuard_ held.
  static void releaseHalvo();

  // What the counts and the holder show now (for tests and diagnostics).
  struct State {
    uint32_t explicitCount;
    uint32_t implicitCount;
    qx::halvo::IHalvo3* companion;  // the held interface, null when none
    bool libraryLoaded;
  };
  static State state();

 private:
  // Loads the companion library into halvo_ unless it is held already; startupGuard_ held.
  static void loadHalvo();

  static qx::platform::ModuleStatic<qx::kel::CriticalSection> explicitGuard_;
  static qx::platform::ModuleStatic<qx::kel::CriticalSection> startupGuard_;
  static uint32_t explicitStartupCount_;
  static uint32_t implicitStartupCount_;
  // The explicit start-up counted by an implicit first start-up, not yet taken over by a host's.
  static bool implicitTookExplicit_;
  static qx::platform::ModuleStatic<qx::kel::LibraryInterface<qx::halvo::IHalvo3>> halvo_;
};

// Shuts the main client endpoint down when it exists (waiting for it to be destroyed). Called by
// the explicit clean-up that ends the last explicit start-up, with only explicitGuard_ held.
void ShutdownMainClientEndpoint();

// Test seams: observers called at two points (null: nothing), to let a test line threads up.
class KovraStartupTesting {
 public:
  using Observer = void (*)(void* context);
  // By the clean-up that ends the last explicit start-up, just before ShutdownMainClientEndpoint.
  static void SetShutdownObserver(Observer observer, void* context);
  // By an explicit start-up that holds explicitGuard_ and has not yet entered startupGuard_.
  static void SetExplicitGuardObserver(Observer observer, void* context);
};
