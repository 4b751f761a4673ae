// ctest: threaded
// ctest: lock=udp2343
// ctest: lock=udp5000
// ctest: lock=udp6000
// ctest: timeout=120
// The whole road on this host: the directory application at 2343, services advertised on a
// private and on the shared manager (and under an alias), clients that find them by name and
// type and exchange messages of every size both ways, service queries of the host's list, and
// the release of a service taking its entries away.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/directory/Directory.h"
#include "apps/directory/echo_publisher.h"
#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/IKovraPublisher.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/client/KovraServiceQuery.h"
#include "kovra/kvsock/KovraSocketList.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "kovra/kvsock/client/svrads.h"
#include "kovra/kvstatic/vardata.h"
#include "qx/kel/ResultCodes.h"
#include "support/clock.h"
#include "support/raw_directory.h"
#include "support/raw_udp_peer.h"
#include "sessions/IKovraSession.h"
#include "sessions/SecurityIds.h"
#include "sessions/Session.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using namespace qx::kel;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(uint32_t size, uint8_t seed) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; ++i) b[i] = uint8_t(i * 7 + seed);
  return b;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory of the test before may still be letting its port go.
    ASSERT_TRUE(WaitUntilPortFree(2343));
    IKovraAd* ad = nullptr;
    ASSERT_EQ(KovraAd::newKovraAd(k_CLASSADS_NAME, k_CLASSADS_TYPE, u"", u"", nullptr, 0, &directory_, ad), S_OK);
    directoryAd_ = ad;
    ASSERT_TRUE(directory_.Start());
  }
  void TearDown() override {
    if (directoryAd_ != nullptr) directoryAd_->Release();
    directory_.Close();
    echo_.Drop();
    ShutdownMainEndpoint(clock_);
    EXPECT_EQ(echo_.refs, 0u);
  }

  IKovraAd* Advertise(char16_t const* name, bool shared) {
    IKovraAd* ad = nullptr;
    int32_t rc = shared ? KovraAd::newKovraAdEx(name, u"ECHO", u"", u"", nullptr, 0, &echo_, ad)
                        : KovraAd::newKovraAd(name, u"ECHO", u"", u"", nullptr, 0, &echo_, ad);
    EXPECT_EQ(rc, S_OK);
    return ad;
  }

  qx::test::VirtualClock clock_;
  kvdirectory::Directory directory_;
  IKovraAd* directoryAd_ = nullptr;
  qx::test::EchoService echo_;
};

TEST_F(EndToEnd, ClientsReachServicesByNameAndTypeAndMessagesGoBothWays) {
  IKovraAd* own = Advertise(u"Echo", false);
  IKovraAd* shared = Advertise(u"Echo2", true);
  ASSERT_TRUE(own && shared);
  ASSERT_EQ(own->RegisterKovraAlias(u"EchoAlias", u"ECHO", u"", u"", nullptr, 0), S_OK);
  EXPECT_EQ(directory_.EntryCount(), 3u);

  uint32_t const sizes[] = {1, 12, 986, 987, 988, 1000, 4000, 65536};
  for (char16_t const* name : {u"Echo", u"echo2", u"EchoAlias"}) {
    IKovraSocket* socket = nullptr;
    ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", name, u"ECHO", nullptr, socket), S_OK);
    for (uint32_t size : sizes) {
      Bytes const sent = Pattern(size, uint8_t(size));
      ASSERT_EQ(socket->Send(sent.data(), int32_t(size), 10000), S_OK) << size;
      qx::kel::AutoBuffer answer;
      ASSERT_EQ(socket->Receive(answer, 10000), S_OK) << size;
      EXPECT_EQ(Bytes(answer.data(), answer.data() + answer.size()), sent) << size;
    }
    // A query made from the connection looks at the same host.
    oru::IKovraServiceQuery* query = oru_GetKovraServiceQueryFromSocket(*socket);
    query->addRef();
    int32_t status = -1;
    EXPECT_TRUE(qx::test::spinUntil([&] { return query->getStatus(status) != 0; }));
    query->release();
    socket->Release();
  }
  own->Release();
  shared->Release();
}

// One message there and back, so that the connection has been accepted.
IKovraSocket* Connected(char16_t const* name) {
  IKovraSocket* socket = nullptr;
  EXPECT_EQ(NewClientSocket(nullptr, u"127.0.0.1", name, u"ECHO", nullptr, socket), S_OK);
  if (socket == nullptr) return nullptr;
  EXPECT_EQ(socket->Send("x", 1, 10000), S_OK);
  qx::kel::AutoBuffer answer;
  EXPECT_EQ(socket->Receive(answer, 10000), S_OK);
  return socket;
}

