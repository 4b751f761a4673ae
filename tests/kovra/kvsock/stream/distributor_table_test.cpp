// The stream's socket table, its lifetime and the sizing of its rings.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kvsock/KovraSocketList.h"
#include "kovra/kvsock/module/UniqueId.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/stream/distributor_internal.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "support/TempRtRoot.h"
#include "support/clock.h"
#include "support/datagram_capture.h"
#include "support/lossy_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Table : ::testing::Test {
  qx::test::VirtualClock clock;
};

TEST_F(Table, TheSocketIdWindowSpansTheSocketsInIssueOrderAcrossTheCounterWrap) {
  // A fixed key and a counter about to wrap: the window follows the order of issue, whatever
  // the values of the ids.
  NewUniqueIdTesting::Start(0x1111, 0x2222, 0xFFFFFFFDu);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 7; ++i) ids.push_back(kovra_stream::NextUniqueId());
  {
    StreamUnderTest s(0x101);
    EXPECT_FALSE(DistributorTesting::SocketIdInWindow(*s, ids[2]));  // no socket yet
    s.AddSocket(ids[4], 1);
    s.AddSocket(ids[2], 2);  // issued earlier, entered later
    s.AddSocket(ids[3], 3);
    EXPECT_EQ(DistributorTesting::LowestSocketId(*s), ids[2]);
    EXPECT_EQ(DistributorTesting::HighestSocketId(*s), ids[4]);
    struct Case {
      uint32_t id;
      bool inside;
    } const cases[] = {{ids[1], false}, {ids[2], true}, {ids[3], true},
                       {ids[4], true},  {ids[5], false}, {ids[0], false}};
    for (auto const& c : cases) EXPECT_EQ(DistributorTesting::SocketIdInWindow(*s, c.id), c.inside) << c.id;
  }
  NewUniqueIdTesting::Restart();
}

TEST_F(Table, LookupsSkipClosedSocketsAndTheMapHoldsOneEntryPerId) {
  StreamUnderTest s(0x101);
  TestSocket* a = s.AddSocket(0x1000, 0x10);
  EXPECT_EQ(s->FindSocketById(0x1000), a);
  a->Unlock();
  EXPECT_EQ(s->FindSocketByPeerId(0x10), a);
  a->Unlock();
  EXPECT_EQ(s->FindSocketById(0x2000), nullptr);
  // A second socket under the same id is not entered; removing it leaves the first in place.
  auto* twin = new TestSocket(0x1000, 0x20);
  s->AddSocket(twin);
  s->RemoveSocket(twin);
  twin->Unlock();
  EXPECT_EQ(s->FindSocketByPeerId(0x10), a);
  a->Unlock();
}

// A socket being closed (here by its last release) is still in the stream's map until it
// detaches; no socket list takes it meanwhile, neither with a reference nor with a lock.
TEST_F(Table, SocketListsSkipASocketThatIsClosing) {
  StreamUnderTest s(0x101);
  struct ListingSocket final : TestSocket {
    ListingSocket(Distributor* stream) : TestSocket(0x3000, 0x30), stream_(stream) {}
    void Releasing() override {
      KovraSockets* hostList = new KovraSockets();
      stream_->AddReceiverSockets(hostList);
      stream_->AddServiceReceiverSockets(Service(), hostList);
      hostCount = hostList->GetCount();
      hostList->Release();
      LockedSockets* ownList = nullptr;
      stream_->GetAllSockets(&ownList);
      ownCount = ownList->GetCount();
      ownList->Release();
      TestSocket::Releasing();
    }
    Distributor* stream_;
    int32_t hostCount = -1;
    int32_t ownCount = -1;
  };
  auto* closing = new ListingSocket(&*s);
  TestSocket* open = s.AddSocket(0x1000, 0x10);
  ASSERT_TRUE(closing->attachDistributor(&*s));
  closing->Lock();  // keeps it readable after its last release
  closing->Release();
  // The open socket only (once by each of the two host-list walks).
  EXPECT_EQ(2, closing->hostCount);
  EXPECT_EQ(1, closing->ownCount);
  closing->Unlock();
  (void)open;
}

