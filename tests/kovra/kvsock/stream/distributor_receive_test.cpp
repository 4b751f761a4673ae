// Receiving on a stream: the receive ring, acknowledgements, fast retransmit, the round-trip
// estimate, in-order delivery and the joining of fragments at the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/stream/distributor_internal.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "support/clock.h"
#include "support/lossy_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A data packet from the peer, written field by field: 10 | flags | seq | free window | last in
// order | socket id | (0x101: first-part end) | payload.
Bytes Data(uint16_t version, uint16_t seq, uint8_t flags, uint32_t socket, Bytes const& payload,
           uint16_t peerLast = 0xFFFF, uint16_t peerFree = 10) {
  size_t const header = version == 0x101 ? 14 : 12;
  Bytes b(header, 0);
  b[0] = 0x10;
  b[1] = flags;
  Put16(b, 2, seq);
  Put16(b, 4, peerFree);
  Put16(b, 6, peerLast);
  Put32(b, 8, socket);
  b.insert(b.end(), payload.begin(), payload.end());
  if (version == 0x101) Put16(b, 12, static_cast<uint32_t>(b.size()));
  return b;
}

Bytes Text(std::string const& s) { return Bytes(s.begin(), s.end()); }

void Feed(StreamUnderTest& s, Bytes const& b) { s->Receive(b.data(), static_cast<uint32_t>(b.size())); }

std::vector<Bytes> Acks(StreamUnderTest& s) {
  std::vector<Bytes> out;
  for (auto& d : s.Sent())
    if (d[0] == 0x11) out.push_back(d);
  return out;
}

struct Receiving : ::testing::Test {
  qx::test::VirtualClock clock;
};

TEST_F(Receiving, HalfAWindowHeldIsAcknowledgedAtOnce) {
  StreamUnderTest s(0x101);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  for (uint16_t seq = 0; seq < 4; ++seq) {
    Feed(s, Data(0x101, seq, 0x06, socket->OwnId(), Text("x")));
    EXPECT_TRUE(Acks(s).empty()) << seq;
  }
  Feed(s, Data(0x101, 4, 0x06, socket->OwnId(), Text("x")));
  EXPECT_EQ(Acks(s), (std::vector<Bytes>{{0x11, 0x00, 0x04, 0x00, 0x05, 0x00}}));
  // Delivery acknowledges too: once, after the last packet that was in order.
  s.DeliverAll();
  EXPECT_EQ(Acks(s), (std::vector<Bytes>{{0x11, 0x00, 0x04, 0x00, 0x0A, 0x00}}));
  EXPECT_EQ(socket->messages.size(), 5u);
}

TEST_F(Receiving, ALongRunOfDeliveriesIsAcknowledgedEveryHalfWindow) {
  StreamUnderTest s(0x101);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  for (uint16_t seq = 0; seq < 9; ++seq) Feed(s, Data(0x101, seq, 0x06, socket->OwnId(), Text("x")));
  EXPECT_EQ(Acks(s).size(), 5u);  // 4 to 8 arrived with half the window held
  s.DeliverAll();
  // After five deliveries (four still in order: free window 6), and after the last (free 10).
  EXPECT_EQ(Acks(s), (std::vector<Bytes>{{0x11, 0x00, 0x08, 0x00, 0x06, 0x00}, {0x11, 0x00, 0x08, 0x00, 0x0A, 0x00}}));
  EXPECT_EQ(socket->messages.size(), 9u);
}

