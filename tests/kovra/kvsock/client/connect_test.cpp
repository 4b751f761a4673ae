// ctest: threaded
// ctest: lock=udp2343
// ctest: lock=udp5000
// ctest: timeout=120
// Connect packets as bytes, and the connect machine's schedule on the movable clock: reports of
// an unanswered request, the requests sent after each, the abort of a blocking send, and the
// replies that must not match.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/connect.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "support/clock.h"
#include "support/raw_directory.h"
#include "support/raw_udp_peer.h"
#include "support/socket_pair.h"

namespace {

// Initialised before main runs, and so before any test opens a socket. Nothing reads the value,
// hence the attribute.
[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

// The types differ to match what they are compared with: the error in a recorded status is
// compared unsigned, the result of Send signed.
constexpr uint32_t k_NO_REPLY = 0x8ABC0012u;
constexpr int32_t k_CLOSED = static_cast<int32_t>(0x8ABC0010u);

// A reply has 12 bytes, and 0x40 in its second byte announces a 2-byte version after them. Without
// that bit the version is taken as 0x0100. With it, 12 or 13 bytes are an incomplete reply and are
// refused. Numbers are little-endian, so 34 12 reads as 0x1234.
TEST(ConnectPackets, RepliesAreReadOnlyWhenWhole) {
  struct {
    std::vector<uint8_t> bytes;
    bool whole;
    uint16_t version;
  } const replies[] = {
      {{0x02, 0x00, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8}, true, 0x0100},
      {{0x02, 0x00, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7}, false, 0},
      {{0x02, 0x40, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8}, false, 0},
      {{0x02, 0x40, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 0x01}, false, 0},
      {{0x02, 0x40, 0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x01}, true, 0x0101},
  };
  for (auto const& r : replies) {
    connectpacket::Reply reply{};
    bool const whole = connectpacket::ParseReply(r.bytes.data(), static_cast<uint32_t>(r.bytes.size()), reply);
    EXPECT_EQ(whole, r.whole) << r.bytes.size() << " bytes";
    if (!whole) continue;
    EXPECT_EQ(reply.attemptId, 0x1234);
    EXPECT_EQ(reply.serverSocketId, 0x04030201u);
    EXPECT_EQ(reply.serverStreamId, 0x08070605u);
    EXPECT_EQ(reply.version, r.version);
  }
  // The refusal code follows the attempt id in the last four bytes: 01 00 BC 8A reads as
  // 0x8ABC0001. One byte less and the packet is refused.
  std::vector<uint8_t> const error{0x20, 0x40, 0x34, 0x12, 0x01, 0x00, 0xBC, 0x8A};
  connectpacket::ErrorReply refusal{};
  EXPECT_TRUE(connectpacket::ParseErrorReply(error.data(), 8, refusal));
  EXPECT_EQ(refusal.attemptId, 0x1234);
  EXPECT_EQ(static_cast<uint32_t>(refusal.code), 0x8ABC0001u);
  EXPECT_FALSE(connectpacket::ParseErrorReply(error.data(), 7, refusal));
}

TEST(ConnectPackets, RequestTooLongForOneDatagramIsNotBuilt) {
  RealSocket* endpoint = new RealSocket(false);
  MainSocket* main = new MainSocket(endpoint);
  struct {
    uint32_t nameLength;
    // The limit is 1000 bytes: a name of 969 gives 15 + 2 + 969 + 1 + 3 + 6 + 4 = 1000, and 970
    // gives 1001.
    bool fits;
  } const cases[] = {{10, true}, {969, true}, {970, false}};
  for (auto const& c : cases) {
    std::u16string name(c.nameLength, u'n');
    auto* socket = new ClientSocket(main, nullptr, u"host", name.c_str(), u"T", false);
    qx::kel::AutoBuffer request;
    // 15 fixed bytes, the name (a 2-byte header from 32 characters on), the type (3 bytes), the
    // versions (6) and the vendor tag (4).
    EXPECT_EQ(socket->buildConnectRequest(request, 0x01020304, false, qx::kel::WideString(u"QX")), c.fits)
        << c.nameLength;
    // Holds for the name that does not fit as well: the buffer is filled and the result alone says
    // that it must not be sent.
    EXPECT_EQ(request.size(), 15 + (c.nameLength < 32 ? 1 : 2) + c.nameLength + 1 + 3 + 6 + 4);
    EXPECT_EQ(request.data()[1], 0x40);
    EXPECT_EQ(request.data()[12], 0);
    // From here on the request is just the 15 fixed bytes with a second byte of 0. The name is
    // left out, so even the 970-character case can be built.
    socket->fallBackToPlainRequest();
    EXPECT_TRUE(socket->buildConnectRequest(request, 0x01020304, true, qx::kel::WideString(u"QX")));
    std::vector<uint8_t> const plain(request.data(), request.data() + request.size());
    std::vector<uint8_t> expected{0x01, 0x00, static_cast<uint8_t>(socket->attemptId()),
                                  static_cast<uint8_t>(socket->attemptId() >> 8)};
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(socket->OwnId() >> (8 * i)));
    // The stream id passed in comes first, low byte first, followed by the flag argument at offset
    // 12, which was 0 above when false was passed.
    expected.insert(expected.end(), {0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00});
    EXPECT_EQ(plain, expected);
    socket->Release();
  }
  // Released in reverse order of creation, since the socket was built on main and main on the
  // endpoint.
  main->Unlock();
  endpoint->Release();
}

// Plays the directory by hand, so a test decides which requests are answered and when. The
// directory has to be up before a socket is made, or the first request could be missed.
class ConnectMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory.ok());
    main = MainSocket::instance();
  }
  // Runs before the members are destroyed, so the clock is still there to drive the shutdown.
  void TearDown() override { ShutdownMainEndpoint(clock); }

  qx::test::VirtualClock clock;
  RawDirectory directory;
  MainSocket* main = nullptr;
};

