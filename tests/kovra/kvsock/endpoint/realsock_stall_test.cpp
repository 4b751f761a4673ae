// ctest: threaded
// ctest: timeout=120
// An endpoint whose socket cannot send, or whose owner is held up by the host, keeps receiving,
// keeps its threads moving and closes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "support/fake_owner.h"
#include "support/netns.h"
#include "support/raw_udp_peer.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using Bytes = std::vector<uint8_t>;

// A gate that a hook running on an endpoint thread waits at until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
  }
  bool WaitArrived() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(5), [this] { return arrived_; });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

Bytes ConnectRequest() { return {0x01, 0x00, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 1, 0, 0}; }
Bytes UnknownType() { return {0x07, 1, 2, 3, 4, 5, 6, 7}; }

TEST(EndpointStall, ReceptionGoesOnWhileTheOwnerHandlesAConnectRequest) {
  RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK));
  FakeOwner owner;
  Gate gate;
  owner.OnProcess([&gate](KovraPacket&, int) { gate.Arrive(); });
  RealSocket* endpoint = new RealSocket(false);
  ASSERT_EQ(endpoint->Open(&owner, false, false), 0);
  RawUdpPeer peer;
  struct Opener {
    Gate& gate;
    ~Opener() { gate.Open(); }
  } opener{gate};

  peer.SendTo(endpoint->OwnPort(), ConnectRequest());
  ASSERT_TRUE(gate.WaitArrived());
  // The host holds the processing thread; datagrams the owner takes on the receive thread still
  // reach it, and the endpoint still answers a version probe.
  peer.SendTo(endpoint->OwnPort(), UnknownType());
  EXPECT_TRUE(owner.WaitFor([](FakeOwner& o) { return o.received().size() == 1; }));
  peer.SendTo(endpoint->OwnPort(), {0xFD, 0x7F, 0x34, 0x12});
  auto answer = peer.Receive();
  EXPECT_EQ(answer.value_or(Bytes{}), (Bytes{0xFE, 0x00, 0x34, 0x12, 0x00, 0x01}));

  gate.Open();
  EXPECT_TRUE(owner.WaitFor([](FakeOwner& o) { return o.processed().size() == 1; }));
  endpoint->Close();
  endpoint->Release();
  // The endpoint may be destroyed on a thread of its own; the owner must outlive it.
  EXPECT_TRUE(owner.WaitFor([](FakeOwner& o) { return o.unlocks() == 1; }));
  RealSocketTesting::UseConfiguredBindAddress();
}

// Host 0 of a test network, whose interface toward host 1 holds every datagram for good (a
// token bucket that never fills): the endpoint's send buffer fills up as it would for
// neighbours that never answer. Runs in a child process that enters host 0's namespace; the
// exit code is 0 for success, 77 when the network cannot be shaped, else the failing step.
int FullSendBufferScenario(TestNetwork const& net) {
  if (!TestNetwork::Enter(net.nameOf(0))) return 77;
  if (std::system("tc qdisc add dev eth0 root tbf rate 8bit burst 1600 limit 100000000 >/dev/null 2>&1") != 0)
    return 77;
  alarm(60);  // a send that blocks would hold the child here for good

  FakeOwner owner;
  RealSocket* endpoint = new RealSocket(false);
  if (endpoint->Open(&owner, false, false) != 0) return 10;
  RawUdpPeer peer;
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_port = htons(9);
  held.sin_addr.s_addr = net.addressOf(1);
  uint8_t filler[1000] = {0x30};
  for (int i = 0; i < 3000; ++i) endpoint->SendRaw(held, filler, sizeof filler);

  // Stream data to the local peer goes nowhere while the buffer is full ...
  Distributor* stream = endpoint->FindOrCreateDistributor(htonl(INADDR_LOOPBACK), htons(peer.port()), true);
  stream->SetPeerVersion(Distributor::k_VERSION_101);
  stream->SetPeerStreamId(0x5151);
  uint16_t sequence = 0;
  if (stream->Send("hello", 5, 0x77, nullptr, 1000, sequence, false) != 0) return 11;
  // ... while reception goes on: an error reply and a version answer cannot be sent and are
  // dropped, and the owner still gets what is its own.
  peer.SendTo(endpoint->OwnPort(), {0x10, 0x05, 0x2A, 0x00});
  peer.SendTo(endpoint->OwnPort(), {0xFD, 0x7F, 0x34, 0x12});
  peer.SendTo(endpoint->OwnPort(), UnknownType());
  if (!owner.WaitFor([](FakeOwner& o) { return o.received().size() == 1; })) return 12;

  // Once the interface lets go of what it held, the retransmission timer delivers the data.
  if (std::system("tc qdisc del dev eth0 root >/dev/null 2>&1") != 0) return 13;
  bool delivered = false;
  for (int i = 0; i < 20 && !delivered; ++i) {
    auto datagram = peer.Receive(1000);
    if (!datagram) continue;
    Bytes const& d = *datagram;
    delivered = d.size() == 19 && d[0] == 0x10 && Bytes(d.begin() + 14, d.end()) == Bytes({'h', 'e', 'l', 'l', 'o'});
  }
  if (!delivered) return 14;
  stream->Release();
  endpoint->Close();
  endpoint->Release();
  if (!owner.WaitFor([](FakeOwner& o) { return o.unlocks() == 1; })) return 15;
  return 0;
}

TEST(EndpointStall, AFullSendBufferFailsSendsAtOnceAndRetransmissionCatchesUp) {
  TestNetwork net(2);
  if (!net.ok()) GTEST_SKIP() << net.error();
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(FullSendBufferScenario(net));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "the endpoint blocked (signal " << WTERMSIG(status) << ")";
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no token-bucket queueing discipline here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failing step";
}

}  // namespace
