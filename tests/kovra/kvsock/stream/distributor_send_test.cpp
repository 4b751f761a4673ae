// ctest: threaded
// Sending on a stream: the data packets it puts on the wire, coalescing, the window token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kovra/kvsock/stream/distributor.h"
#include "support/clock.h"
#include "support/lossy_link.h"

namespace {

constexpr uint32_t k_SOCKET = 0x11223344;  // the receiving socket at the peer
constexpr int32_t k_BAD_PACKET = static_cast<int32_t>(0x8ABC0001u);
constexpr int32_t k_TIMEOUT = static_cast<int32_t>(0x8ABC0009u);
constexpr int32_t k_E_ABORT = static_cast<int32_t>(0x80004004u);

std::vector<uint8_t> Pattern(uint32_t n) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

uint16_t Le16(std::vector<uint8_t> const& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(std::vector<uint8_t> const& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

int32_t SendOne(Distributor& d, std::vector<uint8_t> const& m, bool urgent = false, uint32_t timeout = 0) {
  uint16_t sequence;
  return d.Send(m.data(), static_cast<uint32_t>(m.size()), k_SOCKET, nullptr, timeout, sequence, urgent);
}

struct Packet {
  uint8_t flags;
  uint32_t payload;
  uint32_t total;  // 0: no total field
};

struct FragmentCase {
  char const* name;
  uint16_t version;
  uint32_t length;
  bool urgent;
  std::vector<Packet> packets;
};

// Header: 10 | flags | sequence | free window 10 | last in order FFFF (nothing received yet) |
// socket id | 0x101 only: datagram length | with the total: 00 00, total (u32).
TEST(DistributorSend, MessagesAreCutIntoPacketsWithTheirFlagsAndTotals) {
  std::vector<FragmentCase> const cases = {
      {"1 byte", 0x101, 1, false, {{0x06, 1, 0}}},
      {"1 byte urgent", 0x101, 1, true, {{0x26, 1, 0}}},
      {"986 bytes fit one packet under 0x101", 0x101, 986, false, {{0x06, 986, 0}}},
      {"987 bytes take two under 0x101", 0x101, 987, false, {{0x03, 980, 987}, {0x05, 7, 0}}},
      {"5000 bytes under 0x101",
       0x101,
       5000,
       false,
       {{0x03, 980, 5000}, {0x01, 986, 0}, {0x01, 986, 0}, {0x01, 986, 0}, {0x01, 986, 0}, {0x05, 76, 0}}},
      {"988 bytes fit one packet under 0x100", 0x100, 988, false, {{0x06, 988, 0}}},
      {"989 bytes take two under 0x100", 0x100, 989, false, {{0x03, 982, 989}, {0x05, 7, 0}}},
      {"urgent multi-packet", 0x100, 1000, true, {{0x23, 982, 1000}, {0x25, 18, 0}}},
  };
  for (auto const& c : cases) {
    qx::test::VirtualClock clock;
    StreamUnderTest s(c.version);
    auto const message = Pattern(c.length);
    ASSERT_EQ(SendOne(*s, message, c.urgent), 0) << c.name;
    auto const sent = s.Transmit();
    ASSERT_EQ(sent.size(), c.packets.size()) << c.name;
    uint32_t offset = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      auto const& p = sent[i];
      auto const& e = c.packets[i];
      uint32_t const base = c.version == 0x101 ? 14 : 12;
      uint32_t const header = base + (e.total != 0 ? 6 : 0);
      SCOPED_TRACE(std::string(c.name) + ", packet " + std::to_string(i));
      ASSERT_EQ(p.size(), header + e.payload);
      EXPECT_EQ(p[0], 0x10);
      EXPECT_EQ(p[1], e.flags);
      EXPECT_EQ(Le16(p, 2), i);
      EXPECT_EQ(Le16(p, 4), 10);
      EXPECT_EQ(Le16(p, 6), 0xFFFF);
      EXPECT_EQ(Le32(p, 8), k_SOCKET);
      if (c.version == 0x101) {
        EXPECT_EQ(Le16(p, 12), p.size());
      }
      if (e.total != 0) {
        EXPECT_EQ(Le16(p, base), 0);
        EXPECT_EQ(Le32(p, base + 2), e.total);
      }
      EXPECT_TRUE(std::equal(p.begin() + header, p.end(), message.begin() + offset));
      offset += e.payload;
    }
    EXPECT_EQ(offset, c.length) << c.name;
  }
}

TEST(DistributorSend, TwoSmallMessagesShareOneDatagramUnder0x101) {
  qx::test::VirtualClock clock;
  StreamUnderTest s(0x101);
  std::vector<uint8_t> a(10, 0xAA), b(10, 0xBB);
  uint16_t first = 99, second = 98;
  s.Ack(0xFFFF, 0);  // the peer's window is shut: the first message waits unsent
  ASSERT_EQ(s->Send(a.data(), 10, 0x01020304, nullptr, 0, first, false), 0);
  ASSERT_EQ(s->Send(b.data(), 10, 0x05060708, nullptr, 0, second, false), 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  EXPECT_TRUE(s.Sent().empty());
  s.Ack(0xFFFF, 10);
  auto const sent = s.Transmit();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> expected = {0x10, 0x06, 0x00, 0x00, 0x0A, 0x00, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 24, 0};
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), {0x08, 0x07, 0x06, 0x05, 40, 0});
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(sent[0], expected);
}

TEST(DistributorSend, APacketWithNothingBeforeItLeavesAtOnceLaterOnesWaitForTheSendThread) {
  qx::test::VirtualClock clock;
  StreamUnderTest s(0x101);
  s->SetCoalescing(false);
  uint16_t sequence;
  ASSERT_EQ(s->Send("a", 1, 7, nullptr, 0, sequence, false), 0);
  auto sent = s.Sent();  // no send-thread step yet
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<uint8_t>{0x10, 0x06, 0, 0, 0x0A, 0, 0xFF, 0xFF, 7, 0, 0, 0, 15, 0, 'a'}));
  ASSERT_EQ(s->Send("b", 1, 7, nullptr, 0, sequence, false), 0);
  EXPECT_TRUE(s.Sent().empty());  // behind packet 0: for the send thread
  sent = s.Transmit();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<uint8_t>{0x10, 0x06, 1, 0, 0x0A, 0, 0xFF, 0xFF, 7, 0, 0, 0, 15, 0, 'b'}));
}

