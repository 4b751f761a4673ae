// ctest: threaded
// ctest: lock=udp6000
// Accepting connect requests: a raw UDP peer sends requests written byte by byte and checks
// every answer (connect reply, error reply, disconnect) and what reaches the publisher and the
// server socket's receiver.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "platform/vx_log.h"
#include "sessions/SecurityIds.h"
#include "kovra/kvstatic/MultiWaitEvent.h"
#include "support/clock.h"
#include "support/fake_owner.h"
#include "support/raw_requester.h"
#include "support/socket_pair.h"
#include "support/raw_udp_peer.h"

// The count of live server sockets, for a test that stands in for many connections.
class KovraAdsManagerTesting {
 public:
  static std::atomic<uint32_t>& Live(KovraAdsManager& manager) { return *manager.liveSockets_; }
};

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using namespace raw_requester;

constexpr int32_t k_E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t k_BAD_PACKET = static_cast<int32_t>(0x8ABC0001u);
constexpr int32_t k_WRONG_MODE = static_cast<int32_t>(0x8ABC0003u);
constexpr int32_t k_CLOSED = static_cast<int32_t>(0x8ABC0010u);

Bytes ErrorReply(Bytes const& request, int32_t code) {
  Bytes b{0x20, request[1], request[2], request[3]};
  PutLE32(b, static_cast<uint32_t>(code));
  return b;
}

// The next answer to a request (connect reply, disconnect or error reply), skipping the stream's
// own traffic (data, control and acknowledgement packets).
Bytes Answer(RawUdpPeer& peer) {
  for (;;) {
    auto datagram = peer.Receive();
    if (!datagram) return {};
    uint8_t const type = datagram->empty() ? 0 : (*datagram)[0];
    if (type == 0x02 || type == 0x04 || type == 0x20) return *datagram;
  }
}

Bytes Extended(Bytes const& versions = k_BothVersions, Bytes const& after = k_VendorQX) {
  return Cat({k_SvcProcess, versions, after});
}

class Accepting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Open(&publisher_));
    manager_ = service_.manager;
    ad_ = service_.ad;
  }
  void TearDown() override {
    publisher_.Drop();
    service_.Close();
  }

  Bytes Ask(RawUdpPeer& peer, Bytes const& request) {
    peer.SendTo(manager_->Port(), request);
    return Answer(peer);
  }
  size_t Peers() { return RealSocketTesting::PeerCount(*manager_->Endpoint()); }
  // Requests are handled one at a time, in order: once a request cut short has been answered,
  // everything sent before it has been handled to its end.
  void Settle(RawUdpPeer& peer) {
    Bytes const cut = {0x01, 0x40, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00};
    ASSERT_EQ(Ask(peer, cut), ErrorReply(cut, k_BAD_PACKET));
  }
  Distributor* StreamOf(RawUdpPeer& peer) {
    return manager_->Endpoint()->FindDistributor(peer.address().sin_addr.s_addr, peer.address().sin_port);
  }
  // The peer shows that it receives: a control packet names the server stream's id, from the
  // connect reply, which only a peer that receives knows.
  bool ShowReceiving(RawUdpPeer& peer, Bytes const& reply) {
    Bytes control = {0x10, 0x16, 0, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 14, 0};
    for (int i = 0; i < 4; ++i) control[8 + i] = reply[8 + i];
    peer.SendTo(manager_->Port(), control);
    Distributor* stream = StreamOf(peer);
    if (stream == nullptr) return false;
    bool const confirmed = qx::test::spinUntil([&] { return stream->IsConfirmed(); });
    stream->Release();
    return confirmed;
  }
  int Calls() {
    std::lock_guard<std::mutex> g(publisher_.lock);
    return publisher_.calls;
  }
  ServerSocket* LastSocket() {
    std::lock_guard<std::mutex> g(publisher_.lock);
    return publisher_.sockets.empty() ? nullptr : publisher_.sockets.back();
  }
  TestReceiver* LastReceiver() {
    std::lock_guard<std::mutex> g(publisher_.lock);
    return publisher_.lastReceiver;
  }

  TestPublisher publisher_;
  ServedService service_;
  TestAd* ad_ = nullptr;
  KovraAdsManager* manager_ = nullptr;
};

