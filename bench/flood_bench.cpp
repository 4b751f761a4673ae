// Floods an ads manager with connect requests from forged sources and measures what a client
// that receives still gets, and what the forged sources get. Two cases, each in a process of its
// own:
//
//   loopback  the manager on 127.0.0.1, forged sources in 127.10.0.0/16 (every address of 127/8
//             is this machine's: nothing is resolved); the answers to forged sources are counted
//             and kept off the network
//   on-link   the manager on 10.213.0.1, in a network namespace joined by a bridge to a second
//             one (10.213.0.2) where the forger and the client run; forged sources 10.213.0.100
//             to 10.213.0.249, which no host holds: the answers are counted and go to the
//             network, where each waits in the kernel's neighbour queue until resolution gives
//             up (about 3 s), charged to the manager's socket
//
//   flood_bench [--requests N] [--seconds S] [--case loopback|on-link]
//
// Runs as root. A raw socket writes each request's IPv4 header with a source of its own. The
// flood is spread over S seconds (1.4 by default, 20,000 requests: the rate of the reported
// attack). Half-way through, a client on a real socket asks to connect and asks again every
// 100 ms until it is answered. Every connection the manager accepted is then greeted with 900
// bytes, as a directory answers a list request. Printed: the client's time to connect, the bytes
// sent to forged sources per byte received from them, and the streams left on the endpoint.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "support/netns.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"
#include "support/spoofed_sender.h"

