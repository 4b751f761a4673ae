// ctest: threaded
// ctest: lock=udp2343
// ctest: lock=udp5000
// ctest: lock=udp6000
// The browser of a host's advertisements against a hand-played directory at 127.0.0.1:2343: its
// connect request, the synchronisation, the list requests, both list forms, the callbacks, the
// loss of the directory, WaitReply and the 60-second rule of its name lookup.

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <thread>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/module/KovraOEM.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/client/svrads.h"
#include "platform/vx_fault_seam.h"
#include "qx/kel/DllAlloc.h"
#include "support/clock.h"
#include "support/raw_directory.h"
#include "support/raw_udp_peer.h"
#include "support/socket_pair.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

constexpr int32_t k_E_ABORT = static_cast<int32_t>(0x80004004u);
constexpr int32_t k_TIMEOUT = static_cast<int32_t>(0x8ABC0009u);
constexpr int32_t k_CLOSED = static_cast<int32_t>(0x8ABC0010u);
constexpr int32_t k_NOT_RESOLVED = static_cast<int32_t>(0x8ABC0008u);

// The request a browser sends to a host's directory without a session, written out byte by
// byte; -1 marks the fields that change from run to run (attempt id, socket id, stream id).
std::vector<int> const k_DIRECTORY_REQUEST = {
    0x01, 0x40, -1, -1,                  // type, flags (extended), attempt id
    -1, -1, -1, -1,                      // requester socket id
    -1, -1, -1, -1,                      // requester stream id
    0x01,                                // a new stream
    0x00, 0x00,                          // no identities
    0x80, 'K', 'o', 'v', 'r', 'a', 'C', 'l', 'a', 's', 's', 'i', 'f', 'i', 'e', 'd', 's', 0x00,
    0x40, 'C', 'L', 'A', 'S', 'S', 'A', 'D', 'S', 0x00,
    0x02, 0x00, 0x00, 0x01, 0x01, 0x01,  // two versions: 0x0100, 0x0101
    0x10, 'Q', 'X', 0x00,                // vendor tag
};

void ExpectBytes(std::vector<int> const& table, std::vector<uint8_t> const& bytes) {
  ASSERT_EQ(bytes.size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] >= 0) {
      EXPECT_EQ(bytes[i], table[i]) << "byte " << i;
    }
  }
}

// The host frees each record's counted name: the block starts 4 bytes before the name.
void FreeRecords(qx::kel::Vector<AdEnumRecord>& records) {
  for (AdEnumRecord& r : records) qx::kel::DllFree(reinterpret_cast<uint8_t*>(r.name) - 4);
  records = qx::kel::Vector<AdEnumRecord>();
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory.ok());
    main = MainSocket::instance();
  }
  void TearDown() override { ShutdownMainEndpoint(clock); }

  // Takes a browser's accepted directory connection through the synchronisation and the list
  // request to a list holding "Svc"/"TYPE" at the port.
  void ListSvc(uint16_t port) {
    ASSERT_TRUE(directory.NextMessage().has_value());  // synchronisation
    directory.SendMessage({0xFF});
    ASSERT_TRUE(directory.NextMessage().has_value());  // list request
    directory.SendMessage(OldFormList({OldFormEntry(u"Svc", u"TYPE", port)}));
  }

  // A browser of 127.0.0.1 whose directory connection is accepted; answers the request seen.
  RawDirectory::Datagram ConnectBrowser(ServerAds*& browser) {
    browser = main->getServerAds(u"127.0.0.1");
    browser->WaitForNameLookup();
    browser->DoServicesLookup();
    auto request = directory.NextRequest();
    EXPECT_TRUE(request.has_value());
    if (!request) return {};
    directory.Accept(*request);
    return *request;
  }

  qx::test::VirtualClock clock;
  RawDirectory directory;
  MainSocket* main = nullptr;
  // Outlives the main endpoint's shutdown in TearDown: a client socket lets its receiver go only
  // when the endpoint is done with it, after the host's release.
  RecordingReceiver receiver;
};

