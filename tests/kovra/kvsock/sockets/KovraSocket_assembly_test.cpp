// ctest: threaded
// Joining received fragments into messages under the bounds of what a peer may make a socket
// and its endpoint hold: the largest message (configured), room that grows only with what has
// arrived, the endpoint's shared budget of partial messages, and what a closed socket lets go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/module/MessageBudget.h"
#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/stream/distributor.h"
#include "support/TempRtRoot.h"
#include "support/clock.h"
#include "support/lossy_link.h"
#include "support/socket_pair.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t k_BUFFER_OVERFLOW = static_cast<int32_t>(0x8ABC7017u);
constexpr uint32_t k_PEER_ID = 0x0A0B0C0D;
constexpr uint32_t k_LIMIT = 3 * 980;  // the configured largest message of these tests: three fragments

class AssemblingSocket : public PairSocket {
 public:
  AssemblingSocket() : PairSocket(false) {}
  uint32_t Storage() {
    qx::kel::CriticalSectionLock hold(messageLock_);
    return messageBuffer_.capacity();
  }
};

// Sockets with receivers on one quiet stream (0x101) of an endpoint made with MaxMessageSize set.
struct Assembly : ::testing::Test {
  qxtest::TempRtRoot root;
  bool configured = (root.writeIni("[kovra]\nMaxMessageSize = " + std::to_string(k_LIMIT) + "\n"), true);
  qx::test::VirtualClock clock;
  StreamUnderTest s{0x101};
  uint16_t sequence = 0;

  MessageBudget& Budget() { return *s->Endpoint()->Messages(); }
  AssemblingSocket* Open(RecordingReceiver& receiver) {
    auto* socket = new AssemblingSocket();
    OpenOnStream(socket, &*s, k_PEER_ID, &receiver);
    return socket;
  }
  // One fragment for the socket: a first one announces `total` bytes.
  void Fragment(KovraSocket* socket, uint8_t flags, Bytes const& payload, uint32_t total = 0) {
    Bytes d = {0x10, flags, uint8_t(sequence), uint8_t(sequence >> 8), 10, 0, 0xFF, 0xFF};
    ++sequence;
    uint32_t const id = socket->OwnId();
    for (int i = 0; i < 4; ++i) d.push_back(uint8_t(id >> (8 * i)));
    d.push_back(0);
    d.push_back(0);
    if ((flags & 0x01) != 0) {
      d.insert(d.end(), {0, 0});
      for (int i = 0; i < 4; ++i) d.push_back(uint8_t(total >> (8 * i)));
    }
    d.insert(d.end(), payload.begin(), payload.end());
    d[12] = uint8_t(d.size());
    d[13] = uint8_t(d.size() >> 8);
    s->Receive(d.data(), static_cast<uint32_t>(d.size()));
    s.DeliverAll();
    s->Endpoint()->DeliverSocketResets();
  }
  void First(KovraSocket* socket, uint32_t total, Bytes const& payload) { Fragment(socket, 0x03, payload, total); }
  void Middle(KovraSocket* socket, Bytes const& payload) { Fragment(socket, 0x00, payload); }
  void Last(KovraSocket* socket, Bytes const& payload) { Fragment(socket, 0x04, payload); }
  static uint32_t State(KovraSocket* socket, int32_t& error) {
    uint32_t elapsed = 0;
    return socket->GetStatus(error, elapsed);
  }
};

Bytes const k_FRAGMENT(980, 0x5A);

TEST_F(Assembly, TheLargestMessageIsConfiguredAndALongerAnnouncementResetsOnlyItsSocket) {
  ASSERT_EQ(Budget().MaxMessage(), k_LIMIT);
  struct Case {
    char const* name;
    uint32_t announced;
    bool refused;
  } const cases[] = {
      {"exactly the largest message", k_LIMIT, false},
      {"one byte more", k_LIMIT + 1, true},
      {"nearly 4 GiB", 0xFFFFFF00u, true},
  };
  RecordingReceiver bystanderSide;
  AssemblingSocket* bystander = Open(bystanderSide);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReceiver receiver;
    AssemblingSocket* socket = Open(receiver);
    s.capture().Clear();
    // The bystander is half way through a message of its own meanwhile.
    First(bystander, 1960, k_FRAGMENT);
    First(socket, c.announced, k_FRAGMENT);
    int32_t error = 0;
    if (c.refused) {
      EXPECT_EQ(State(socket, error), KOVRA_STATE_CLOSED);
      EXPECT_EQ(error, k_BUFFER_OVERFLOW);
      auto const statuses = receiver.statuses();
      ASSERT_FALSE(statuses.empty());
      EXPECT_EQ(statuses.back().error, static_cast<uint32_t>(k_BUFFER_OVERFLOW));
      // The peer hears that its socket is gone.
      EXPECT_EQ(s.capture().OfType(0x03).size(), 1u);
      EXPECT_EQ(socket->Storage(), 0u);
    } else {
      Middle(socket, k_FRAGMENT);
      Last(socket, Bytes(k_LIMIT - 2 * 980, 0x11));
      EXPECT_EQ(State(socket, error), KOVRA_STATE_CONNECTED);
      ASSERT_EQ(receiver.messages().size(), 1u);
      EXPECT_EQ(receiver.messages()[0].size(), k_LIMIT);
    }
    // The stream and its other socket go on.
    Last(bystander, k_FRAGMENT);
    EXPECT_EQ(State(bystander, error), KOVRA_STATE_CONNECTED);
    EXPECT_EQ(bystanderSide.messages().size(), static_cast<size_t>(&c - cases + 1));
    EXPECT_EQ(Budget().Held(), 0u);
    socket->Release();
  }
  bystander->Release();
}

