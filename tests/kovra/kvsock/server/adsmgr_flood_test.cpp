// ctest: threaded
// ctest: timeout=200
// An ads manager under a flood of connect requests from thousands of forged sources (loopback
// addresses 127.10.x.y, written by a raw socket): a client that receives still connects, a
// connection made before the flood loses nothing, the state the flood leaves is bounded, and no
// forged source is sent more than three times what came from it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "support/clock.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"
#include "support/spoofed_sender.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using namespace raw_requester;

constexpr uint32_t k_FORGED = 6000;  // more than an endpoint keeps unconfirmed streams for
constexpr uint16_t k_FORGED_PORT = 40000;

Bytes const k_ForSvc = Cat({k_SvcProcess, k_BothVersions, k_VendorQX});

void SetLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Forged(uint32_t i) { return htonl(0x7F0A0000u + i); }  // 127.10.0.0 + i

// Bytes the endpoints send, by destination address; datagrams to forged sources stay off the
// network.
struct SentBytes {
  static bool Tap(void* context, RealSocket*, sockaddr_in const& to, uint8_t const*, uint32_t length) {
    auto* self = static_cast<SentBytes*>(context);
    std::lock_guard<std::mutex> g(self->lock);
    self->bytes[to.sin_addr.s_addr] += length;
    uint32_t const host = ntohl(to.sin_addr.s_addr);
    return (host & 0xFFFF0000u) == 0x7F0A0000u;
  }
  std::mutex lock;
  std::map<uint32_t, uint64_t> bytes;
};

// The connect reply, if one arrives within `waits` tenths of a second.
Bytes Reply(RawUdpPeer& peer, int waits = 50) {
  for (int i = 0; i < waits; ++i) {
    auto datagram = peer.Receive(100);
    if (datagram && !datagram->empty() && (*datagram)[0] == 0x02) return *datagram;
  }
  return {};
}

TEST(Flood, ForgedRequestsNeitherCrowdOutClientsNorTurnTheManagerIntoAnAmplifier) {
  SpoofedSender forger;
  if (!forger.ok()) GTEST_SKIP() << "no raw socket here";
  RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK));
  SentBytes sent;
  RealSocketTesting::SetSendTap(&SentBytes::Tap, &sent);
  TestPublisher publisher;
  KovraAdsManager* manager = PrivateAdsManager::Create(u"Svc", false);
  ASSERT_NE(manager, nullptr);
  auto* ad = new TestAd(&publisher);
  manager->InsertKovraAd(u"Svc/PROCESS", ad);
  uint16_t const port = manager->Port();

  // A connection from before the flood, whose peer has shown that it receives: it names the
  // server's stream id in a control packet.
  RawUdpPeer old;
  old.SendTo(port, Request(0x40, 1, 101, 201, 1, k_ForSvc));
  Bytes const oldReply = Reply(old);
  ASSERT_EQ(oldReply.size(), 14u);
  Bytes control = {0x10, 0x16, 0, 0, 10, 0, 0xFF, 0xFF, 0, 0, 0, 0, 14, 0};
  for (int i = 0; i < 4; ++i) control[8 + i] = oldReply[8 + i];
  old.SendTo(port, control);

  Bytes const forged = Request(0x40, 1, 0, 0, 1, k_ForSvc);
  RawUdpPeer client;
  Bytes clientReply;
  for (uint32_t i = 0; i < k_FORGED; ++i) {
    Bytes request = forged;
    SetLE32(request, 4, 1000 + i);
    SetLE32(request, 8, 50000 + i);
    ASSERT_TRUE(forger.Send(Forged(i), k_FORGED_PORT, htonl(INADDR_LOOPBACK), port, request));
    if (i == k_FORGED / 2) client.SendTo(port, Request(0x40, 7, 301, 401, 1, k_ForSvc));
  }
  // The client asks again until it is answered, as a connect machine does (the kernel drops
  // what the endpoint's receive buffer cannot hold).
  for (int attempt = 0; attempt < 50 && clientReply.empty(); ++attempt) {
    clientReply = Reply(client, 2);
    if (clientReply.empty()) client.SendTo(port, Request(0x40, 7, 301, 401, 1, k_ForSvc));
  }
  EXPECT_EQ(clientReply.size(), 14u);

  // Everything queued has been handled once a request cut short is answered. It too is sent
  // again until then: the receive buffer may still be full of the flood.
  Bytes const cut = {0x01, 0x40, 0x0A, 0x00, 0x05, 0x00, 0x00, 0x00, 0x07, 0x00};
  bool settled = false;
  for (int i = 0; i < 100 && !settled; ++i) {
    client.SendTo(port, cut);
    while (!settled) {
      auto d = client.Receive(100);
      if (!d) break;
      settled = !d->empty() && (*d)[0] == 0x20;
    }
  }
  ASSERT_TRUE(settled);

  RealSocket& endpoint = *manager->Endpoint();
  EXPECT_LE(RealSocketTesting::PeerCount(endpoint), RealSocket::k_MAX_UNCONFIRMED + 2);

  // The host greets every connection it still has: toward forged sources the greeting waits in
  // the stream (it is not refused), and nothing of it leaves.
  std::vector<ServerSocket*> accepted;
  {
    std::lock_guard<std::mutex> g(publisher.lock);
    accepted = publisher.sockets;
  }
  Bytes const greeting(900, 0x47);
  int queued = 0;
  for (ServerSocket* socket : accepted) {
    if (socket->Send(greeting.data(), static_cast<int32_t>(greeting.size()), 0) == 0) ++queued;
  }
  EXPECT_GT(queued, 1000);
  EXPECT_TRUE(qx::test::spinUntil([&] { return RealSocketTesting::SendQueueLength(endpoint) == 0; }));
  Distributor* kept = endpoint.FindDistributor(old.address().sin_addr.s_addr, old.address().sin_port);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->IsConfirmed());
  EXPECT_EQ(kept->OwnId(), LE32(oldReply, 8));
  kept->Release();

  RealSocketTesting::SetSendTap(nullptr, nullptr);
  uint64_t forgedTotal = 0;
  {
    std::lock_guard<std::mutex> g(sent.lock);
    for (auto const& [address, bytes] : sent.bytes) {
      uint32_t const host = ntohl(address);
      if ((host & 0xFFFF0000u) != 0x7F0A0000u) continue;
      forgedTotal += bytes;
      EXPECT_LE(bytes, 3 * forged.size()) << "to 127.10." << ((host >> 8) & 0xFF) << "." << (host & 0xFF);
    }
  }
  EXPECT_GT(forgedTotal, 0u);

  publisher.Drop();
  manager->RemoveAllKeysOf(ad);
  manager->Release();
  ad->Unlock();
  RealSocketTesting::UseConfiguredBindAddress();
}

}  // namespace
