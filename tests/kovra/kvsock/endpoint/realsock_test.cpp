// ctest: threaded
// ctest: lock=udp6000
// An endpoint on 127.0.0.1 with a raw UDP socket as its peer and a recording owner.

#include "kovra/kvsock/endpoint/realsock.h"

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/stream/distributor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "platform/vx_task.h"
#include "support/fake_owner.h"
#include "support/raw_udp_peer.h"

namespace {

// Ports of this test never meet those of other programs running at the same time.
[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using Bytes = std::vector<uint8_t>;

constexpr int32_t k_S_OK = 0;

// The probe used to mark the end of each exchange; its answer is FE 00 AB CD 00 01.
Bytes const k_MARK_PROBE = {0xFD, 0x00, 0xAB, 0xCD};
Bytes const k_MARK_ANSWER = {0xFE, 0x00, 0xAB, 0xCD, 0x00, 0x01};

Bytes Datagram(Bytes head, size_t length) {
  head.resize(length, 0x5A);
  return head;
}

class OpenEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = new RealSocket(false);
    ASSERT_EQ(endpoint_->Open(&owner_, false, false), k_S_OK);
    port_ = endpoint_->OwnPort();
  }
  void TearDown() override {
    if (endpoint_ != nullptr) {
      endpoint_->Close();
      endpoint_->Release();
    }
  }

  // Sends the datagram, then the marking probe; answers what came back before the probe's answer.
  // The receive thread handles datagrams in arrival order, so anything the first one caused has
  // been sent, or handed to the owner, by the time the probe is answered.
  std::vector<Bytes> Exchange(Bytes const& datagram) {
    peer_.SendTo(port_, datagram);
    peer_.SendTo(port_, k_MARK_PROBE);
    std::vector<Bytes> replies;
    for (;;) {
      auto reply = peer_.Receive();
      if (!reply) {
        ADD_FAILURE() << "the marking probe was not answered";
        return replies;
      }
      if (*reply == k_MARK_ANSWER) return replies;
      replies.push_back(*reply);
    }
  }

  FakeOwner owner_;
  RawUdpPeer peer_;
  RealSocket* endpoint_ = nullptr;
  uint16_t port_ = 0;
};

struct DispatchCase {
  char const* name;
  Bytes datagram;
  std::vector<Bytes> replies;  // what the peer gets back, in order
  bool toOwner;                // handed to the owner's ReceivePacket
  size_t ownerLength;          // length the owner sees
};

