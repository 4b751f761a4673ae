// ctest: threaded
// ctest: timeout=120
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kovra/kvsock/IKovraSockets.h"
#include "kovra/kvsock/module/kovrasock.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/Thread.h"
#include "support/TempRtRoot.h"
#include "support/fake_owner.h"
#include "support/raw_udp_peer.h"

namespace {

// A controller root whose system library directory holds the companion library (or not).
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    KovraStartupTesting::SetShutdownObserver(&CountShutdown, &shutdowns_);
    char const* binaries = std::getenv("QX_TEST_BINARY_DIR");
    ASSERT_NE(nullptr, binaries);
    library_ = std::string(binaries) + "/libvokentar.so";
  }
  void TearDown() override {
    KovraStartupTesting::SetShutdownObserver(nullptr, nullptr);
    KovraStartupTesting::SetExplicitGuardObserver(nullptr, nullptr);
    GlobalKovraStartup::State const s = GlobalKovraStartup::state();
    EXPECT_EQ(0u, s.explicitCount);
    EXPECT_EQ(0u, s.implicitCount);
    EXPECT_EQ(nullptr, s.companion);
    EXPECT_FALSE(s.libraryLoaded);
  }
  void installCompanion() {
    std::filesystem::path const target = root_.file("c/qx-rt/system/vokentar.out");
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_symlink(library_, target);
  }
  static void CountShutdown(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

  static void expectState(uint32_t explicitCount, uint32_t implicitCount, bool held) {
    GlobalKovraStartup::State const s = GlobalKovraStartup::state();
    EXPECT_EQ(explicitCount, s.explicitCount);
    EXPECT_EQ(implicitCount, s.implicitCount);
    EXPECT_EQ(held, s.companion != nullptr);
    EXPECT_EQ(held, s.libraryLoaded);
  }

  qxtest::TempRtRoot root_;
  std::string library_;
  std::atomic<int> shutdowns_{0};
};

TEST_F(Startup, LoadsOnceAndUnloadsAtTheLastCleanup) {
  installCompanion();
  qx::kel::StatusChain status;
  qx::kel::SmartPtr<kovra::IKovraSockets> sockets(kovra::GetKovraSocketsInterface(1, status));
  ASSERT_TRUE(sockets);

  EXPECT_EQ(1, sockets->kovraSocketStartup());
  expectState(1, 0, true);
  qx::halvo::IHalvo3* const first = GlobalKovraStartup::state().companion;
  EXPECT_EQ(1, sockets->kovraSocketStartup());
  expectState(2, 0, true);
  EXPECT_EQ(first, GlobalKovraStartup::state().companion);  // not loaded again

  sockets->kovraSocketCleanup();
  expectState(1, 0, true);
  EXPECT_EQ(0, shutdowns_.load());
  sockets->kovraSocketCleanup();  // meets a count of 1: the main endpoint's shutdown runs
  EXPECT_EQ(1, shutdowns_.load());
  expectState(0, 0, false);
}

TEST_F(Startup, MissingCompanionStillStarts) {
  EXPECT_EQ(1, GlobalKovraStartup::explicitStartup());
  expectState(1, 0, false);
  GlobalKovraStartup::explicitCleanup();
  EXPECT_EQ(1, shutdowns_.load());
}

TEST_F(Startup, ImplicitFirstCountsAsExplicit) {
  installCompanion();
  {
    std::optional<CKovraSocketStartup> endpoint(std::in_place);
    expectState(1, 1, true);
    endpoint.reset();  // the endpoint's own clean-up does not end the start-up
    expectState(1, 0, true);
  }
  GlobalKovraStartup::explicitCleanup();
  EXPECT_EQ(1, shutdowns_.load());
}

TEST_F(Startup, EndpointAliveKeepsTheCompanionPastTheHostsCleanup) {
  installCompanion();
  GlobalKovraStartup::explicitStartup();
  std::optional<CKovraSocketStartup> endpoint(std::in_place);
  expectState(1, 1, true);
  GlobalKovraStartup::explicitCleanup();
  EXPECT_EQ(1, shutdowns_.load());
  expectState(0, 1, true);
  endpoint.reset();
}

