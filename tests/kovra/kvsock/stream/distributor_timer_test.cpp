// The stream's timers and control packets: retransmission with back-off, loss of a silent peer,
// keepalives, window probes, the closed-socket list and the socket-closed notice.
#include <gtest/gtest.h>

#include <vector>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/stream/distributor_internal.h"
#include "support/clock.h"
#include "support/lossy_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Le16(Bytes const& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(Bytes const& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Timers : ::testing::Test {
  qx::test::VirtualClock clock;

  // Runs the retry timer once per virtual millisecond, as the endpoint's send thread would when
  // it always passes the elapsed time; answers the millisecond at which the peer was declared
  // lost (0 when it was not) and records when data packets went out.
  uint64_t Run(StreamUnderTest& s, uint64_t ms, std::vector<uint64_t>* dataAt = nullptr,
               std::vector<Bytes>* datagrams = nullptr) {
    for (uint64_t t = 1; t <= ms; ++t) {
      clock.advanceMs(1);
      uint32_t wait = 1;
      bool alive = s->RetryTimer(wait);
      for (auto& d : s.Transmit()) {
        if (dataAt != nullptr && d[0] == 0x10) dataAt->push_back(t);
        if (datagrams != nullptr) datagrams->push_back(d);
      }
      if (!alive) return t;
    }
    return 0;
  }

  static int32_t SendSmall(StreamUnderTest& s) {
    uint16_t sequence;
    return s->Send("abc", 3, 7, nullptr, 0, sequence, false);
  }
};

TEST_F(Timers, AnUnansweredPacketIsSentAgainWithDoublingIntervalsUntilThePeerIsLost) {
  StreamUnderTest s(0x101);
  ASSERT_EQ(SendSmall(s), 0);
  auto const first = s.Transmit();
  ASSERT_EQ(first.size(), 1u);
  std::vector<uint64_t> at;
  std::vector<Bytes> again;
  uint64_t const lost = Run(s, 20000, &at, &again);
  // The first check (at 250 ms) sees the new packet as progress; the schedule counts from there.
  std::vector<uint64_t> const expected = {250, 750, 1750, 3750, 5750, 7750, 9750, 10000};
  ASSERT_EQ(at.size(), expected.size());
  for (size_t i = 0; i < at.size(); ++i) EXPECT_EQ(at[i] - 250, expected[i]) << i;
  EXPECT_EQ(lost, 250u + 10000u + 1u);
  for (auto const& d : again) EXPECT_EQ(d, first[0]);
}

TEST_F(Timers, TheRetryIntervalIsThreeRoundTripsWithinItsBounds) {
  struct Case {
    uint32_t rttUs;
    uint32_t intervalMs;
  } const cases[] = {{200000, 600}, {1000000, 2000}, {50000, 250}, {10000, 250}};
  for (auto const& c : cases) {
    StreamUnderTest s(0x101);
    s->SampleRoundTrip(c.rttUs);
    uint32_t wait = 250;
    EXPECT_TRUE(s->RetryTimer(wait));
    EXPECT_EQ(wait, c.intervalMs) << c.rttUs;
    EXPECT_EQ(DistributorTesting::RetryInterval(*s), c.intervalMs) << c.rttUs;
  }
}

TEST_F(Timers, AnIdleStreamSendsOneKeepaliveAfterTenSeconds) {
  StreamUnderTest s(0x101, 10, 0x0A0B0C0D);
  std::vector<uint64_t> at;
  std::vector<Bytes> sent;
  EXPECT_EQ(Run(s, 10400, &at, &sent), 0u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GT(at[0], 10000u);
  EXPECT_LE(at[0], 10250u);
  // 10 | first, last, control | seq 0 | free 10 | last in order FFFF | peer stream id | length 14
  EXPECT_EQ(sent[0], (Bytes{0x10, 0x16, 0, 0, 0x0A, 0, 0xFF, 0xFF, 0x0D, 0x0C, 0x0B, 0x0A, 14, 0}));
  // Unanswered, the keepalive is retransmitted like data, and the peer is lost in the end.
  EXPECT_NE(Run(s, 12000), 0u);
}

TEST_F(Timers, UnderProtocol0x100TheKeepaliveIsTwelveBytesWithoutAnId) {
  StreamUnderTest s(0x100, 10, 0x0A0B0C0D);
  std::vector<Bytes> sent;
  Run(s, 10400, nullptr, &sent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0x10, 0x16, 0, 0, 0x0A, 0, 0xFF, 0xFF, 0, 0, 0, 0}));
}