TEST(DistributorSend, CoalescingOnlyAppendsToAnUnsentPacketUnder0x101) {
  struct Case {
    char const* name;
    uint16_t version;
    bool coalescing;
    bool urgentSecond;
    bool transmitBetween;
  } const cases[] = {
      {"protocol 0x100", 0x100, true, false, false},
      {"coalescing off", 0x101, false, false, false},
      {"urgent message", 0x101, true, true, false},
      {"first packet already sent", 0x101, true, false, true},
  };
  for (auto const& c : cases) {
    qx::test::VirtualClock clock;
    StreamUnderTest s(c.version);
    s->SetCoalescing(c.coalescing);
    std::vector<uint8_t> m(10, 1);
    ASSERT_EQ(SendOne(*s, m), 0);
    auto sent = c.transmitBetween ? s.Transmit() : std::vector<std::vector<uint8_t>>{};
    ASSERT_EQ(SendOne(*s, m, c.urgentSecond), 0);
    auto rest = s.Transmit();
    sent.insert(sent.end(), rest.begin(), rest.end());
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(Le16(sent[1], 2), 1) << c.name;
  }
}

// Senders on several sockets of one stream that find its send lock taken leave their messages
// to the holder, who places them with its own: they are answered while the lock is still held.
TEST(DistributorSend, SmallMessagesOfSendersThatFindTheSendLockTakenArePlacedByItsHolder) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "a single processor: senders do not wait by looking";
  qx::test::VirtualClock clock;
  StreamUnderTest s(0x101);
  s.Ack(0xFFFF, 0);  // the peer's window is shut: what is queued stays unsent
  ASSERT_EQ(SendOne(*s, Pattern(900)), 0);  // packet 0 holds 914 bytes: room for one part of 50
  constexpr int k_SENDERS = 6;
  DistributorTesting::SetAnswerSpin(*s, 120'000'000'000ull);
  qx::platform::testing::UnsharedSpins const unshared;
  qx::kel::CriticalSection& lock = DistributorTesting::SendLock(*s);
  lock.enter();
  std::atomic<int> answered{0};
  std::vector<int32_t> results(k_SENDERS, 1);
  std::vector<uint16_t> sequences(k_SENDERS, 0xFFFF);
  std::vector<std::thread> senders;
  for (int i = 0; i < k_SENDERS; ++i)
    senders.emplace_back([&, i] {
      std::vector<uint8_t> const m(50, static_cast<uint8_t>(i));
      results[i] = s->Send(m.data(), 50, 0x100 + i, nullptr, 0, sequences[i], false);
      ++answered;
    });
  auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto waitFor = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
  };
  bool const allWaiting = waitFor([&] { return DistributorTesting::WaitingSmallMessages(*s) == k_SENDERS; });
  EXPECT_TRUE(allWaiting) << "the senders did not leave their messages to the holder";
  if (allWaiting) {
    // The holder's own message takes the space left in packet 0; the others start packet 1.
    EXPECT_EQ(SendOne(*s, std::vector<uint8_t>(50, 0xEE)), 0);
    EXPECT_TRUE(waitFor([&] { return answered.load() == k_SENDERS; })) << "answered only once the lock was left";
  }
  lock.leave();
  for (auto& t : senders) t.join();
  for (int i = 0; i < k_SENDERS; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(sequences[i], 1) << i;
  }
  s.Ack(0xFFFF, 10);
  auto const sent = s.Transmit();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[0].size(), 914u + 56u);
  EXPECT_EQ(Le32(sent[0], 914), k_SOCKET);
  EXPECT_EQ(Le16(sent[0], 918), 970);
  // Packet 1: the first waiting message in a packet of its own, the other five as parts.
  auto const& p = sent[1];
  ASSERT_EQ(p.size(), 14u + 50u + 5u * 56u);
  EXPECT_EQ(p[1], 0x06);
  EXPECT_EQ(Le16(p, 2), 1);
  EXPECT_EQ(Le16(p, 12), 64);
  std::vector<int> seen(k_SENDERS, 0);
  auto note = [&](uint32_t id, size_t data) {
    ASSERT_GE(id, 0x100u);
    ASSERT_LT(id, 0x100u + k_SENDERS);
    ++seen[id - 0x100];
    EXPECT_EQ(p[data], static_cast<uint8_t>(id - 0x100));
  };
  note(Le32(p, 8), 14);
  for (size_t at = 64; at < p.size(); at += 56) {
    EXPECT_EQ(Le16(p, at + 4), at + 56);
    note(Le32(p, at), at + 6);
  }
  EXPECT_EQ(seen, std::vector<int>(k_SENDERS, 1));
}

