// ctest: threaded
// ctest: lock=udp2343
// ctest: lock=udp6000
// Broadcasting on advertised services' endpoints: which services hand out a broadcast socket, and
// the directory endpoint's broadcast socket at work on 127.0.0.1:2343 with a plain UDP socket at
// 127.0.0.5:2343 playing another host (the broadcast destination is moved there, and no sender
// counts as this host, since both are). Delays run on the movable clock.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "kovra/kvsock/endpoint/BroadcastSocket.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "qx/kel/ResultCodes.h"
#include "support/clock.h"
#include "support/fake_kovra_socket.h"
#include "support/scripted_directory.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"

namespace {

// The call runs while globals are initialised, before any test binds its fixed ports; the variable
// exists only to make that happen.
[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using Bytes = std::vector<uint8_t>;

// An empty input skips the append, because data() of an empty vector may be null.
qx::kel::AutoBuffer Buffer(Bytes const& b) {
  qx::kel::AutoBuffer buffer;
  if (!b.empty()) buffer.append(b.data(), b.size());
  return buffer;
}

// Counts references but never deletes itself, so a test can keep it on the stack. The count starts
// at 1 for the test's own hold: 2 means the endpoint holds it as well, and 1 means it has been let
// go.
class Receiver : public IKovraSocketReceiver {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  // Records the message and replies under one hold of the lock, so whoever sees the message under
  // that lock knows the reply has been requested too. The mutex is not recursive, so the reply
  // must not lead back into Receive on the same thread.
  void Receive(qx::kel::AutoBuffer& message) override {
    std::lock_guard<std::mutex> guard(lock);
    received.emplace_back(message.data(), message.data() + message.size());
    if (socket != nullptr) replies.push_back(socket->sendUnicastReply(Buffer({'r', 'e'})));
  }
  void Status(uint32_t, uint32_t, uint32_t) override {}
  void OnAccessTokenChange(IAccessToken const*) override {}

  std::atomic<uint32_t> refs{1};
  std::mutex lock;
  std::vector<Bytes> received;
  std::vector<int32_t> replies;
  IKovraBroadcastSocket* socket = nullptr;  // replies through it when set
};

// Not one of the module's advertised services.
class ForeignAd : public IKovraAd {
 public:
  // Offers no interface at all, so the object cannot pass for one of the module's own; the table
  // below expects 0x8ABC0006 for it, not the E_FAIL of the other refusals.
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed answers are enough, as the object lives on a test's stack and no count decides its
  // lifetime.
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  int32_t GetSockets(IKovraSockets*& sockets) override {
    sockets = nullptr;
    return E_FAIL;
  }
  int32_t SetTimeout(uint32_t) override { return E_FAIL; }
  int32_t RegisterKovraAlias(char16_t const*, char16_t const*, char16_t const*, char16_t const*, unsigned char const*,
                             uint32_t) override {
    return E_FAIL;
  }
  int32_t UnregisterKovraAlias(char16_t const*, char16_t const*, char16_t const*, char16_t const*,
                               unsigned char const*, uint32_t) override {
    return E_FAIL;
  }
};

class DirectoryEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { directory_.receiveDefault = S_OK; }

  // The caller owns the returned service and ends it with Release. A failure is only recorded
  // here, since ASSERT cannot be used in a function that returns a value, so callers check for
  // null themselves.
  IKovraAd* Advertise(char16_t const* name, char16_t const* type) {
    IKovraAd* ad = nullptr;
    EXPECT_EQ(KovraAd::newKovraAd(name, type, u"", u"", nullptr, 0, &publisher_, ad), S_OK);
    return ad;
  }

  // Must stay declared before scripted_, whose initialiser takes a reference to it; members are
  // built in this order.
  qx::test::FakeKovraSocket directory_;
  qx::test::ScriptedDirectory scripted_{directory_};
  raw_requester::TestPublisher publisher_;
};

TEST_F(DirectoryEndpoint, OnlyTheDirectoryServiceHandsOutABroadcastSocket) {
  Receiver first, second;
  IKovraAd* directory = Advertise(u"KovraClassifieds", u"CLASSADS");
  IKovraAd* ordinary = Advertise(u"Svc", u"PROCESS");
  ASSERT_NE(directory, nullptr);
  ASSERT_NE(ordinary, nullptr);
  IKovraAd* nonKovra = nullptr;
  ASSERT_EQ(KovraAd::newNonKovraAd(u"Web", u"HTTP", u"", u"", qx::kel::BufferWrapper{}, 1, 80, publisher_, nonKovra),
            S_OK);
  ForeignAd foreign;

  // A marker that is never dereferenced. Starting each row from a non-null value shows that a
  // refused begin itself sets the pointer to null.
  IKovraBroadcastSocket* const untouched = reinterpret_cast<IKovraBroadcastSocket*>(0x1);
  struct Case {
    char const* what;
    IKovraAd* ad;
    Receiver* receiver;
    int32_t result;
  } const cases[] = {
      {"not the module's", &foreign, &first, static_cast<int32_t>(0x8ABC0006u)},
      {"without an ads manager", nonKovra, &first, E_FAIL},
      {"on an ordinary endpoint", ordinary, &first, E_FAIL},
      {"the directory, first receiver", directory, &first, S_OK},
      {"the directory, another receiver", directory, &second, E_FAIL},
      {"the directory, no receiver", directory, nullptr, S_OK},
  };
  // Rows depend on their order: the first success leaves broadcasting running with its receiver,
  // which is why another receiver is then refused while a begin without one still succeeds.
  std::vector<IKovraBroadcastSocket*> held;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    IKovraBroadcastSocket* out = untouched;
    EXPECT_EQ(BeginKovraBroadcasting(out, *c.ad, c.receiver), c.result);
    if (c.result == S_OK) {
      ASSERT_NE(out, nullptr);
      held.push_back(out);
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0], held[1]);
  // One reference of its own plus one from the begin. The begin without a receiver added none, and
  // the refused one left the second receiver at 1.
  EXPECT_EQ(first.refs.load(), 2u);
  EXPECT_EQ(second.refs.load(), 1u);

