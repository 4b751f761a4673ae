// ctest: threaded
// ctest: lock=udp6000
// ctest: timeout=600
// Sockets end to end between two endpoints on 127.0.0.1: messages both ways, whole and in order,
// in each way of sending and receiving and under both protocol versions; many sockets on one
// stream; closing one end resets the other; the connection's ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/clock.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "platform/vx_log.h"
#include "support/raw_udp_peer.h"
#include "support/socket_pair.h"

namespace {

// Ports of this test never meet those of other programs running at the same time.
[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

constexpr int32_t k_WRONG_MODE = static_cast<int32_t>(0x8ABC0003u);
constexpr int32_t k_CLOSED = static_cast<int32_t>(0x8ABC0010u);
constexpr uint32_t k_GUARD_MS = 120000;  // against a hang only

using Bytes = std::vector<uint8_t>;

// blocking: Send and Receive; receiver: Send and the receiver's calls; no-block: SendNoBlock and
// FlushBuffer, with the receiver's calls.
enum class Mode { Blocking, Receiver, NoBlock };

Bytes Message(uint32_t side, uint32_t index, uint32_t size) {
  Bytes m(size);
  for (uint32_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(side * 101 + index * 7 + i * 3 + (i >> 8));
  return m;
}

int32_t SendAll(KovraSocket* socket, Mode mode, std::vector<Bytes> const& messages) {
  for (Bytes const& m : messages) {
    if (mode != Mode::NoBlock) {
      int32_t r = socket->Send(m.data(), static_cast<int32_t>(m.size()), k_GUARD_MS);
      if (r != 0) return r;
      continue;
    }
    qx::kel::AutoBuffer b;
    b.append(m.data(), m.size());
    int32_t r = socket->SendNoBlock(b);
    if (r != 0) return r;
    // The host drives the socket from its own loop: flush until everything is queued.
    for (int32_t remaining = 1; remaining > 0;) {
      r = socket->FlushBuffer(remaining);
      if (r != 0) return r;
      if (remaining > 0) std::this_thread::yield();
    }
  }
  return 0;
}

// Blocking receives of count messages.
std::vector<Bytes> ReceiveAll(KovraSocket* socket, size_t count, int32_t& result) {
  std::vector<Bytes> got;
  result = 0;
  for (size_t i = 0; i < count && result == 0; ++i) {
    qx::kel::AutoBuffer b;
    result = socket->Receive(b, k_GUARD_MS);
    if (result == 0) got.emplace_back(b.data(), b.data() + b.size());
  }
  return got;
}

// One socket of a pair with how it is driven.
struct End {
  KovraSocket* socket;
  RecordingReceiver* receiver;  // null: blocking receives
  Mode mode;
  std::vector<Bytes> outgoing;
  std::vector<Bytes> received;
  int32_t sendResult = -1;
  int32_t receiveResult = 0;
};

// Sends every end's messages and takes what arrives, each end on threads of its own.
void Exchange(std::vector<End*> const& ends, std::vector<End*> const& peers) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ends.size(); ++i) {
    End* e = ends[i];
    End* peer = peers[i];
    threads.emplace_back([e] { e->sendResult = SendAll(e->socket, e->mode, e->outgoing); });
    threads.emplace_back([e, peer] {
      size_t const expected = peer->outgoing.size();
      if (e->receiver == nullptr) {
        e->received = ReceiveAll(e->socket, expected, e->receiveResult);
      } else {
        e->receiveResult = e->receiver->WaitForMessages(expected, k_GUARD_MS) ? 0 : -1;
        e->received = e->receiver->messages();
      }
    });
  }
  for (auto& t : threads) t.join();
}

struct PairCase {
  Mode mode;
  uint16_t version;
};

class SocketPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(SocketPair, MessagesBothWaysArriveWholeAndInOrder) {
  PairCase const c = GetParam();
  // The host's receivers outlive the endpoints, whose threads call them.
  RecordingReceiver receivers[2];
  EndpointPair pair(c.version);
  ASSERT_TRUE(pair.ok());
  bool const withReceiver = c.mode != Mode::Blocking;
  bool const noBlock = c.mode == Mode::NoBlock;
  auto [a, b] = pair.NewSockets(noBlock, noBlock, withReceiver ? &receivers[0] : nullptr,
                                withReceiver ? &receivers[1] : nullptr);
  End ends[2] = {{a, withReceiver ? &receivers[0] : nullptr, c.mode, {}, {}},
                 {b, withReceiver ? &receivers[1] : nullptr, c.mode, {}, {}}};
  uint32_t const sizes[] = {1, 986, 987, 5000, 1000000, 1, 987, 986, 5000, 1};
  for (uint32_t side = 0; side < 2; ++side)
    for (uint32_t i = 0; i < std::size(sizes); ++i) ends[side].outgoing.push_back(Message(side, i, sizes[i]));

