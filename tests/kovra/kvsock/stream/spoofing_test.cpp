// ctest: threaded
// ctest: lock=udp6000
// ctest: timeout=120
// Datagrams forged by a host off the path: it knows the two addresses and ports, has seen the ids
// one side hands out (as a peer does, in connect requests and replies) and even knows the
// sequence numbers, and sends from the other side's address and port. Against live streams none
// of them resets, delivers or drops anything; a peer that really has restarted still reconnects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "support/clock.h"
#include "support/lossy_link.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"
#include "support/socket_pair.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using namespace raw_requester;

constexpr int32_t k_CLOSED = static_cast<int32_t>(0x8ABC0010u);

void Put16At(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// 10 | flags | seq | free window | last in order | id | (0x101: first-part end) | body.
Bytes StreamPacket(uint16_t version, uint16_t seq, uint8_t flags, uint32_t id, uint16_t peerLast, Bytes const& body) {
  Bytes b{0x10, flags};
  PutLE16(b, seq);
  PutLE16(b, 10);
  PutLE16(b, peerLast);
  PutLE32(b, id);
  if (version == 0x101) PutLE16(b, 0);
  b.insert(b.end(), body.begin(), body.end());
  if (version == 0x101) Put16At(b, 12, static_cast<uint32_t>(b.size()));
  return b;
}

// A control body with a closed-socket list of one entry.
Bytes ClosedList(uint32_t closer, uint32_t mine) {
  Bytes b{0, 0, 0, 0, 1, 0, 1, 0, 12, 0, 1, 0};
  PutLE32(b, closer);
  PutLE32(b, mine);
  return b;
}

// The ids a forger tries: those it has seen and their neighbours (where a counting source puts
// the ids it has not seen).
std::vector<uint32_t> Guesses(std::vector<uint32_t> const& seen) {
  std::vector<uint32_t> out{0};
  for (uint32_t id : seen)
    for (int d = -48; d <= 48; ++d) out.push_back(id + static_cast<uint32_t>(d));
  return out;
}

std::vector<Bytes> Messages(int side, int n) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) out.push_back(Bytes(5 + i * 67 % 2000, static_cast<uint8_t>(side * 100 + i)));
  return out;
}

// --- the seeded link: stream datagrams -----------------------------------------------------

struct LinkCase {
  char const* name;
  uint16_t version;
  // One forged datagram for side 1, at a sequence of its receive window, with a guessed id and
  // an acknowledgement value the forger made up (never one side 1 has sent).
  std::function<Bytes(uint16_t version, uint16_t seq, uint32_t id, uint16_t ack)> forge;
};