  // Stop, then a new begin with the other receiver.
  EXPECT_EQ(StopBroadcasting(*held[0], &first), S_OK);
  // Pairs with the begin that passed no receiver; each successful begin gets its own stop.
  EXPECT_EQ(StopBroadcasting(*held[1], nullptr), S_OK);
  EXPECT_EQ(first.refs.load(), 1u);
  IKovraBroadcastSocket* again = nullptr;
  ASSERT_EQ(BeginKovraBroadcasting(again, *directory, &second), S_OK);
  EXPECT_EQ(second.refs.load(), 2u);

  // Withdrawing the directory service closes its endpoint: the receiver is let go even though
  // the host has not stopped, and the socket it still holds sends nothing.
  directory->Release();
  EXPECT_EQ(second.refs.load(), 1u);
  EXPECT_EQ(again->sendBroadcast(Buffer({1})), E_FAIL);
  // The stop still succeeds after the endpoint has closed. It comes last because the socket is not
  // used after it.
  EXPECT_EQ(StopBroadcasting(*again, &second), S_OK);

  ordinary->Release();
  nonKovra->Release();
}

TEST_F(DirectoryEndpoint, BroadcastsAndRepliesBetweenTwoHostsOnLoopback) {
  qx::test::VirtualClock clock;
  uint32_t const other = inet_addr("127.0.0.5");
  // The settings are static and would leak into later tests, so the destructor restores them even
  // when an ASSERT leaves the test early.
  struct Seams {
    Seams(uint32_t destination) {
      BroadcastSocketTesting::SetBroadcastDestination(destination);
      BroadcastSocketTesting::SetOwnHostTest([](uint32_t) { return false; });
    }
    ~Seams() {
      BroadcastSocketTesting::SetBroadcastDestination(INADDR_BROADCAST);
      BroadcastSocketTesting::SetOwnHostTest(nullptr);
    }
  } seams(other);

  // The other host.
  int peer = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in peerAddress{};
  peerAddress.sin_family = AF_INET;
  peerAddress.sin_port = htons(2343);
  // Already in network order from inet_addr, hence no htonl here.
  peerAddress.sin_addr.s_addr = other;
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), sizeof peerAddress), 0);
  // Waits at most waitMs. A timeout or a failed read gives empty bytes, which callers take as
  // nothing received.
  auto receiveAtPeer = [&](int waitMs) -> std::pair<sockaddr_in, Bytes> {
    pollfd wait{peer, POLLIN, 0};
    if (::poll(&wait, 1, waitMs) <= 0) return {};
    uint8_t buffer[1000];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    return {from, Bytes(buffer, buffer + (n > 0 ? n : 0))};
  };

  Receiver receiver;
  IKovraAd* directory = Advertise(u"KovraClassifieds", u"CLASSADS");
  ASSERT_NE(directory, nullptr);
  IKovraBroadcastSocket* socket = nullptr;
  ASSERT_EQ(BeginKovraBroadcasting(socket, *directory, &receiver), S_OK);
  receiver.socket = socket;

  // Our broadcast reaches the other host from port 2343.
  ASSERT_EQ(socket->sendBroadcast(Buffer({'h', 'i'})), S_OK);
  // With the four leading bytes checked below, 997 bytes would make a datagram of 1001, and the
  // send is refused.
  EXPECT_EQ(socket->sendBroadcast(Buffer(Bytes(997, 0))), E_FAIL);
  auto [from, bytes] = receiveAtPeer(5000);
  EXPECT_EQ(bytes, (Bytes{0x05, 0x4A, 0x52, 0x44, 'h', 'i'}));
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(ntohs(from.sin_port), 2343);

  // The other host's broadcasts: a wrong magic is dropped, a good one is handed over and answered
  // at the sender's port once the reply's delay has passed.
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(2343);
  endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Differs from the good one only in its fourth byte and is sent first, so finding just "ping"
  // recorded at the end shows that it was dropped.
  Bytes const bad = {0x05, 0x4A, 0x52, 0x45, 'x'};
  Bytes const good = {0x05, 0x4A, 0x52, 0x44, 'p', 'i', 'n', 'g'};
  for (Bytes const* d : {&bad, &good})
    ASSERT_GT(::sendto(peer, d->data(), d->size(), 0, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint), 0);
  // Receive holds this lock until its reply is requested, so the clock is not moved before the
  // reply's delay has begun.
  ASSERT_TRUE(qx::test::spinUntil([&] {
    std::lock_guard<std::mutex> guard(receiver.lock);
    return !receiver.received.empty();
  }));
  Bytes reply;
  // Moves the clock 1 ms per step, up to 100 ms, and looks briefly for the reply after each. Steps
  // 0 to 98 wait up to 5 ms of real time; the last waits up to 5000 ms for a slow machine.
  for (int ms = 0; ms < 100 && reply.empty(); ++ms) {
    clock.advanceMs(1);
    reply = receiveAtPeer(ms == 99 ? 5000 : 5).second;
  }
  EXPECT_EQ(reply, (Bytes{0x05, 0x4A, 0x52, 0x44, 'r', 'e'}));
  {
    std::lock_guard<std::mutex> guard(receiver.lock);
    EXPECT_EQ(receiver.received, (std::vector<Bytes>{{'p', 'i', 'n', 'g'}}));
    EXPECT_EQ(receiver.replies, (std::vector<int32_t>{S_OK}));
  }
  // The same call gave S_OK from inside Receive; outside it, a reply is refused.
  EXPECT_EQ(socket->sendUnicastReply(Buffer({'x'})), E_FAIL);

  receiver.socket = nullptr;
  EXPECT_EQ(StopBroadcasting(*socket, &receiver), S_OK);
  // The receiver is a local, so the endpoint must have dropped its reference before the test
  // returns.
  EXPECT_EQ(receiver.refs.load(), 1u);
  directory->Release();
  ::close(peer);
}

}  // namespace