// The host's start-up on one thread and an endpoint's first start-up on another, released
// together many times: neither waits for the other for good, the library is loaded once, and the
// counts are those of one order or the other.
TEST_F(Startup, ConcurrentExplicitAndImplicitFirstStartups) {
  installCompanion();
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ready{0};
    std::optional<CKovraSocketStartup> endpoint;
    auto gate = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread host([&] {
      gate();
      GlobalKovraStartup::explicitStartup();
    });
    std::thread maker([&] {
      gate();
      endpoint.emplace();
    });
    host.join();
    maker.join();
    GlobalKovraStartup::State const s = GlobalKovraStartup::state();
    // Whichever came first, the host's start-up is the one explicit start-up in force.
    ASSERT_EQ(1u, s.implicitCount);
    ASSERT_EQ(1u, s.explicitCount);
    ASSERT_NE(nullptr, s.companion);
    EXPECT_EQ(S_OK, GlobalKovraStartup::explicitCleanup());
    endpoint.reset();
    expectState(0, 0, false);
  }
}

// The same two start-ups, lined up: the host's start-up holds the explicit guard and has not yet
// entered the start-up guard when the endpoint's first start-up runs. The endpoint's start-up
// must complete all the same (the host's then takes its start-up over); a hang here is the
// deadlock.
TEST_F(Startup, ImplicitFirstStartupNeverWaitsForTheExplicitGuard) {
  installCompanion();
  struct Scene {
    std::mutex m;
    std::condition_variable cv;
    bool hostHoldsGuard = false;
    bool endpointStarted = false;
  } scene;
  KovraStartupTesting::SetExplicitGuardObserver(
      [](void* context) {
        auto* s = static_cast<Scene*>(context);
        std::unique_lock<std::mutex> lock(s->m);
        s->hostHoldsGuard = true;
        s->cv.notify_all();
        s->cv.wait(lock, [s] { return s->endpointStarted; });
      },
      &scene);
  std::thread host([] { GlobalKovraStartup::explicitStartup(); });
  {
    std::unique_lock<std::mutex> lock(scene.m);
    scene.cv.wait(lock, [&] { return scene.hostHoldsGuard; });
  }
  std::optional<CKovraSocketStartup> endpoint(std::in_place);
  {
    std::lock_guard<std::mutex> lock(scene.m);
    scene.endpointStarted = true;
  }
  scene.cv.notify_all();
  host.join();
  KovraStartupTesting::SetExplicitGuardObserver(nullptr, nullptr);
  expectState(1, 1, true);
  GlobalKovraStartup::explicitCleanup();
  EXPECT_EQ(1, shutdowns_.load());
  endpoint.reset();
}

// An endpoint made before the host's first start-up: the host's balanced start-up and clean-up
// still end everything, as they do in the other order.
TEST_F(Startup, HostStartupAfterAnEndpointTakesItsStartupOver) {
  installCompanion();
  std::optional<CKovraSocketStartup> endpoint(std::in_place);
  EXPECT_EQ(1, GlobalKovraStartup::explicitStartup());
  expectState(1, 1, true);
  endpoint.reset();
  EXPECT_EQ(S_OK, GlobalKovraStartup::explicitCleanup());
  EXPECT_EQ(1, shutdowns_.load());
  expectState(0, 0, false);
  // A second start-up is counted again.
  EXPECT_EQ(1, GlobalKovraStartup::explicitStartup());
  EXPECT_EQ(1, GlobalKovraStartup::explicitStartup());
  expectState(2, 0, true);
  GlobalKovraStartup::explicitCleanup();
  GlobalKovraStartup::explicitCleanup();
  EXPECT_EQ(2, shutdowns_.load());
}

TEST_F(Startup, CleanupWithoutStartupChangesNothing) {
  EXPECT_EQ(E_UNEXPECTED, GlobalKovraStartup::explicitCleanup());
  expectState(0, 0, false);
  EXPECT_EQ(0, shutdowns_.load());
  // The count did not wrap: one start-up and one clean-up end the module as usual.
  installCompanion();
  EXPECT_EQ(1, GlobalKovraStartup::explicitStartup());
  EXPECT_EQ(S_OK, GlobalKovraStartup::explicitCleanup());
  EXPECT_EQ(1, shutdowns_.load());
  EXPECT_EQ(E_UNEXPECTED, GlobalKovraStartup::explicitCleanup());
}