TEST(Spoofing, ForgedStreamDatagramsNeitherDeliverNorTakeTheSlotsOfData) {
  LinkCase const cases[] = {
      {"data for guessed sockets", 0x101,
       [](uint16_t v, uint16_t seq, uint32_t id, uint16_t ack) {
         return StreamPacket(v, seq, 0x06, id, ack, Bytes{'f', 'o', 'r', 'g', 'e', 'd'});
       }},
      {"data for guessed sockets, 0x100", 0x100,
       [](uint16_t v, uint16_t seq, uint32_t id, uint16_t ack) {
         return StreamPacket(v, seq, 0x06, id, ack, Bytes{'f', 'o', 'r', 'g', 'e', 'd'});
       }},
      {"empty control packets, 0 among the ids", 0x101,
       [](uint16_t v, uint16_t seq, uint32_t id, uint16_t ack) { return StreamPacket(v, seq, 0x16, id, ack, {}); }},
      {"empty control packets with id 0, 0x100", 0x100,
       [](uint16_t v, uint16_t seq, uint32_t, uint16_t ack) { return StreamPacket(v, seq, 0x16, 0, ack, {}); }},
      {"closed-socket lists", 0x101,
       [](uint16_t v, uint16_t seq, uint32_t id, uint16_t ack) {
         return StreamPacket(v, seq, 0x16, id, ack, ClosedList(id - 1, id));
       }},
      {"closed-socket lists, 0x100", 0x100,
       [](uint16_t v, uint16_t seq, uint32_t id, uint16_t ack) {
         return StreamPacket(v, seq, 0x16, 0, ack, ClosedList(id - 1, 0));
       }},
  };
  for (LinkCase const& c : cases) {
    qx::test::VirtualClock clock;
    LossyLink link(c.version, 10, LinkOptions{});
    std::vector<Bytes> const sent[2] = {Messages(0, 30), Messages(1, 30)};
    for (int side = 0; side < 2; ++side)
      for (Bytes const& m : sent[side]) link.Post(side, m);
    for (int i = 0; i < 3; ++i) link.Step();
    // Side 0's ids are what a peer of side 1 sees.
    std::vector<uint32_t> const guesses = Guesses({link.stream(0).OwnId(), link.socket(0).OwnId()});
    Distributor& target = link.stream(1);
    uint16_t const expected =
        static_cast<uint16_t>(DistributorTesting::ReceiveBase(target) + DistributorTesting::InOrder(target));
    uint16_t const sentLast = static_cast<uint16_t>(DistributorTesting::SendBase(target) - 1);
    uint16_t n = 0;
    for (uint16_t seq = expected; seq != static_cast<uint16_t>(expected + 10); ++seq) {
      for (uint32_t id : guesses) {
        Bytes const d = c.forge(c.version, seq, id, static_cast<uint16_t>(sentLast + 1000 + n++ % 20000));
        target.Receive(d.data(), static_cast<uint32_t>(d.size()));
      }
    }
    EXPECT_TRUE(link.RunUntilDelivered(120000)) << c.name;
    for (int side = 0; side < 2; ++side) {
      std::vector<Bytes> got;
      for (auto const& m : link.socket(1 - side).messages) got.push_back(m.bytes);
      EXPECT_EQ(got, sent[side]) << c.name << ", to side " << 1 - side;
      EXPECT_TRUE(link.socket(side).resets.empty()) << c.name;
    }
    EXPECT_FALSE(link.peerLost()) << c.name;
  }
}

// --- real endpoints: datagrams the endpoint answers itself -----------------------------------

