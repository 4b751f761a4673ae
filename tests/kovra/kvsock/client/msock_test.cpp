// ctest: threaded
// ctest: lock=udp2343
// ctest: lock=udp5000
// The main client endpoint: made once on first use, its threads, what it queues for the shelter
// thread, reconnecting after a loss, and its shutdown (disconnects sent, a new endpoint after).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "platform/vx_task.h"
#include "support/clock.h"
#include "support/raw_directory.h"
#include "support/raw_udp_peer.h"
#include "support/socket_pair.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

constexpr uint32_t k_CLOSED = 0x8ABC0010u;

sockaddr_in Peer(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(MainEndpoint, SidebandKeepsWholeRepliesOncePerSocketAndSender) {
  // An endpoint that is never opened, and a main endpoint without its shelter thread: what the
  // receive thread would queue stays in the queue.
  RealSocket* endpoint = new RealSocket(false);
  MainSocket* main = new MainSocket(endpoint);
  struct {
    std::vector<uint8_t> packet;
    uint16_t from;
    size_t queuedAfter;
  } const cases[] = {
      {{0x02, 0x00, 0x01, 0x00, 0x07, 0, 0, 0, 0x09, 0, 0, 0}, 6000, 1},        // plain reply
      {{0x02, 0x00, 0x01, 0x00, 0x07, 0, 0, 0, 0x0A, 0, 0, 0}, 6000, 1},        // same socket: replaces
      {{0x02, 0x00, 0x01, 0x00, 0x07, 0, 0, 0, 0x09, 0, 0, 0}, 6001, 2},        // another sender
      {{0x02, 0x00, 0x01, 0x00, 0x08, 0, 0, 0, 0x09, 0, 0}, 6000, 2},           // 11 bytes: dropped
      {{0x02, 0x40, 0x01, 0x00, 0x08, 0, 0, 0, 0x09, 0, 0, 0, 0x00}, 6000, 2},  // extended, 13 bytes
      {{0x02, 0x40, 0x01, 0x00, 0x08, 0, 0, 0, 0x09, 0, 0, 0, 0x01, 0x01}, 6000, 3},
      {{0x20, 0x40, 0x05, 0x00, 0x01, 0x00, 0xBC, 0x8A}, 6000, 4},  // error reply
      {{0x20, 0x40, 0x06, 0x00, 0x01, 0x00, 0xBC, 0x8A}, 6000, 5},  // refusal of another attempt
      {{0x20, 0x40, 0x05, 0x00, 0x01, 0x00, 0xBC}, 6000, 5},        // 7 bytes: dropped
      {{0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 6000, 5},  // other types: ignored
      {{0xFE, 0x00, 0x00, 0x00, 0x00, 0x01}, 6000, 5},
  };
  int row = 0;
  for (auto const& c : cases) {
    KovraPacket packet{};
    std::copy(c.packet.begin(), c.packet.end(), packet.bytes);
    main->ReceivePacket(Peer(c.from), packet, static_cast<int>(c.packet.size()));
    EXPECT_EQ(MainSocketTesting::SidebandCount(*main), c.queuedAfter) << "row " << row;
    ++row;
  }
  main->Unlock();
  endpoint->Release();
}

class MainEndpointTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (MainSocketTesting::Current() != nullptr) ShutdownMainEndpoint(clock);
  }

  // A client socket to the directory service of 127.0.0.1 connected through the raw directory,
  // which also accepts the browser's own directory connection. Answers the socket's request.
  RawDirectory::Datagram Connect(RecordingReceiver& receiver, IKovraSocket*& socket) {
    EXPECT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"KovraClassifieds", u"CLASSADS", &receiver, socket), 0);
    auto own = directory.NextRequest();  // the socket's request comes first, in the same pass
    auto browsers = directory.NextRequest();
    EXPECT_TRUE(own && browsers);
    if (!own || !browsers) return {};
    directory.Accept(*browsers);
    directory.Accept(*own);
    EXPECT_TRUE(receiver.WaitForStatus(4));
    return *own;
  }

  qx::test::VirtualClock clock;
  RawDirectory directory;
};