// The connect reply as the requester reads it: type, flags, attempt id, server socket id,
// server stream id, and the version when extended.
void ExpectReply(Bytes const& reply, Bytes const& request, uint32_t socketId, uint32_t streamId, int version) {
  Bytes want{0x02, request[1], request[2], request[3]};
  PutLE32(want, socketId);
  PutLE32(want, streamId);
  if (version != 0) PutLE16(want, static_cast<uint16_t>(version));
  EXPECT_EQ(reply, want);
}

TEST_F(Accepting, RefusesMalformedRequestsBeforeAnyStreamIsMade) {
  struct Case {
    char const* name;
    Bytes request;
    int32_t code;
  };
  Bytes const tokenEntry(16, 0xAB);
  Case const cases[] = {
      {"empty name", Request(0x40, 1, 11, 21, 1, Cat({{0x00, 0x00}, {0x38, 'P', 'R', 'O', 'C', 'E', 'S', 'S', 0x00},
                                                      k_BothVersions, k_VendorQX})),
       k_E_FAIL},
      {"invalid type header", Request(0x40, 2, 12, 22, 1, Cat({{0x18, 'S', 'v', 'c', 0x00, 0x1E, 'x', 0x00},
                                                               k_BothVersions})),
       k_E_FAIL},
      {"empty vendor", Request(0x40, 3, 13, 23, 1, Extended(k_BothVersions, {0x00, 0x00})), k_E_FAIL},
      {"invalid vendor header", Request(0x40, 4, 14, 24, 1, Extended(k_BothVersions, {0x1C, 'Q', 0x00})), k_E_FAIL},
      {"no common version", Request(0x40, 5, 15, 25, 1, Extended({0x01, 0x00, 0x02, 0x01})), k_E_FAIL},
      {"empty version list", Request(0x40, 6, 16, 26, 1, Extended({0x00, 0x00})), k_E_FAIL},
      {"one byte short of the versions", Request(0x40, 7, 17, 27, 1, Cat({k_SvcProcess, {0x02, 0x00, 0x00, 0x01, 0x01}})),
       k_BAD_PACKET},
      {"name runs past the end", Request(0x40, 8, 18, 28, 1, {0x18, 'S', 'v'}), k_BAD_PACKET},
      {"token block runs past the end", Request(0x40, 9, 19, 29, 1, tokenEntry, 2), k_BAD_PACKET},
      {"header cut short", {0x01, 0x40, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00}, k_BAD_PACKET},
  };
  RawUdpPeer peer;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask(peer, c.request), ErrorReply(c.request, c.code));
  }
  EXPECT_EQ(Peers(), 0u);
  EXPECT_EQ(Calls(), 0);
}

TEST_F(Accepting, ChoosesTheHighestCommonVersion) {
  struct Case {
    char const* name;
    uint8_t flags;
    Bytes tail;
    int replyVersion;  // 0: plain reply
    uint16_t streamVersion;
  };
  Case const cases[] = {
      {"0x0100 and 0x0101", 0x40, Extended(), 0x0101, 0x0101},
      {"only 0x0100", 0x40, Extended({0x01, 0x00, 0x00, 0x01}), 0x0100, 0x0100},
      {"0x0100 and 0x0102", 0x40, Extended({0x02, 0x00, 0x00, 0x01, 0x02, 0x01}), 0x0100, 0x0100},
      {"no vendor", 0x40, Extended(k_BothVersions, {}), 0x0101, 0x0101},
      {"plain request to a private manager", 0x00, {}, 0, 0x0100},
  };
  uint32_t id = 100;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RawUdpPeer peer;
    ++id;
    Bytes const request = Request(c.flags, static_cast<uint16_t>(0x1234 + id), id, id + 1000, 1, c.tail);
    Bytes const reply = Ask(peer, request);
    ASSERT_EQ(reply.size(), c.replyVersion != 0 ? 14u : 12u);
    Distributor* stream = StreamOf(peer);
    ASSERT_NE(stream, nullptr);
    ServerSocket* socket = LastSocket();
    ASSERT_NE(socket, nullptr);
    ExpectReply(reply, request, socket->OwnId(), stream->OwnId(), c.replyVersion);
    EXPECT_EQ(stream->ProtocolVersion(), c.streamVersion);
    EXPECT_EQ(stream->PeerStreamId(), id + 1000);
    EXPECT_EQ(socket->PeerSocketId(), id);
    int32_t error = 0;
    uint32_t elapsed = 0;
    EXPECT_EQ(socket->GetStatus(error, elapsed), 4u);
    stream->Release();
  }
  EXPECT_EQ(Calls(), 5);
}