// A receiver's callback that starts or cleans up runs on a thread of the module, which a
// clean-up may have to wait for: it is told so and nothing changes.
TEST_F(Startup, StartupAndCleanupOnAModuleThreadAreRefused) {
  class Caller final : public qx::kel::osdep::Thread {
   public:
    ~Caller() override { join(); }
    int32_t startup = 0;
    int32_t cleanup = 0;

   protected:
    int32_t proc() override {
      startup = GlobalKovraStartup::explicitStartup();
      cleanup = GlobalKovraStartup::explicitCleanup();
      return 0;
    }
  };
  GlobalKovraStartup::explicitStartup();
  Caller caller;
  caller.start("Caller", 0);
  caller.join();
  EXPECT_EQ(qx::kel::KV_E_WRONG_MODE, caller.startup);
  EXPECT_EQ(qx::kel::KV_E_WRONG_MODE, caller.cleanup);
  expectState(1, 0, false);
  EXPECT_EQ(0, shutdowns_.load());
  GlobalKovraStartup::explicitCleanup();
}

// An endpoint whose last release comes on its own thread is destroyed on a thread of its own;
// the host's last clean-up returns only once that destruction is over.
TEST_F(Startup, LastCleanupWaitsForAnEndpointDestroyedOnItsOwnThread) {
  struct GatedOwner final : FakeOwner {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Unlock() override {
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return open; });
      }
      FakeOwner::Unlock();
    }
  } owner;
  KovraStartupTesting::SetShutdownObserver(
      [](void* context) {
        auto* o = static_cast<GatedOwner*>(context);
        std::lock_guard<std::mutex> lock(o->m);
        o->open = true;
        o->cv.notify_all();
      },
      &owner);
  GlobalKovraStartup::explicitStartup();
  RawUdpPeer peer;
  RealSocket* endpoint = new RealSocket(false);
  ASSERT_EQ(S_OK, endpoint->Open(&owner, false, false));
  std::atomic<bool> released{false};
  owner.OnReceive([&](KovraPacket&, int) {
    endpoint->Close();
    endpoint->Release();
    released.store(true);
  });
  peer.SendTo(endpoint->OwnPort(), {0x02, 0, 0, 0});
  ASSERT_TRUE(owner.WaitFor([&](FakeOwner&) { return released.load(); }));
  EXPECT_EQ(0, owner.unlocks());  // the destruction waits at the gate
  EXPECT_EQ(S_OK, GlobalKovraStartup::explicitCleanup());
  EXPECT_EQ(1, owner.unlocks());
}

// The clean-up that ends the host's start-up shuts the main endpoint down, which takes the main
// endpoint's lock; meanwhile another thread, holding that lock, makes an endpoint (an implicit
// start-up). This must not deadlock.
TEST_F(Startup, CleanupShutdownAgainstEndpointCreationUnderTheMainLock) {
  installCompanion();
  struct Scene {
    std::recursive_mutex mainLock;  // stands for the main endpoint's lock
    std::mutex m;
    std::condition_variable cv;
    bool inShutdown = false;
  } scene;
  KovraStartupTesting::SetShutdownObserver(
      [](void* context) {
        auto* s = static_cast<Scene*>(context);
        {
          std::lock_guard<std::mutex> lock(s->m);
          s->inShutdown = true;
        }
        s->cv.notify_all();
        std::lock_guard<std::recursive_mutex> main(s->mainLock);
      },
      &scene);

  GlobalKovraStartup::explicitStartup();
  std::optional<CKovraSocketStartup> endpoint;
  std::unique_lock<std::recursive_mutex> main(scene.mainLock);
  std::thread host([] { GlobalKovraStartup::explicitCleanup(); });
  {
    std::unique_lock<std::mutex> lock(scene.m);
    scene.cv.wait(lock, [&] { return scene.inShutdown; });
  }
  endpoint.emplace();  // under the main lock, while the clean-up holds the explicit guard
  main.unlock();
  host.join();
  expectState(0, 1, true);
  endpoint.reset();
}

}  // namespace