  Exchange({&ends[0], &ends[1]}, {&ends[1], &ends[0]});

  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(ends[side].sendResult, 0) << side;
    EXPECT_EQ(ends[side].receiveResult, 0) << side;
    ASSERT_EQ(ends[side].received.size(), ends[1 - side].outgoing.size()) << side;
    for (size_t i = 0; i < ends[side].received.size(); ++i)
      EXPECT_TRUE(ends[side].received[i] == ends[1 - side].outgoing[i]) << "side " << side << " message " << i;
  }
  a->Release();
  b->Release();
}

INSTANTIATE_TEST_SUITE_P(
    ModesAndVersions, SocketPair,
    ::testing::Values(PairCase{Mode::Blocking, 0x100}, PairCase{Mode::Blocking, 0x101},
                      PairCase{Mode::Receiver, 0x100}, PairCase{Mode::Receiver, 0x101},
                      PairCase{Mode::NoBlock, 0x100}, PairCase{Mode::NoBlock, 0x101}),
    [](auto const& info) {
      char const* mode = info.param.mode == Mode::Blocking   ? "blocking"
                         : info.param.mode == Mode::Receiver ? "receiver"
                                                             : "noblock";
      return std::string(mode) + (info.param.version == 0x101 ? "_v101" : "_v100");
    });

// Sixteen pairs on the one stream between the endpoints, in all three ways at once: each socket
// gets its own messages, in order, small ones sharing datagrams with other sockets' under 0x101.
TEST(SocketPairStream, ManySocketsShareOneStream) {
  for (uint16_t version : {uint16_t(0x100), uint16_t(0x101)}) {
    constexpr int k_PAIRS = 16;
    std::vector<RecordingReceiver> receivers(2 * k_PAIRS);
    EndpointPair pair(version);
    ASSERT_TRUE(pair.ok());
    std::vector<End> ends;
    ends.reserve(2 * k_PAIRS);
    for (int p = 0; p < k_PAIRS; ++p) {
      Mode const mode = static_cast<Mode>(p % 3);
      bool const withReceiver = mode != Mode::Blocking;
      RecordingReceiver* r0 = withReceiver ? &receivers[2 * p] : nullptr;
      RecordingReceiver* r1 = withReceiver ? &receivers[2 * p + 1] : nullptr;
      auto [a, b] = pair.NewSockets(mode == Mode::NoBlock, mode == Mode::NoBlock, r0, r1);
      ends.push_back({a, r0, mode, {}, {}});
      ends.push_back({b, r1, mode, {}, {}});
    }
    for (size_t e = 0; e < ends.size(); ++e)
      for (uint32_t i = 0; i < 40; ++i)
        ends[e].outgoing.push_back(Message(static_cast<uint32_t>(e), i, i % 5 == 4 ? 3000 + i : 1 + (i * 37) % 200));
    std::vector<End*> all, peers;
    for (size_t e = 0; e < ends.size(); ++e) {
      all.push_back(&ends[e]);
      peers.push_back(&ends[e ^ 1]);
    }
    Exchange(all, peers);
    for (size_t e = 0; e < ends.size(); ++e) {
      EXPECT_EQ(ends[e].sendResult, 0) << e;
      EXPECT_EQ(ends[e].receiveResult, 0) << e;
      EXPECT_TRUE(ends[e].received == ends[e ^ 1].outgoing) << "socket " << e << " version " << version;
    }
    for (End& e : ends) e.socket->Release();
  }
}