TEST_F(Accepting, RepeatedRequestIsAnsweredAgainWithoutAskingThePublisher) {
  RawUdpPeer peer;
  Bytes const request = Request(0x40, 7, 501, 601, 1, Extended());
  Bytes const first = Ask(peer, request);
  Bytes const second = Ask(peer, request);
  ASSERT_EQ(first.size(), 14u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Calls(), 1);
}

TEST_F(Accepting, ClearNewConnectionFlagWithoutAStreamGetsADisconnect) {
  RawUdpPeer peer;
  Bytes const request = Request(0x40, 7, 502, 0xA1B2C3D4, 0, Extended());
  EXPECT_EQ(Ask(peer, request), (Bytes{0x04, 0x00, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(Peers(), 0u);
  EXPECT_EQ(Calls(), 0);
}

TEST_F(Accepting, RefusalsOfThePublisherAndOfTheService) {
  struct Case {
    char const* name;
    int32_t answer;
    bool giveReceiver;
    bool released;
    bool otherService;
    int32_t code;
    int calls;
  };
  Case const cases[] = {
      {"publisher answers 1", 1, false, false, false, 1, 1},
      {"publisher answers a failure with a receiver", static_cast<int32_t>(0x80070005u), true, false, false,
       static_cast<int32_t>(0x80070005u), 1},
      {"success without a receiver", 0, false, false, false, k_E_FAIL, 1},
      {"service released", 0, true, true, false, k_E_FAIL, 0},
      {"no service under the key", 0, true, false, true, k_E_FAIL, 0},
  };
  uint32_t id = 700;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    publisher_.Configure(c.answer, c.giveReceiver);
    if (c.released) ad_->MarkReleased();
    int const before = Calls();
    RawUdpPeer peer;
    ++id;
    Bytes const name = c.otherService ? Bytes{0x18, 'O', 't', 'h', 0x00, 0x08, 'T', 0x00} : k_SvcProcess;
    Bytes const request = Request(0x40, 3, id, id + 50, 1, Cat({name, k_BothVersions}));
    EXPECT_EQ(Ask(peer, request), ErrorReply(request, c.code));
    EXPECT_EQ(Calls() - before, c.calls);
    // The stream made for the request does not outlive the refusal.
    Settle(peer);
    EXPECT_EQ(StreamOf(peer), nullptr);
  }
}

// A publisher that raises inside NewConnection: the accepting thread reports it in the system
// log, refuses the request as the publisher's own refusal would, and goes on accepting.
TEST_F(Accepting, APublisherThatRaisesIsReportedAndRefusedAndTheThreadGoesOn) {
  struct Log {
    std::mutex lock;
    std::string text;
  } log;
  vxLogSetSink(
      [](char const* text, void* context) {
        auto* l = static_cast<Log*>(context);
        std::lock_guard<std::mutex> g(l->lock);
        l->text += text;
      },
      &log);
  struct Case {
    char const* name;
    std::function<void(IKovraSocket*)> inside;
    char const* logged;
  } const cases[] = {
      {"an exception of the host", [](IKovraSocket*) { throw std::runtime_error("publisher fault"); },
       "publisher fault"},
      {"memory running out", [](IKovraSocket*) { throw std::bad_alloc(); }, "std::bad_alloc"},
  };
  uint32_t id = 1500;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    publisher_.SetInside(c.inside);
    RawUdpPeer peer;
    ++id;
    Bytes const request = Request(0x40, 1, id, id + 100, 1, Extended());
    EXPECT_EQ(Ask(peer, request), ErrorReply(request, k_E_FAIL));
    {
      std::lock_guard<std::mutex> g(log.lock);
      EXPECT_NE(log.text.find("Svc.ProcessPackets"), std::string::npos) << log.text;
      EXPECT_NE(log.text.find(c.logged), std::string::npos) << log.text;
      log.text.clear();
    }
    publisher_.SetInside(nullptr);
    EXPECT_EQ(Ask(peer, Request(0x40, 2, id, id + 100, 1, Extended())).size(), 14u);
  }
  vxLogSetSink(nullptr, nullptr);
}

TEST_F(Accepting, ARefusedRequestLeavesALiveStreamAlone) {
  RawUdpPeer peer;
  ASSERT_EQ(Ask(peer, Request(0x40, 1, 751, 951, 1, Extended())).size(), 14u);
  Bytes const other = Request(0x40, 2, 752, 951, 1, Cat({{0x18, 'O', 't', 'h', 0x00, 0x08, 'T', 0x00}, k_BothVersions}));
  EXPECT_EQ(Ask(peer, other), ErrorReply(other, k_E_FAIL));
  Settle(peer);
  Distributor* stream = StreamOf(peer);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->PeerStreamId(), 951u);
  stream->Release();
}

