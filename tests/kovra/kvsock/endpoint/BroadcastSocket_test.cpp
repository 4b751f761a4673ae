// ctest: lock=udp2343
// ctest: threaded
// The broadcast socket of a directory endpoint (own port 2343, not opened): what it puts on the
// wire (captured, kept off the network), what it hands to its receiver, its queue and delays in
// virtual time, and the begin/stop hand-out.

#include "kovra/kvsock/endpoint/BroadcastSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "qx/kel/Guid.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
#include "support/clock.h"
#include "support/datagram_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every broadcast datagram starts so.
Bytes const k_HEADER = {0x05, 0x4A, 0x52, 0x44};
// A sender that is never an address of this host (documentation network).
uint32_t const k_OTHER_HOST = inet_addr("192.0.2.7");

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

Bytes Concat(Bytes a, Bytes const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

qx::kel::AutoBuffer Buffer(Bytes const& b) {
  qx::kel::AutoBuffer buffer;
  if (!b.empty()) buffer.append(b.data(), b.size());
  return buffer;
}

Bytes Text(char const* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

class Receiver : public IKovraSocketReceiver {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  void Receive(qx::kel::AutoBuffer& message) override {
    received.emplace_back(message.data(), message.data() + message.size());
    if (onReceive) onReceive();
  }
  void Status(uint32_t, uint32_t, uint32_t) override {}
  void OnAccessTokenChange(IAccessToken const*) override {}

  uint32_t refs = 1;  // the test's own
  std::vector<Bytes> received;
  std::function<void()> onReceive;
};

// Not one of the module's broadcast sockets.
class ForeignBroadcastSocket : public IKovraBroadcastSocket {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  int32_t sendBroadcast(qx::kel::AutoBuffer const&) override { return S_OK; }
  int32_t sendUnicastReply(qx::kel::AutoBuffer const&) override { return S_OK; }
};

class BroadcastSocketTest : public ::testing::Test {
 protected:
  BroadcastSocketTest() {
    socket_ = new BroadcastSocket(endpoint_, {&sendQueueLock_, &pending_, &sendEvent_});
  }
  ~BroadcastSocketTest() override {
    CloseEndpoint();
    endpoint_->Release();
  }

  // What the endpoint's Close does for its broadcast socket: a last flush while it can still
  // send, then the endpoint lets it go.
  void CloseEndpoint() {
    if (closed_) return;
    closed_ = true;
    while (Round(true)) {
    }
    endpoint_->Close();
    socket_->EndpointClosed();
  }

  // One round of the send thread (with flush: Close's send).
  bool Round(bool flush = false) {
    qx::kel::CriticalSectionLock hold(sendQueueLock_);
    return socket_->SendQueued(flush);
  }

  Bytes Datagram(Bytes const& payload) { return Concat(k_HEADER, payload); }

  void Deliver(Bytes const& datagram, uint32_t sender = k_OTHER_HOST) {
    socket_->ReceiveBroadcast(datagram.data(), static_cast<uint32_t>(datagram.size()), sender);
  }

  void ExpectSent(CapturedDatagram const& d, uint32_t address, Bytes const& bytes) {
    EXPECT_EQ(d.to.sin_family, AF_INET);
    EXPECT_EQ(d.to.sin_addr.s_addr, address);
    EXPECT_EQ(ntohs(d.to.sin_port), 2343);
    EXPECT_EQ(d.bytes, bytes);
  }

  qx::test::VirtualClock clock_;
  DatagramCapture capture_;
  RealSocket* endpoint_ = new RealSocket(true);
  qx::kel::CriticalSection sendQueueLock_;
  uint8_t pending_ = 0;
  qx::kel::osdep::Event sendEvent_{true, false};
  BroadcastSocket* socket_;
  bool closed_ = false;
};

TEST_F(BroadcastSocketTest, BroadcastsUpTo996BytesGoTo255_255_255_255AtTheOwnPort) {
  struct Case {
    size_t size;
    int32_t result;
  } const cases[] = {{0, S_OK}, {1, S_OK}, {996, S_OK}, {997, E_FAIL}, {1500, E_FAIL}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.size);
    pending_ = 0;
    sendEvent_.reset();
    Bytes const payload = Pattern(c.size);
    EXPECT_EQ(socket_->sendBroadcast(Buffer(payload)), c.result);
    bool const queued = c.result == S_OK;
    EXPECT_EQ(pending_, queued ? 1 : 0);
    EXPECT_EQ(sendEvent_.tryWait(), queued ? 1 : 0);
    EXPECT_FALSE(Round());
    std::vector<CapturedDatagram> sent = capture_.Take();
    ASSERT_EQ(sent.size(), queued ? 1u : 0u);
    if (queued) ExpectSent(sent[0], htonl(INADDR_BROADCAST), Datagram(payload));
  }
  EXPECT_EQ(Datagram(Pattern(996)).size(), 1000u);
}

// A host that answers every broadcast of a flood cannot grow the queue without bound.
TEST_F(BroadcastSocketTest, AFullQueueRefusesFurtherSendsUntilOneHasLeft) {
  for (size_t i = 0; i < BroadcastSocket::k_MAX_QUEUED; ++i) ASSERT_EQ(socket_->sendBroadcast(Buffer({1})), S_OK);
  EXPECT_EQ(socket_->sendBroadcast(Buffer({2})), E_FAIL);
  EXPECT_TRUE(Round());
  EXPECT_EQ(socket_->sendBroadcast(Buffer({3})), S_OK);
  EXPECT_EQ(socket_->sendBroadcast(Buffer({4})), E_FAIL);
}

TEST_F(BroadcastSocketTest, QueuedBroadcastsLeaveOnePerRoundInOrder) {
  for (char const* text : {"one", "two", "three"}) ASSERT_EQ(socket_->sendBroadcast(Buffer(Text(text))), S_OK);
  EXPECT_TRUE(Round());
  EXPECT_TRUE(Round());
  EXPECT_FALSE(Round());
  EXPECT_FALSE(Round());
  std::vector<CapturedDatagram> sent = capture_.Take();
  ASSERT_EQ(sent.size(), 3u);
  ExpectSent(sent[0], htonl(INADDR_BROADCAST), Datagram(Text("one")));
  ExpectSent(sent[1], htonl(INADDR_BROADCAST), Datagram(Text("two")));
  ExpectSent(sent[2], htonl(INADDR_BROADCAST), Datagram(Text("three")));
}

TEST_F(BroadcastSocketTest, ReplyGoesToTheSenderAfterItsDelayAndOnlyFromInsideReceive) {
  Receiver receiver;
  ASSERT_EQ(socket_->SetReceiver(&receiver), S_OK);
  EXPECT_EQ(socket_->sendUnicastReply(Buffer(Text("early"))), E_FAIL);

  // A seed whose first delay is long enough to watch.
  unsigned seed = 1;
  for (;; ++seed) {
    std::srand(seed);
    if (std::rand() % 100 >= 5) break;
  }
  std::srand(seed);
  uint32_t const delay = static_cast<uint32_t>(std::rand() % 100);
  std::srand(seed);

  int32_t replied = E_UNEXPECTED;
  int32_t tooLong = E_UNEXPECTED;
  receiver.onReceive = [&] {
    replied = socket_->sendUnicastReply(Buffer(Text("pong")));
    tooLong = socket_->sendUnicastReply(Buffer(Pattern(997)));
    // Queued behind the reply, so it waits for the reply's delay.
    EXPECT_EQ(socket_->sendBroadcast(Buffer(Text("next"))), S_OK);
  };
  Deliver(Datagram(Text("ping")));
  EXPECT_EQ(replied, S_OK);
  EXPECT_EQ(tooLong, E_FAIL);
  EXPECT_EQ(socket_->sendUnicastReply(Buffer(Text("late"))), E_FAIL);

  clock_.advanceMs(delay - 1);
  EXPECT_TRUE(Round());
  EXPECT_EQ(capture_.Count(), 0u);
  clock_.advanceMs(1);
  EXPECT_TRUE(Round());
  EXPECT_FALSE(Round());
  std::vector<CapturedDatagram> sent = capture_.Take();
  ASSERT_EQ(sent.size(), 2u);
  ExpectSent(sent[0], k_OTHER_HOST, Datagram(Text("pong")));
  ExpectSent(sent[1], htonl(INADDR_BROADCAST), Datagram(Text("next")));
  ASSERT_EQ(socket_->ClearReceiver(&receiver), S_OK);
}

TEST_F(BroadcastSocketTest, ReceivedDatagramsAreCheckedByteByByte) {
  uint32_t const bound = inet_addr("192.0.2.77");
  qx::kel::Vector<uint32_t> interfaces = qx::kel::osdep::HostInfo::instance().getIPAddresses();
  struct Case {
    char const* what;
    Bytes datagram;
    uint32_t sender;
    bool delivered;
  };
  std::vector<Case> cases = {
      {"payload", Concat(k_HEADER, Text("hi")), k_OTHER_HOST, true},
      {"empty payload", k_HEADER, k_OTHER_HOST, true},
      {"996 bytes", Concat(k_HEADER, Pattern(996)), k_OTHER_HOST, true},
      {"last magic byte", {0x05, 0x4A, 0x52, 0x45, 0x01}, k_OTHER_HOST, false},
      {"tag byte", {0x05, 0x4B, 0x52, 0x44, 0x01}, k_OTHER_HOST, false},
      {"magic in the wrong order", {0x05, 0x4A, 0x44, 0x52, 0x01}, k_OTHER_HOST, false},
      {"too short", {0x05, 0x4A, 0x52}, k_OTHER_HOST, false},
      {"from loopback", Concat(k_HEADER, Text("hi")), inet_addr("127.0.0.1"), false},
      {"from elsewhere on loopback", Concat(k_HEADER, Text("hi")), inet_addr("127.3.2.1"), false},
      {"from the bound address", Concat(k_HEADER, Text("hi")), bound, false},
  };
  for (uint32_t address : interfaces) cases.push_back({"from an interface", Concat(k_HEADER, Text("hi")), address, false});

  // A broadcast socket of an endpoint bound to one address.
  RealSocketTesting::SetBindAddress(bound);
  socket_->EndpointClosed();
  socket_ = new BroadcastSocket(endpoint_, {&sendQueueLock_, &pending_, &sendEvent_});
  RealSocketTesting::SetBindAddress(0);

  Receiver receiver;
  ASSERT_EQ(socket_->SetReceiver(&receiver), S_OK);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    receiver.received.clear();
    Deliver(c.datagram, c.sender);
    if (c.delivered) {
      ASSERT_EQ(receiver.received.size(), 1u);
      EXPECT_EQ(receiver.received[0], Bytes(c.datagram.begin() + 4, c.datagram.end()));
    } else {
      EXPECT_TRUE(receiver.received.empty());
    }
    EXPECT_EQ(receiver.refs, 2u);
  }
  ASSERT_EQ(socket_->ClearReceiver(&receiver), S_OK);
  EXPECT_EQ(receiver.refs, 1u);

  // Without a receiver nothing is handed anywhere and no reply can be made.
  Deliver(Concat(k_HEADER, Text("hi")));
  EXPECT_TRUE(receiver.received.empty());
  EXPECT_EQ(socket_->sendUnicastReply(Buffer(Text("x"))), E_FAIL);
}