TEST(DistributorSend, AnEmptyMessageFailsAndQueuesNothing) {
  qx::test::VirtualClock clock;
  StreamUnderTest s(0x101);
  uint8_t byte = 0;
  uint16_t sequence;
  EXPECT_EQ(s->Send(&byte, 0, k_SOCKET, nullptr, 0, sequence, false), k_BAD_PACKET);
  EXPECT_EQ(DistributorTesting::Queued(*s), 0u);
  EXPECT_TRUE(s.Transmit().empty());
}

TEST(DistributorSend, SequenceNumbersContinueFrom65535To0) {
  qx::test::VirtualClock clock;
  StreamUnderTest s(0x100);
  DistributorTesting::StartSequencesAt(*s, 65534, 0);
  std::vector<uint8_t> m(3, 9);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(SendOne(*s, m), 0);
  auto const sent = s.Transmit();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Le16(sent[0], 2), 65534);
  EXPECT_EQ(Le16(sent[1], 2), 65535);
  EXPECT_EQ(Le16(sent[2], 2), 0);
  s.Ack(0, 10);
  EXPECT_EQ(DistributorTesting::Queued(*s), 0u);
  EXPECT_EQ(DistributorTesting::SendBase(*s), 1);
}

TEST(DistributorSend, AFullWindowMakesTheNextSenderTimeOut) {
  qx::test::VirtualClock clock;
  StreamUnderTest s(0x100, 1);
  std::vector<uint8_t> m(20, 5);
  ASSERT_EQ(SendOne(*s, m), 0);
  EXPECT_EQ(SendOne(*s, m, false, 0), k_TIMEOUT);
  std::atomic<int32_t> result{1};
  uint64_t const deadlinesBefore = clock.deadlines();
  std::thread sender([&] { result = SendOne(*s, m, false, 50); });
  // Waiting for the token, with its deadline fixed before the clock moves.
  while (DistributorTesting::TokenWaiters(*s) == 0 || clock.deadlines() == deadlinesBefore)
    std::this_thread::yield();
  clock.advanceMs(49);
  EXPECT_EQ(result.load(), 1);
  clock.advanceMs(1);
  sender.join();
  EXPECT_EQ(result.load(), k_TIMEOUT);
  EXPECT_EQ(DistributorTesting::Queued(*s), 1u);
  // Once the peer takes the first packet the window opens again.
  s.Transmit();
  s.Ack(0, 1);
  EXPECT_EQ(SendOne(*s, m), 0);
}

TEST(DistributorSend, ClosingTheStreamWakesEveryWaitingSender) {
  qx::test::VirtualClock clock;
  StreamUnderTest s(0x101, 1);
  std::vector<uint8_t> m(20, 5);
  ASSERT_EQ(SendOne(*s, m), 0);
  s->SetCoalescing(false);
  std::atomic<int> aborted{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&] {
      if (SendOne(*s, m, false, 0xFFFFFFFFu) == k_E_ABORT) ++aborted;
    });
  while (DistributorTesting::TokenWaiters(*s) < 3) std::this_thread::yield();
  s->Close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(aborted.load(), 3);
}

TEST(DistributorSend, TheAbortEventEndsAWaitingSend) {
  qx::test::VirtualClock clock;
  StreamUnderTest s(0x100, 1);
  std::vector<uint8_t> m(20, 5);
  ASSERT_EQ(SendOne(*s, m), 0);
  MultiWaitEvent abort(true, false);
  std::atomic<int32_t> result{1};
  std::thread sender([&] {
    uint16_t sequence;
    result = s->Send(m.data(), 20, k_SOCKET, &abort, 0xFFFFFFFFu, sequence, false);
  });
  while (abort.waiterCount() == 0) std::this_thread::yield();
  abort.set();
  sender.join();
  EXPECT_EQ(result.load(), k_E_ABORT);
}

}  // namespace
