// ctest: threaded
// ctest: lock=udp6000
// The endpoint's table of peer streams, its work queues and its lost peers.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "support/clock.h"
#include "support/fake_owner.h"
#include "support/raw_udp_peer.h"

namespace {

// Tests the peer table, the two work queues and the loss of peers in two settings: a detached
// endpoint whose steps the test calls from its own thread, and an endpoint open on the loopback
// with its threads running. Stream lifetime is followed by counting references. Both lookup calls
// hand the test a reference that it must release, while the table adds none and each queue adds
// one. Losses are read back from the FakeOwner, which has to outlive the endpoint that reports to
// it.
[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using Bytes = std::vector<uint8_t>;
constexpr int32_t k_S_OK = 0;
constexpr int32_t k_E_ABORT = static_cast<int32_t>(0x80004004u);
constexpr int32_t k_PEER_ENDED = static_cast<int32_t>(0x8ABC0010u);

uint32_t Address(char const* dotted) { return inet_addr(dotted); }

// Takes a reference of its own for a moment, so the number answered is one too high and is lowered
// again. The caller must already hold the stream, or the Release here would be the last one. While
// other threads work on the stream the result is only a snapshot.
uint32_t References(Distributor* stream) {
  uint32_t n = stream->AddRef();
  stream->Release();
  return n - 1;
}

// An endpoint without socket or threads, whose table and queues the test drives itself.
class DetachedEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = new RealSocket(false);
    // Adopt takes the place of Open here: the endpoint gets its owner but no socket and no
    // threads, so nothing drains the queues behind the test's back.
    RealSocketTesting::Adopt(*endpoint_, &owner_);
  }
  void TearDown() override {
    // Several tests have closed the endpoint by themselves before this runs, so a second Close has
    // to be harmless. The release comes before owner_ is destroyed with the fixture.
    endpoint_->Close();
    endpoint_->Release();
  }
  FakeOwner owner_;
  RealSocket* endpoint_ = nullptr;
};

TEST_F(DetachedEndpoint, KeepsOneStreamPerPeerInDescendingOrder) {
  struct Peer {
    char const* address;
    uint16_t port;
  };
  // The last entry repeats the first, so four calls give three streams, and held[0] and held[3]
  // are two references to the same one.
  Peer const creation[] = {{"10.0.0.1", 6000}, {"10.0.0.2", 6000}, {"10.0.0.1", 6001}, {"10.0.0.1", 6000}};
  std::vector<Distributor*> held;
  for (Peer const& p : creation) {
    held.push_back(endpoint_->FindOrCreateDistributor(Address(p.address), htons(p.port), false));
  }
  EXPECT_EQ(held[0], held[3]);
  // Whatever the caller says, a new stream starts as a new connection.
  EXPECT_TRUE(held[0]->NewConnection());
  EXPECT_EQ(References(held[0]), 2u);
  ASSERT_EQ(RealSocketTesting::PeerCount(*endpoint_), 3u);
  Peer const order[] = {{"10.0.0.2", 6000}, {"10.0.0.1", 6001}, {"10.0.0.1", 6000}};
  for (size_t i = 0; i < 3; ++i) {
    sockaddr_in const& a = RealSocketTesting::Peer(*endpoint_, i)->PeerAddress();
    EXPECT_EQ(a.sin_addr.s_addr, Address(order[i].address)) << i;
    EXPECT_EQ(ntohs(a.sin_port), order[i].port) << i;
  }

  Distributor* found = endpoint_->FindDistributor(Address("10.0.0.1"), htons(6001));
  EXPECT_EQ(found, held[2]);
  // One reference is held[2], the other came with the lookup and has to be given back.
  EXPECT_EQ(References(found), 2u);
  found->Release();
  EXPECT_EQ(endpoint_->FindDistributor(Address("10.0.0.3"), htons(6001)), nullptr);

  // The table holds no reference: a stream leaves it with its last release.
  held[1]->Release();
  EXPECT_EQ(RealSocketTesting::PeerCount(*endpoint_), 2u);

  endpoint_->Close();
  EXPECT_EQ(endpoint_->FindDistributor(Address("10.0.0.1"), htons(6001)), nullptr);
  EXPECT_EQ(endpoint_->FindOrCreateDistributor(Address("10.0.0.9"), htons(6001), true), nullptr);
  // Every peer was told of the close with E_ABORT.
  auto lost = owner_.lost();
  // Two and not three, because held[1] had already left the table with its release and is no
  // longer told of anything.
  ASSERT_EQ(lost.size(), 2u);
  for (auto const& l : lost) EXPECT_EQ(l.code, k_E_ABORT);
  held[0]->Release();
  held[3]->Release();
  held[2]->Release();
  EXPECT_EQ(RealSocketTesting::PeerCount(*endpoint_), 0u);
}