TEST_F(BroadcastSocketTest, BeginAndStop) {
  Receiver first, second;
  enum Op { Begin, Stop };
  struct Step {
    Op op;
    Receiver* receiver;
    int32_t result;
    Receiver* registered;  // afterwards
  } const steps[] = {
      {Begin, &first, S_OK, &first},   {Begin, &second, E_FAIL, &first}, {Begin, nullptr, S_OK, &first},
      {Stop, &second, S_OK, &first},   {Stop, nullptr, S_OK, &first},    {Begin, nullptr, S_OK, &first},
      {Stop, &first, S_OK, nullptr},   {Begin, &second, S_OK, &second},  {Stop, &second, S_OK, nullptr},
  };
  IKovraBroadcastSocket* const untouched = reinterpret_cast<IKovraBroadcastSocket*>(0x1);
  uint32_t handedOut = 0;
  int index = 0;
  for (Step const& s : steps) {
    SCOPED_TRACE(index++);
    if (s.op == Begin) {
      IKovraBroadcastSocket* out = untouched;
      ASSERT_EQ(socket_->HandOut(&out, s.receiver), s.result);
      if (s.result == S_OK) {
        ASSERT_EQ(out, static_cast<IKovraBroadcastSocket*>(socket_));
        ++handedOut;
      } else {
        EXPECT_EQ(out, untouched);
      }
    } else {
      ASSERT_EQ(StopBroadcasting(*socket_, s.receiver), s.result);
      --handedOut;
    }
    EXPECT_EQ(BroadcastSocketTesting::RefCount(*socket_), 1 + handedOut);
    EXPECT_EQ(first.refs, s.registered == &first ? 2u : 1u);
    EXPECT_EQ(second.refs, s.registered == &second ? 2u : 1u);
    // The registered receiver, and only it, is handed broadcasts.
    first.received.clear();
    second.received.clear();
    Deliver(Datagram(Text("x")));
    EXPECT_EQ(first.received.size(), s.registered == &first ? 1u : 0u);
    EXPECT_EQ(second.received.size(), s.registered == &second ? 1u : 0u);
  }

  ForeignBroadcastSocket foreign;
  EXPECT_EQ(StopBroadcasting(foreign, &first), static_cast<int32_t>(0x8ABC0006u));
  EXPECT_EQ(socket_->ClearReceiver(&first), static_cast<int32_t>(0x8ABC0005u));
  EXPECT_EQ(socket_->ClearReceiver(nullptr), static_cast<int32_t>(0x8ABC0005u));
}

