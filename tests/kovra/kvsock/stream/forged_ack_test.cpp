// ctest: timeout=600
// Acknowledgements carry no id: anyone who knows the two addresses and ports can send one that
// looks like the peer's. A guessed value costs at most a retransmission or ends the stream with an
// error the host hears; it never loses a message silently nor keeps a dead stream alive, and a
// receiver never waits for a missing packet without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kovra/kvsock/stream/distributor.h"
#include "qx/kel/ResultCodes.h"
#include "support/clock.h"
#include "support/lossy_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ack(uint16_t acknowledged, uint16_t freeWindow, bool gap) {
  return Bytes{0x11,
               static_cast<uint8_t>(gap ? 0x08 : 0),
               static_cast<uint8_t>(acknowledged),
               static_cast<uint8_t>(acknowledged >> 8),
               static_cast<uint8_t>(freeWindow),
               static_cast<uint8_t>(freeWindow >> 8)};
}

void Feed(Distributor& d, Bytes const& datagram) { d.Receive(datagram.data(), static_cast<uint32_t>(datagram.size())); }

uint16_t Le16(Bytes const& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// --- the seeded link under a spray of forged acknowledgements --------------------------------

// Where a forged value lies, seen from the stream it is sent to: behind its send base, at the
// last acknowledged sequence, inside what it has sent, beyond it, or every value in turn.
enum class Value { behind, at, inside, beyond, every };

struct SprayCase {
  char const* name;
  Value value;
  uint32_t dropPercent;
  bool bothWays;  // forged toward both sides, else toward side 1 only
  uint32_t perTick;
};

uint16_t ForgedValue(Value value, Distributor& target, std::mt19937& random, uint32_t& sweep) {
  uint16_t const base = DistributorTesting::SendBase(target);
  uint32_t const sent = DistributorTesting::Sent(target);
  switch (value) {
    case Value::behind:
      return static_cast<uint16_t>(base - 2 - random() % 1000);
    case Value::at:
      return static_cast<uint16_t>(base - 1);
    case Value::inside:
      return static_cast<uint16_t>(base + random() % std::max<uint32_t>(sent, 1));
    case Value::beyond:
      return static_cast<uint16_t>(base + sent + random() % 1000);
    case Value::every:
      break;
  }
  return static_cast<uint16_t>(sweep++);
}

class ForgedAckSpray : public ::testing::TestWithParam<SprayCase> {};

TEST_P(ForgedAckSpray, EveryMessageArrivesOnceOrTheLostSideHearsInTime) {
  SprayCase const c = GetParam();
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    qx::test::VirtualClock clock;
    LinkOptions options;
    options.seed = seed;
    options.dropPercent = c.dropPercent;
    options.reorderPercent = c.dropPercent > 0 ? 10 : 0;
    options.delayMs = 2;
    LossyLink link(0x101, 10, options);
    std::mt19937 random(seed * 31 + 7);
    std::vector<Bytes> posted[2];
    for (uint32_t i = 0; i < 200; ++i) {
      for (int side = 0; side < 2; ++side) {
        posted[side].push_back(PatternMessage(side, i, 1 + random() % 2500));
        link.Post(side, posted[side].back());
      }
    }
    uint32_t sweep = random();
    while (link.nowMs() < 120000 && !link.peerLost() && !link.Delivered()) {
      for (int target = 1; target >= (c.bothWays ? 0 : 1); --target) {
        Distributor& d = link.stream(target);
        for (uint32_t i = 0; i < c.perTick; ++i)
          Feed(d, Ack(ForgedValue(c.value, d, random, sweep), static_cast<uint16_t>(random() % 11), random() % 4 == 0));
      }
      link.Step();
    }
    SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
    for (int side = 0; side < 2; ++side) {
      auto const& got = link.socket(1 - side).messages;
      // Whatever arrived arrived once, whole and in order.
      ASSERT_LE(got.size(), posted[side].size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].bytes, posted[side][i]) << "to side " << 1 - side;
    }
    if (!link.peerLost()) {
      // Nothing hangs: without an error, everything arrived.
      ASSERT_TRUE(link.Delivered()) << "stalled without an error at " << link.nowMs() << " ms";
      for (int side = 0; side < 2; ++side) EXPECT_TRUE(link.socket(side).resets.empty());
      continue;
    }
    // The side that gave up told its socket, and did so within the disconnect time-out plus the
    // retry interval of the moment its traffic stopped arriving.
    int const lost = link.lostSide();
    EXPECT_EQ(link.socket(lost).resets, std::vector<int32_t>{qx::kel::KV_E_TIMEOUT});
    uint64_t stalledSince = link.lostAtMs();
    for (int side = 0; side < 2; ++side)
      if (link.socket(1 - side).messages.size() < posted[side].size())
        stalledSince = std::min(stalledSince, link.lastArrivalMs(1 - side));
    EXPECT_LE(link.lostAtMs() - stalledSince, 10000u + Distributor::MAX_RETRY_WAIT);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedAckSpray,
    ::testing::Values(SprayCase{"behind", Value::behind, 0, false, 1}, SprayCase{"behind_lossy", Value::behind, 5, true, 1},
                      SprayCase{"at", Value::at, 0, false, 1}, SprayCase{"at_lossy", Value::at, 5, true, 1},
                      SprayCase{"inside", Value::inside, 0, false, 1}, SprayCase{"inside_lossy", Value::inside, 5, false, 1},
                      SprayCase{"inside_lossy_both", Value::inside, 5, true, 1},
                      SprayCase{"beyond", Value::beyond, 0, true, 1}, SprayCase{"beyond_lossy", Value::beyond, 5, true, 1},
                      SprayCase{"every", Value::every, 0, false, 250}, SprayCase{"every_lossy", Value::every, 5, false, 25},
                      SprayCase{"every_lossy_fast", Value::every, 5, false, 250},
                      SprayCase{"every_lossy_both", Value::every, 5, true, 250}),
    [](auto const& info) { return std::string(info.param.name); });

