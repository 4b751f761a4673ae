// ctest: threaded
// ctest: lock=udp2343
// ctest: lock=udp5000
// Service queries against a hand-played directory at 127.0.0.1:2343: the status before and after
// the list, the port lookups (the directory's own port without a list), the service data.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "kovra/kvsock/IKovraAd.h"
#include "kovra/kvsock/client/KovraServiceQuery.h"
#include "qx/kel/ResultCodes.h"
#include "support/clock.h"
#include "support/raw_directory.h"
#include "support/raw_udp_peer.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

TEST(ServiceQuery, AnswersFromTheHostsList) {
  qx::test::VirtualClock clock;
  RawDirectory directory;
  ASSERT_TRUE(directory.ok());
  oru::IKovraServiceQuery* query = oru_NewKovraServiceQuery(u"127.0.0.1");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->addRef(), 1u);

  auto request = directory.NextRequest();
  ASSERT_TRUE(request.has_value());
  directory.Accept(*request);
  auto synch = directory.NextMessage();
  ASSERT_TRUE(synch.has_value());

  uint32_t address = 0;
  uint16_t port = 0;
  // Before the list: not arrived, but the directory's own port is known.
  int32_t status = -1;
  EXPECT_EQ(query->getStatus(status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_NE(query->lookupPort(u"KovraClassifieds", u"CLASSADS", 1, address, port), 0);
  EXPECT_EQ(port, 2343);
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(query->lookupPort(u"kovraclassifieds", u"classads", 2, address, port), 0);

  directory.SendMessage({0xFF});
  ASSERT_EQ(directory.NextMessage(), (std::vector<uint8_t>{0x04}));
  directory.SendMessage(OldFormList({OldFormEntry(u"Svc", u"TYPE", 6123)}));
  ASSERT_TRUE(qx::test::spinUntil([&] { return query->getStatus(status) != 0; }));
  EXPECT_EQ(status, 0);

  struct Case {
    char16_t const* name;
    uint16_t slot;
    uint16_t port;  // 0: not found
  } const cases[] = {{u"Svc", 1, 6123}, {u"SVC", 1, 6123}, {u"Svc", 2, 0}, {u"Other", 1, 0}};
  for (Case const& c : cases) {
    port = 0;
    EXPECT_EQ(query->lookupPort(c.name, u"type", c.slot, address, port) != 0, c.port != 0) << int(&c - cases);
    if (c.port != 0) {
      EXPECT_EQ(port, c.port);
    }
  }
  qx::kel::Vector<ServiceDataRecord> records = query->getServiceData();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, AdsString(u"Svc"));
  EXPECT_EQ(records[0].type, AdsString(u"TYPE"));
  ASSERT_EQ(records[0].slotPorts.size(), 1u);
  EXPECT_EQ(records[0].slotPorts[0], 6123);

  // Two queries of one host share its browser; releasing one leaves the other working.
  oru::IKovraServiceQuery* second = oru_NewKovraServiceQuery(u"127.0.0.1");
  second->addRef();
  EXPECT_NE(second->getStatus(status), 0);
  second->release();
  EXPECT_NE(query->getStatus(status), 0);
  EXPECT_EQ(query->release(), 0u);
  ShutdownMainEndpoint(clock);
}

}  // namespace