TEST_F(ConnectMachineTest, UnansweredRequestReportsOnScheduleAndSendsANewOneAfterEach) {
  RecordingReceiver receiver;
  IKovraSocket* socket = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"KovraClassifieds", u"CLASSADS", &receiver, socket), 0);
  auto first = directory.NextRequest();
  ASSERT_TRUE(first.has_value());
  uint32_t const id = Le32(first->bytes, 4);

  // 1 stands for a Send that has not returned. It is atomic because the sender thread writes it
  // while the test thread polls it.
  std::atomic<int32_t> sent{1};
  // Send blocks until the connect machine aborts it, and this test thread has to move the clock,
  // so the call needs a thread of its own.
  std::thread sender([&] {
    uint8_t byte = 7;
    sent = socket->Send(&byte, 1, 0xFFFFFFFFu);
  });

  std::vector<uint32_t> reports;
  std::vector<uint32_t> requests{0};
  std::set<uint16_t> attempts{Le16(first->bytes, 2)};
  size_t seen = 0;
  // The last report falls on tick 180 and the request after it on tick 181, so the loop runs one
  // tick past the final report.
  for (uint32_t tick = 1; tick <= 181; ++tick) {
    ASSERT_TRUE(ShelterTick(*main, clock)) << "tick " << tick;
    auto statuses = receiver.statuses();
    // statuses() returns the whole history each time; seen skips what was counted, so a report is
    // booked once, under the tick in which it appeared.
    for (; seen < statuses.size(); ++seen) {
      if (statuses[seen].state == 5 && statuses[seen].error == k_NO_REPLY) reports.push_back(tick);
    }
    // The browser's own directory connection asks too; only this socket's requests count.
    while (auto d = directory.Receive(0)) {
      // Offset 4 holds the id of the asking socket and offset 2 the attempt id. The length is
      // checked first so that both reads stay inside the datagram.
      if (d->bytes.size() > 12 && d->bytes[0] == 0x01 && Le32(d->bytes, 4) == id) {
        requests.push_back(tick);
        attempts.insert(Le16(d->bytes, 2));
      }
    }
    // Three reports, at ticks 3, 6 and 9, have come by now and the blocked call must outlast them
    // all.
    if (tick == 9) {
      EXPECT_EQ(sent.load(), 1) << "not aborted before the report of tick 15";
    }
    if (tick == 15) {
      // The clock stands still here, but the sender thread needs real time to wake and store its
      // result.
      ASSERT_TRUE(qx::test::spinUntil([&] { return sent.load() != 1; }));
      EXPECT_EQ(sent.load(), k_CLOSED);
    }
  }
  sender.join();
  // Each report is followed by a new request one tick later: 3 then 4, 15 then 16, 180 then 181.
  // The leading 0 in the second list is the request sent before the clock moved.
  EXPECT_EQ(reports, (std::vector<uint32_t>{3, 6, 9, 15, 30, 60, 120, 180}));
  EXPECT_EQ(requests, (std::vector<uint32_t>{0, 4, 7, 10, 16, 31, 61, 121, 181}));
  EXPECT_EQ(attempts.size(), requests.size()) << "each request under a new attempt id";
  socket->Release();
}