TEST_F(DetachedEndpoint, SettersReachEveryCurrentStreamClamped) {
  Distributor* a = endpoint_->FindOrCreateDistributor(Address("10.2.0.1"), htons(6000), false);
  Distributor* b = endpoint_->FindOrCreateDistributor(Address("10.2.0.2"), htons(6000), false);
  struct WindowCase {
    uint32_t given;
    uint32_t stored;
  };
  // Each limit is tried on the edge and just past it: 0 is raised to 1, 101 is cut to 100.
  for (WindowCase const& c : {WindowCase{0, 1}, {1, 1}, {55, 55}, {100, 100}, {101, 100}, {0xFFFFFFFF, 100}}) {
    EXPECT_EQ(endpoint_->SetTransmitWinsize(c.given), k_S_OK);
    EXPECT_EQ(endpoint_->SetReceiveWinsize(c.given), k_S_OK);
    for (Distributor* s : {a, b}) {
      EXPECT_EQ(s->ConfiguredSendWindow(), c.stored) << c.given;
      EXPECT_EQ(s->ConfiguredReceiveWindow(), c.stored) << c.given;
    }
  }
  // The product must fit 32 bits, whose largest value is 4294967295. 4294967 ms gives 4294967000
  // and still fits; 4294968 ms would give 4294968000, so the largest value is stored instead.
  struct PingCase {
    uint32_t ms;
    uint32_t us;
  };
  // Milliseconds become microseconds; an interval too long to count saturates rather than wraps.
  for (PingCase const& c : {PingCase{10000, 10000000}, {0, 0}, {4294967, 4294967000u}, {4294968, 0xFFFFFFFFu}}) {
    EXPECT_EQ(endpoint_->SetPingTimeout(c.ms), k_S_OK);
    EXPECT_EQ(a->KeepaliveInterval(), c.us) << c.ms;
    EXPECT_EQ(b->KeepaliveInterval(), c.us) << c.ms;
  }
  EXPECT_EQ(endpoint_->SetDisconnectTimeout(3000), k_S_OK);
  EXPECT_EQ(endpoint_->SetCoalescing(false), k_S_OK);
  for (Distributor* s : {a, b}) {
    EXPECT_EQ(s->DisconnectTimeout(), 3000u);
    EXPECT_FALSE(s->Coalescing());
  }
  // Only the streams of that moment change; after Close nothing does.
  endpoint_->Close();
  // The setter still answers success once closed, though the stream keeps its 3000.
  EXPECT_EQ(endpoint_->SetDisconnectTimeout(4000), k_S_OK);
  EXPECT_EQ(a->DisconnectTimeout(), 3000u);
  a->Release();
  b->Release();
}