TEST_F(BrowserTest, DirectoryConnectionSynchronisesAsksForListsAndFollowsThem) {
  ServerAds* browser = nullptr;
  RawDirectory::Datagram request = ConnectBrowser(browser);
  ASSERT_NE(browser, nullptr);
  ExpectBytes(k_DIRECTORY_REQUEST, request.bytes);
  EXPECT_EQ(ntohs(request.from.sin_port) / 1000, 5) << "sent from the main endpoint";
  EXPECT_TRUE(ServerAdsTesting::HasDirectorySocket(*browser));

  auto synch = directory.NextMessage();
  ASSERT_TRUE(synch.has_value());
  EXPECT_EQ(*synch, (std::vector<uint8_t>{0xFD, 0x04, 0x01, 0x02, 0x03, 0x04}));

  // Answers of the directory and the list request each gives; FE 00 alone is dropped.
  struct {
    std::vector<uint8_t> answer;
    std::vector<uint8_t> request;
  } const answers[] = {
      {{0xFE, 0x00, 0x02}, {0x04}},
      {{0xFE, 0x00, 0x03}, {0x18, 0x00}},
      {{0xFE, 0x09, 0x07}, {0x18, 0x00}},
      {{0xFE, 0x00}, {}},
      {{0xFF}, {0x04}},
  };
  for (auto const& a : answers) {
    directory.SendMessage(a.answer);
    if (a.request.empty()) continue;
    auto asked = directory.NextMessage();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(*asked, a.request) << "answer of " << a.answer.size() << " bytes";
  }

  RecordingCallBack first, second;
  EXPECT_EQ(browser->InsertBrowser(&first), 0);
  EXPECT_EQ(browser->InsertBrowser(&first), static_cast<int32_t>(0x80004005u));
  EXPECT_EQ(browser->InsertBrowser(&second), 0);
  // A callback may take itself out from inside its call.
  first.onChanged = [&] { browser->RemoveBrowser(&first); };

  // The first list only sets the reply event; no callback hears of it.
  int32_t status = -1;
  EXPECT_FALSE(browser->GetStatus(status));
  directory.SendMessage(OldFormList({OldFormEntry(u"Svc", u"TYPE", 6123)}));
  qx::kel::Vector<AdEnumRecord> records;
  MultiWaitEvent abort(true, false);
  qx::kel::CriticalSection listLock;
  CBuffer reply{&records, &abort, &listLock};
  EXPECT_EQ(browser->WaitReply(reply), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(qx::kel::WideString(records[0].name), qx::kel::WideString(u"Svc"));
  FreeRecords(records);
  EXPECT_TRUE(browser->GetStatus(status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(first.changed + second.changed, 0);
  uint16_t port = 0;
  EXPECT_EQ(browser->GetServicePort(u"svc", u"type", port), 0);
  EXPECT_EQ(port, 6123);

  // A later list in the new form replaces the map and is passed on to each callback once.
  directory.SendMessage(NewFormList({{u"Svc", u"TYPE", 6124}, {u"Other", u"PROCESS", 6200}}));
  ASSERT_TRUE(qx::test::spinUntil([&] { return second.changed == 1 && first.changed == 1; }));
  EXPECT_EQ(ServerAdsTesting::AdsCount(*browser), 2u);
  EXPECT_EQ(browser->GetServicePort(u"Svc", u"TYPE", port), 0);
  EXPECT_EQ(port, 6124);
  uint32_t address = 0;
  EXPECT_TRUE(browser->LookupPort(u"Other", u"PROCESS", 1, address, port));
  EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(port, 6200);
  EXPECT_TRUE(browser->LookupPort(u"KovraClassifieds", u"CLASSADS", 1, address, port));
  EXPECT_EQ(port, 2343);
  EXPECT_FALSE(browser->LookupPort(u"KovraClassifieds", u"CLASSADS", 2, address, port));

  // Lists that do not read whole are dropped: the host's list stays and no callback hears of
  // them. The list of exactly its count that follows them replaces it.
  auto list = [](std::vector<uint8_t> head, int entries, uint8_t portLow) {
    std::vector<uint8_t> const svc = {3, 0, 0, 0, 'S', 'v', 'c', 4, 0, 0, 0, 'T', 'Y', 'P', 'E',
                                      0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0x17, portLow, 0, 0, 0, 0};
    for (int i = 0; i < entries; ++i) head.insert(head.end(), svc.begin(), svc.end());
    return head;
  };
  std::vector<std::vector<uint8_t>> const dropped = {
      {0x8E},                                          // no count
      list({0x8E, 0x00, 2, 0, 0, 0}, 1, 0xF0),         // count 2, one entry
      list({0x8E, 0x00, 1, 0, 0, 0}, 2, 0xF0),         // count 1, two entries
      list({0x8E, 0x00, 0, 0, 0, 0}, 1, 0xF0),         // count 0, one entry
      {0x8E, 0x00, 1, 0, 0, 0, 3, 0, 0, 0, 'S', 'v'},  // entry cut short
  };
  for (std::vector<uint8_t> const& m : dropped) directory.SendMessage(m);
  directory.SendMessage(list({0x8E, 0x00, 1, 0, 0, 0}, 1, 0xF1));
  ASSERT_TRUE(qx::test::spinUntil([&] {
    return browser->GetServicePort(u"Svc", u"TYPE", port) == 0 && port == 0x17F1 && second.changed >= 2;
  }));
  EXPECT_EQ(second.changed, 2);
  EXPECT_EQ(first.changed, 1) << "removed itself";
  EXPECT_EQ(ServerAdsTesting::AdsCount(*browser), 1u);

  // The directory's end of the stream goes away: the browser hears of the loss.
  std::vector<uint8_t> disconnect{0x04, 0x00, 0x00, 0x00};
  for (int i = 0; i < 4; ++i) disconnect.push_back(request.bytes[8 + i]);
  directory.SendTo(request.from, disconnect);
  ASSERT_TRUE(qx::test::spinUntil([&] { return second.lost == 1; }));
  EXPECT_EQ(second.lostCode, k_CLOSED);
  ASSERT_TRUE(qx::test::spinUntil([&] {
    int32_t s = 0;
    return !browser->GetStatus(s) && s == k_CLOSED;
  }));

  browser->RemoveBrowser(&second);
  browser->Release();
}

TEST_F(BrowserTest, ClientSocketSendsItsRequestToTheListedPort) {
  RawDirectory service(6123);
  ASSERT_TRUE(service.ok());
  ServerAds* browser = nullptr;
  RawDirectory::Datagram first = ConnectBrowser(browser);
  ASSERT_NE(browser, nullptr);
  ListSvc(6123);

  IKovraSocket* socket = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"Svc", u"TYPE", &receiver, socket), 0);
  auto request = service.NextRequest();
  ASSERT_TRUE(request.has_value());
  std::vector<int> const expected = {
      0x01, 0x40, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
      0x01, 0x00, 0x00,                // a new stream (this peer endpoint is new), no identities
      0x18, 'S', 'v', 'c', 0x00,       // service name
      0x20, 'T', 'Y', 'P', 'E', 0x00,  // service type
      0x02, 0x00, 0x00, 0x01, 0x01, 0x01, 0x10, 'Q', 'X', 0x00,
  };
  ExpectBytes(expected, request->bytes);

  service.Accept(*request, true, 0x0101);
  EXPECT_TRUE(receiver.WaitForStatus(4));

  // The stream to the directory has a connected socket: a further request on it is not new.
  IKovraSocket* second = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"KovraClassifieds", u"CLASSADS", nullptr, second), 0);
  auto onOldStream = directory.NextRequest();
  ASSERT_TRUE(onOldStream.has_value());
  EXPECT_EQ(onOldStream->bytes[12], 0);
  EXPECT_EQ(Le32(onOldStream->bytes, 8), Le32(first.bytes, 8)) << "the same stream";
  second->Release();
  socket->Release();
  browser->Release();
}

