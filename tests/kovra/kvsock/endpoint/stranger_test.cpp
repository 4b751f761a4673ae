// What hosts that have not shown they receive at their address can make an endpoint keep and
// send: queued connect requests, streams made on their request, the bytes sent to them, and
// what those bytes may hold of the socket's send buffer.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/StrangerShare.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "qx/kel/ResultCodes.h"
#include "support/clock.h"
#include "support/datagram_capture.h"
#include "support/fake_owner.h"
#include "support/lossy_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_in Host(uint32_t n, uint16_t port = 5000) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(0x0A000000u + n);  // 10.0.0.0/8: nothing is ever sent in these tests
  return a;
}

KovraPacket Packet(Bytes const& bytes) {
  KovraPacket p{};
  std::copy(bytes.begin(), bytes.end(), p.bytes);
  return p;
}

// A connect request from requester socket id `id`, cut to the header and one tag byte.
Bytes Request(uint32_t id, uint8_t tag) {
  return {0x01, 0x00, 0x01, 0x00, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0, 0, 0, 0, 0, 1, 0, 0,
          tag};
}

// An endpoint that is never opened: nothing runs on its own threads and what it sends is
// captured.
struct Endpoint : ::testing::Test {
  void SetUp() override {
    endpoint = new RealSocket(false);
    RealSocketTesting::Adopt(*endpoint, &owner);
  }
  void TearDown() override {
    endpoint->Close();
    endpoint->Release();
  }
  void Dispatch(sockaddr_in const& from, Bytes const& bytes) {
    KovraPacket p = Packet(bytes);
    endpoint->DispatchDatagram(from, p, static_cast<int>(bytes.size()));
  }

  DatagramCapture capture;
  FakeOwner owner;
  RealSocket* endpoint = nullptr;
};

TEST_F(Endpoint, QueuedConnectRequestsMergeInPlaceAndTheOldestGiveWayToAFlood) {
  size_t const n = SidebandQueue::k_CAPACITY + 10;
  for (uint32_t i = 0; i < n; ++i) Dispatch(Host(i), Request(7, 0xA0));
  EXPECT_EQ(RealSocketTesting::SidebandCount(*endpoint), SidebandQueue::k_CAPACITY);
  // A repeat (same requester socket, same sender) replaces the queued copy where it stands.
  Dispatch(Host(20), Request(7, 0xBB));
  Dispatch(Host(20), Request(8, 0xCC));  // another requester socket: a request of its own
  EXPECT_EQ(RealSocketTesting::SidebandCount(*endpoint), SidebandQueue::k_CAPACITY);

  endpoint->DeliverSideband();
  auto const handled = owner.processed();
  ASSERT_EQ(handled.size(), SidebandQueue::k_CAPACITY);
  EXPECT_EQ(handled.front().from.sin_addr.s_addr, Host(11).sin_addr.s_addr);  // 0..10 gave way
  EXPECT_EQ(handled[9].from.sin_addr.s_addr, Host(20).sin_addr.s_addr);
  EXPECT_EQ(handled[9].bytes.back(), 0xBB);
  EXPECT_EQ(handled.back().from.sin_addr.s_addr, Host(20).sin_addr.s_addr);
  EXPECT_EQ(handled.back().bytes.back(), 0xCC);
}

TEST_F(Endpoint, CloseStopsTheHandOverOfQueuedRequestsBetweenTwo) {
  for (uint32_t i = 0; i < 100; ++i) Dispatch(Host(i), Request(7, 0xA0));
  owner.OnProcess([this](KovraPacket&, int) { endpoint->Close(); });
  endpoint->DeliverSideband();
  EXPECT_EQ(owner.processed().size(), 1u);
}

TEST_F(Endpoint, AnswersToDatagramsFromAnyoneAreAtMostThreeTimesTheirSize) {
  struct Case {
    char const* name;
    Bytes datagram;
    size_t answer;
  } const cases[] = {
      {"stream data from an unknown peer", {0x10, 0x05, 0x2A, 0x00}, 8},
      {"acknowledgement from an unknown peer", {0x11, 0x00, 0x00, 0x00}, 8},
      {"version probe", {0xFD, 0x7F, 0x34, 0x12}, 6},
      {"socket-closed notice of a wrong length", {0x03, 0x00, 0x00, 0x00}, 8},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch(Host(1), c.datagram);
    auto sent = capture.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), c.answer);
    EXPECT_LE(sent[0].bytes.size(), 3 * c.datagram.size());
  }
}