TEST_F(Receiving, DatagramsReceivedTogetherAreAcknowledgedOnce) {
  DatagramCapture capture;
  RealSocket* endpoint = NewQuietEndpoint();
  Distributor* stream = endpoint->FindOrCreateDistributor(inet_addr("127.0.0.1"), htons(6201), true);
  stream->SetPeerStreamId(0x0A0B0C0D);
  stream->SetPeerVersion(0x101);
  auto* socket = new TestSocket(kovra_stream::NextUniqueId(), 7);
  stream->AddSocket(socket);
  auto acks = [&capture] {
    std::vector<Bytes> out;
    for (auto& d : capture.Take())
      if (d.bytes[0] == 0x11) out.push_back(d.bytes);
    return out;
  };
  for (uint16_t seq = 0; seq < 4; ++seq) {
    Bytes const b = Data(0x101, seq, 0x06, socket->OwnId(), Text("x"));
    stream->Receive(b.data(), static_cast<uint32_t>(b.size()));
  }
  EXPECT_TRUE(acks().empty());
  // 4 to 6 arrive with half the window held, and 4 once more: each alone would be acknowledged at
  // once; together they are acknowledged once, with what all of them brought.
  uint16_t const sequences[] = {4, 5, 6, 4};
  std::vector<KovraPacket> packets(4);
  std::vector<sockaddr_in> senders(4, stream->PeerAddress());
  std::vector<uint32_t> lengths;
  for (size_t i = 0; i < 4; ++i) {
    Bytes const b = Data(0x101, sequences[i], 0x06, socket->OwnId(), Text("x"));
    std::memcpy(packets[i].bytes, b.data(), b.size());
    lengths.push_back(static_cast<uint32_t>(b.size()));
  }
  endpoint->DispatchBatch(senders.data(), packets.data(), lengths.data(), 4);
  EXPECT_EQ(acks(), (std::vector<Bytes>{{0x11, 0x00, 0x06, 0x00, 0x03, 0x00}}));
  EXPECT_EQ(DistributorTesting::Stored(*stream), 7u);

  stream->RemoveSocket(socket);
  socket->Unlock();
  stream->Close();
  stream->Release();
  ReleaseEndpoint(endpoint);
}