TEST_F(BrowserTest, RefusedExtendedRequestIsResentPlainUnderTheSameAttempt) {
  ServerAds* browser = main->getServerAds(u"127.0.0.1");
  browser->WaitForNameLookup();
  browser->DoServicesLookup();
  auto first = directory.NextRequest();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->bytes.size(), 53u);

  // A refusal that names another attempt changes nothing.
  RawDirectory::Datagram other = *first;
  other.bytes[2] ^= 0x5A;
  directory.Refuse(other, 0x8ABC0001u);
  EXPECT_FALSE(directory.NextRequest(300).has_value());

  directory.Refuse(*first, 0x8ABC0001u);
  auto plain = directory.NextRequest();
  ASSERT_TRUE(plain.has_value());
  std::vector<int> expected = {0x01, 0x00, first->bytes[2], first->bytes[3]};
  for (int i = 4; i < 12; ++i) expected.push_back(first->bytes[i]);
  expected.insert(expected.end(), {0x01, 0x00, 0x00});
  ExpectBytes(expected, plain->bytes);

  // A plain reply settles the stream at version 0x0100; the connection works.
  directory.Accept(*plain, false);
  auto synch = directory.NextMessage();
  ASSERT_TRUE(synch.has_value());
  EXPECT_EQ(synch->size(), 6u);
  browser->Release();
}