TEST_F(Endpoint, StrangersStreamsAreBoundedAndTheOldestUnconfirmedGoesFirst) {
  qx::test::VirtualClock clock;
  // As an ads manager does: its registration holds each stream until the peer is lost.
  owner.OnLost([](Distributor* lost, int32_t) { lost->Unregister(); });
  Distributor* ours = endpoint->FindOrCreateDistributor(Host(0).sin_addr.s_addr, Host(0).sin_port, false);
  bool created = false;
  Distributor* shown = endpoint->FindOrCreateUnconfirmed(Host(1).sin_addr.s_addr, Host(1).sin_port, created);
  ASSERT_TRUE(created);
  shown->SetPeerVersion(Distributor::k_VERSION_101);
  // A control packet naming the stream's own id: only the peer can know it.
  Bytes control = {0x10, 0x16, 0, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 14, 0};
  for (int i = 0; i < 4; ++i) control[8 + i] = static_cast<uint8_t>(shown->OwnId() >> (8 * i));
  shown->Receive(control.data(), static_cast<uint32_t>(control.size()));
  EXPECT_TRUE(shown->IsConfirmed());
  EXPECT_TRUE(ours->IsConfirmed());

  Distributor* oldest = nullptr;
  Distributor* crowded = nullptr;
  for (uint32_t i = 2; i < 2 + RealSocket::k_MAX_UNCONFIRMED + 1; ++i) {
    Distributor* s = endpoint->FindOrCreateUnconfirmed(Host(i).sin_addr.s_addr, Host(i).sin_port, created);
    ASSERT_TRUE(created);
    EXPECT_FALSE(s->IsConfirmed());
    s->MarkRegistered();
    if (i == 2) {
      oldest = s;
    } else if (i == 2 + RealSocket::k_PROBE_UNCONFIRMED) {
      crowded = s;
    } else {
      s->Release();
    }
  }
  EXPECT_EQ(RealSocketTesting::PeerCount(*endpoint), 2 + RealSocket::k_MAX_UNCONFIRMED);
  auto const lost = owner.lost();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].peer, oldest);
  EXPECT_EQ(lost[0].code, static_cast<int32_t>(qx::kel::KV_E_TIMEOUT));
  EXPECT_TRUE(oldest->IsClosing());
  EXPECT_FALSE(ours->IsClosing());
  EXPECT_FALSE(shown->IsClosing());

  // A crowded endpoint asks its strangers to show that they receive: a keepalive at the first
  // check of the timer, not after ten seconds of idleness.
  crowded->SetPeerVersion(Distributor::k_VERSION_101);
  crowded->SetPeerStreamId(0x1234);
  crowded->NoteReceived(40);
  capture.Clear();
  uint32_t wait = 250;
  EXPECT_TRUE(crowded->RetryTimer(wait));
  while (crowded->SendNext()) {
  }
  auto probe = capture.Take();
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].bytes, (Bytes{0x10, 0x16, 0, 0, 10, 0, 0xFF, 0xFF, 0x34, 0x12, 0, 0, 14, 0}));

  for (Distributor* s : {ours, shown, oldest, crowded}) s->Release();
}

TEST_F(Endpoint, RepliesToStrangersStopAtTheirShareConfirmedPeersStillGetEverythingAndTheShareComesBack) {
  qx::test::VirtualClock clock;
  KovraPacket request{};
  request.bytes[0] = KovraPacket::k_CONNECT_REQUEST;
  uint32_t const buffer = endpoint->Strangers().BufferBytes();
  uint32_t const fit = (buffer / 4) / StrangerShare::Cost(8);
  for (uint32_t i = 0; i < 4 * fit; ++i) endpoint->SendError(Host(100 + i), request, E_FAIL);
  EXPECT_EQ(capture.OfType(KovraPacket::k_ERROR_REPLY).size(), fit);
  for (uint32_t i = 0; i < 10; ++i) endpoint->SendStrangerDisconnect(Host(100 + i), 1);
  EXPECT_EQ(capture.OfType(KovraPacket::k_DISCONNECT).size(), 0u);

  // A stream of a peer that has not shown it receives waits; one that has shown it does not.
  bool created = false;
  Distributor* unconfirmed = endpoint->FindOrCreateUnconfirmed(Host(1).sin_addr.s_addr, Host(1).sin_port, created);
  ASSERT_TRUE(created);
  unconfirmed->NoteReceived(1000);
  Distributor* confirmed = endpoint->FindOrCreateDistributor(Host(2).sin_addr.s_addr, Host(2).sin_port, false);
  ASSERT_TRUE(confirmed->IsConfirmed());
  EXPECT_FALSE(unconfirmed->AllowSend(100));
  EXPECT_EQ(unconfirmed->BytesSent(), 0u) << "a refused datagram is not counted as sent";
  // Nor does the notice of a closing stream, which has left the endpoint by then.
  Distributor* closing = endpoint->FindOrCreateUnconfirmed(Host(3).sin_addr.s_addr, Host(3).sin_port, created);
  closing->NoteReceived(1000);
  closing->SetPeerStreamId(0x55);
  closing->Close();
  closing->Release();
  EXPECT_EQ(capture.OfType(KovraPacket::k_DISCONNECT).size(), 0u);
  // The directory's liveness probes come from this host: they are answered; a stranger's are not.
  sockaddr_in local = Host(0);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Dispatch(local, {0xFD, 0x00, 0x07, 0x00});
  Dispatch(Host(4), {0xFD, 0x00, 0x08, 0x00});
  auto answers = capture.OfType(KovraPacket::k_VERSION_ANSWER);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].to.sin_addr.s_addr, local.sin_addr.s_addr);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(confirmed->AllowSend(1000));
  capture.Clear();
  uint8_t const data[4] = {0x10, 0, 0, 0};
  for (uint32_t i = 0; i < 2 * fit; ++i) endpoint->SendRaw(Host(2), data, sizeof data);
  EXPECT_EQ(capture.Count(), 2 * fit);

  clock.advanceMs(StrangerShare::k_HOLD_MS + StrangerShare::k_SLICE_MS);
  EXPECT_TRUE(unconfirmed->AllowSend(100));
  capture.Clear();
  endpoint->SendError(Host(1), request, E_FAIL);
  EXPECT_EQ(capture.OfType(KovraPacket::k_ERROR_REPLY).size(), 1u);
  unconfirmed->Release();
  confirmed->Release();
}