TEST_F(Accepting, RestartingRequesterReplacesItsStreamButAStaleRequestDoesNot) {
  RawUdpPeer peer;
  Bytes const first = Request(0x40, 1, 801, 901, 1, Extended());
  ASSERT_EQ(Ask(peer, first).size(), 14u);
  TestReceiver* old = LastReceiver();
  Distributor* oldStream = StreamOf(peer);
  ASSERT_NE(oldStream, nullptr);
  uint32_t const oldId = oldStream->OwnId();
  oldStream->Release();

  // Same address and port, another stream id, no new-connection flag: the live stream stays.
  Bytes const stale = Request(0x40, 2, 802, 999, 0, Extended());
  EXPECT_EQ(Ask(peer, stale), (Bytes{0x04, 0x00, 0x00, 0x00, 0xE7, 0x03, 0x00, 0x00}));
  Distributor* kept = StreamOf(peer);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->OwnId(), oldId);
  EXPECT_EQ(kept->PeerStreamId(), 901u);
  kept->Release();

  // With the flag: the requester has restarted.
  Bytes const restart = Request(0x40, 3, 803, 902, 1, Extended());
  peer.SendTo(manager_->Port(), restart);
  // The old stream's close sends a disconnect to its old peer stream id first.
  Bytes answer;
  for (int i = 0; i < 3 && answer.size() != 14; ++i) answer = Answer(peer);
  ASSERT_EQ(answer.size(), 14u);
  EXPECT_NE(LE32(answer, 8), oldId);
  EXPECT_TRUE(old->WaitFor([](TestReceiver& r) {
    for (auto const& s : r.statuses_)
      if (s.state == 5 && s.error == k_CLOSED) return true;
    return false;
  }));
  EXPECT_EQ(Peers(), 1u);
  EXPECT_EQ(Calls(), 2);
}

