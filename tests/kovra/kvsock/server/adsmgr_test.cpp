// ctest: threaded
// ctest: lock=udp6000
// ctest: lock=udp2343
// Ads managers: their tables of services, the one shared manager and its users, the endpoint of
// the directory service.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "support/clock.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using namespace raw_requester;
using Key = KovraAdsManager::Key;

class Tables : public ::testing::Test {
 protected:
  void SetUp() override { RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK)); }

  // Looks the key up and gives back the lock a successful lookup takes.
  KovraAd* Find(KovraAdsManager* manager, char16_t const* key) {
    KovraAd* found = manager->FindKovraAd(Key(key));
    if (found != nullptr) {
      EXPECT_EQ(static_cast<TestAd*>(found)->LockCount(), 2u);
      found->Unlock();
    }
    return found;
  }

  TestPublisher publisher_;
};

TEST_F(Tables, PrivateManagerFindsItsServiceUnderEachNameAndTheEmptyKey) {
  KovraAdsManager* manager = PrivateAdsManager::Create(u"Svc", false);
  ASSERT_NE(manager, nullptr);
  TestAd* ad = new TestAd(&publisher_);
  manager->InsertKovraAd(Key(u"Svc/PROCESS"), ad);
  manager->InsertKovraAd(Key(u"Alias/PROCESS"), ad);
  manager->InsertKovraAd(Key(u"Alias/PROCESS"), ad);

  struct Case {
    char16_t const* key;
    bool found;
  };
  Case const cases[] = {{u"", true}, {u"svc/process", true}, {u"ALIAS/Process", true}, {u"Other/PROCESS", false}};
  for (Case const& c : cases) EXPECT_EQ(Find(manager, c.key), c.found ? ad : nullptr);

  manager->RemoveKovraAd(Key(u"SVC/PROCESS"), ad);
  EXPECT_EQ(Find(manager, u"Alias/PROCESS"), ad);
  EXPECT_EQ(Find(manager, u"Svc/PROCESS"), nullptr);
  manager->RemoveKovraAd(Key(u"Alias/PROCESS"), nullptr);
  for (Case const& c : cases) EXPECT_EQ(Find(manager, c.key), nullptr);

  manager->Release();
  ad->Unlock();
}

TEST_F(Tables, SharedTableReplacesRemovesAndNeverFindsTheEmptyKey) {
  KovraAdsManager* manager = UniversalAdsManager::Acquire(u"Svc", false);
  ASSERT_NE(manager, nullptr);
  TestAd* first = new TestAd(&publisher_);
  TestAd* second = new TestAd(&publisher_);
  manager->InsertKovraAd(Key(u"Svc/PROCESS"), first);
  manager->InsertKovraAd(Key(u"svc/process"), second);
  manager->InsertKovraAd(Key(u"Alias/PROCESS"), second);
  manager->InsertKovraAd(Key(u"Own/PROCESS"), first);

  EXPECT_EQ(Find(manager, u""), nullptr);
  EXPECT_EQ(Find(manager, u"Svc/PROCESS"), second);
  manager->RemoveKovraAd(Key(u"Absent/PROCESS"), first);
  EXPECT_EQ(Find(manager, u"Own/PROCESS"), first);

  // A service's last release takes every key that names it out of the table.
  manager->RemoveAllKeysOf(second);
  EXPECT_EQ(Find(manager, u"Svc/PROCESS"), nullptr);
  EXPECT_EQ(Find(manager, u"Alias/PROCESS"), nullptr);
  EXPECT_EQ(Find(manager, u"Own/PROCESS"), first);

  manager->RemoveAllKeysOf(first);
  manager->Release();
  first->Unlock();
  second->Unlock();
}

TEST_F(Tables, ServiceWhoseLastLockIsGoneIsNeverHandedOut) {
  for (bool privateManager : {true, false}) {
    SCOPED_TRACE(privateManager ? "private" : "shared");
    KovraAdsManager* manager = KovraAdsManager::Create(privateManager, u"Svc", false);
    ASSERT_NE(manager, nullptr);
    TestAd* ad = new TestAd(&publisher_);
    manager->InsertKovraAd(Key(u"Svc/PROCESS"), ad);
    ad->ForceLockCount(0);
    EXPECT_EQ(manager->FindKovraAd(Key(u"Svc/PROCESS")), nullptr);
    EXPECT_EQ(ad->LockCount(), 0u);
    ad->ForceLockCount(1);
    manager->RemoveAllKeysOf(ad);
    manager->Release();
    ad->Unlock();
  }
}

TEST_F(Tables, SharedManagerServesAllItsUsersOnOneEndpoint) {
  KovraAdsManager* first = KovraAdsManager::Create(false, u"Alpha", false);
  KovraAdsManager* second = KovraAdsManager::Create(false, u"Beta", false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(first->Name() == Key(u"Alpha..."));
  EXPECT_GE(first->Port(), 6000);
  EXPECT_LE(first->Port(), 6999);
  EXPECT_STREQ(first->ThreadPrefix(), "Alpha....");
  // The directory can be served only at port 2343.
  EXPECT_EQ(UniversalAdsManager::Acquire(u"KovraClassifieds", true), nullptr);

  EXPECT_EQ(second->Release(), 1u);
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(UniversalAdsManager::Current(), nullptr);

  KovraAdsManager* next = KovraAdsManager::Create(false, u"Gamma", false);
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->Name() == Key(u"Gamma..."));
  next->Release();
}

TEST_F(Tables, DirectoryServiceTakesPort2343) {
  KovraAdsManager* own = KovraAdsManager::Create(true, u"KovraClassifieds", true);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->Port(), 2343);
  // The port is taken: a second one cannot be made.
  EXPECT_EQ(KovraAdsManager::Create(true, u"KovraClassifieds", true), nullptr);
  own->Release();

  KovraAdsManager* shared = nullptr;
  ASSERT_TRUE(qx::test::spinUntil([&] { return (shared = KovraAdsManager::Create(false, u"KovraClassifieds", true)) != nullptr; }));
  EXPECT_EQ(shared->Port(), 2343);
  KovraAdsManager* later = KovraAdsManager::Create(false, u"Other", false);
  EXPECT_EQ(later, shared);
  EXPECT_EQ(later->Port(), 2343);
  later->Release();
  shared->Release();
}

TEST_F(Tables, DatagramOfAnUnhandledTypeHasNoEffect) {
  KovraAdsManager* manager = KovraAdsManager::Create(true, u"Svc", false);
  ASSERT_NE(manager, nullptr);
  RawUdpPeer peer;
  peer.SendTo(manager->Port(), {0x33, 0x40, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00});
  // A version probe sent after it is the first thing answered.
  peer.SendTo(manager->Port(), {0xFD, 0x00, 0x07, 0x00});
  auto answer = peer.Receive();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)[0], 0xFE);
  EXPECT_EQ(RealSocketTesting::PeerCount(*manager->Endpoint()), 0u);
  manager->Release();
}

}  // namespace