TEST_F(DetachedEndpoint, ManyProducersQueueEachStreamAtMostOnce) {
  std::vector<Distributor*> streams;
  for (uint16_t i = 0; i < 4; ++i) {
    streams.push_back(endpoint_->FindOrCreateDistributor(Address("10.1.0.1"), htons(7000 + i), false));
  }
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // Each producer walks through all four streams from its own starting point, so several of
        // them meet on one stream. The 1600 calls per queue must still leave just four entries in
        // it.
        Distributor* s = streams[static_cast<size_t>((t + round) % 4)];
        endpoint_->QueueForSend(s);
        endpoint_->QueueForProcessing(s);
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(RealSocketTesting::SendQueueLength(*endpoint_), 4u);
  EXPECT_EQ(RealSocketTesting::ProcessingQueueLength(*endpoint_), 4u);
  for (Distributor* s : streams) EXPECT_EQ(References(s), 3u);  // ours and one per queue

  // Closing empties both queues in the steps of their threads, releasing the streams.
  endpoint_->Close();
  // False is the answer of a closed endpoint; while it is open, the same send step answers true in
  // the retry test below.
  EXPECT_FALSE(endpoint_->ProcessPacketsStep());
  EXPECT_FALSE(endpoint_->SendOrRetryStep());
  EXPECT_EQ(RealSocketTesting::SendQueueLength(*endpoint_), 0u);
  EXPECT_EQ(RealSocketTesting::ProcessingQueueLength(*endpoint_), 0u);
  for (Distributor* s : streams) {
    EXPECT_EQ(References(s), 1u);
    s->Release();
  }
}

TEST(RealSocketRetry, ASilentPeerIsDeclaredLostAfterTheDisconnectTimeOut) {
  // Time moves only when the test advances this clock, so ten seconds of silence pass without
  // waiting for them.
  qx::test::VirtualClock clock;
  FakeOwner owner;
  RealSocket* endpoint = new RealSocket(false);
  RealSocketTesting::Adopt(*endpoint, &owner);

  // No peers: the pass comes round every 250 ms.
  clock.advanceMs(250);
  RealSocketTesting::WakeSending(*endpoint);
  EXPECT_TRUE(endpoint->SendOrRetryStep());
  EXPECT_EQ(RealSocketTesting::NextRetryWait(*endpoint), 250u);

  Distributor* stream = endpoint->FindOrCreateDistributor(Address("10.3.0.1"), htons(6000), false);
  // No connect exchange takes place here, so the test sets by hand what it would have told the
  // stream about its peer.
  stream->SetPeerVersion(Distributor::k_VERSION_100);
  stream->SetPeerStreamId(9);
  MultiWaitEvent abort(true, false);
  uint16_t sequence = 0;
  ASSERT_EQ(stream->Send("hello", 5, 0x77, &abort, 0xFFFFFFFF, sequence, false), k_S_OK);
  // With nothing queued before it the packet left from the sending thread: nothing waits for
  // the send thread.
  EXPECT_EQ(RealSocketTesting::SendQueueLength(*endpoint), 0u);

  uint32_t elapsedMs = 0;
  // The second condition ends the loop after 120 passes if the loss is never declared, so the test
  // fails rather than hangs.
  while (owner.lost().empty() && elapsedMs < 30000) {
    clock.advanceMs(250);
    elapsedMs += 250;
    RealSocketTesting::WakeSending(*endpoint);
    ASSERT_TRUE(endpoint->SendOrRetryStep());
    EXPECT_LE(RealSocketTesting::NextRetryWait(*endpoint), 2000u);
  }
  auto lost = owner.lost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].peer, stream);
  EXPECT_EQ(lost[0].code, static_cast<int32_t>(0x8ABC0009u));
  // Time is counted in steps of 250 ms from the send, so a pass at 10000, 10250 or 10500 ms is
  // accepted.
  EXPECT_GE(elapsedMs, 10000u);
  EXPECT_LE(elapsedMs, 10500u);
  // A lost stream is out of the table at once, even though the test still holds its reference.
  EXPECT_EQ(RealSocketTesting::PeerCount(*endpoint), 0u);

  endpoint->Close();
  stream->Release();
  endpoint->Release();
}