TEST_F(Accepting, ResettingAServiceResetsOnlyItsConnections) {
  RawUdpPeer peer;
  ASSERT_EQ(Ask(peer, Request(0x40, 1, 1051, 1151, 1, Extended())).size(), 14u);
  TestReceiver* named = LastReceiver();
  // A plain request names no service: its socket is reset only with its whole stream.
  ASSERT_EQ(Ask(peer, Request(0x00, 2, 1052, 1151, 0)).size(), 12u);
  TestReceiver* unnamed = LastReceiver();
  ASSERT_NE(named, unnamed);

  manager_->ResetService(KovraAdsManager::Key(u"SVC/process"));
  auto closed = [](TestReceiver& r) { return !r.statuses_.empty() && r.statuses_.back().state == 5; };
  EXPECT_TRUE(named->WaitFor(closed));
  EXPECT_EQ(named->Statuses().back().error, static_cast<int32_t>(0x80004004u));
  EXPECT_EQ(unnamed->Statuses().back().state, 4u);
}

TEST_F(Accepting, StreamTakesTheServiceTimeouts) {
  ad_->SetTimeouts(30000, 5000);
  RawUdpPeer peer;
  ASSERT_EQ(Ask(peer, Request(0x40, 1, 1001, 1101, 1, Extended())).size(), 14u);
  Distributor* stream = StreamOf(peer);
  ASSERT_NE(stream, nullptr);
  // The stream takes them just after the reply has gone out.
  EXPECT_TRUE(qx::test::spinUntil([&] { return stream->KeepaliveInterval() == 5000000u; }));
  EXPECT_EQ(stream->DisconnectTimeout(), 30000u);
  stream->Release();
}

TEST_F(Accepting, PeerIdentityIsNeverTheOneTheRequestClaims) {
  Bytes const claimed{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  struct Case {
    char const* name;
    uint8_t flags;
    uint16_t n;
    Bytes tail;
    bool accepted;
    bool nobody;  // the receiver is given the "(nobody)" token
  };
  Case const cases[] = {
      {"token block of one entry", 0x40, 1, Cat({claimed, Extended()}), true, true},
      {"no token block", 0x40, 0, Extended(), true, false},
      {"logon word without bit 0", 0xC0, 0, Extended(k_BothVersions, Cat({k_VendorQX, {0x00, 0x00}})), true, false},
      {"logon block without credentials", 0xC0, 0,
       Extended(k_BothVersions, Cat({k_VendorQX, {0x01, 0x00, 0x01, 0x00}, claimed})), true, true},
      {"logon data of one byte", 0xC0, 0, Extended(k_BothVersions, Cat({k_VendorQX, {0x01}})), false, false},
      {"logon block count 0", 0xC0, 0, Extended(k_BothVersions, Cat({k_VendorQX, {0x01, 0x00, 0x00, 0x00}})),
       false, false},
      {"logon block shorter than its count", 0xC0, 0,
       Extended(k_BothVersions, Cat({k_VendorQX, {0x01, 0x00, 0x02, 0x00}, claimed})), false, false},
  };
  uint32_t id = 1200;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RawUdpPeer peer;
    ++id;
    Bytes const request = Request(c.flags, 9, id, id + 100, 1, c.tail, c.n);
    Bytes const answer = Ask(peer, request);
    TestReceiver* receiver = LastReceiver();
    ASSERT_NE(receiver, nullptr);
    if (c.accepted) {
      EXPECT_EQ(answer.size(), 14u);
    } else {
      EXPECT_EQ(answer, ErrorReply(request, k_E_FAIL));
      // The socket that was already connected is reset.
      EXPECT_TRUE(receiver->WaitFor([](TestReceiver& r) {
        return !r.statuses_.empty() && r.statuses_.back().state == 5 && r.statuses_.back().error == k_E_FAIL;
      }));
    }
    std::vector<qx::kel::Guid> const users = receiver->Users();
    if (c.nobody) {
      ASSERT_EQ(users.size(), 1u);
      EXPECT_TRUE(users[0] == ID_NOBODY);
    } else {
      EXPECT_TRUE(users.empty());
    }
    publisher_.ForgetLastReceiver();
  }
}