// Sends UDP datagrams to 127.0.0.1 with a source port of its choice (a raw socket; needs root).
class Spoofer {
 public:
  Spoofer() : fd_(::socket(AF_INET, SOCK_RAW, IPPROTO_UDP)) {}
  ~Spoofer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Send(uint16_t fromPort, uint16_t toPort, Bytes const& payload) {
    size_t const length = 8 + payload.size();
    // Source port, destination port, length, checksum 0 (none), then the payload.
    Bytes d{static_cast<uint8_t>(fromPort >> 8), static_cast<uint8_t>(fromPort),
            static_cast<uint8_t>(toPort >> 8),   static_cast<uint8_t>(toPort),
            static_cast<uint8_t>(length >> 8),   static_cast<uint8_t>(length),
            0,                                   0};
    d.insert(d.end(), payload.begin(), payload.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

bool SocketStillConnected(RecordingReceiver& r) {
  auto const statuses = r.statuses();
  for (auto const& s : statuses)
    if (s.state == 5) return false;
  return true;
}

TEST(Spoofing, ForgedDisconnectsAndClosedNoticesResetNothing) {
  Spoofer spoofer;
  if (!spoofer.ok()) GTEST_SKIP() << "no raw socket";
  RecordingReceiver receivers[2];  // outlives the sockets, which the pair's close ends
  EndpointPair pair(0x101);
  ASSERT_TRUE(pair.ok());
  auto sockets = pair.NewSockets(false, false, &receivers[0], &receivers[1]);
  uint16_t const ports[2] = {pair.endpoint(0).OwnPort(), pair.endpoint(1).OwnPort()};
  std::vector<uint32_t> const guesses = Guesses({pair.stream(0).OwnId(), sockets.first->OwnId()});

  struct Case {
    char const* name;
    std::function<Bytes(uint32_t id)> forge;  // sent to side 1 from side 0's address and port
  } const cases[] = {
      {"disconnects", [](uint32_t id) { return Bytes{0x04, 0, 0, 0, uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16),
                                                     uint8_t(id >> 24)}; }},
      {"socket-closed notices",
       [&](uint32_t id) {
         Bytes b{0x03, 0, 0, 0};
         PutLE32(b, id);
         PutLE32(b, sockets.first->OwnId());
         return b;
       }},
  };
  size_t exchanged = 0;
  for (auto const& c : cases) {
    for (uint32_t id : guesses) spoofer.Send(ports[0], ports[1], c.forge(id));
    // A message each way after them: the receive thread has read every forged datagram first.
    Bytes const m{'a', static_cast<uint8_t>(exchanged)};
    ASSERT_EQ(sockets.first->Send(m.data(), 2, 10000), 0) << c.name;
    ASSERT_EQ(sockets.second->Send(m.data(), 2, 10000), 0) << c.name;
    ++exchanged;
    for (auto& r : receivers) EXPECT_TRUE(r.WaitForMessages(exchanged)) << c.name;
    for (auto& r : receivers) EXPECT_TRUE(SocketStillConnected(r)) << c.name;
    Distributor* stream = pair.endpoint(1).FindDistributor(htonl(INADDR_LOOPBACK), htons(ports[0]));
    EXPECT_EQ(stream, &pair.stream(1)) << c.name;
    if (stream != nullptr) stream->Release();
  }
  sockets.first->Release();
  sockets.second->Release();
}

// --- real endpoints: the restart claim ------------------------------------------------------

// A server (an ads manager with its service) and a client endpoint connected to it by a connect
// request written as the connect machine writes it.
class RestartClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Open(&publisher_));
    manager_ = service_.manager;
    client_ = new RealSocket(false);
    ASSERT_EQ(client_->Open(&clientOwner_, false, false), 0);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(manager_->Port());
    stream_ = client_->FindOrCreateDistributor(server_.sin_addr.s_addr, server_.sin_port, true);
    ASSERT_NE(stream_, nullptr);
    socket_ = new PairSocket(false);
    Bytes const request = Request(0x40, 1, socket_->OwnId(), stream_->OwnId(), 1, Cat({k_SvcProcess, k_BothVersions, k_VendorQX}));
    client_->SendRaw(server_, request.data(), static_cast<uint32_t>(request.size()));
    ASSERT_TRUE(clientOwner_.WaitFor([](FakeOwner& o) { return Replies(o) == 1; }));
    Bytes const reply = clientOwner_.received().back().bytes;
    ASSERT_EQ(reply.size(), 14u);
    stream_->SetPeerStreamId(LE32(reply, 8));
    stream_->SetPeerVersion(LE16(reply, 12));
    OpenOnStream(socket_, stream_, LE32(reply, 4), &clientReceiver_);
    serverStreamId_ = LE32(reply, 8);
  }
  void TearDown() override {
    RealSocketTesting::SetSendTap(nullptr, nullptr);
    CloseClient();
    publisher_.Drop();
    service_.Close();
  }

  // Closes the client endpoint and waits until it is gone: its port is free.
  void CloseClient() {
    if (socket_ != nullptr) socket_->Release();
    socket_ = nullptr;
    if (stream_ != nullptr) stream_->Release();
    stream_ = nullptr;
    if (client_ == nullptr) return;
    client_->Close();
    client_->Release();
    client_ = nullptr;
    clientOwner_.WaitUntilLetGo();
  }
  static size_t Replies(FakeOwner& o) {
    size_t n = 0;
    for (auto const& d : o.received())
      if (!d.bytes.empty() && d.bytes[0] == 0x02) ++n;
    return n;
  }
  TestReceiver* ServerReceiver() {
    std::lock_guard<std::mutex> g(publisher_.lock);
    return publisher_.lastReceiver;
  }
  TestReceiver* FirstServerReceiver() {
    std::lock_guard<std::mutex> g(publisher_.lock);
    return publisher_.kept.empty() ? nullptr : publisher_.kept.front();
  }
  int Calls() {
    std::lock_guard<std::mutex> g(publisher_.lock);
    return publisher_.calls;
  }
  ServerSocket* ServerSide() {
    std::lock_guard<std::mutex> g(publisher_.lock);
    return publisher_.sockets.empty() ? nullptr : publisher_.sockets.back();
  }
  // Moves the clock in steps, each time letting the server's send thread take its next wait.
  void AdvanceMs(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 50) {
      uint64_t const before = clock_.deadlines();
      clock_.advanceMs(50);
      // A thread whose wait was due takes a new one; the others sleep on.
      qx::test::spinUntil([&] { return clock_.deadlines() > before; }, 20);
    }
  }
  // The same, where the client answers every probe of a claim: each step waits until the server
  // has the answer to a probe that runs, so that no step outruns an answer on its way.
  void AdvanceMsAnswered(uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 50) {
      EXPECT_TRUE(qx::test::spinUntil([&] { return !ProbeUnanswered(); })) << "a probe went unanswered";
      AdvanceMs(50);
    }
  }
  bool ProbeUnanswered() {
    Distributor* s = manager_->Endpoint()->FindDistributor(htonl(INADDR_LOOPBACK), htons(client_->OwnPort()));
    if (s == nullptr) return false;
    bool const unanswered = DistributorTesting::RestartProbeUnanswered(*s);
    s->Release();
    return unanswered;
  }
  uint32_t ServerStreamId() {
    Distributor* s = manager_->Endpoint()->FindDistributor(htonl(INADDR_LOOPBACK), htons(client_->OwnPort()));
    if (s == nullptr) return 0;
    uint32_t const id = s->OwnId();
    s->Release();
    return id;
  }

  qx::test::VirtualClock clock_;
  TestPublisher publisher_;
  ServedService service_;
  KovraAdsManager* manager_ = nullptr;
  FakeOwner clientOwner_;
  RecordingReceiver clientReceiver_;
  RealSocket* client_ = nullptr;
  Distributor* stream_ = nullptr;
  PairSocket* socket_ = nullptr;
  sockaddr_in server_{};
  uint32_t serverStreamId_ = 0;
};