// A stream held past its endpoint (a socket still holds it while the owner closes and releases
// the endpoint) never reaches that endpoint again, and a host thread waiting inside Send for the
// window when that happens fails and returns.
TEST_F(Table, AStreamNeverReachesItsEndpointAfterTheEndpointIsGone) {
  RealSocket* endpoint = NewQuietEndpoint();
  Distributor* stream = endpoint->FindOrCreateDistributor(htonl(INADDR_LOOPBACK), htons(6200), true);
  ASSERT_NE(stream, nullptr);
  stream->SetPeerStreamId(0x1234);
  stream->SetPeerVersion(0x100);
  uint8_t const byte = 7;
  uint16_t sequence = 0;
  for (uint32_t i = 0; i < Transmit_Winsize; ++i) ASSERT_EQ(stream->Send(&byte, 1, 1, nullptr, 0xFFFFFFFFu, sequence, false), 0);
  std::atomic<int32_t> blocked{1};
  std::thread sender([&] { blocked = stream->Send(&byte, 1, 1, nullptr, 0xFFFFFFFFu, sequence, false); });
  ReleaseEndpoint(endpoint);
  sender.join();
  EXPECT_EQ(blocked.load(), static_cast<int32_t>(0x80004004));  // E_ABORT
  EXPECT_EQ(stream->GetLocalPort(), 0);
  EXPECT_EQ(stream->Endpoint(), nullptr);
  stream->MarkRegistered();
  stream->Unregister();
  stream->Release();
}

TEST_F(Table, TheLastReleaseClosesTheStreamAndTellsAKnownPeer) {
  struct Case {
    uint32_t peerStreamId;
    std::vector<Bytes> expected;
  } const cases[] = {
      {0x01020304, {{0x04, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}}},
      {0, {}},
  };
  for (auto const& c : cases) {
    DatagramCapture capture;
    RealSocket* endpoint = NewQuietEndpoint();
    auto* d = new Distributor(0x0100007F, 0x1818, endpoint, 10, 10);
    d->SetPeerStreamId(c.peerStreamId);
    d->Release();
    std::vector<Bytes> sent;
    for (auto& datagram : capture.Take()) sent.push_back(datagram.bytes);
    EXPECT_EQ(sent, c.expected) << c.peerStreamId;
    ReleaseEndpoint(endpoint);
  }
}

TEST_F(Table, RegistrationHoldsOneReference) {
  StreamUnderTest s(0x101);
  s->MarkRegistered();
  EXPECT_TRUE(s->IsRegistered());
  s->Unregister();
  s->Unregister();  // the second does nothing
  EXPECT_FALSE(s->IsRegistered());
  EXPECT_FALSE(s->IsClosing());
}

TEST_F(Table, RingSlotsGetTheirBuffersAsConfigured) {
  struct Case {
    char const* ini;
    bool preallocated;
  } const cases[] = {
      {"", true},
      {"[kovra]\nPreallocateSocketWindows=false\n", false},
      {"[kovra]\nPreallocateSocketWindows=TRUE\n", true},
  };
  for (auto const& c : cases) {
    qxtest::TempRtRoot root;
    root.writeIni(c.ini);
    DatagramCapture capture;
    RealSocket* endpoint = NewQuietEndpoint();
    // The endpoint's setting, read as it was made: a later change reaches only later endpoints.
    root.writeIni(c.preallocated ? "[kovra]\nPreallocateSocketWindows=false\n" : "");
    auto* s = new Distributor(inet_addr("127.0.0.1"), htons(6200), endpoint, 10, 10);
    for (auto const& slot : DistributorTesting::SendRing(*s)) EXPECT_EQ(slot.buffer != nullptr, c.preallocated) << c.ini;
    for (auto const& slot : DistributorTesting::ReceiveRing(*s)) EXPECT_EQ(slot.buffer != nullptr, c.preallocated) << c.ini;
    uint16_t sequence;
    ASSERT_EQ(s->Send("x", 1, 7, nullptr, 0, sequence, false), 0);
    EXPECT_NE(DistributorTesting::SendRing(*s)[0].buffer, nullptr);
    s->Close();
    s->Release();
    ReleaseEndpoint(endpoint);
  }
}