TEST_F(Accepting, BlockingCallsInsideNewConnectionFailAtOnce) {
  int32_t sent = 0;
  int32_t received = 0;
  // Runs under the publisher's lock, which the test takes to read the results.
  publisher_.SetInside([&](IKovraSocket* socket) {
    sent = socket->Send("x", 1, 0xFFFFFFFFu);
    qx::kel::AutoBuffer message;
    received = socket->Receive(message, 0xFFFFFFFFu);
  });
  RawUdpPeer peer;
  EXPECT_EQ(Ask(peer, Request(0x40, 1, 1301, 1401, 1, Extended())).size(), 14u);
  std::lock_guard<std::mutex> g(publisher_.lock);
  EXPECT_EQ(sent, k_WRONG_MODE);
  EXPECT_EQ(received, k_WRONG_MODE);
}

TEST_F(Accepting, AcceptedSocketCarriesMessagesBothWaysOverTheStream) {
  FakeOwner owner;
  RealSocket* client = new RealSocket(false);
  ASSERT_EQ(client->Open(&owner, false, false), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(manager_->Port());
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Distributor* stream = client->FindOrCreateDistributor(server.sin_addr.s_addr, server.sin_port, true);
  ASSERT_NE(stream, nullptr);
  PairSocket* mine = new PairSocket(false);

  Bytes const request = Request(0x40, 0x0102, mine->OwnId(), stream->OwnId(), 1, Extended());
  client->SendRaw(server, request.data(), static_cast<uint32_t>(request.size()));
  ASSERT_TRUE(owner.WaitFor([](FakeOwner& o) { return !o.received().empty(); }));
  Bytes const reply = owner.received().front().bytes;
  ASSERT_EQ(reply.size(), 14u);
  ServerSocket* accepted = LastSocket();
  TestReceiver* serverSide = LastReceiver();
  ASSERT_NE(accepted, nullptr);
  ExpectReply(reply, request, accepted->OwnId(), LE32(reply, 8), 0x0101);

  RecordingReceiver clientSide;
  stream->SetPeerStreamId(LE32(reply, 8));
  stream->SetPeerVersion(LE16(reply, 12));
  OpenOnStream(mine, stream, LE32(reply, 4), &clientSide);

  EXPECT_EQ(mine->Send("hello", 5, 5000), 0);
  EXPECT_TRUE(serverSide->WaitFor([](TestReceiver& r) { return r.messages_.size() == 1; }));
  EXPECT_EQ(accepted->Send("world", 5, 5000), 0);
  ASSERT_TRUE(clientSide.WaitForMessages(1));
  EXPECT_EQ(clientSide.messages()[0], (Bytes{'w', 'o', 'r', 'l', 'd'}));

  // An urgent message is logon data: it never reaches Receive. This one names no credentials,
  // so the receiver is told only that the peer is "(nobody)".
  Bytes const logon{0x01, 0x00, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  MultiWaitEvent abort(true, false);
  uint16_t sequence = 0;
  EXPECT_EQ(stream->Send(logon.data(), static_cast<uint32_t>(logon.size()), LE32(reply, 4), &abort, 5000, sequence,
                         true),
            0);
  EXPECT_EQ(mine->Send("after", 5, 5000), 0);
  EXPECT_TRUE(serverSide->WaitFor([](TestReceiver& r) { return r.messages_.size() == 2; }));
  EXPECT_EQ(serverSide->Messages(), (std::vector<std::string>{"hello", "after"}));
  ASSERT_EQ(serverSide->Users().size(), 1u);
  EXPECT_TRUE(serverSide->Users()[0] == ID_NOBODY);

  // Disconnect: the receiver sees state 5 with E_ABORT once; the client is told its peer closed.
  EXPECT_EQ(accepted->Disconnect(), 0);
  EXPECT_EQ(accepted->Disconnect(), 0);
  EXPECT_TRUE(clientSide.WaitForStatus(5));
  int closed = 0;
  for (auto const& status : serverSide->Statuses()) closed += status.state == 5 ? 1 : 0;
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(serverSide->Statuses().back().error, static_cast<int32_t>(0x80004004u));

  stream->Release();
  mine->Release();
  client->Close();
  client->Release();
  // The endpoint may be destroyed on a thread of its own; the owner must outlive it.
  EXPECT_TRUE(owner.WaitFor([](FakeOwner& o) { return o.unlocks() == 1; }));
}

TEST(AcceptingCallback, LastServiceReleasedInsideNewConnectionEndsTheManagerWithoutAHang) {
  RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK));
  TestPublisher publisher;
  KovraAdsManager* manager = PrivateAdsManager::Create(u"Svc", false);
  ASSERT_NE(manager, nullptr);
  TestAd* ad = new TestAd(&publisher);
  manager->InsertKovraAd(u"Svc/PROCESS", ad);
  bool returned = false;
  publisher.SetInside([&](IKovraSocket*) {
    // The host drops its last service on the endpoint's own "ProcessPackets" thread.
    manager->RemoveAllKeysOf(ad);
    manager->Release();
    returned = true;
  });
  RealSocket const* endpoint = manager->Endpoint();
  RawUdpPeer peer;
  peer.SendTo(manager->Port(), Request(0x40, 1, 1701, 1801, 1, Extended()));
  EXPECT_TRUE(qx::test::spinUntil([&] {
    std::lock_guard<std::mutex> g(publisher.lock);
    return returned;
  }));
  // The endpoint is destroyed on a thread of its own once the accepting thread has let go.
  EXPECT_TRUE(qx::test::spinUntil([&] { return !KovraAdsManager::IsAdsManagerEndpoint(endpoint); }));
  publisher.Drop();
  ad->Unlock();
}