TEST_F(Assembly, APeerThatAnnouncesMuchAndSendsLittleHoldsWhatArrivedAndTheEndpointSharesABound) {
  // Each socket announces the largest message and sends part of it; what they hold is what has
  // arrived, counted against the endpoint's budget, until a fragment would pass the budget: that
  // socket is reset, the others keep their messages and finish them.
  std::vector<RecordingReceiver> receivers(Budget().Limit() / 1960 + 2);
  std::vector<AssemblingSocket*> sockets;
  uint64_t arrived = 0;
  size_t refused = receivers.size();
  for (size_t i = 0; i < receivers.size(); ++i) {
    AssemblingSocket* socket = Open(receivers[i]);
    sockets.push_back(socket);
    First(socket, k_LIMIT, k_FRAGMENT);
    Middle(socket, k_FRAGMENT);
    int32_t error = 0;
    if (State(socket, error) == KOVRA_STATE_CLOSED) {
      EXPECT_EQ(error, k_BUFFER_OVERFLOW);
      refused = i;
      break;
    }
    arrived += 2 * k_FRAGMENT.size();
    EXPECT_EQ(Budget().Held(), arrived);
    EXPECT_LE(socket->Storage(), 2 * k_FRAGMENT.size() + 1000);
  }
  ASSERT_LT(refused, receivers.size());
  EXPECT_LE(Budget().Held(), Budget().Limit());
  EXPECT_EQ(Budget().Held(), arrived);
  int32_t error = 0;
  for (size_t i = 0; i < refused; ++i) EXPECT_EQ(State(sockets[i], error), KOVRA_STATE_CONNECTED) << i;
  // One closes: its room goes to the others, which finish their messages.
  sockets[0]->Disconnect();
  EXPECT_EQ(Budget().Held(), arrived - 2 * k_FRAGMENT.size());
  for (size_t i = 1; i < refused; ++i) {
    Last(sockets[i], k_FRAGMENT);
    ASSERT_EQ(receivers[i].messages().size(), 1u) << i;
  }
  EXPECT_EQ(Budget().Held(), 0u);
  for (AssemblingSocket* socket : sockets) socket->Release();
}

TEST_F(Assembly, AClosedSocketLetsGoOfItsPartialMessageAtOnce) {
  struct Case {
    char const* name;
    bool byPeer;  // the stream resets the socket (the peer has gone) rather than the host
  } const cases[] = {{"closed by the host", false}, {"reset when its peer is lost", true}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReceiver receiver;
    AssemblingSocket* socket = Open(receiver);
    First(socket, k_LIMIT, k_FRAGMENT);
    Middle(socket, k_FRAGMENT);
    ASSERT_EQ(Budget().Held(), 2 * k_FRAGMENT.size());
    ASSERT_GE(socket->Storage(), 2 * k_FRAGMENT.size());
    if (c.byPeer) {
      s->Endpoint()->QueueSocketReset(socket, static_cast<int32_t>(0x8ABC0009u));
      s->Endpoint()->DeliverSocketResets();
    } else {
      socket->Disconnect();
    }
    // The host still holds the socket: its memory is gone all the same.
    EXPECT_EQ(Budget().Held(), 0u);
    EXPECT_EQ(socket->Storage(), 0u);
    socket->Release();
  }
}

TEST(MessageBudget, TheLargestMessageIsReadFromTheConfiguration) {
  struct Case {
    char const* ini;
    uint32_t largest;
  } const cases[] = {
      {"", MessageBudget::k_DEFAULT_MAX_MESSAGE},
      {"[kovra]\nMaxMessageSize=65536\n", 65536},
      {"[kovra]\nMaxMessageSize = 4294967295\n", 4294967295u},
      {"[kovra]\nMaxMessageSize=4294967296\n", MessageBudget::k_DEFAULT_MAX_MESSAGE},
      {"[kovra]\nMaxMessageSize=0\n", MessageBudget::k_DEFAULT_MAX_MESSAGE},
      {"[kovra]\nMaxMessageSize=-1\n", MessageBudget::k_DEFAULT_MAX_MESSAGE},
      {"[kovra]\nMaxMessageSize=12k\n", MessageBudget::k_DEFAULT_MAX_MESSAGE},
      {"[kovra]\nMaxMessageSize=\n", MessageBudget::k_DEFAULT_MAX_MESSAGE},
      {"[other]\nMaxMessageSize=65536\n", MessageBudget::k_DEFAULT_MAX_MESSAGE},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.ini);
    qxtest::TempRtRoot root;
    root.writeIni(c.ini);
    EXPECT_EQ(MessageBudget::ReadMaxMessage(), c.largest);
  }
  MessageBudget budget(1000);
  EXPECT_EQ(budget.Limit(), 1000 * MessageBudget::k_PARTIAL_MESSAGES);
  EXPECT_TRUE(budget.Take(budget.Limit()));
  EXPECT_FALSE(budget.Take(1));
  budget.Give(budget.Limit());
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