// --- one stream, its datagrams captured ------------------------------------------------------

struct ForgedAcks : ::testing::Test {
  qx::test::VirtualClock clock;

  // Runs the retry timer once per virtual millisecond; answers the millisecond at which the peer
  // was declared lost (0 when it was not). every(t) runs before each tick.
  template <class Every>
  uint64_t Run(StreamUnderTest& s, uint64_t ms, Every every, std::vector<Bytes>* sent = nullptr) {
    for (uint64_t t = 1; t <= ms; ++t) {
      every(t);
      clock.advanceMs(1);
      uint32_t wait = 1;
      bool const alive = s->RetryTimer(wait);
      for (auto& d : s.Transmit())
        if (sent != nullptr) sent->push_back(d);
      if (!alive) return t;
    }
    return 0;
  }

  // Queues n one-packet messages (urgent: each in a packet of its own) and transmits them.
  static std::vector<Bytes> SendPackets(StreamUnderTest& s, int n) {
    for (int i = 0; i < n; ++i) {
      uint8_t const m[3] = {'m', static_cast<uint8_t>(i), 0};
      uint16_t sequence;
      EXPECT_EQ(s->Send(m, sizeof m, 7, nullptr, 0, sequence, true), 0);
    }
    return s.Transmit();
  }
};

TEST_F(ForgedAcks, PacketsAGuessReleasedGoAgainFromThePeersPosition) {
  // Three packets the peer never got, all released by one acknowledgement; what follows it.
  struct Case {
    char const* name;
    bool peerBehind;  // the peer's own acknowledgement: it holds none of them
    bool guess;       // an acknowledgement outside what was sent
    size_t first;     // packets sent again by the first check: all three, the oldest, none
  } const cases[] = {{"the peer's acknowledgement follows", true, false, 3},
                     {"the peer is silent, a guess follows", false, true, 1},
                     {"a release nothing puts in doubt", false, false, 0}};
  for (auto const& c : cases) {
    StreamUnderTest s(0x101);
    std::vector<Bytes> const lost = SendPackets(s, 3);
    ASSERT_EQ(lost.size(), 3u);
    Feed(*s, Ack(2, 10, false));
    EXPECT_EQ(DistributorTesting::Queued(*s), 0u);
    if (c.peerBehind) Feed(*s, Ack(0xFFFF, 10, false));
    if (c.guess) Feed(*s, Ack(0x4000, 10, false));
    std::vector<Bytes> again;
    Run(s, 300, [](uint64_t) {}, &again);
    EXPECT_EQ(again, std::vector<Bytes>(lost.begin(), lost.begin() + long(c.first))) << c.name;
    if (c.first > 0) {
      // The peer (still) has none of them: all three go; once it has them and says so, nothing.
      Feed(*s, Ack(0xFFFF, 10, false));
      again.clear();
      Run(s, 300, [](uint64_t) {}, &again);
      EXPECT_EQ(again, lost) << c.name;
      Feed(*s, Ack(2, 10, false));
    }
    again.clear();
    Run(s, 2000, [](uint64_t) {}, &again);
    EXPECT_TRUE(again.empty()) << c.name;
  }
}