TEST(AcceptingShared, PlainRequestNamesNoServiceOfTheSharedManager) {
  RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK));
  TestPublisher publisher;
  KovraAdsManager* manager = UniversalAdsManager::Acquire(u"Svc", false);
  ASSERT_NE(manager, nullptr);
  TestAd* ad = new TestAd(&publisher);
  manager->InsertKovraAd(u"Svc/PROCESS", ad);
  RawUdpPeer peer;
  Bytes const plain = Request(0x00, 5, 1501, 1601, 1);
  peer.SendTo(manager->Port(), plain);
  EXPECT_EQ(Answer(peer), ErrorReply(plain, k_E_FAIL));
  Bytes const extended = Request(0x40, 6, 1502, 1601, 1, Extended());
  peer.SendTo(manager->Port(), extended);
  EXPECT_EQ(Answer(peer).size(), 14u);
  publisher.Drop();
  manager->RemoveAllKeysOf(ad);
  manager->Release();
  ad->Unlock();
}

}  // namespace

// Requests on one stream past its bound: a stranger's stream (its peer has not shown that it
// receives) takes a few sockets, a stream whose peer receives many more. No server socket is
// made past the bound, the publisher is not asked, and the stream with its sockets goes on as
// before. A peer that receives gets the refusal reply; a stranger gets nothing (its source may
// be forged) until it shows that it receives, and then its next attempt goes through.
TEST_F(Accepting, RequestsPastTheSocketsOfOneStreamAreRefusedAndTheLiveOnesStay) {
  constexpr int32_t k_OUT_OF_RANGE = static_cast<int32_t>(0x8ABC7007u);
  struct Case {
    char const* name;
    bool confirm;  // the peer names the server stream's id first
    size_t bound;
  };
  Case const cases[] = {
      {"a stranger's stream", false, KovraAdsManager::k_MAX_SOCKETS_PER_STRANGER},
      {"a stream whose peer receives", true, KovraAdsManager::k_MAX_SOCKETS_PER_STREAM},
  };
  uint32_t streamId = 0x5000;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    RawUdpPeer peer;
    ++streamId;
    uint32_t socketId = streamId << 12;
    Bytes const first = Request(0x40, 1, socketId, streamId, 1, Extended());
    Bytes const reply = Ask(peer, first);
    ASSERT_EQ(reply.size(), 14u);
    Distributor* stream = StreamOf(peer);
    ASSERT_NE(stream, nullptr);
    if (c.confirm) {
      ASSERT_TRUE(ShowReceiving(peer, reply));
    }
    for (size_t n = 1; n < c.bound; ++n) {
      Bytes const more = Request(0x40, static_cast<uint16_t>(n + 1), ++socketId, streamId, 0, Extended());
      ASSERT_EQ(Ask(peer, more).size(), 14u) << n;
    }
    ASSERT_EQ(stream->SocketCount(), c.bound);
    int const calls = Calls();
    uint32_t const live = manager_->LiveServerSockets();
    ServerSocket* last = LastSocket();

    Bytes const past = Request(0x40, 0x7777, ++socketId, streamId, 0, Extended());
    if (c.confirm) {
      EXPECT_EQ(Ask(peer, past), ErrorReply(past, k_OUT_OF_RANGE));
    } else {
      peer.SendTo(manager_->Port(), past);
    }
    // The next answer is the one to this request: nothing answered the stranger's.
    Settle(peer);
    EXPECT_EQ(Calls(), calls);
    EXPECT_EQ(manager_->LiveServerSockets(), live);
    EXPECT_EQ(stream->SocketCount(), c.bound);
    EXPECT_EQ(LastSocket(), last);
    // The stream and its sockets are untouched: the same stream, every socket connected, and a
    // repeat of an accepted request still answered.
    Distributor* now = StreamOf(peer);
    EXPECT_EQ(now, stream);
    if (now != nullptr) now->Release();
    int32_t error = 0;
    uint32_t elapsed = 0;
    EXPECT_EQ(last->GetStatus(error, elapsed), 4u);
    EXPECT_EQ(Ask(peer, first), reply);
    if (!c.confirm) {
      ASSERT_TRUE(ShowReceiving(peer, reply));
      EXPECT_EQ(Ask(peer, past).size(), 14u);
      EXPECT_EQ(Calls(), calls + 1);
    }
    stream->Release();
  }
}