TEST_F(Receiving, PacketsBeyondAGapWaitForTheMissingOne) {
  StreamUnderTest s(0x100);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  uint32_t const id = socket->OwnId();
  Feed(s, Data(0x100, 0, 0x06, id, Text("a")));
  s.DeliverAll();
  Feed(s, Data(0x100, 2, 0x06, id, Text("c")));
  Feed(s, Data(0x100, 3, 0x06, id, Text("d")));
  s.Sent();
  Feed(s, Data(0x100, 2, 0x06, id, Text("c")));  // a duplicate is answered at once
  EXPECT_EQ(Acks(s), (std::vector<Bytes>{{0x11, 0x08, 0x00, 0x00, 0x0A, 0x00}}));
  EXPECT_EQ(DistributorTesting::InOrder(*s), 0u);
  Feed(s, Data(0x100, 1, 0x06, id, Text("b")));
  EXPECT_EQ(DistributorTesting::InOrder(*s), 3u);
  s.DeliverAll();
  ASSERT_EQ(socket->messages.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(socket->messages[i].bytes, Text(std::string(1, char('a' + i))));
}

TEST_F(Receiving, WhatLiesOutsideTheWindowIsAcknowledgedAndNotStored) {
  StreamUnderTest s(0x100);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  DistributorTesting::StartSequencesAt(*s, 0, 65530);
  struct Case {
    uint16_t seq;
    bool stored;
  } const cases[] = {{65530, true}, {65535, true}, {0, true}, {3, true}, {4, false}, {65529, false}, {30000, false}};
  uint32_t stored = 0;
  for (auto const& c : cases) {
    s.Sent();
    Feed(s, Data(0x100, c.seq, 0x06, socket->OwnId(), Text("x")));
    if (c.stored) ++stored;
    EXPECT_EQ(DistributorTesting::Stored(*s), stored) << c.seq;
    if (!c.stored) {
      EXPECT_EQ(Acks(s).size(), 1u) << c.seq;
    }
  }
}

TEST_F(Receiving, DataForASocketOutsideTheIdWindowIsDroppedWithItsAcknowledgement) {
  StreamUnderTest s(0x101);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  uint16_t sequence;
  ASSERT_EQ(s->Send("hi", 2, 7, nullptr, 0, sequence, false), 0);
  s.Transmit();
  // Acknowledges our packet 0, but names a socket we never had.
  Feed(s, Data(0x101, 0, 0x06, socket->OwnId() + 1000, Text("x"), 0, 10));
  EXPECT_EQ(DistributorTesting::Stored(*s), 0u);
  EXPECT_EQ(DistributorTesting::Queued(*s), 1u);
  EXPECT_TRUE(s.Sent().empty());
}

// A control packet takes a sequence slot only with the id its sender writes: the stream's own id
// under 0x101; under 0x100 (where every control packet carries 0) 0 with acknowledgement fields
// within what the stream has sent. The same holds for data naming a socket that has left.
TEST_F(Receiving, OnlyPacketsThatShowThePeersKnowledgeTakeASlot) {
  struct Case {
    char const* name;
    uint16_t version;
    uint8_t flags;
    int id;            // 0: 0, 1: the stream's own id, 2: a socket of the stream, 3: one that left
    uint16_t peerLast; // what the packet acknowledges (nothing was sent: only FFFF is valid)
    bool stored;
  } const cases[] = {
      {"0x101 control with the own id", 0x101, 0x16, 1, 0x1234, true},
      {"0x101 control with id 0", 0x101, 0x16, 0, 0xFFFF, false},
      {"0x100 control with the own id", 0x100, 0x16, 1, 0x1234, true},
      {"0x100 control with id 0", 0x100, 0x16, 0, 0xFFFF, true},
      {"0x100 control with id 0 and a guessed acknowledgement", 0x100, 0x16, 0, 0x0005, false},
      {"data for a socket", 0x101, 0x06, 2, 0x1234, true},
      {"data for a socket that left", 0x101, 0x06, 3, 0xFFFF, true},
      {"data for a socket that left and a guessed acknowledgement", 0x101, 0x06, 3, 0x0005, false},
  };
  for (auto const& c : cases) {
    qx::test::VirtualClock inner;
    StreamUnderTest t(c.version);
    TestSocket* gone = t.AddSocket(kovra_stream::NextUniqueId(), 8);
    TestSocket* socket = t.AddSocket(kovra_stream::NextUniqueId(), 7);
    t->RemoveSocket(gone);
    uint32_t const ids[] = {0, t->OwnId(), socket->OwnId(), gone->OwnId()};
    Feed(t, Data(c.version, 0, c.flags, ids[c.id], {}, c.peerLast));
    EXPECT_EQ(DistributorTesting::Stored(*t), c.stored ? 1u : 0u) << c.name;
    Feed(t, Data(c.version, 1, 0x16, 0x12345, {}));  // neither 0 nor the stream's own id
    EXPECT_EQ(DistributorTesting::Stored(*t), c.stored ? 1u : 0u) << c.name;
  }
}

// 10 | flags | seq | free 10 | last in order FFFF | socket id | first-part end | payload. Each
// row is fed in turn; a message is handed over once, by its last packet, and a last packet that
// no first packet has opened hands nothing over.
TEST_F(Receiving, AMessageIsHandedOverOnce) {
  StreamUnderTest s(0x101);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  uint32_t const id = socket->OwnId();
  struct Row {
    char const* name;
    Bytes bytes;  // bytes 8..11 are replaced by the socket's id
    std::vector<std::string> delivered;
  } const rows[] = {
      {"an empty last packet on a new socket", {0x10, 0x04, 0, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 14, 0}, {}},
      {"a whole message", {0x10, 0x06, 1, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 16, 0, 'h', 'i'}, {"hi"}},
      {"an empty last packet after it", {0x10, 0x04, 2, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 14, 0}, {"hi"}},
      {"a last packet with data after it", {0x10, 0x04, 3, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 15, 0, 'x'}, {"hi"}},
      {"first of two, total 3", {0x10, 0x03, 4, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 22, 0, 0, 0, 3, 0, 0, 0, 'a', 'b'},
       {"hi"}},
      {"last of two", {0x10, 0x05, 5, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 15, 0, 'c'}, {"hi", "abc"}},
      {"an empty non-first packet of the total", {0x10, 0x05, 6, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 14, 0},
       {"hi", "abc"}},
  };
  for (auto const& r : rows) {
    Bytes d = r.bytes;
    Put32(d, 8, id);
    Feed(s, d);
    s.DeliverAll();
    std::vector<std::string> got;
    for (auto const& m : socket->messages) got.emplace_back(m.bytes.begin(), m.bytes.end());
    EXPECT_EQ(got, r.delivered) << r.name;
  }
}

TEST_F(Receiving, TheFirstGapAcknowledgementRetransmitsOnceAtOnce) {
  StreamUnderTest s(0x100);
  std::vector<uint8_t> m(10, 1);
  s->SetCoalescing(false);
  for (int i = 0; i < 3; ++i) {
    uint16_t sequence;
    ASSERT_EQ(s->Send(m.data(), 10, 7, nullptr, 0, sequence, false), 0);
  }
  ASSERT_EQ(s.Transmit().size(), 3u);
  s.Ack(0, 10, true);
  auto sent = s.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][2], 1);
  EXPECT_EQ(sent[0][3], 0);
  s.Ack(0, 10, true);
  EXPECT_TRUE(s.Sent().empty());
  EXPECT_EQ(DistributorTesting::Queued(*s), 2u);
}