TEST_F(Timers, APeerWhoseWindowStaysShutIsLostAndProbedMeanwhile) {
  StreamUnderTest s(0x101);
  s.Ack(0xFFFF, 0);  // the peer takes nothing
  ASSERT_EQ(SendSmall(s), 0);
  EXPECT_TRUE(s.Transmit().empty());
  std::vector<uint64_t> probes;
  uint64_t const lost = Run(s, 20000, &probes);
  EXPECT_GE(probes.size(), 5u);
  EXPECT_GE(lost, 10000u);
  EXPECT_LE(lost, 10001u);
}

TEST_F(Timers, APeerThatAcknowledgesAWindowProbeIsMakingProgress) {
  StreamUnderTest s(0x101);
  s.Ack(0xFFFF, 0);
  ASSERT_EQ(SendSmall(s), 0);
  std::vector<uint64_t> probes;
  for (int i = 0; i < 2000 && probes.empty(); ++i) Run(s, 1, &probes);
  ASSERT_EQ(probes.size(), 1u);
  // The peer had room after all (its window update was lost): it takes the probe.
  s.Ack(0, 10);
  EXPECT_EQ(DistributorTesting::Queued(*s), 0u);
  EXPECT_EQ(DistributorTesting::SendBase(*s), 1);
  EXPECT_EQ(Run(s, 9000), 0u);
}

TEST_F(Timers, AnAcknowledgementThatRepeatsTheBaseKeepsThePeerAlive) {
  StreamUnderTest s(0x101);
  s.Ack(0xFFFF, 0);
  ASSERT_EQ(SendSmall(s), 0);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(Run(s, 1000), 0u) << i;
    s.Ack(0xFFFF, 0);  // still shut, but heard
  }
}

TEST_F(Timers, AZeroDisconnectTimeoutNeverGivesUp) {
  StreamUnderTest s(0x101);
  s->SetDisconnectTimeout(0);
  ASSERT_EQ(SendSmall(s), 0);
  s.Transmit();
  std::vector<uint64_t> at;
  EXPECT_EQ(Run(s, 60000, &at), 0u);
  EXPECT_TRUE(at.empty());
}