TEST_F(RestartClaim, AForgedClaimChangesNothing) {
  Spoofer spoofer;
  if (!spoofer.ok()) GTEST_SKIP() << "no raw socket";
  // The forger has connected to the server itself and seen its ids; it guesses the client's.
  ServerSocket* server = ServerSide();
  ASSERT_NE(server, nullptr);
  std::vector<uint32_t> const guesses = Guesses({serverStreamId_, server->OwnId()});
  for (size_t i = 1; i < guesses.size(); i += 4) {
    spoofer.Send(client_->OwnPort(), manager_->Port(),
                 Request(0x40, static_cast<uint16_t>(i), guesses[i], guesses[i] + 1, 1,
                         Cat({k_SvcProcess, k_BothVersions, k_VendorQX})));
  }
  AdvanceMsAnswered(3000);
  EXPECT_EQ(ServerStreamId(), serverStreamId_);
  EXPECT_EQ(Replies(clientOwner_), 1u);
  EXPECT_EQ(Calls(), 1);
  // The connection still carries messages both ways.
  Bytes const m{'u', 'p'};
  ASSERT_EQ(socket_->Send(m.data(), 2, 10000), 0);
  EXPECT_TRUE(ServerReceiver()->WaitFor([](TestReceiver& r) { return r.messages_.size() == 1; }));
  ASSERT_EQ(server->Send(m.data(), 2, 10000), 0);
  EXPECT_TRUE(clientReceiver_.WaitForMessages(1));
  for (auto const& s : ServerReceiver()->Statuses()) EXPECT_NE(s.state, 5u);
  EXPECT_TRUE(SocketStillConnected(clientReceiver_));
}

bool DropFrom(void* endpoint, RealSocket* from, sockaddr_in const&, uint8_t const*, uint32_t) {
  return from == static_cast<RealSocket*>(endpoint);
}

TEST_F(RestartClaim, ARealRestartReconnectsWithinTwoSeconds) {
  // The client's process ends without a word: nothing it sends from now on leaves.
  RealSocketTesting::SetSendTap(&DropFrom, client_);
  uint16_t const port = client_->OwnPort();
  CloseClient();
  RealSocketTesting::SetSendTap(nullptr, nullptr);

  // Its new process, on the same port, asks again with a new stream.
  RawUdpPeer restarted(htonl(INADDR_LOOPBACK), port);
  Bytes const request = Request(0x40, 7, 0x51515151u, 0x52525252u, 1, Cat({k_SvcProcess, k_BothVersions, k_VendorQX}));
  restarted.SendTo(manager_->Port(), request);
  Bytes reply;
  uint64_t const start = clock_.nowNs();
  while (reply.empty() && clock_.nowNs() - start <= 2000000000ull) {
    while (auto d = restarted.Receive(20)) {
      if (!d->empty() && (*d)[0] == 0x02) reply = *d;
    }
    if (reply.empty()) AdvanceMs(50);
  }
  ASSERT_EQ(reply.size(), 14u) << "no reply within 2 s";
  ASSERT_NE(FirstServerReceiver(), nullptr);
  EXPECT_EQ(LE16(reply, 2), 7);
  EXPECT_NE(LE32(reply, 8), serverStreamId_);
  // The old connection's server socket was reset as closed by its peer.
  EXPECT_TRUE(FirstServerReceiver()->WaitFor([](TestReceiver& r) {
    for (auto const& s : r.statuses_)
      if (s.state == 5 && s.error == k_CLOSED) return true;
    return false;
  }));
}

}  // namespace