TEST_F(BroadcastSocketTest, CloseSendsWhatIsQueuedAtOnceAndLetsTheReceiverGo) {
  Receiver receiver;
  IKovraBroadcastSocket* held = nullptr;
  ASSERT_EQ(socket_->HandOut(&held, &receiver), S_OK);
  receiver.onReceive = [&] { EXPECT_EQ(socket_->sendUnicastReply(Buffer(Text("reply"))), S_OK); };
  std::srand(1);
  Deliver(Datagram(Text("ping")));
  ASSERT_EQ(socket_->sendBroadcast(Buffer(Text("last"))), S_OK);

  CloseEndpoint();  // no time passes: the reply's delay is not waited for
  std::vector<CapturedDatagram> sent = capture_.Take();
  ASSERT_EQ(sent.size(), 2u);
  ExpectSent(sent[0], k_OTHER_HOST, Datagram(Text("reply")));
  ExpectSent(sent[1], htonl(INADDR_BROADCAST), Datagram(Text("last")));
  EXPECT_EQ(receiver.refs, 1u);

  // The host still holds the socket: nothing more is queued, sent or received.
  EXPECT_EQ(held->sendBroadcast(Buffer(Text("after"))), E_FAIL);
  EXPECT_EQ(BroadcastSocketTesting::QueueLength(*socket_), 0u);
  Deliver(Datagram(Text("ping")));
  EXPECT_EQ(receiver.received.size(), 1u);
  EXPECT_EQ(capture_.Count(), 0u);

  // A receiver still registered at the last release is released too.
  Receiver late;
  ASSERT_EQ(socket_->SetReceiver(&late), S_OK);
  EXPECT_EQ(held->Release(), 0u);
  EXPECT_EQ(late.refs, 1u);
}