namespace {

using namespace raw_requester;
using Clock = std::chrono::steady_clock;

constexpr uint16_t k_FORGED_PORT = 40000;

// Where the flood comes from and goes to.
struct Case {
  bool onLink;
  uint32_t manager;  // the manager's address, network order
  uint32_t Forged(uint32_t i) const { return onLink ? htonl(0x0AD50064u + i % 150) : htonl(0x7F0A0000u + i); }
  bool IsForged(uint32_t address) const {
    uint32_t const a = ntohl(address);
    return onLink ? a >= 0x0AD50064u && a < 0x0AD50064u + 150 : (a & 0xFFFF0000u) == 0x7F0A0000u;
  }
  // On the bridge, forged sources differ in their ports too.
  uint16_t ForgedPort(uint32_t i) const { return onLink ? uint16_t(20000 + i % 40000) : k_FORGED_PORT; }
};

struct Counter {
  static bool Tap(void* context, RealSocket*, sockaddr_in const& to, uint8_t const* bytes, uint32_t length) {
    auto* self = static_cast<Counter*>(context);
    if (!self->flood.IsForged(to.sin_addr.s_addr)) return false;
    std::lock_guard<std::mutex> g(self->lock);
    self->bytes += length;
    ++self->datagrams;
    ++self->byType[length > 0 ? bytes[0] : 0];
    // On loopback kept off the network; on the bridge they go, to wait for resolution.
    return !self->flood.onLink;
  }
  explicit Counter(Case c) : flood(c) {}
  Case const flood;
  std::mutex lock;
  uint64_t bytes = 0;
  uint64_t datagrams = 0;
  uint64_t byType[256] = {};
};

void SetLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One case, in a process of its own; `peers` (on-link) is the namespace of the forger and the
// client, the calling thread being in the manager's already.
int RunCase(Case const flood, uint32_t requests, double seconds, std::string const& peers) {
  // The forger's and the client's sockets are made in the peers' namespace.
  auto inPeers = [&] { return peers.empty() || TestNetwork::Enter(peers); };
  std::unique_ptr<SpoofedSender> forgerHolder;
  std::thread([&] {
    if (inPeers()) forgerHolder = std::make_unique<SpoofedSender>();
  }).join();
  if (forgerHolder == nullptr || !forgerHolder->ok()) {
    std::fprintf(stderr, "needs root: a raw socket\n");
    return 1;
  }
  SpoofedSender& forger = *forgerHolder;

  RealSocketTesting::SetBindAddress(flood.manager);
  Counter counter(flood);
  RealSocketTesting::SetSendTap(&Counter::Tap, &counter);
  TestPublisher publisher;
  KovraAdsManager* manager = PrivateAdsManager::Create(u"Svc", false);
  if (manager == nullptr) {
    std::fprintf(stderr, "no ads manager\n");
    return 1;
  }
  auto* ad = new TestAd(&publisher);
  manager->InsertKovraAd(u"Svc/PROCESS", ad);
  uint16_t const port = manager->Port();
  Bytes const service = Cat({k_SvcProcess, k_BothVersions, k_VendorQX});

  // The client: a plain socket that asks every 100 ms until a connect reply comes.
  Bytes const clientRequest = Request(0x40, 7, 301, 401, 1, service);
  double clientMs = -1;
  int clientAsked = 0;
  std::atomic<bool> clientGo{false};
  std::thread client([&] {
    if (!inPeers()) return;
    RawUdpPeer peer(flood.onLink ? INADDR_ANY : htonl(INADDR_LOOPBACK));
    while (!clientGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Clock::time_point const start = Clock::now();
    while (Ms(Clock::now() - start) < 10000) {
      peer.SendTo(port, clientRequest, flood.manager);
      ++clientAsked;
      Clock::time_point const asked = Clock::now();
      while (Ms(Clock::now() - asked) < 100) {
        auto d = peer.Receive(10);
        if (d && !d->empty() && (*d)[0] == 0x02) {
          clientMs = Ms(Clock::now() - start);
          return;
        }
      }
    }
  });

  Bytes request = Request(0x40, 1, 0, 0, 1, service);
  Clock::time_point const floodStart = Clock::now();
  uint64_t received = 0;
  for (uint32_t i = 0; i < requests; ++i) {
    // Paced: request i leaves at i / rate.
    double const due = seconds * 1000.0 * i / requests;
    while (Ms(Clock::now() - floodStart) < due) {
    }
    SetLE32(request, 4, 1000 + i);
    SetLE32(request, 8, 100000 + i);
    if (forger.Send(flood.Forged(i), flood.ForgedPort(i), flood.manager, port, request))
      received += request.size();
    if (i == requests / 2) clientGo.store(true);  // the client starts now
  }
  double const floodMs = Ms(Clock::now() - floodStart);
  client.join();

  // Let the manager work through what reached it, then greet every connection it still has.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<ServerSocket*> accepted;
  {
    std::lock_guard<std::mutex> g(publisher.lock);
    accepted = publisher.sockets;
  }
  Bytes const greeting(900, 0x47);
  int greeted = 0;
  Clock::time_point const greetStart = Clock::now();
  for (ServerSocket* socket : accepted)
    if (socket->Send(greeting.data(), static_cast<int32_t>(greeting.size()), 0) == 0) ++greeted;
  double const greetMs = Ms(Clock::now() - greetStart);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  RealSocket& endpoint = *manager->Endpoint();
  size_t const streams = RealSocketTesting::PeerCount(endpoint);
  uint64_t sentBytes, sentDatagrams;
  {
    std::lock_guard<std::mutex> g(counter.lock);
    sentBytes = counter.bytes;
    sentDatagrams = counter.datagrams;
  }
  std::printf("flood: %u connect requests from %u forged sources in %.0f ms (%u bytes each)\n", requests,
              flood.onLink ? std::min(requests, 150u) : requests, floodMs, static_cast<unsigned>(request.size()));
  if (clientMs >= 0)
    std::printf("legitimate client: connected %.1f ms after its first request (%d requests sent)\n", clientMs,
                clientAsked);
  else
    std::printf("legitimate client: not connected within 10 s (%d requests sent)\n", clientAsked);
  std::printf("connections accepted: %zu, greeted with 900 bytes: %d (the greetings took %.0f ms)\n",
              accepted.size(), greeted, greetMs);
  std::printf("to forged sources: %llu bytes in %llu datagrams, for %llu bytes received: %.3f bytes per byte\n",
              static_cast<unsigned long long>(sentBytes), static_cast<unsigned long long>(sentDatagrams),
              static_cast<unsigned long long>(received), received ? double(sentBytes) / double(received) : 0.0);
  {
    std::lock_guard<std::mutex> g(counter.lock);
    std::printf("  by type:");
    for (int t = 0; t < 256; ++t)
      if (counter.byType[t] != 0) std::printf(" 0x%02X x %llu", t, static_cast<unsigned long long>(counter.byType[t]));
    std::printf("\n");
  }
  std::printf("streams left on the endpoint: %zu (at most %zu unconfirmed)\n", streams, RealSocket::k_MAX_UNCONFIRMED);

  Clock::time_point const closing = Clock::now();
  publisher.Drop();
  manager->RemoveAllKeysOf(ad);
  manager->Release();
  ad->Unlock();
  std::printf("shutdown: %.1f ms\n", Ms(Clock::now() - closing));
  RealSocketTesting::SetSendTap(nullptr, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t requests = 20000;
  double seconds = 1.4;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--requests" && i + 1 < argc) {
      requests = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else if (arg == "--case" && i + 1 < argc && (std::string(argv[i + 1]) == "loopback" ||
                                                   std::string(argv[i + 1]) == "on-link")) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--requests N] [--seconds S] [--case loopback|on-link]\n", argv[0]);
      return arg == "--help" ? 0 : 2;
    }
  }
  if (requests == 0 || requests > 65000) {
    std::fprintf(stderr, "requests: 1 to 65000\n");
    return 2;
  }
  int status = 0;
  for (std::string const name : {"loopback", "on-link"}) {
    if (!only.empty() && only != name) continue;
    std::printf("== %s\n", name.c_str());
    std::fflush(stdout);
    bool const onLink = name == "on-link";
    // Two hosts on a bridge: the manager's (0) and the forger's and client's (1).
    std::unique_ptr<TestNetwork> net;
    if (onLink) {
      net = std::make_unique<TestNetwork>(2);
      if (!net->ok()) {
        std::fprintf(stderr, "no test network: %s\n", net->error().c_str());
        status = 1;
        continue;
      }
    }
    pid_t const child = ::fork();
    if (child == 0) {
      bool const entered = onLink ? TestNetwork::Enter(net->nameOf(0)) : EnterPrivateNetwork();
      if (!entered) {
        std::fprintf(stderr, "needs root: a network namespace of its own\n");
        ::_exit(1);
      }
      Case const flood{onLink, onLink ? net->addressOf(0) : htonl(INADDR_LOOPBACK)};
      int const result = RunCase(flood, requests, seconds, onLink ? net->nameOf(1) : std::string());
      std::fflush(stdout);
      ::_exit(result);
    }
    int childStatus = 0;
    ::waitpid(child, &childStatus, 0);
    if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
  }
  return status;
}