int32_t CountSockets(IKovraAd* ad) {
  IKovraSockets* list = nullptr;
  EXPECT_EQ(ad->GetSockets(list), S_OK);
  if (list == nullptr) return -1;
  int32_t const count = list->GetCount();
  list->Release();
  return count;
}

TEST_F(EndToEnd, SocketListsAndAttributesReachTheConnections) {
  IKovraAd* own = Advertise(u"Echo", false);
  IKovraAd* first = Advertise(u"Echo2", true);
  IKovraAd* second = Advertise(u"Echo3", true);
  ASSERT_TRUE(own && first && second);
  ASSERT_EQ(own->RegisterKovraAlias(u"EchoAlias", u"ECHO", u"", u"", nullptr, 0), S_OK);
  std::vector<IKovraSocket*> sockets;
  for (char16_t const* name : {u"Echo", u"EchoAlias", u"Echo2", u"Echo3", u"Echo3"}) sockets.push_back(Connected(name));

  // A private manager lists every connection of its endpoint, the shared one only the service's.
  EXPECT_EQ(CountSockets(own), 2);
  EXPECT_EQ(CountSockets(first), 1);
  EXPECT_EQ(CountSockets(second), 2);

  // Settings reach the stream that carries the connections.
  RealSocket* endpoint = static_cast<KovraAd*>(own)->Manager()->Endpoint();
  uint16_t const clientPort = MainSocketTesting::EndpointPort(*MainSocketTesting::Current());
  Distributor* stream = endpoint->FindDistributor(htonl(INADDR_LOOPBACK), htons(clientPort));
  ASSERT_NE(stream, nullptr);
  auto* attributes = static_cast<IKovraAttribute*>(static_cast<KovraAd*>(own));
  VarData value;
  value.SetDouble(500);
  EXPECT_EQ(attributes->SetAttribute(u"TRANSMIT_WINSIZE", &value), S_OK);
  EXPECT_EQ(stream->ConfiguredSendWindow(), 100u);
  value.SetDouble(0);
  EXPECT_EQ(attributes->SetAttribute(u"RECEIVE_WINSIZE", &value), S_OK);
  EXPECT_EQ(stream->ConfiguredReceiveWindow(), 1u);
  value.SetDouble(5);
  EXPECT_EQ(attributes->SetAttribute(u"KOVRA_DISCONNECT_TIMEOUT", &value), S_OK);
  EXPECT_EQ(stream->DisconnectTimeout(), 10u);
  value.SetDouble(2500);
  EXPECT_EQ(attributes->SetAttribute(u"KOVRA_PING_TIMEOUT", &value), S_OK);
  EXPECT_EQ(stream->KeepaliveInterval(), 2500000u);
  stream->Release();

  // A query made from a server socket has no host to look at.
  ASSERT_NE(echo_.FirstSocket(), nullptr);
  oru::IKovraServiceQuery* query = oru_GetKovraServiceQueryFromSocket(*echo_.FirstSocket());
  query->addRef();
  int32_t status = 0;
  EXPECT_EQ(query->getStatus(status), 0);
  EXPECT_EQ(status, E_FAIL);
  query->release();

  for (IKovraSocket* s : sockets) {
    if (s != nullptr) s->Release();
  }
  own->Release();
  first->Release();
  second->Release();
}

TEST_F(EndToEnd, QueriesFollowTheHostsList) {
  IKovraAd* echo = Advertise(u"Echo", false);
  ASSERT_NE(echo, nullptr);
  uint16_t const echoPort = static_cast<KovraAd*>(echo)->Value().slot[0];
  IKovraAd* web = nullptr;
  ASSERT_EQ(KovraAd::newNonKovraAd(u"Web", u"HTTP", u"page", u"html", {}, 2, 8080, echo_, web), S_OK);

  oru::IKovraServiceQuery* query = oru_NewKovraServiceQuery(u"127.0.0.1");
  query->addRef();
  int32_t status = -1;
  ASSERT_TRUE(qx::test::spinUntil([&] { return query->getStatus(status) != 0; }));
  EXPECT_EQ(status, 0);

  struct Case {
    char16_t const* name;
    char16_t const* type;
    uint16_t slot;
    uint16_t port;  // 0: not found
  } const cases[] = {
      {u"Echo", u"ECHO", 1, echoPort},    {u"ECHO", u"echo", 2, 0},       {u"Web", u"HTTP", 2, 8080},
      {u"Web", u"HTTP", 1, 0},            {u"Nothing", u"ECHO", 1, 0},    {k_CLASSADS_NAME, k_CLASSADS_TYPE, 1, 2343},
      {k_CLASSADS_NAME, k_CLASSADS_TYPE, 2, 0},
  };
  for (Case const& c : cases) {
    uint32_t address = 0;
    uint16_t port = 0;
    EXPECT_EQ(query->lookupPort(c.name, c.type, c.slot, address, port) != 0, c.port != 0) << int(&c - cases);
    if (c.port != 0) {
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
    }
  }
  qx::kel::Vector<ServiceDataRecord> records = query->getServiceData();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].name, AdsString(u"Web"));
  EXPECT_EQ(records[1].valueName, AdsString(u"page"));
  ASSERT_EQ(records[1].slotIndexes.size(), 1u);
  EXPECT_EQ(records[1].slotIndexes[0], 2);
  EXPECT_EQ(records[1].slotPorts[0], 8080);

  // Releases take the entries away, and the host's list follows.
  echo->Release();
  web->Release();
  EXPECT_EQ(directory_.EntryCount(), 0u);
  EXPECT_TRUE(qx::test::spinUntil([&] { return query->getServiceData().size() == 0; }));
  query->release();
}