// The endpoint's bound on live server sockets, whatever stream a request comes on: the last
// room is taken, the next request is refused without asking the publisher, and a socket that
// closes gives its room back.
TEST_F(Accepting, RequestsPastTheEndpointsServerSocketsAreRefusedUntilOneCloses) {
  constexpr int32_t k_OUT_OF_RANGE = static_cast<int32_t>(0x8ABC7007u);
  // Stands in for the connections of other peers.
  uint32_t const others = KovraAdsManager::k_MAX_SERVER_SOCKETS - 1;
  KovraAdsManagerTesting::Live(*manager_) += others;
  RawUdpPeer first;
  Bytes const reply = Ask(first, Request(0x40, 1, 0x100, 0x200, 1, Extended()));
  ASSERT_EQ(reply.size(), 14u);
  ServerSocket* last = LastSocket();
  // The first peer shows that it receives: it hears refusals on its stream.
  ASSERT_TRUE(ShowReceiving(first, reply));
  int const calls = Calls();
  RawUdpPeer second;
  Bytes const refused = Request(0x40, 2, 0x101, 0x201, 1, Extended());
  EXPECT_EQ(Ask(second, refused), ErrorReply(refused, k_OUT_OF_RANGE));
  Bytes const more = Request(0x40, 3, 0x102, 0x200, 0, Extended());
  EXPECT_EQ(Ask(first, more), ErrorReply(more, k_OUT_OF_RANGE));
  Settle(first);
  EXPECT_EQ(Calls(), calls);
  EXPECT_EQ(StreamOf(second), nullptr);
  EXPECT_EQ(manager_->LiveServerSockets(), KovraAdsManager::k_MAX_SERVER_SOCKETS);

  ASSERT_NE(last, nullptr);
  last->Disconnect();
  EXPECT_EQ(manager_->LiveServerSockets(), others);
  EXPECT_EQ(Ask(second, refused).size(), 14u);
  KovraAdsManagerTesting::Live(*manager_) -= others;
}
