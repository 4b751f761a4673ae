// ctest: threaded
// ctest: lock=udp6000
// The allowed vendors of an ads manager: a copy of the vendor settings taken when it is made.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "kovra/kvsock/module/KovraOEM.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using namespace raw_requester;

Bytes Answer(RawUdpPeer& peer) {
  for (;;) {
    auto datagram = peer.Receive();
    if (!datagram) return {};
    uint8_t const type = datagram->empty() ? 0 : (*datagram)[0];
    if (type == 0x02 || type == 0x04 || type == 0x20) return *datagram;
  }
}

struct Served {
  explicit Served(TestPublisher& publisher) {
    manager = PrivateAdsManager::Create(u"Svc", false);
    ad = new TestAd(&publisher);
    if (manager != nullptr) manager->InsertKovraAd(KovraAdsManager::Key(u"Svc/PROCESS"), ad);
  }
  ~Served() {
    if (manager != nullptr) {
      manager->RemoveAllKeysOf(ad);
      manager->Release();
    }
    ad->Unlock();
  }
  KovraAdsManager* manager;
  TestAd* ad;
};

TEST(AllowedVendors, AreTakenOnceWhenAManagerIsMade) {
  RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK));
  TestPublisher publisher;
  Served before(publisher);
  ASSERT_NE(before.manager, nullptr);

  kovra::KovraOEM* settings = kovra::KovraOEM::getInstance();
  char16_t const* allowed[] = {u"qx"};
  settings->setAllowedVendors(allowed, 1);
  Served after(publisher);
  // The settings live while someone holds them; a manager keeps its own copy of the list.
  settings->Release();
  ASSERT_NE(after.manager, nullptr);

  struct Case {
    char const* name;
    Bytes vendor;
    bool acceptedBefore;
    bool acceptedAfter;
  };
  Case const cases[] = {
      {"QX", k_VendorQX, true, true},
      {"no vendor", {}, true, true},
      {"ACME", {0x20, 'A', 'C', 'M', 'E', 0x00}, true, false},
      {"qx in another case", {0x10, 'q', 'X', 0x00}, true, true},
  };
  uint32_t id = 10;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    for (Served* served : {&before, &after}) {
      bool const accepted = served == &before ? c.acceptedBefore : c.acceptedAfter;
      RawUdpPeer peer;
      ++id;
      Bytes const request = Request(0x40, 4, id, id + 100, 1, Cat({k_SvcProcess, k_BothVersions, c.vendor}));
      peer.SendTo(served->manager->Port(), request);
      Bytes const answer = Answer(peer);
      if (accepted) {
        EXPECT_EQ(answer.size(), 14u);
      } else {
        EXPECT_EQ(answer, (Bytes{0x20, 0x40, 0x04, 0x00, 0x05, 0x40, 0x00, 0x80}));
        Distributor* stream =
            served->manager->Endpoint()->FindDistributor(peer.address().sin_addr.s_addr, peer.address().sin_port);
        EXPECT_EQ(stream, nullptr);
        if (stream != nullptr) stream->Release();
      }
    }
  }
  publisher.Drop();
}

}  // namespace