TEST_F(Receiving, TheRoundTripEstimateAveragesTenSamplesThenSmooths) {
  StreamUnderTest s(0x100);
  EXPECT_EQ(s->RoundTripTime(), 10000u);
  s->SampleRoundTrip(4000);
  EXPECT_EQ(s->RoundTripTime(), 4000u);
  for (int i = 0; i < 9; ++i) s->SampleRoundTrip(2000);
  EXPECT_EQ(s->RoundTripTime(), 2198u);  // a running mean, each step truncated
  StreamUnderTest t(0x100);
  for (int i = 0; i < 10; ++i) t->SampleRoundTrip(2000);
  t->SampleRoundTrip(12000);
  EXPECT_EQ(t->RoundTripTime(), 3000u);
  t->SampleRoundTrip(0xFFFFFFFFu);  // capped at 429496729
  EXPECT_EQ(t->RoundTripTime(), (9u * 3000 + 429496729u) / 10);
}

TEST_F(Receiving, AnAcknowledgementReleasesAndSamplesTheRoundTrip) {
  StreamUnderTest s(0x100);
  std::vector<uint8_t> m(10, 1);
  uint16_t sequence;
  ASSERT_EQ(s->Send(m.data(), 10, 7, nullptr, 0, sequence, false), 0);
  s.Transmit();
  clock.advanceUs(3500);
  s.Ack(0, 10);
  EXPECT_EQ(s->RoundTripTime(), 3500u);
  EXPECT_EQ(DistributorTesting::Queued(*s), 0u);
  // An acknowledgement naming packets never sent changes nothing.
  s.Ack(40, 10);
  EXPECT_EQ(DistributorTesting::SendBase(*s), 1);
}

// Acknowledgements of one sequence may arrive in any order; an older one, with the smaller free
// window it had then, must not shut again a window the peer has opened: nothing in flight would
// bring another acknowledgement.
TEST_F(Receiving, ARepeatedAcknowledgementOnlyOpensThePeersWindow) {
  struct Case {
    char const* name;
    std::vector<std::pair<uint16_t, uint16_t>> acks;  // last in order, free window
    uint32_t window;
  };
  std::vector<Case> const cases = {
      {"an older shut window after the reopened one", {{3, 10}, {3, 0}}, 10},
      {"an older smaller window after the larger one", {{3, 10}, {3, 6}}, 10},
      {"a repeat that opens further", {{3, 4}, {3, 10}}, 10},
      {"an acknowledgement that moves on sets a smaller window", {{1, 10}, {3, 2}}, 2},
      {"the first acknowledgement shuts it", {{3, 0}}, 0},
  };
  for (auto const& c : cases) {
    StreamUnderTest s(0x100);
    s->SetCoalescing(false);
    std::vector<uint8_t> m(10, 1);
    uint16_t sequence;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(s->Send(m.data(), 10, 7, nullptr, 0, sequence, false), 0) << c.name;
    ASSERT_EQ(s.Transmit().size(), 4u) << c.name;
    for (auto const& [last, free] : c.acks) s.Ack(last, free);
    EXPECT_EQ(DistributorTesting::Queued(*s), 0u) << c.name;
    EXPECT_EQ(DistributorTesting::PeerWindow(*s), c.window) << c.name;
    // A full ring of new messages: what the window takes leaves without any timer.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(s->Send(m.data(), 10, 7, nullptr, 0, sequence, false), 0) << c.name;
    EXPECT_EQ(s.Transmit().size(), c.window) << c.name;
  }
}