TEST_F(EndToEnd, QueryOfAHostWithNothingAdvertised) {
  oru::IKovraServiceQuery* query = oru_NewKovraServiceQuery(u"127.0.0.1");
  query->addRef();
  int32_t status = -1;
  EXPECT_TRUE(qx::test::spinUntil([&] { return query->getStatus(status) != 0; }));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(query->getServiceData().size(), 0u);
  query->release();
}

TEST_F(EndToEnd, QueryOfTheEmptyHostName) {
  oru::IKovraServiceQuery* query = oru_NewKovraServiceQuery(u"");
  query->addRef();
  // The query shares the empty name's browser; its status is the failed lookup's.
  IKovraServerAds* browser = nullptr;
  ASSERT_EQ(GetIKovraServerAds(u"", &browser), 1);
  browser->WaitForNameLookup();
  browser->Release();
  int32_t status = 0;
  EXPECT_EQ(query->getStatus(status), 0);
  EXPECT_EQ(status, static_cast<int32_t>(0x8ABC0008u));
  uint32_t address = 7;
  uint16_t port = 7;
  EXPECT_EQ(query->lookupPort(k_CLASSADS_NAME, k_CLASSADS_TYPE, 1, address, port), 0);
  EXPECT_EQ(port, 7);
  EXPECT_EQ(query->getServiceData().size(), 0u);
  query->release();
}

}  // namespace

namespace {

// A client with a "(nobody)" session carries its token to the service, whose receiver is told
// the peer is ID_NOBODY; a client without a session carries none.
TEST_F(EndToEnd, ANobodySessionReachesTheServiceAsNobody) {
  IKovraAd* ad = Advertise(u"Echo", false);
  ASSERT_NE(ad, nullptr);
  IKovraSession* session = nullptr;
  ASSERT_EQ(oru_NewKovraSession(&session), 1);
  ASSERT_EQ(session->NobodyLogon(), S_OK);

  IKovraSocket* socket = nullptr;
  ASSERT_EQ(NewClientSocket(session, u"127.0.0.1", u"Echo", u"ECHO", nullptr, socket), S_OK);
  ASSERT_EQ(socket->Send("who", 3, 10000), S_OK);
  qx::kel::AutoBuffer answer;
  ASSERT_EQ(socket->Receive(answer, 10000), S_OK);
  EXPECT_TRUE(qx::test::spinUntil([&] { return !echo_.Users().empty(); }));
  std::vector<Guid> const users = echo_.Users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(users[0] == ID_NOBODY);

  IKovraSocket* anonymous = Connected(u"Echo");
  EXPECT_EQ(echo_.Users().size(), 1u);
  anonymous->Release();
  socket->Release();
  session->Release();
  ad->Release();
}

// While it lives, keeps off the network, once, the last datagram of a message of several
// datagrams that goes to any port but the one spared, and once the acknowledgement that would
// name the gap: only the sender's retry timer brings the message whole.
struct LoseEndOfLongMessage {
  explicit LoseEndOfLongMessage(uint16_t port) : spared(port) { RealSocketTesting::SetSendTap(&Tap, this); }
  ~LoseEndOfLongMessage() { RealSocketTesting::SetSendTap(nullptr, nullptr); }
  LoseEndOfLongMessage(LoseEndOfLongMessage const&) = delete;
  LoseEndOfLongMessage& operator=(LoseEndOfLongMessage const&) = delete;

  uint16_t const spared;
  std::atomic<bool> lost{false};
  std::atomic<bool> gapLost{false};