// An endpoint on 127.0.0.1 with its threads running.
class OpenEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint_ = new RealSocket(false);
    // With the last argument false the port comes from the range that starts at 6000; the tests
    // ask OwnPort for the one really bound. If this assertion fails the test body is skipped, but
    // TearDown still closes and releases the endpoint.
    ASSERT_EQ(endpoint_->Open(&owner_, false, false), k_S_OK);
  }
  void TearDown() override {
    endpoint_->Close();
    endpoint_->Release();
  }
  // Sends the datagram and a probe; answers what the peer got before the probe's answer.
  std::vector<Bytes> Exchange(Bytes const& datagram) {
    // The probe serves as a fence: it is sent after the datagram, so once its answer arrives,
    // whatever the datagram caused has been sent before it. That lets a test show that nothing
    // came back without sleeping. The bytes AB CD return in the answer and tie it to this probe.
    Bytes const probe = {0xFD, 0, 0xAB, 0xCD};
    Bytes const answer = {0xFE, 0, 0xAB, 0xCD, 0, 1};
    peer_.SendTo(endpoint_->OwnPort(), datagram);
    peer_.SendTo(endpoint_->OwnPort(), probe);
    std::vector<Bytes> got;
    while (auto reply = peer_.Receive()) {
      if (*reply == answer) return got;
      got.push_back(*reply);
    }
    ADD_FAILURE() << "the probe was not answered";
    return got;
  }
  FakeOwner owner_;
  RawUdpPeer peer_;
  RealSocket* endpoint_ = nullptr;
};

TEST_F(OpenEndpoint, ADisconnectNamingTheStreamEndsItWithoutAnswer) {
  sockaddr_in const p = peer_.address();
  // Created under the raw peer's own address and port, so that its datagrams find this stream
  // without a connect.
  Distributor* stream = endpoint_->FindOrCreateDistributor(p.sin_addr.s_addr, p.sin_port, false);
  ASSERT_NE(stream, nullptr);
  stream->SetPeerStreamId(0x0A0B0C0D);
  uint32_t const id = stream->OwnId();
  // The id is the one the endpoint gave the stream, low byte first: 0x01020304 is sent as 04 03 02
  // 01, and the wrong one then begins with 05.
  Bytes wrong = {0x04, 0, 0, 0, uint8_t(id + 1), uint8_t((id + 1) >> 8), uint8_t((id + 1) >> 16), uint8_t((id + 1) >> 24)};
  Bytes right = {0x04, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)};

  EXPECT_TRUE(Exchange(wrong).empty());
  EXPECT_TRUE(owner_.lost().empty());
  EXPECT_EQ(RealSocketTesting::PeerCount(*endpoint_), 1u);

  EXPECT_TRUE(Exchange(right).empty());  // no disconnect goes back
  // Read without waiting, since Exchange returns only after the later probe has been answered.
  auto lost = owner_.lost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].peer, stream);
  EXPECT_EQ(lost[0].code, k_PEER_ENDED);
  EXPECT_EQ(RealSocketTesting::PeerCount(*endpoint_), 0u);
  stream->Release();
}

TEST_F(OpenEndpoint, QueuedStreamsAreServedWithoutLostWakeUps) {
  std::vector<Distributor*> streams;
  for (uint16_t i = 0; i < 4; ++i) {
    streams.push_back(endpoint_->FindOrCreateDistributor(Address("127.0.0.1"), htons(7100 + i), false));
  }
  std::vector<std::thread> producers;
  for (int t = 0; t < 6; ++t) {
    producers.emplace_back([&, t] {
      for (int round = 0; round < 300; ++round) {
        // The factor spreads the starting points: producers 0 to 5 begin at streams 0, 3, 2, 1, 0
        // and 3. Streams are queued again while the threads take them off, and a missed wake-up
        // would leave a queue filled until the wait below gives up.
        Distributor* s = streams[static_cast<size_t>((t * 7 + round) % 4)];
        endpoint_->QueueForSend(s);
        endpoint_->QueueForProcessing(s);
      }
    });
  }
  for (auto& p : producers) p.join();
  // Both threads drain their queues by themselves once the producers stop, and give back the
  // queues' references (each thread lets go of what it took after leaving its queue's lock).
  EXPECT_TRUE(owner_.WaitFor([&](FakeOwner&) {
    return RealSocketTesting::SendQueueLength(*endpoint_) == 0 &&
           RealSocketTesting::ProcessingQueueLength(*endpoint_) == 0 &&
           std::all_of(streams.begin(), streams.end(), [](Distributor* s) { return References(s) == 1u; });
  }));
  // Checked again one by one, because a failed wait above does not stop the test and this shows
  // which stream is still held.
  for (Distributor* s : streams) {
    EXPECT_EQ(References(s), 1u);
    s->Release();
  }
}

}  // namespace