TEST_F(ForgedAcks, OneSendWindowOfReleasedPacketsIsKept) {
  StreamUnderTest s(0x101, 4);
  std::vector<Bytes> sent = SendPackets(s, 4);
  Feed(*s, Ack(3, 4, false));
  for (Bytes& d : SendPackets(s, 4)) sent.push_back(d);
  Feed(*s, Ack(7, 4, false));
  EXPECT_EQ(DistributorTesting::Kept(*s), 4u);
  // A peer at sequence 3 gets 4 to 7 again; at 1, the packets it lacks are gone and the stream
  // probes it with a keepalive (sequence 8), which its acknowledgements do not confirm.
  Feed(*s, Ack(3, 4, false));
  std::vector<Bytes> again;
  Run(s, 300, [](uint64_t) {}, &again);
  EXPECT_EQ(again, std::vector<Bytes>(sent.begin() + 4, sent.end()));
  Feed(*s, Ack(1, 4, false));
  again.clear();
  uint64_t const lost = Run(s, 20000, [&](uint64_t t) {
    if (t % 100 == 0) Feed(*s, Ack(1, 4, true));
  }, &again);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again[0][1], 0x16);  // the keepalive
  EXPECT_EQ(Le16(again[0], 2), 8);
  EXPECT_GT(lost, 10000u);
  EXPECT_LE(lost, 10000u + 2 * Distributor::MAX_RETRY_WAIT);
}

TEST_F(ForgedAcks, AStreamWhosePeerIsGoneIsLostThoughItsAddressSendsAcknowledgements) {
  struct Case {
    char const* name;
    int packets;  // queued before the peer goes
    Value value;  // the address sends values behind the send base, at its last, or beyond what was sent
  } const cases[] = {{"idle, beyond", 0, Value::beyond},     {"idle, behind", 0, Value::behind},
                     {"queued, beyond", 2, Value::beyond},   {"queued, behind", 2, Value::behind},
                     {"queued, at its last", 2, Value::at}};
  for (auto const& c : cases) {
    StreamUnderTest s(0x101);
    SendPackets(s, c.packets);
    std::mt19937 random(5);
    uint64_t const lost = Run(s, 40000, [&](uint64_t t) {
      if (t % 20 != 0) return;
      uint16_t const base = DistributorTesting::SendBase(*s);
      uint32_t const sent = DistributorTesting::Sent(*s);
      uint16_t const value = c.value == Value::behind ? static_cast<uint16_t>(base - 2 - random() % 30000)
                             : c.value == Value::at   ? static_cast<uint16_t>(base - 1)
                                                      : static_cast<uint16_t>(base + sent + random() % 30000);
      Feed(*s, Ack(value, 10, random() % 2 == 0));
    });
    // As a silent peer is: after the keepalive interval, when idle, and the disconnect time-out.
    EXPECT_GT(lost, 10000u) << c.name;
    EXPECT_LE(lost, (c.packets == 0 ? 10250u : 250u) + 10000u + Distributor::MAX_RETRY_WAIT) << c.name;
  }
}

// Data from the peer: sequence seq for the socket the test adds, acknowledging our nothing.
Bytes DataPacket(uint16_t seq, uint32_t socketId) {
  Bytes b{0x10, 0x06, static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8), 10, 0, 0xFF, 0xFF};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(socketId >> (8 * i)));
  b.push_back(17);
  b.push_back(0);
  b.insert(b.end(), {'a', 'b', 'c'});
  return b;
}

TEST_F(ForgedAcks, AReceiverWhoseGapNeverFillsResetsAtTheDisconnectTimeout) {
  struct Case {
    char const* name;
    uint64_t fillAtMs;  // when the missing packet arrives (0: never)
  } const cases[] = {{"never filled", 0}, {"filled late", 9500}};
  for (auto const& c : cases) {
    StreamUnderTest s(0x101);
    TestSocket* socket = s.AddSocket(0x5100, 0x5200);
    // The peer keeps talking: packets 1 to 3, again and again; 0 never comes.
    uint64_t const lost = Run(s, 25000, [&](uint64_t t) {
      if (t % 500 == 1)
        for (uint16_t seq = 1; seq <= 3; ++seq) Feed(*s, DataPacket(seq, 0x5100));
      if (c.fillAtMs != 0 && t == c.fillAtMs) Feed(*s, DataPacket(0, 0x5100));
      s.DeliverAll();
    });
    if (c.fillAtMs == 0) {
      EXPECT_GE(lost, 10000u) << c.name;
      EXPECT_LE(lost, 10000u + 250u + 1u) << c.name;
      EXPECT_TRUE(socket->messages.empty()) << c.name;
    } else {
      // Filled in time, the stream goes on; 4 is the next to come, and nothing is held beyond it.
      EXPECT_EQ(socket->messages.size(), 4u) << c.name;
      EXPECT_EQ(lost, 0u) << c.name;
    }
  }
}

}  // namespace