// The client's disconnect and its next stream's requests race: on the wire and inside the
// server, whose receive thread takes a disconnect at once while requests wait for the processing
// thread. Whatever the order, every request of the new stream is answered without the clock
// moving, where the old stream's one timer (the probe's bound) is never reached.
class RestartAfterDisconnect : public RestartClaim {
 protected:
  // The client's process ends without a word; its next one on the same port speaks raw.
  std::unique_ptr<RawUdpPeer> Restart() {
    oldStreamId_ = stream_->OwnId();
    RealSocketTesting::SetSendTap(&DropFrom, client_);
    uint16_t const port = client_->OwnPort();
    CloseClient();
    RealSocketTesting::SetSendTap(nullptr, nullptr);
    return std::make_unique<RawUdpPeer>(htonl(INADDR_LOOPBACK), port);
  }
  Bytes Disconnect() const {
    Bytes b{0x04, 0, 0, 0};
    PutLE32(b, serverStreamId_);
    return b;
  }
  static Bytes NewRequest(uint16_t attempt, uint32_t socketId, uint32_t streamId) {
    return Request(0x40, attempt, socketId, streamId, 1, Cat({k_SvcProcess, k_BothVersions, k_VendorQX}));
  }
  // The attempt ids of the connect replies that arrive until `want` are in (10 s of real time at
  // most: a guard, not a timer).
  static std::vector<uint16_t> RepliesUntil(RawUdpPeer& peer, std::vector<uint16_t> const& want) {
    std::vector<uint16_t> got;
    auto has = [&](uint16_t a) { return std::find(got.begin(), got.end(), a) != got.end(); };
    for (int i = 0; i < 100 && !std::all_of(want.begin(), want.end(), has); ++i) {
      while (auto d = peer.Receive(100)) {
        if (d->size() >= 12 && (*d)[0] == 0x02) got.push_back(LE16(*d, 2));
      }
    }
    return got;
  }
  uint32_t oldStreamId_ = 0;
};

TEST_F(RestartAfterDisconnect, ClaimsHeldWhenTheDisconnectArrivesAreAnswered) {
  auto restarted = Restart();
  restarted->SendTo(manager_->Port(), NewRequest(11, 0x61616161u, 0x62626262u));
  // The first claim is held once the server probes the old stream.
  bool probed = false;
  for (int i = 0; i < 100 && !probed; ++i) {
    if (auto d = restarted->Receive(100)) probed = !d->empty() && ((*d)[0] == 0x10 || (*d)[0] == 0x11);
  }
  ASSERT_TRUE(probed);
  restarted->SendTo(manager_->Port(), NewRequest(12, 0x63636363u, 0x62626262u));
  restarted->SendTo(manager_->Port(), Disconnect());
  std::vector<uint16_t> const got = RepliesUntil(*restarted, {11, 12});
  EXPECT_NE(std::find(got.begin(), got.end(), 11), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), 12), got.end());
}

TEST_F(RestartAfterDisconnect, ARequestOfTheEndedStreamLeavesNothingInTheWay) {
  auto restarted = Restart();
  // Sent before the disconnect, taken after it: the old stream's late request, then the new one's.
  restarted->SendTo(manager_->Port(), Disconnect());
  restarted->SendTo(manager_->Port(), NewRequest(21, 0x71717171u, oldStreamId_));
  restarted->SendTo(manager_->Port(), NewRequest(22, 0x73737373u, 0x74747474u));
  std::vector<uint16_t> const got = RepliesUntil(*restarted, {22});
  EXPECT_EQ(got, std::vector<uint16_t>{22});
}