TEST_F(BrowserTest, RequestTooLongWithItsExtendedPartGoesPlain) {
  // A main endpoint whose vendor tag makes every extended request pass 1000 bytes.
  ShutdownMainEndpoint(clock);
  struct LongVendorTag {
    kovra::KovraOEM* settings = kovra::KovraOEM::getInstance();
    LongVendorTag() { settings->setVendor(std::u16string(970, u'v').c_str()); }
    ~LongVendorTag() {
      settings->setVendor(u"QX");
      settings->Release();
    }
  } const tag;
  main = MainSocket::instance();
  RawDirectory service(6124);
  ASSERT_TRUE(service.ok());

  // Plain requests go instead, to the directory and to the service alike.
  std::vector<int> const plain = {0x01, 0x00, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0x01, 0x00, 0x00};
  ServerAds* browser = main->getServerAds(u"127.0.0.1");
  browser->WaitForNameLookup();
  browser->DoServicesLookup();
  auto request = directory.NextRequest();
  ASSERT_TRUE(request.has_value());
  ExpectBytes(plain, request->bytes);
  directory.Accept(*request, false);
  ListSvc(6124);

  IKovraSocket* socket = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"Svc", u"TYPE", &receiver, socket), 0);
  request = service.NextRequest();
  ASSERT_TRUE(request.has_value());
  ExpectBytes(plain, request->bytes);
  service.Accept(*request, false);
  EXPECT_TRUE(receiver.WaitForStatus(4));
  socket->Release();
  browser->Release();
}

TEST_F(BrowserTest, WaitReplyTimesOutOrAborts) {
  ServerAds* browser = main->getServerAds(u"127.0.0.1");
  qx::kel::Vector<AdEnumRecord> records;
  MultiWaitEvent abort(true, false);
  qx::kel::CriticalSection listLock;
  CBuffer reply{&records, &abort, &listLock};

  std::atomic<int32_t> result{1};
  std::thread waiter([&] { result = browser->WaitReply(reply); });
  ASSERT_TRUE(qx::test::spinUntil([&] { return ServerAdsTesting::ReplyWaiters(*browser) == 1; }));
  clock.advanceMs(1999);
  EXPECT_EQ(result.load(), 1);
  // The waiter registers before it fixes its deadline: move on until it has seen 2000 ms pass.
  EXPECT_TRUE(qx::test::spinUntil([&] {
    clock.advanceMs(1);
    return result.load() != 1;
  }));
  waiter.join();
  EXPECT_EQ(result.load(), k_TIMEOUT);

  abort.set();
  EXPECT_EQ(browser->WaitReply(reply), k_E_ABORT);
  EXPECT_EQ(records.size(), 0u);
  browser->Release();
}