  static bool Tap(void* context, RealSocket*, sockaddr_in const& to, uint8_t const* bytes, uint32_t length) {
    auto* self = static_cast<LoseEndOfLongMessage*>(context);
    if (length < 2 || ntohs(to.sin_port) == self->spared) return false;
    // A data packet (10), not a control one, whose flags say last and not first.
    if (bytes[0] == 0x10 && (bytes[1] & (0x10 | 0x02 | 0x04)) == 0x04) return !self->lost.exchange(true);
    // An acknowledgement (11) with the gap flag.
    if (bytes[0] == 0x11 && (bytes[1] & 0x08) != 0 && self->lost.load()) return !self->gapLost.exchange(true);
    return false;
  }
};

// Waits for `done`, moving the clock on in steps of the shortest retry interval so that the
// streams send again what was lost; in all far less than the time after which the directory gives
// up a connection whose window stays shut.
template <class Pred>
bool UntilWithRetries(qx::test::VirtualClock& clock, Pred done) {
  for (int step = 0; step < 16; ++step) {
    if (qx::test::spinUntil(done, 250)) return true;
    clock.advanceMs(250);
  }
  return qx::test::spinUntil(done);
}

// A browser that asks for the list and then never acknowledges anything: its window fills and
// stays shut. Another host's lookup meanwhile is answered as if it were not there; nothing in
// the directory waits for the stalled peer (the clock moves here only as far as a stream needs to
// send a lost datagram again, far short of the time after which a shut window is given up, so
// any wait for it would outlast the test).
TEST_F(EndToEnd, ABrowserThatNeverAcknowledgesHoldsUpNoOtherLookup) {
  // A list of many datagrams, more than a window takes.
  std::vector<kvdirectory::StoredEntry> many;
  for (int i = 0; i < 30; ++i) {
    kvdirectory::StoredEntry e;
    e.name = AdsString((u"Svc" + std::u16string(1, char16_t(u'A' + i))).c_str());
    e.type = AdsString(u"HTTP");
    e.value.assign(2, uint16_t(8000 + i), AdsString(std::u16string(400, u'v').c_str()), AdsString(u""), nullptr, 0);
    e.owner = {htonl(INADDR_LOOPBACK), 5999};
    many.push_back(e);
  }
  directory_.Restore(many);

  // The stalled browser, byte by byte: an extended connect request for the directory (protocol
  // version 0x0100 only), then the list request 04 as data packet 0 with a window of 10 and
  // nothing acknowledged.
  RawUdpPeer stalled;
  std::vector<uint8_t> request = {0x01, 0x40, 0x21, 0x43, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x01, 0x00, 0x00,
                                  0x80, 'K', 'o', 'v', 'r', 'a', 'C', 'l', 'a', 's', 's', 'i', 'f', 'i', 'e', 'd', 's', 0x00,
                                  0x40, 'C', 'L', 'A', 'S', 'S', 'A', 'D', 'S', 0x00,
                                  0x01, 0x00, 0x00, 0x01, 0x10, 'Q', 'X', 0x00};
  stalled.SendTo(2343, request);
  std::optional<std::vector<uint8_t>> reply;
  while ((reply = stalled.Receive()) && (*reply)[0] != 0x02) {
  }
  ASSERT_TRUE(reply.has_value() && reply->size() >= 12) << "no connect reply";
  stalled.SendTo(2343, {0x10, 0x06, 0x00, 0x00, 0x0A, 0x00, 0xFF, 0xFF, (*reply)[4], (*reply)[5], (*reply)[6],
                        (*reply)[7], 0x04});
  // The directory has taken the request once the list starts to come.
  std::optional<std::vector<uint8_t>> data;
  while ((data = stalled.Receive()) && !((*data)[0] == 0x10 && ((*data)[1] & 0x10) == 0)) {
  }
  ASSERT_TRUE(data.has_value()) << "the list never started";

  oru::IKovraServiceQuery* query = oru_NewKovraServiceQuery(u"127.0.0.1");
  query->addRef();
  int32_t status = -1;
  EXPECT_TRUE(qx::test::spinUntil([&] { return query->getStatus(status) != 0; }));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(query->getServiceData().size(), many.size());
  // And a registration is answered, with the new list sent to the browser that acknowledges, though
  // the end of that list is lost on the way (as it may be on a loaded host): the stream sends it
  // again once its retry interval has passed, with the stalled window still shut. The
  // registration waits on its own thread, as its answer may follow the list on the same stream.
  LoseEndOfLongMessage lose(stalled.port());
  IKovraAd* echo = nullptr;
  std::atomic<bool> advertised{false};
  std::thread registering([&] {
    echo = Advertise(u"Echo", false);
    advertised = true;
  });
  EXPECT_TRUE(UntilWithRetries(clock_, [&] {
    return advertised.load() && query->getServiceData().size() == many.size() + 1;
  }));
  registering.join();
  EXPECT_TRUE(lose.lost.load());
  ASSERT_NE(echo, nullptr);
  query->release();
  echo->Release();
}

}  // namespace