// Hosts send on their own threads while the send thread drains and the receive thread hands
// broadcasts to a receiver that replies.
TEST_F(BroadcastSocketTest, SendsFromManyThreadsWhileTheSendThreadDrains) {
  constexpr int k_SENDERS = 2;
  constexpr int k_EACH = 200;
  constexpr int k_RECEIVED = 100;
  Receiver receiver;
  std::atomic<int> replyFailures{0};
  receiver.onReceive = [&] {
    if (socket_->sendUnicastReply(Buffer(Text("re"))) != S_OK) ++replyFailures;
  };
  ASSERT_EQ(socket_->SetReceiver(&receiver), S_OK);

  std::atomic<int> running{k_SENDERS + 1};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_SENDERS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_EACH; ++i) EXPECT_EQ(socket_->sendBroadcast(Buffer({uint8_t(t), uint8_t(i)})), S_OK);
      --running;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < k_RECEIVED; ++i) Deliver(Datagram(Text("ping")));
    --running;
  });
  threads.emplace_back([&] {
    while (running.load() > 0) {
      clock_.advanceMs(1);
      (void)Round();
    }
  });
  for (std::thread& t : threads) t.join();
  while (Round(true)) {
  }

  EXPECT_EQ(replyFailures.load(), 0);
  std::map<int, int> next;
  int replies = 0;
  for (CapturedDatagram const& d : capture_.Take()) {
    ASSERT_GE(d.bytes.size(), 4u);
    if (d.to.sin_addr.s_addr == k_OTHER_HOST) {
      EXPECT_EQ(d.bytes, Datagram(Text("re")));
      ++replies;
      continue;
    }
    ASSERT_EQ(d.bytes.size(), 6u);
    EXPECT_EQ(d.bytes[5], next[d.bytes[4]]++);  // each thread's broadcasts in its order
  }
  EXPECT_EQ(replies, k_RECEIVED);
  for (int t = 0; t < k_SENDERS; ++t) EXPECT_EQ(next[t], k_EACH);
  ASSERT_EQ(socket_->ClearReceiver(&receiver), S_OK);
  EXPECT_EQ(receiver.refs, 1u);
}

TEST_F(BroadcastSocketTest, AnswersItsTwoInterfaces) {
  qx::kel::Guid const id(u"{48483888-6E5C-4A33-8997-6A6360F5D9ED}");
  EXPECT_EQ(IID_IKOVRABROADCASTSOCKET.Data1, id.Data1);
  EXPECT_EQ(IID_IKOVRABROADCASTSOCKET.Data2, id.Data2);
  EXPECT_EQ(IID_IKOVRABROADCASTSOCKET.Data3, id.Data3);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(IID_IKOVRABROADCASTSOCKET.Data4[i], id.Data4[i]);

  struct Case {
    _GUID const* iid;
    int32_t result;
  } const cases[] = {{&IID_IUnknown, S_OK}, {&IID_IKOVRABROADCASTSOCKET, S_OK}, {&IID_IKOVRASOCKET, E_NOINTERFACE}};
  for (Case const& c : cases) {
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(socket_->QueryInterface(*c.iid, &out), c.result);
    EXPECT_EQ(out, c.result == S_OK ? static_cast<void*>(static_cast<IKovraBroadcastSocket*>(socket_)) : nullptr);
    if (c.result == S_OK) socket_->Release();
  }
  EXPECT_EQ(BroadcastSocketTesting::RefCount(*socket_), 1u);
}

}  // namespace