TEST(SocketPairStream, ClosingOneEndResetsTheOther) {
  RecordingReceiver receiver;
  EndpointPair pair(0x101);
  ASSERT_TRUE(pair.ok());
  auto [a, b] = pair.NewSockets(false, false, &receiver, nullptr);
  auto const second = pair.NewSockets(false, false, nullptr, nullptr);
  PairSocket* const c = second.first;
  PairSocket* const d = second.second;
  // d waits in a blocking receive; c's release closes it and the notice reaches d.
  int32_t waited = 0;
  std::thread reader([&] {
    qx::kel::AutoBuffer m;
    waited = d->Receive(m, k_GUARD_MS);
  });
  c->Release();
  reader.join();
  EXPECT_EQ(waited, k_CLOSED);
  int32_t error = 0;
  uint32_t elapsed = 0;
  // The abort wakes the reader before the close records the final state.
  EXPECT_TRUE(qx::test::spinUntil([&] { return d->GetStatus(error, elapsed) == KOVRA_STATE_CLOSED; }));
  EXPECT_EQ(error, k_CLOSED);
  // b disconnects: a's receiver sees the reset once, and a can send no more.
  b->Disconnect();
  ASSERT_TRUE(receiver.WaitForStatus(KOVRA_STATE_CLOSED));
  auto statuses = receiver.statuses();
  EXPECT_EQ(statuses.back().error, static_cast<uint32_t>(k_CLOSED));
  Bytes const m = {1};
  EXPECT_EQ(a->Send(m.data(), 1, 0), k_CLOSED);
  qx::kel::AutoBuffer buffer;
  EXPECT_EQ(a->Receive(buffer, 0), k_WRONG_MODE);
  a->Release();
  b->Release();
  d->Release();
}

// A receiver that raises while it is handed a message: the endpoint's processing thread reports
// it in the system log, resets the connection to that peer, and goes on with its work.
TEST(SocketPairStream, AReceiverThatRaisesResetsTheConnectionAndTheThreadGoesOn) {
  struct RaisingReceiver final : RecordingReceiver {
    void Receive(qx::kel::AutoBuffer&) override { throw std::runtime_error("receiver fault"); }
  } raising;
  std::string log;
  std::mutex logLock;
  struct Sink {
    std::string* log;
    std::mutex* lock;
  } sink{&log, &logLock};
  vxLogSetSink(
      [](char const* text, void* context) {
        auto* s = static_cast<Sink*>(context);
        std::lock_guard<std::mutex> g(*s->lock);
        *s->log += text;
      },
      &sink);
  RecordingReceiver watcher;
  EndpointPair pair(0x101);
  ASSERT_TRUE(pair.ok());
  auto [a, b] = pair.NewSockets(false, false, &raising, nullptr);
  auto const other = pair.NewSockets(false, false, &watcher, nullptr);
  Bytes const m = {1, 2, 3};
  ASSERT_EQ(b->Send(m.data(), 3, k_GUARD_MS), 0);
  // The stream is closed as a lost peer is; the same thread then delivers a reset.
  ASSERT_TRUE(qx::test::spinUntil([&] { return pair.stream(0).IsClosing(); }));
  pair.endpoint(0).QueueSocketReset(other.first, 0x77);
  ASSERT_TRUE(watcher.WaitForStatus(KOVRA_STATE_CLOSED));
  EXPECT_EQ(watcher.statuses().back().error, 0x77u);
  vxLogSetSink(nullptr, nullptr);
  EXPECT_NE(log.find("receiver fault"), std::string::npos) << log;
  EXPECT_NE(log.find("ProcessPackets"), std::string::npos) << log;
  for (PairSocket* s : {a, b, other.first, other.second}) s->Release();
}

TEST(SocketPairStream, InformationNamesBothEndsOfTheConnection) {
  EndpointPair pair(0x101);
  ASSERT_TRUE(pair.ok());
  auto [a, b] = pair.NewSockets(false, false, nullptr, nullptr);
  uint16_t const own = pair.endpoint(0).OwnPort();
  uint16_t const peer = pair.endpoint(1).OwnPort();
  struct Case {
    char16_t const* key;
    Bytes bytes;
  };
  Case const cases[] = {
      {u"HOST_UDP_PORT", {uint8_t(own >> 8), uint8_t(own)}},
      {u"PEER_UDP_PORT", {uint8_t(peer >> 8), uint8_t(peer)}},
      {u"PEER_IP_ADDRESS", {127, 0, 0, 1}},
  };
  for (auto const& c : cases) {
    qx::kel::AutoBuffer value;
    EXPECT_EQ(a->GetInfo(c.key, value), 1);
    EXPECT_EQ(Bytes(value.data(), value.data() + value.size()), c.bytes);
  }
  a->Release();
  b->Release();
}

}  // namespace