TEST_F(Receiving, AFirstPacketInTheMiddleRestartsTheMessage) {
  StreamUnderTest s(0x101);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  uint32_t const id = socket->OwnId();
  auto withTotal = [&](uint16_t seq, uint32_t total, Bytes const& payload) {
    Bytes p(6, 0);
    Put32(p, 2, total);
    p.insert(p.end(), payload.begin(), payload.end());
    return Data(0x101, seq, 0x03, id, p);
  };
  Bytes const a(980, 'a'), b(980, 'b'), c(10, 'c');
  Feed(s, withTotal(0, 1500, a));
  Feed(s, withTotal(1, 990, b));
  Feed(s, Data(0x101, 2, 0x05, id, c));
  s.DeliverAll();
  ASSERT_EQ(socket->messages.size(), 1u);
  Bytes expected = b;
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(socket->messages[0].bytes, expected);
}

TEST_F(Receiving, ADeclaredTotalNeverReservesMoreThanHasArrived) {
  StreamUnderTest s(0x101);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  Bytes p(6, 0);
  Put32(p, 2, 0xFFFFFFF0u);
  p.resize(6 + 980, 'z');
  Feed(s, Data(0x101, 0, 0x03, socket->OwnId(), p));
  s.DeliverAll();
  EXPECT_LE(socket->reservedCapacity(), 4096u);
  EXPECT_TRUE(socket->messages.empty());
}

// Datagrams whose parts claim more than the datagram holds: nothing outside it is delivered and
// the stream goes on with the next packet.
TEST_F(Receiving, MalformedPartsAreNeverReadBeyondTheDatagram) {
  struct Case {
    char const* name;
    uint16_t firstEnd;               // 0: the datagram's own length
    std::vector<uint8_t> appended;  // raw bytes after the first part
    std::vector<std::string> delivered;
  };
  auto part = [](uint32_t id, uint16_t end, std::string const& data) {
    Bytes b(6, 0);
    Put32(b, 0, id);
    Put16(b, 4, end);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  StreamUnderTest s(0x101);
  TestSocket* socket = s.AddSocket(kovra_stream::NextUniqueId(), 7);
  uint32_t const id = socket->OwnId();
  // First part "head" ends at 18; a part starting at 18 ends at 18 + 6 + n.
  std::vector<Case> const cases = {
      {"first part ends beyond the datagram", 900, {}, {}},
      {"first part ends inside its own header", 5, {}, {}},
      {"a good part", 0, part(id, 18 + 6 + 4, "tail"), {"head", "tail"}},
      {"part ends beyond the datagram", 0, part(id, 200, "tail"), {"head"}},
      {"part ends before its data", 0, part(id, 20, "tail"), {"head"}},
      {"truncated part header", 0, {1, 2, 3}, {"head"}},
      {"good part then bad one", 0, [&] {
         Bytes b = part(id, 18 + 6 + 1, "t");
         Bytes bad = part(id, 2, "u");
         b.insert(b.end(), bad.begin(), bad.end());
         return b;
       }(), {"head", "t"}},
  };
  uint16_t seq = 0;
  for (auto const& c : cases) {
    socket->messages.clear();
    Bytes d = Data(0x101, seq++, 0x06, id, Text("head"));
    d.insert(d.end(), c.appended.begin(), c.appended.end());
    Put16(d, 12, c.firstEnd != 0 ? c.firstEnd : 18);
    Feed(s, d);
    s.DeliverAll();
    std::vector<std::string> got;
    for (auto const& m : socket->messages) got.emplace_back(m.bytes.begin(), m.bytes.end());
    EXPECT_EQ(got, c.delivered) << c.name;
    EXPECT_EQ(DistributorTesting::ReceiveBase(*s), seq) << c.name;
  }
}

}  // namespace