TEST_F(MainEndpointTest, MadeOnceOnTheClientRangeWithItsNamedThreads) {
  MainSocket* seen[2] = {nullptr, nullptr};
  std::thread a([&] { seen[0] = MainSocket::instance(); });
  std::thread b([&] { seen[1] = MainSocket::instance(); });
  a.join();
  b.join();
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  uint16_t const port = MainSocketTesting::EndpointPort(*seen[0]);
  EXPECT_GE(port, 5000);
  EXPECT_LE(port, 5999);
  for (char const* name : {"KovraClient.Receive", "KovraClient.ProcessPackets", "KovraClient.SendOrRetry",
                           "MainSocket.Shelter"}) {
    EXPECT_NE(taskNameToId(name), static_cast<TASK_ID>(-1)) << name;
    EXPECT_NE(taskNameToId(name), static_cast<TASK_ID>(0)) << name;
  }
  // The singleton's own lock and the one its UDP endpoint holds.
  EXPECT_EQ(MainSocketTesting::LockCount(*seen[0]), 2u);
}

TEST_F(MainEndpointTest, LostConnectionReconnectsThroughEveryStateWithANewAttempt) {
  ASSERT_TRUE(directory.ok());
  RecordingReceiver receiver;
  IKovraSocket* socket = nullptr;
  RawDirectory::Datagram first = Connect(receiver, socket);
  ASSERT_NE(socket, nullptr);
  size_t const before = receiver.statuses().size();

  // The directory drops the stream: every socket on it is reset and reconnects by itself.
  std::vector<uint8_t> disconnect{0x04, 0x00, 0x00, 0x00};
  for (int i = 8; i < 12; ++i) disconnect.push_back(first.bytes[static_cast<size_t>(i)]);
  directory.SendTo(first.from, disconnect);
  ASSERT_TRUE(receiver.WaitForStatus(5));
  // The reset pass reports it; the next pass starts the new attempt.
  MainSocket* main = MainSocketTesting::Current();
  ASSERT_TRUE(ShelterTick(*main, clock));

  std::optional<RawDirectory::Datagram> again;
  for (int i = 0; i < 2 && !(again && Le32(again->bytes, 4) == Le32(first.bytes, 4)); ++i) {
    again = directory.NextRequest();
  }
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(Le32(again->bytes, 4), Le32(first.bytes, 4)) << "the same socket asks again";
  EXPECT_NE(Le16(again->bytes, 2), Le16(first.bytes, 2)) << "under a new attempt id";
  EXPECT_EQ(again->bytes[12], 1) << "on a new stream";
  directory.Accept(*again);
  ASSERT_TRUE(qx::test::spinUntil([&] { return receiver.statuses().back().state == 4; }));

  auto statuses = receiver.statuses();
  std::vector<uint32_t> states;
  // Timed-out passes repeat the current state; only the changes count here.
  for (size_t i = before; i < statuses.size(); ++i) {
    if (states.empty() || states.back() != statuses[i].state) states.push_back(statuses[i].state);
  }
  EXPECT_EQ(states, (std::vector<uint32_t>{5, 0, 1, 2, 3, 4}));
  EXPECT_EQ(statuses[before].error, k_CLOSED);
  socket->Release();
}

TEST_F(MainEndpointTest, ShutdownDisconnectsEveryPeerAndLaterSocketsGetANewEndpoint) {
  ASSERT_TRUE(directory.ok());
  RecordingReceiver receiver;
  IKovraSocket* socket = nullptr;
  Connect(receiver, socket);
  ASSERT_NE(socket, nullptr);
  MainSocket* old = MainSocketTesting::Current();
  ASSERT_NE(old, nullptr);

  // The socket (and through it its browser) is still held: the shutdown gives up waiting for
  // the destruction after 5000 ms and returns.
  ShutdownMainEndpoint(clock);
  EXPECT_EQ(MainSocketTesting::Current(), nullptr);
  std::optional<RawDirectory::Datagram> d;
  do {
    d = directory.Receive(2000);
  } while (d && d->bytes[0] != 0x04);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->bytes, (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00, 0x50, 0x51, 0x00, 0x00}));
  EXPECT_EQ(MainSocketTesting::LockCount(*old), 1u) << "only the browser's lock is left";

  // Releasing the socket lets the browser and then the old main endpoint go.
  socket->Release();

  IKovraSocket* later = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"Svc", u"TYPE", nullptr, later), 0);
  MainSocket* fresh = MainSocketTesting::Current();
  ASSERT_NE(fresh, nullptr);
  EXPECT_GE(MainSocketTesting::EndpointPort(*fresh), 5000);
  later->Release();
}

}  // namespace