struct Budget : ::testing::Test {
  qx::test::VirtualClock clock;
};

TEST_F(Budget, AnUnconfirmedPeerGetsAtMostThreeTimesWhatItSentUntilItAcknowledges) {
  StreamUnderTest s(0x101, 10, 0x0A0B0C0D, true);
  s->SetCoalescing(false);
  s->NoteReceived(40);  // its connect request: 120 bytes may go to it
  Bytes const message(50, 0x5A);
  for (int i = 0; i < 4; ++i) {
    uint16_t sequence;
    ASSERT_EQ(s->Send(message.data(), 50, 7, nullptr, 0, sequence, false), 0);
  }
  auto first = s.Transmit();
  ASSERT_EQ(first.size(), 1u);  // 64 bytes; the next 64 would pass 120
  EXPECT_EQ(first[0].size(), 64u);
  EXPECT_EQ(DistributorTesting::Queued(*s), 4u);
  // What waits for the budget does not keep the stream on the endpoint's send queue (the send
  // thread would go round it without end).
  EXPECT_FALSE(s->CanSendMore());

  // Retransmissions and keepalives pay too; the rest waits, and the timer still runs its course.
  size_t sentBytes = 64;
  for (int t = 0; t < 3000; ++t) {
    clock.advanceMs(1);
    uint32_t wait = 1;
    ASSERT_TRUE(s->RetryTimer(wait));
    for (auto const& d : s.Transmit()) sentBytes += d.size();
  }
  EXPECT_LE(sentBytes, 3 * s->BytesReceived());
  EXPECT_EQ(sentBytes, s->BytesSent());

  // An acknowledgement of its first packet shows that the peer receives: the rest goes.
  s.Ack(0, 10);
  EXPECT_TRUE(s->IsConfirmed());
  EXPECT_TRUE(s->CanSendMore());
  auto rest = s.Transmit();
  ASSERT_EQ(rest.size(), 3u);
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i][2], i + 1) << "sequence";
}

TEST_F(Budget, AnUnconfirmedPeerThatNeverAnswersIsLetGoAfterTheDisconnectTimeout) {
  StreamUnderTest s(0x101, 10, 0x0A0B0C0D, true);
  s->NoteReceived(4);  // too little for any data packet
  uint16_t sequence;
  ASSERT_EQ(s->Send("hello", 5, 7, nullptr, 0, sequence, false), 0);
  EXPECT_TRUE(s.Transmit().empty());
  bool alive = true;
  for (int t = 0; t < 12000 && alive; ++t) {
    clock.advanceMs(1);
    uint32_t wait = 1;
    alive = s->RetryTimer(wait);
    EXPECT_TRUE(s.Transmit().empty());
  }
  EXPECT_FALSE(alive);
  EXPECT_EQ(s->BytesSent(), 0u);
}

// A peer whose window stays shut takes no control packets: the sockets closed meanwhile are
// kept for them only up to a bound (each sent its notice at once).
using ShutWindow = Budget;

TEST_F(ShutWindow, TheClosedSocketListOfAStreamThatCannotSendIsBounded) {
  StreamUnderTest s(0x101, 1);
  uint16_t sequence;
  ASSERT_EQ(s->Send("x", 1, 7, nullptr, 0, sequence, false), 0);  // fills the one-packet ring
  size_t const n = Distributor::k_MAX_CLOSED_SOCKETS + 100;
  std::vector<TestSocket*> closed;
  for (uint32_t i = 0; i < n; ++i) {
    closed.push_back(new TestSocket(100 + i, 900 + i));
    s->SocketClosed(closed.back());
  }
  EXPECT_EQ(DistributorTesting::ClosedListSize(*s), Distributor::k_MAX_CLOSED_SOCKETS);
  EXPECT_EQ(s.Transmit().size(), n + 1);  // the notices and the data packet
  for (TestSocket* socket : closed) socket->Unlock();
}

}  // namespace