TEST_F(ConnectMachineTest, OnlyTheAwaitedReplyFromTheRequestedPeerConnects) {
  RecordingReceiver receiver;
  IKovraSocket* socket = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"KovraClassifieds", u"CLASSADS", &receiver, socket), 0);
  auto request = directory.NextRequest();
  ASSERT_TRUE(request.has_value());

  // Another port of the same host, and another attempt id: neither matches.
  RawDirectory elsewhere(2344);
  ASSERT_TRUE(elsewhere.ok());
  elsewhere.Accept(*request);
  RawDirectory::Datagram stale = *request;
  // Changes the low byte of the attempt id and nothing else, so this reply comes from the right
  // port and fails on the id alone.
  stale.bytes[2] ^= 0x33;
  directory.Accept(stale);
  // Without settling first, a state of 3 could merely mean that the two replies had not been
  // handled yet.
  ASSERT_TRUE(ShelterSettle(*main));
  int32_t error = 0;
  uint32_t elapsed = 0;
  EXPECT_EQ(socket->GetStatus(error, elapsed), 3u);

  // The right reply twice: connected once.
  directory.Accept(*request);
  directory.Accept(*request);
  ASSERT_TRUE(receiver.WaitForStatus(4));
  // The wait above ends with the first connected status; settling gives the duplicate reply time
  // to cause a second one before they are counted.
  ASSERT_TRUE(ShelterSettle(*main));
  int connected = 0;
  for (auto const& s : receiver.statuses()) connected += s.state == 4 ? 1 : 0;
  EXPECT_EQ(connected, 1);
  socket->Release();
}

// Once a stream knows its peer's stream id, a reply naming another one (which anyone knowing
// the address, port and attempt id could send) connects nothing and changes nothing.
TEST_F(ConnectMachineTest, AReplyNamingAnotherServerStreamDoesNotMatch) {
  RecordingReceiver first, second;
  IKovraSocket* a = nullptr;
  IKovraSocket* b = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"KovraClassifieds", u"CLASSADS", &first, a), 0);
  auto requestA = directory.NextRequest();
  ASSERT_TRUE(requestA.has_value());
  directory.Accept(*requestA);
  ASSERT_TRUE(first.WaitForStatus(4));

  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"KovraClassifieds", u"CLASSADS", &second, b), 0);
  // The browser's own connection to the directory asks too: B's request is the one with its id.
  uint32_t const idB = static_cast<KovraSocket*>(static_cast<IKovraSocketNoBlock*>(b))->OwnId();
  // Skips requests with another id, so the replies below go to B's own attempt.
  auto requestB = directory.NextRequest();
  while (requestB.has_value() && Le32(requestB->bytes, 4) != idB) requestB = directory.NextRequest();
  ASSERT_TRUE(requestB.has_value());
  directory.Accept(*requestB, true, 0x0100, 78, 0x9999);
  ASSERT_TRUE(ShelterSettle(*main));
  int32_t error = 0;
  uint32_t elapsed = 0;
  EXPECT_EQ(b->GetStatus(error, elapsed), 3u);
  // Differs from the reply before only in the missing last argument. That it still connects shows
  // that the mismatch did not use up the attempt.
  directory.Accept(*requestB, true, 0x0100, 78);
  EXPECT_TRUE(second.WaitForStatus(4));
  // The first socket's connection carries on over the same stream.
  uint8_t const byte = 9;
  // Sends through A after B has joined, to show that neither B's rejected reply nor its accepted
  // one disturbed the stream.
  EXPECT_EQ(a->Send(&byte, 1, 10000), 0);
  auto message = directory.NextMessage();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, std::vector<uint8_t>{9});
  b->Release();
  a->Release();
}

}  // namespace