TEST_F(OpenEndpoint, DispatchesEachDatagramTypeAsTheProtocolSays) {
  DispatchCase const cases[] = {
      {"three bytes of anything are ignored", {0x10, 0x01, 0x02}, {}, false, 0},
      {"three bytes of a probe are ignored", {0xFD, 0x7F, 0x34}, {}, false, 0},
      {"a probe is answered with its echo and version 0x0100",
       {0xFD, 0x7F, 0x34, 0x12},
       {{0xFE, 0x00, 0x34, 0x12, 0x00, 0x01}},
       false,
       0},
      {"a longer probe is answered the same way",
       {0xFD, 0x01, 0x02, 0x03, 0xEE, 0xEE, 0xEE},
       {{0xFE, 0x00, 0x02, 0x03, 0x00, 0x01}},
       false,
       0},
      {"stream data from an unknown peer gets an error reply",
       {0x10, 0x01, 0x02, 0x03},
       {{0x20, 0x01, 0x02, 0x03, 0x05, 0x40, 0x00, 0x80}},
       false,
       0},
      {"a full data packet from an unknown peer gets an error reply",
       Datagram({0x10, 0x05, 0x2A, 0x00}, 40),
       {{0x20, 0x05, 0x2A, 0x00, 0x05, 0x40, 0x00, 0x80}},
       false,
       0},
      {"an acknowledgement from an unknown peer gets an error reply",
       {0x11, 0x08, 0x07, 0x00, 0x0A, 0x00},
       {{0x20, 0x08, 0x07, 0x00, 0x05, 0x40, 0x00, 0x80}},
       false,
       0},
      {"a socket-closed notice of 11 bytes is a bad length",
       Datagram({0x03, 0x00, 0x00, 0x00}, 11),
       {{0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0xBC, 0x8A}},
       false,
       0},
      {"a socket-closed notice of 13 bytes is a bad length",
       Datagram({0x03, 0x09, 0x08, 0x07}, 13),
       {{0x20, 0x09, 0x08, 0x07, 0x01, 0x00, 0xBC, 0x8A}},
       false,
       0},
      {"a socket-closed notice of 4 bytes is a bad length",
       {0x03, 0x00, 0x00, 0x00},
       {{0x20, 0x00, 0x00, 0x00, 0x01, 0x00, 0xBC, 0x8A}},
       false,
       0},
      {"a socket-closed notice from an unknown peer is dropped",
       {0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
       {},
       false,
       0},
      {"a disconnect from an unknown peer is dropped", {0x04, 0, 0, 0, 4, 3, 2, 1}, {}, false, 0},
      {"a disconnect too short to name a stream is dropped", {0x04, 0, 0, 0}, {}, false, 0},
      {"a broadcast is never the owner's", {0x05, 0x4A, 0x52, 0x44, 0x01}, {}, false, 0},
      {"a connect reply goes to the owner", Datagram({0x02, 0x00, 0x00, 0x00}, 24), {}, true, 24},
      {"an error reply goes to the owner", {0x20, 0x01, 0x02, 0x03, 0x05, 0x40, 0x00, 0x80}, {}, true, 8},
      {"a probe answer goes to the owner", {0xFE, 0x00, 0x34, 0x12, 0x00, 0x01}, {}, true, 6},
      {"type 0x00 goes to the owner", {0x00, 0x00, 0x00, 0x00}, {}, true, 4},
      {"type 0x06 goes to the owner", {0x06, 0x01, 0x02, 0x03}, {}, true, 4},
      {"type 0x12 goes to the owner", {0x12, 0x01, 0x02, 0x03}, {}, true, 4},
      {"type 0xFF goes to the owner", {0xFF, 0x01, 0x02, 0x03}, {}, true, 4},
      {"a datagram longer than 1000 bytes arrives cut to 1000", Datagram({0x02}, 1200), {}, true, 1000},
  };
  for (DispatchCase const& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = owner_.received().size();
    EXPECT_EQ(Exchange(c.datagram), c.replies);
    auto received = owner_.received();
    ASSERT_EQ(received.size(), before + (c.toOwner ? 1 : 0));
    if (c.toOwner) {
      Bytes expected(c.datagram.begin(), c.datagram.begin() + static_cast<long>(c.ownerLength));
      EXPECT_EQ(received.back().bytes, expected);
      EXPECT_EQ(received.back().from.sin_port, peer_.address().sin_port);
    }
  }
  EXPECT_TRUE(owner_.processed().empty());
}

TEST_F(OpenEndpoint, TheMainEndpointsThreadsCarryTheClientPrefix) {
  for (char const* name : {"KovraClient.Receive", "KovraClient.ProcessPackets", "KovraClient.SendOrRetry"}) {
    EXPECT_NE(taskNameToId(name), ERROR) << name;
  }
}

void IgnoreSignal(int) {}

TEST_F(OpenEndpoint, EmptyDatagramsAndInterruptedReceivesDoNotStopReception) {
  // An empty datagram, which anyone may send.
  EXPECT_TRUE(Exchange({}).empty());

  // A signal that interrupts recvfrom (no restart) while the receive thread waits.
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<pthread_t> receiver{};
  owner_.OnReceive([&](KovraPacket&, int) { receiver.store(pthread_self()); });
  EXPECT_TRUE(Exchange({0x02, 0, 0, 0}).empty());
  for (int i = 0; i < 20; ++i) {
    pthread_kill(receiver.load(), SIGUSR1);
    EXPECT_TRUE(Exchange({}).empty());
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(OpenEndpoint, RepeatedConnectRequestsWaitingForTheOwnerAreMerged) {
  // Hold the processing thread inside the owner's first ProcessPacket.
  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool inside = false;
  bool open = false;
  owner_.OnProcess([&](KovraPacket&, int) {
    std::unique_lock<std::mutex> hold(gateLock);
    if (inside) return;
    inside = true;
    gateChanged.notify_all();
    gateChanged.wait(hold, [&] { return open; });
  });
  Bytes const first = Datagram({0x01, 0, 0, 0, 0x0A, 0, 0, 0}, 20);
  Bytes const repeatOld = Datagram({0x01, 0, 0, 0, 0x0B, 0, 0, 0, 0x11}, 30);
  Bytes const repeatNew = Datagram({0x01, 0, 0, 0, 0x0B, 0, 0, 0, 0x22}, 26);
  Bytes const other = Datagram({0x01, 0, 0, 0, 0x0C, 0, 0, 0}, 16);
  Bytes const tooShort = {0x01, 0, 0, 0, 0x0D};

  EXPECT_TRUE(Exchange(first).empty());
  {
    std::unique_lock<std::mutex> hold(gateLock);
    ASSERT_TRUE(gateChanged.wait_for(hold, std::chrono::seconds(5), [&] { return inside; }));
  }
  for (Bytes const* request : {&repeatOld, &repeatNew, &tooShort, &other}) EXPECT_TRUE(Exchange(*request).empty());
  {
    std::lock_guard<std::mutex> hold(gateLock);
    open = true;
  }
  gateChanged.notify_all();

  ASSERT_TRUE(owner_.WaitFor([](FakeOwner& o) { return o.processed().size() >= 3; }));
  auto processed = owner_.processed();
  ASSERT_EQ(processed.size(), 3u);
  EXPECT_EQ(processed[0].bytes, first);
  EXPECT_EQ(processed[1].bytes, repeatNew);
  EXPECT_EQ(processed[2].bytes, other);
  EXPECT_TRUE(owner_.received().empty());
}

// A socket that counts the resets the endpoint delivers to it.
class CountingSocket : public KovraSocket {
 public:
  CountingSocket() : KovraSocket(0x5000, 0x6000, false) {}
  bool HasReceiver() const override { return false; }
  void Reset(int32_t code) override {
    lastCode = code;
    ++resets;
  }
  qx::kel::StringBase<char16_t, char, char16_t> Service() override { return {}; }
  uint32_t Locks() {
    uint32_t n = Lock();
    Unlock();
    return n - 1;
  }
  std::atomic<int> resets{0};
  std::atomic<int32_t> lastCode{0};

 protected:
  void handOverMessage(bool) override {}
};

TEST_F(OpenEndpoint, ASocketClosedNoticeResetsTheSocketItNames) {
  sockaddr_in const p = peer_.address();
  Distributor* stream = endpoint_->FindOrCreateDistributor(p.sin_addr.s_addr, p.sin_port, false);
  ASSERT_NE(stream, nullptr);
  CountingSocket* socket = new CountingSocket;  // own id 0x5000, peer socket 0x6000
  stream->AddSocket(socket);

  // A stream datagram from a known peer is its stream's: no error reply.
  EXPECT_TRUE(Exchange(Datagram({0x10, 0x06, 0x00, 0x00}, 20)).empty());
  // Naming another socket: dropped. Naming ours from a socket that is not its peer: refused.
  EXPECT_TRUE(Exchange({0x03, 0, 0, 0, 0x01, 0x50, 0, 0, 0x00, 0x60, 0, 0}).empty());
  EXPECT_EQ(Exchange({0x03, 0, 0, 0, 0x00, 0x50, 0, 0, 0x01, 0x60, 0, 0}),
            (std::vector<Bytes>{{0x20, 0, 0, 0, 0x03, 0x00, 0xBC, 0x8A}}));
  EXPECT_EQ(socket->resets, 0);
  // Naming ours from its peer: reset on the processing thread with 0x8ABC0010.
  EXPECT_TRUE(Exchange({0x03, 0, 0, 0, 0x00, 0x50, 0, 0, 0x00, 0x60, 0, 0}).empty());
  EXPECT_TRUE(owner_.WaitFor([&](FakeOwner&) { return socket->resets == 1; }));
  EXPECT_EQ(socket->lastCode, static_cast<int32_t>(0x8ABC0010u));

  stream->RemoveSocket(socket);
  EXPECT_TRUE(owner_.WaitFor([&](FakeOwner&) { return socket->Locks() == 1; }));
  socket->Unlock();
  stream->Release();
}

struct SentDatagram {
  sockaddr_in to;
  Bytes bytes;
};
std::mutex g_sentLock;
std::vector<SentDatagram> g_sent;
bool RecordSend(void*, RealSocket*, sockaddr_in const& to, uint8_t const* bytes, uint32_t length) {
  std::lock_guard<std::mutex> hold(g_sentLock);
  g_sent.push_back({to, Bytes(bytes, bytes + length)});
  return false;
}

TEST(RealSocketSend, DisconnectsCarryTheReceiversStreamIdLittleEndian) {
  struct Case {
    uint32_t id;
    Bytes datagram;
  };
  Case const cases[] = {
      {0x01020304, {0x04, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}},
      {0xFFFFFFFF, {0x04, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  RealSocket* endpoint = new RealSocket(false);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(40001);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RealSocketTesting::SetSendTap(RecordSend, nullptr);
  for (Case const& c : cases) endpoint->SendDisconnect(to, c.id);
  RealSocketTesting::SetSendTap(nullptr, nullptr);
  endpoint->Release();
  std::lock_guard<std::mutex> hold(g_sentLock);
  ASSERT_EQ(g_sent.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(g_sent[i].bytes, cases[i].datagram);
    EXPECT_EQ(g_sent[i].to.sin_port, to.sin_port);
  }
  g_sent.clear();
}

TEST(RealSocketClose, DeliversQueuedResetsDropsQueuedRequestsAndStopsSending) {
  // Bound to one address other than 127.0.0.1: the wake-up must go there.
  uint32_t const bound = inet_addr("127.0.0.2");
  RealSocketTesting::SetBindAddress(bound);
  FakeOwner owner;
  RawUdpPeer peer;
  RealSocket* endpoint = new RealSocket(false);
  ASSERT_EQ(endpoint->Open(&owner, false, false), k_S_OK);
  uint16_t const port = endpoint->OwnPort();

  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool inside = false;
  bool open = false;
  owner.OnProcess([&](KovraPacket&, int) {
    std::unique_lock<std::mutex> hold(gateLock);
    inside = true;
    gateChanged.notify_all();
    gateChanged.wait(hold, [&] { return open; });
  });
  peer.SendTo(port, Datagram({0x01, 0, 0, 0, 1, 0, 0, 0}, 12), bound);
  {
    std::unique_lock<std::mutex> hold(gateLock);
    ASSERT_TRUE(gateChanged.wait_for(hold, std::chrono::seconds(5), [&] { return inside; }));
  }
  // While the processing thread is held: one more connect request, two resets.
  peer.SendTo(port, Datagram({0x01, 0, 0, 0, 2, 0, 0, 0}, 12), bound);
  peer.SendTo(port, {0xFD, 0, 1, 2}, bound);
  ASSERT_TRUE(peer.Receive().has_value());
  CountingSocket* a = new CountingSocket;
  CountingSocket* b = new CountingSocket;
  endpoint->QueueSocketReset(a, 0x11);
  endpoint->QueueSocketReset(b, 0x22);
  EXPECT_EQ(a->Locks(), 2u);  // held by the queue

  // Close waits for the owner call in progress, so it runs beside the held thread, which is let
  // go once closing has begun.
  RealSocketTesting::SetSendTap(RecordSend, nullptr);
  std::thread closer([&] { endpoint->Close(); });
  while (!endpoint->IsClosing()) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> hold(gateLock);
    open = true;
  }
  gateChanged.notify_all();
  closer.join();
  endpoint->SendRaw(peer.address(), "late", 4);
  endpoint->Close();  // a second Close does nothing
  RealSocketTesting::SetSendTap(nullptr, nullptr);
  {
    std::lock_guard<std::mutex> hold(g_sentLock);
    // The wake-up goes to the address the socket is bound to; nothing is sent after it.
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bytes, (Bytes{'e', 'n', 'd'}));
    EXPECT_EQ(g_sent[0].to.sin_addr.s_addr, bound);
    EXPECT_EQ(ntohs(g_sent[0].to.sin_port), port);
    g_sent.clear();
  }
  endpoint->Release();
  // The last reference may be a sender's still on its way out: the endpoint ends after it.
  owner.WaitUntilLetGo();

  EXPECT_EQ(owner.processed().size(), 1u);  // the second request was not handed over
  EXPECT_EQ(a->resets, 1);
  EXPECT_EQ(a->lastCode, 0x11);
  EXPECT_EQ(b->resets, 1);
  EXPECT_EQ(b->lastCode, 0x22);
  EXPECT_EQ(a->Locks(), 1u);
  EXPECT_EQ(b->Locks(), 1u);
  a->Unlock();
  b->Unlock();
  EXPECT_EQ(owner.locks(), 1);
  EXPECT_EQ(owner.unlocks(), 1);
  RealSocketTesting::UseConfiguredBindAddress();
}

TEST(RealSocketClose, TheLastReleaseMayComeFromTheEndpointsOwnThread) {
  FakeOwner owner;
  RawUdpPeer peer;
  RealSocket* endpoint = new RealSocket(false);
  ASSERT_EQ(endpoint->Open(&owner, false, false), k_S_OK);
  owner.OnReceive([&](KovraPacket&, int) {
    endpoint->Close();
    endpoint->Release();
  });
  peer.SendTo(endpoint->OwnPort(), {0x02, 0, 0, 0});
  EXPECT_TRUE(owner.WaitFor([](FakeOwner& o) { return o.unlocks() == 1; }));
}

TEST(RealSocketClose, ReleaseWithoutCloseStillEnds) {
  FakeOwner owner;
  RealSocket* endpoint = new RealSocket(false);
  ASSERT_EQ(endpoint->Open(&owner, false, false), k_S_OK);
  endpoint->Release();
  EXPECT_TRUE(owner.WaitFor([](FakeOwner& o) { return o.unlocks() == 1; }));
}

}  // namespace
