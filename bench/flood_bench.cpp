// Floods an ads manager with connect requests from forged sources and measures what a client
// that receives still gets, and what the forged sources get.
//
//   flood_bench [--requests N] [--seconds S]
//
// Runs as root in a network namespace of its own (loopback only). A raw socket writes each
// request's IPv4 header with a source of its own in 127.10.0.0/16 (every address of 127/8 is this
// machine's); the manager's answers to those sources are counted and kept off the network. The
// flood is spread over S seconds (1.4 by default, 20,000 requests: the rate of the reported
// attack). Half-way through, a client on a real socket asks to connect and asks again every
// 100 ms until it is answered. Every connection the manager accepted is then greeted with 900
// bytes, as a directory answers a list request. Printed: the client's time to connect, the bytes
// sent to forged sources per byte received from them, and the streams left on the endpoint.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"
#include "support/spoofed_sender.h"

namespace {

using namespace raw_requester;
using Clock = std::chrono::steady_clock;

constexpr uint16_t k_FORGED_PORT = 40000;

bool IsForged(uint32_t address) { return (ntohl(address) & 0xFFFF0000u) == 0x7F0A0000u; }

struct Counter {
  static bool Tap(void* context, RealSocket*, sockaddr_in const& to, uint8_t const* bytes, uint32_t length) {
    if (!IsForged(to.sin_addr.s_addr)) return false;
    auto* self = static_cast<Counter*>(context);
    std::lock_guard<std::mutex> g(self->lock);
    self->bytes += length;
    ++self->datagrams;
    ++self->byType[length > 0 ? bytes[0] : 0];
    return true;
  }
  std::mutex lock;
  uint64_t bytes = 0;
  uint64_t datagrams = 0;
  uint64_t byType[256] = {};
};

void SetLE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  uint32_t requests = 20000;
  double seconds = 1.4;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    if (arg == "--requests" && i + 1 < argc) {
      requests = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "usage: %s [--requests N] [--seconds S]\n", argv[0]);
      return arg == "--help" ? 0 : 2;
    }
  }
  if (requests == 0 || requests > 65000) {
    std::fprintf(stderr, "requests: 1 to 65000\n");
    return 2;
  }
  if (!EnterPrivateNetwork()) {
    std::fprintf(stderr, "needs root: a network namespace of its own\n");
    return 1;
  }
  SpoofedSender forger;
  if (!forger.ok()) {
    std::fprintf(stderr, "needs root: a raw socket\n");
    return 1;
  }

  RealSocketTesting::SetBindAddress(htonl(INADDR_LOOPBACK));
  Counter counter;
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
    RawUdpPeer peer;
    while (!clientGo.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Clock::time_point const start = Clock::now();
    while (Ms(Clock::now() - start) < 10000) {
      peer.SendTo(port, clientRequest);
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
    if (forger.Send(htonl(0x7F0A0000u + i), k_FORGED_PORT, htonl(INADDR_LOOPBACK), port, request))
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
  std::printf("flood: %u connect requests from %u forged sources in %.0f ms (%u bytes each)\n", requests, requests,
              floodMs, static_cast<unsigned>(request.size()));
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