TEST_F(BrowserTest, TheEmptyHostNameHasOneBrowserWhoseLookupFails) {
  IKovraServerAds* none = reinterpret_cast<IKovraServerAds*>(8);
  EXPECT_EQ(GetIKovraServerAds(nullptr, &none), static_cast<int32_t>(0x80070057u));
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(MainSocketTesting::BrowserCount(*main), 0u);

  IKovraServerAds* first = nullptr;
  IKovraServerAds* second = nullptr;
  ASSERT_EQ(GetIKovraServerAds(u"", &first), 1);
  ASSERT_EQ(GetIKovraServerAds(u"", &second), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(MainSocketTesting::BrowserCount(*main), 1u);
  EXPECT_NE(first->WaitForNameLookup(), 0);
  EXPECT_EQ(first->GetPeerAddress(), 0u);
  EXPECT_EQ(static_cast<ServerAds*>(first)->GetLookupStatus(), k_NOT_RESOLVED);
  first->Release();
  second->Release();
  EXPECT_EQ(MainSocketTesting::BrowserCount(*main), 0u);
}

TEST_F(BrowserTest, FailedLookupWaitsSixtySecondsBeforeTheNext) {
  IKovraServerAds* host = nullptr;
  ASSERT_EQ(GetIKovraServerAds(u"no-such-host.invalid", &host), 1);
  auto* browser = static_cast<ServerAds*>(host);
  EXPECT_NE(browser->WaitForNameLookup(), 0);
  EXPECT_EQ(browser->GetPeerAddress(), 0u);
  EXPECT_EQ(browser->GetLookupStatus(), k_NOT_RESOLVED);
  ASSERT_TRUE(qx::test::spinUntil([&] { return !ServerAdsTesting::LookupRunning(*browser); }));

  browser->StartNameLookup();
  clock.advanceSeconds(59);
  browser->StartNameLookup();
  EXPECT_TRUE(ServerAdsTesting::HasLookupThread(*browser)) << "the finished lookup is kept within 60 s";
  EXPECT_FALSE(ServerAdsTesting::LookupRunning(*browser));

  clock.advanceSeconds(1);
  browser->StartNameLookup();
  EXPECT_FALSE(ServerAdsTesting::HasLookupThread(*browser)) << "the first call after 60 s only deletes it";
  browser->StartNameLookup();
  EXPECT_TRUE(ServerAdsTesting::HasLookupThread(*browser));
  EXPECT_NE(browser->WaitForNameLookup(), 0);
  EXPECT_EQ(browser->GetLookupStatus(), k_NOT_RESOLVED);

  // A lookup whose thread cannot start leaves nothing running and lets the next call try again.
  clock.advanceSeconds(60);
  browser->StartNameLookup();  // deletes the finished lookup
  qx::platform::failCalls(qx::platform::Fault::TaskSpawn, EAGAIN);
  EXPECT_ANY_THROW(browser->StartNameLookup());
  qx::platform::clearFaults();
  EXPECT_FALSE(ServerAdsTesting::HasLookupThread(*browser));
  EXPECT_FALSE(ServerAdsTesting::LookupRunning(*browser));
  EXPECT_NE(browser->WaitForNameLookup(), 0) << "does not wait for a lookup that never ran";
  browser->StartNameLookup();
  EXPECT_TRUE(ServerAdsTesting::HasLookupThread(*browser));
  EXPECT_NE(browser->WaitForNameLookup(), 0);

  // The same host name in another case is the same browser.
  ServerAds* again = main->getServerAds(u"NO-SUCH-HOST.INVALID");
  EXPECT_EQ(again, browser);
  EXPECT_EQ(MainSocketTesting::BrowserCount(*main), 1u);
  again->Release();
  browser->Release();
  EXPECT_EQ(MainSocketTesting::BrowserCount(*main), 0u);
}

}  // namespace