Bytes Data(uint16_t seq, uint32_t socket, uint8_t value) {
  Bytes b = {0x10, 0x06, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 10, 0, 0xFF, 0xFF,
             static_cast<uint8_t>(socket), static_cast<uint8_t>(socket >> 8), static_cast<uint8_t>(socket >> 16),
             static_cast<uint8_t>(socket >> 24), value};
  return b;
}

TEST_F(Table, ALoweredReceiveWindowShrinksOnlyByFreeSlotsAndKeepsHeldPackets) {
  StreamUnderTest s(0x100);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  auto feed = [&](uint16_t seq) {
    Bytes d = Data(seq, socket->OwnId(), static_cast<uint8_t>(seq));
    s->Receive(d.data(), static_cast<uint32_t>(d.size()));
  };
  for (uint16_t seq : {1, 2, 3, 7, 8}) feed(seq);  // 0 is missing
  s->SetConfiguredReceiveWindow(4);
  feed(0);
  s.DeliverAll();  // 0 to 3
  EXPECT_LT(DistributorTesting::ReceiveWindow(*s), 10u);
  EXPECT_GE(DistributorTesting::ReceiveWindow(*s), 4u);
  for (uint16_t seq : {4, 5, 6}) feed(seq);
  s.DeliverAll();
  for (uint16_t seq = 9; seq < 20; ++seq) {
    feed(seq);
    s.DeliverAll();
  }
  EXPECT_EQ(DistributorTesting::ReceiveWindow(*s), 4u);
  ASSERT_EQ(socket->messages.size(), 20u);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(socket->messages[i].bytes, Bytes{static_cast<uint8_t>(i)}) << i;
}

TEST_F(Table, ARaisedSendWindowGrowsAtTheNextReleaseWithoutMovingQueuedPackets) {
  StreamUnderTest s(0x100);
  s->SetCoalescing(false);
  for (uint8_t i = 0; i < 10; ++i) {
    uint16_t sequence;
    ASSERT_EQ(s->Send(&i, 1, 7, nullptr, 0, sequence, false), 0);
  }
  s.Transmit();
  s->SetConfiguredSendWindow(20);
  s.Ack(0, 20);
  EXPECT_EQ(DistributorTesting::SendWindow(*s), 20u);
  for (uint8_t i = 10; i < 21; ++i) {
    uint16_t sequence;
    ASSERT_EQ(s->Send(&i, 1, 7, nullptr, 0, sequence, false), 0) << int(i);
    EXPECT_EQ(sequence, i);
  }
  // The peer's window was read against the old ring; its next acknowledgement opens the rest.
  auto sent = s.Transmit();
  EXPECT_EQ(sent.size(), 1u);
  s.Ack(0, 20);
  auto const more = s.Transmit();
  sent.insert(sent.end(), more.begin(), more.end());
  ASSERT_EQ(sent.size(), 11u);
  // Every packet still carries its own sequence and payload; a lost one goes out again intact.
  s.Ack(0, 20, true);
  auto const again = s.Transmit();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0][2], 1);
  EXPECT_EQ(again[0][12], 1);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i][2], 10 + i);
    EXPECT_EQ(sent[i][12], 10 + i);
  }
}

TEST_F(Table, ALoweredSendWindowShrinksAsPacketsAreReleased) {
  StreamUnderTest s(0x100);
  s->SetCoalescing(false);
  s->SetConfiguredSendWindow(3);
  uint8_t next = 0;
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 2; ++k) {
      uint16_t sequence;
      ASSERT_EQ(s->Send(&next, 1, 7, nullptr, 0, sequence, false), 0);
      ++next;
    }
    auto const sent = s.Transmit();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1][12], next - 1);
    s.Ack(static_cast<uint16_t>(next - 1), 10);
  }
  EXPECT_EQ(DistributorTesting::SendWindow(*s), 3u);
}

}  // namespace