TEST_F(Timers, AClosedSocketIsAnnouncedAtOnceAndInTheNextControlPacket) {
  StreamUnderTest s(0x101, 10, 0x0A0B0C0D);
  TestSocket* socket = s.AddSocket(0x01020304, 0x05060708);
  s->SocketClosed(socket);
  auto const sent = s.Transmit();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (Bytes{0x03, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  Bytes const control = {0x10, 0x16, 0, 0, 0x0A, 0, 0xFF, 0xFF, 0x0D, 0x0C, 0x0B, 0x0A, 34, 0,  // header
                         0, 0, 0, 0, 1, 0, 1, 0,                                               // body
                         12, 0, 1, 0,                                                          // list
                         0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05};
  EXPECT_EQ(sent[1], control);
}

TEST_F(Timers, AControlPacketCarriesAtMost121ClosedSocketsUnder0x101) {
  StreamUnderTest s(0x101);
  std::vector<TestSocket*> sockets;
  ASSERT_TRUE(DistributorTesting::TakeToken(*s));  // a sender holds the token: only listed
  for (uint32_t i = 0; i < 130; ++i) s->SocketClosed(s.AddSocket(1000 + i, 5000 + i));
  EXPECT_EQ(DistributorTesting::ClosedListSize(*s), 130u);
  DistributorTesting::GiveToken(*s);
  s->SendControl();
  std::vector<Bytes> controls;
  for (auto& d : s.Transmit())
    if (d[0] == 0x10) controls.push_back(d);
  ASSERT_EQ(controls.size(), 2u);
  struct Expect {
    uint32_t count;
    uint32_t first;
  } const expect[] = {{121, 1000}, {9, 1121}};
  for (size_t p = 0; p < 2; ++p) {
    Bytes const& c = controls[p];
    uint32_t const count = expect[p].count;
    ASSERT_EQ(c.size(), 14u + 8 + 4 + 8 * count);
    EXPECT_LE(c.size(), 1000u);
    EXPECT_EQ(Le16(c, 12), c.size());
    EXPECT_EQ(Le16(c, 22), 4 + 8 * count);
    EXPECT_EQ(Le16(c, 24), count);
    EXPECT_EQ(Le32(c, 26), expect[p].first);
    EXPECT_EQ(Le32(c, 30), expect[p].first + 4000);
  }
  EXPECT_EQ(DistributorTesting::ClosedListSize(*s), 0u);
}

// A control packet from the peer (0x101: it carries our stream id), delivered in sequence.
Bytes Control(Distributor& to, uint16_t seq, uint8_t flags, Bytes const& body) {
  Bytes b(14, 0);
  b[0] = 0x10;
  b[1] = flags;
  Put16(b, 2, seq);
  Put16(b, 4, 10);
  Put16(b, 6, 0xFFFF);
  Put32(b, 8, to.OwnId());
  b.insert(b.end(), body.begin(), body.end());
  Put16(b, 12, static_cast<uint32_t>(b.size()));
  return b;
}

Bytes Body(uint32_t timeout, std::vector<std::pair<uint32_t, uint32_t>> const& closed, int32_t listLength = -1) {
  Bytes b(8, 0);
  Put32(b, 0, timeout);
  if (!closed.empty() || listLength >= 0) {
    Put16(b, 4, 1);
    Put16(b, 6, 1);
    Bytes list(4, 0);
    for (auto const& e : closed) {
      Bytes entry(8, 0);
      Put32(entry, 0, e.first);
      Put32(entry, 4, e.second);
      list.insert(list.end(), entry.begin(), entry.end());
    }
    Put16(list, 0, listLength >= 0 ? uint32_t(listLength) : uint32_t(list.size()));
    Put16(list, 2, static_cast<uint32_t>(closed.size()));
    b.insert(b.end(), list.begin(), list.end());
  }
  return b;
}

TEST_F(Timers, APeersDisconnectTimeoutIsTakenWithinTheAllowedRange) {
  struct Case {
    char const* name;
    uint8_t flags;
    Bytes body;
    uint32_t expected;
  } const cases[] = {
      {"3000 ms", 0x56, Body(3000, {}), 3000},
      {"without the flag", 0x16, Body(3000, {}), 10000},
      {"0 would switch loss detection off", 0x56, Body(0, {}), 10},
      {"beyond the longest allowed", 0x56, Body(0xFFFFFFFFu, {}), 1800000},
      {"body too short for the value", 0x56, Bytes{0xB8, 0x0B}, 10000},
  };
  for (auto const& c : cases) {
    StreamUnderTest s(0x101);
    Bytes const d = Control(*s, 0, c.flags, c.body);
    s->Receive(d.data(), static_cast<uint32_t>(d.size()));
    s.DeliverAll();
    EXPECT_EQ(s->DisconnectTimeout(), c.expected) << c.name;
  }
}

TEST_F(Timers, TheClosedSocketListResetsTheSocketsItNames) {
  struct Case {
    char const* name;
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    int32_t listLength;  // -1: as written
    bool resetA, resetB;
  } const cases[] = {
      {"by own id", {{0x0A0A, 0x0100}}, -1, true, false},
      {"by the peer's id when the own id is 0", {{0x0B0B, 0}}, -1, false, true},
      {"own id with another peer", {{0x9999, 0x0100}}, -1, false, false},
      {"unknown socket", {{0x0A0A, 0x7777}}, -1, false, false},
      {"list longer than the datagram", {{0x0A0A, 0x0100}}, 200, false, false},
      {"entry beyond the list's length", {{0x0A0A, 0x0100}}, 11, false, false},
      {"both", {{0x0A0A, 0x0100}, {0x0B0B, 0x0200}}, -1, true, true},
  };
  for (auto const& c : cases) {
    StreamUnderTest s(0x101);
    TestSocket* a = s.AddSocket(0x0100, 0x0A0A);
    TestSocket* b = s.AddSocket(0x0200, 0x0B0B);
    Bytes const d = Control(*s, 0, 0x16, Body(0, c.entries, c.listLength));
    s->Receive(d.data(), static_cast<uint32_t>(d.size()));
    s.DeliverAll();
    EXPECT_EQ(a->resets, c.resetA ? std::vector<int32_t>{int32_t(0x8ABC0010u)} : std::vector<int32_t>{}) << c.name;
    EXPECT_EQ(b->resets, c.resetB ? std::vector<int32_t>{int32_t(0x8ABC0010u)} : std::vector<int32_t>{}) << c.name;
  }
}

}  // namespace
