// Socket benchmark over 127.0.0.1: two endpoints of this module joined by their streams, and, in
// the same run, the same traffic over plain UDP sockets as the baseline.
//
//   (a) ping-pong round trips of 64-byte messages: median and 99th percentile;
//   (b) one-way delivered messages per second for 64-byte messages (coalescing on), 1000-byte and
//       100000-byte messages, with windows of 10 and 100 packets.
//
// The baseline sends each message as datagrams of at most 1000 bytes (the module's datagram size,
// one datagram per 64-byte message) without acknowledgements or retransmission; datagrams that
// the receiving socket drops are not counted as delivered. Every run is bounded in count and time.
//
// Usage: socket_bench [seconds per throughput run, default 1]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kovra/kvsock/KovraSocket.h"
#include "kovra/kvsock/distributor.h"
#include "kovra/kvsock/realsock.h"
#include "kovra/kvstatic/vardata.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

constexpr uint32_t k_INFINITE = 0xFFFFFFFFu;
constexpr int k_ROUND_TRIPS = 5000;
constexpr double k_ROUND_TRIP_SECONDS = 5.0;

// ---------------------------------------------------------------------------------------------
// The module's side

class QuietOwner : public IRealSocketReceiver {
 public:
  void ReceivePacket(sockaddr_in, KovraPacket&, int) override {}
  void ProcessPacket(sockaddr_in, KovraPacket&, int) override {}
  void SockConnLost(Distributor*, qx::kel::StringBase<char16_t, char, char16_t> const&, int32_t) override {}
  void ConnectionLost(Distributor*, int32_t) override {}
  void Lock() override {}
  void Unlock() override {}
};

class BenchSocket : public KovraSocket {
 public:
  BenchSocket() : KovraSocket(0, false) {}
  qx::kel::StringBase<char16_t, char, char16_t> Service() override {
    return qx::kel::StringBase<char16_t, char, char16_t>(u"Bench/BENCH");
  }
  void Reset(int32_t code) override {
    KovraSocket::Reset(code);
    close(code);
  }
};

// Counts what it is handed; lives longer than the endpoints.
class CountingReceiver : public IKovraSocketReceiver {
 public:
  int32_t QueryInterface(_GUID const& iid, void** out) override {
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IKOVRASOCKETRECEIVER) {
      *out = this;
      return 0;
    }
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  void Receive(qx::kel::AutoBuffer& message) override {
    bytes.fetch_add(message.size(), std::memory_order_relaxed);
    last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(1, std::memory_order_release);
  }
  void Status(uint32_t, uint32_t, uint32_t) override {}
  void OnAccessTokenChange(IAccessToken const*) override {}

  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<Clock::rep> last{0};
};

// Two endpoints and their streams to each other, protocol 0x101.
class ModulePair {
 public:
  ModulePair() {
    uint32_t const loopback = inet_addr("127.0.0.1");
    for (int i = 0; i < 2; ++i) {
      endpoints_[i] = new RealSocket(false);
      if (endpoints_[i]->Open(&owner_, false, false) != 0) {
        std::fprintf(stderr, "cannot open an endpoint\n");
        std::exit(1);
      }
    }
    for (int i = 0; i < 2; ++i)
      streams_[i] = endpoints_[i]->FindOrCreateDistributor(loopback, htons(endpoints_[1 - i]->OwnPort()), true);
    for (int i = 0; i < 2; ++i) {
      streams_[i]->SetPeerStreamId(streams_[1 - i]->OwnId());
      streams_[i]->SetPeerVersion(Distributor::k_VERSION_101);
    }
  }
  ~ModulePair() {
    for (Distributor* s : streams_) s->Release();
    for (RealSocket* e : endpoints_) {
      e->Close();
      e->Release();
    }
  }
  // A joined pair of sockets; receivers may be null (blocking receives).
  void Sockets(BenchSocket*& a, BenchSocket*& b, IKovraSocketReceiver* ra, IKovraSocketReceiver* rb) {
    a = new BenchSocket();
    b = new BenchSocket();
    Open(a, streams_[0], b->OwnId(), ra);
    Open(b, streams_[1], a->OwnId(), rb);
  }

 private:
  static void Open(BenchSocket* s, Distributor* stream, uint32_t peer, IKovraSocketReceiver* receiver) {
    s->SetPeerSocketId(peer);
    s->SetStatus(KOVRA_STATE_CONNECTED, 0);
    s->signalReady();
    s->attachDistributor(stream);
    s->setReceiver(receiver);
    s->markConnected();
  }

  QuietOwner owner_;
  RealSocket* endpoints_[2];
  Distributor* streams_[2];
};

void SetNumber(KovraSocket* s, char16_t const* name, double value) {
  VarData v;
  v.SetDouble(value);
  s->SetAttribute(name, &v);
}

// ---------------------------------------------------------------------------------------------
// Plain UDP

int UdpSocket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

sockaddr_in To(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  a.sin_port = htons(port);
  return a;
}

// Waits for a datagram; false after the time-out.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// ---------------------------------------------------------------------------------------------
// Figures

struct Latency {
  double median;
  double p99;
  int samples;
};

Latency Summarise(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], static_cast<int>(v.size())};
}

Latency ModuleRoundTrips() {
  ModulePair pair;
  BenchSocket *a, *b;
  pair.Sockets(a, b, nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop.load()) {
      qx::kel::AutoBuffer m;
      if (b->Receive(m, 200) != 0) continue;
      b->Send(m, k_INFINITE);
    }
  });
  std::vector<uint8_t> message(64, 0x5A);
  std::vector<double> samples;
  auto const end = Clock::now() + std::chrono::duration<double>(k_ROUND_TRIP_SECONDS);
  for (int i = 0; i < k_ROUND_TRIPS + 100 && Clock::now() < end; ++i) {
    auto const t0 = Clock::now();
    if (a->Send(message.data(), 64, 5000) != 0) break;
    qx::kel::AutoBuffer back;
    if (a->Receive(back, 5000) != 0) break;
    if (i >= 100) samples.push_back(Micros(Clock::now() - t0));  // the first ones warm up
  }
  stop = true;
  echo.join();
  a->Release();
  b->Release();
  return Summarise(samples);
}

Latency UdpRoundTrips() {
  uint16_t pa, pb;
  int fa = UdpSocket(pa), fb = UdpSocket(pb);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t buf[1000];
    sockaddr_in from{};
    while (!stop.load()) {
      if (!Readable(fb, 200)) continue;
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fb, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(fb, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  sockaddr_in const peer = To(pb);
  uint8_t message[64];
  std::memset(message, 0x5A, sizeof message);
  std::vector<double> samples;
  auto const end = Clock::now() + std::chrono::duration<double>(k_ROUND_TRIP_SECONDS);
  for (int i = 0; i < k_ROUND_TRIPS + 100 && Clock::now() < end; ++i) {
    auto const t0 = Clock::now();
    ::sendto(fa, message, sizeof message, 0, reinterpret_cast<sockaddr const*>(&peer), sizeof peer);
    if (!Readable(fa, 1000)) continue;  // lost: no sample
    uint8_t buf[1000];
    ::recv(fa, buf, sizeof buf, 0);
    if (i >= 100) samples.push_back(Micros(Clock::now() - t0));
  }
  stop = true;
  echo.join();
  ::close(fa);
  ::close(fb);
  return Summarise(samples);
}

struct Rate {
  double perSecond;
  uint64_t delivered;
  uint64_t sent;
};

Rate ModuleOneWay(uint32_t size, uint32_t window, double seconds) {
  CountingReceiver receiver;
  Rate rate{0, 0, 0};
  {
    ModulePair pair;
    BenchSocket *a, *b;
    pair.Sockets(a, b, nullptr, &receiver);
    for (BenchSocket* s : {a, b}) {
      SetNumber(s, u"TRANSMIT_WINSIZE", window);
      SetNumber(s, u"RECEIVE_WINSIZE", window);
      VarData on;
      on.SetBool(true);
      s->SetAttribute(u"KOVRASOCK_COALESCING", &on);
    }
    std::vector<uint8_t> message(size, 0xA5);
    // Warm-up: the rings grow to the configured windows as packets are acknowledged.
    for (int i = 0; i < 300; ++i) a->Send(message.data(), static_cast<int32_t>(size), k_INFINITE);
    auto const guard = Clock::now() + std::chrono::seconds(30);
    while (receiver.count.load() < 300 && Clock::now() < guard) std::this_thread::yield();
    uint64_t const base = receiver.count.load();

    uint64_t sent = 0;
    auto const start = Clock::now();
    auto const end = start + std::chrono::duration<double>(seconds);
    uint64_t const limit = size <= 1000 ? 5000000 : 200000;
    while (sent < limit && ((sent & 63) != 0 || Clock::now() < end)) {
      if (a->Send(message.data(), static_cast<int32_t>(size), 10000) != 0) break;
      ++sent;
    }
    auto const wait = Clock::now() + std::chrono::seconds(30);
    while (receiver.count.load() - base < sent && Clock::now() < wait) std::this_thread::yield();
    uint64_t const delivered = receiver.count.load() - base;
    Clock::time_point const last{Clock::duration(receiver.last.load())};
    double const elapsed = Seconds(last - start);
    rate = {elapsed > 0 ? delivered / elapsed : 0, delivered, sent};
    a->Release();
    b->Release();
  }
  return rate;
}

Rate UdpOneWay(uint32_t size, double seconds) {
  uint16_t pa, pb;
  int fa = UdpSocket(pa), fb = UdpSocket(pb);
  uint32_t const per = size <= 1000 ? 1 : (size + 999) / 1000;  // datagrams per message
  std::atomic<uint64_t> datagrams{0};
  std::atomic<Clock::rep> last{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint8_t buf[1000];
    while (!done.load() || Readable(fb, 0)) {
      if (!Readable(fb, 50)) continue;
      if (::recv(fb, buf, sizeof buf, 0) > 0) {
        datagrams.fetch_add(1, std::memory_order_relaxed);
        last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
    }
  });
  sockaddr_in const peer = To(pb);
  std::vector<uint8_t> chunk(std::min<uint32_t>(size, 1000), 0xA5);
  uint64_t sent = 0;
  auto const start = Clock::now();
  auto const end = start + std::chrono::duration<double>(seconds);
  uint64_t const limit = size <= 1000 ? 5000000 : 200000;
  while (sent < limit && ((sent & 63) != 0 || Clock::now() < end)) {
    uint32_t left = size;
    for (uint32_t d = 0; d < per; ++d) {
      size_t const n = std::min<uint32_t>(left, 1000);
      ::sendto(fa, chunk.data(), n, 0, reinterpret_cast<sockaddr const*>(&peer), sizeof peer);
      left -= static_cast<uint32_t>(n);
    }
    ++sent;
  }
  // What has not arrived 200 ms after the last datagram was dropped.
  for (uint64_t seen = ~0ull; seen != datagrams.load();) {
    seen = datagrams.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  done = true;
  reader.join();
  ::close(fa);
  ::close(fb);
  uint64_t const delivered = datagrams.load() / per;
  Clock::time_point const lastAt{Clock::duration(last.load())};
  double const elapsed = Seconds(lastAt - start);
  return {elapsed > 0 ? delivered / elapsed : 0, delivered, sent};
}

}  // namespace

int main(int argc, char** argv) {
  double const seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;
  std::printf("socket_bench: two endpoints on 127.0.0.1, protocol 0x101; baseline plain UDP on 127.0.0.1\n\n");

  Latency const module = ModuleRoundTrips();
  Latency const udp = UdpRoundTrips();
  std::printf("(a) ping-pong, 64-byte messages         module        raw UDP       ratio\n");
  std::printf("    round trips                         %-13d %-13d\n", module.samples, udp.samples);
  std::printf("    median (us)                         %-13.1f %-13.1f %.2f\n", module.median, udp.median,
              udp.median > 0 ? module.median / udp.median : 0);
  std::printf("    p99 (us)                            %-13.1f %-13.1f %.2f\n\n", module.p99, udp.p99,
              udp.p99 > 0 ? module.p99 / udp.p99 : 0);

  std::printf("(b) one-way, delivered messages/s       module        raw UDP       ratio   (delivered/sent)\n");
  struct Run {
    uint32_t size;
    char const* note;
  };
  Run const runs[] = {{64, " (coalescing on)"}, {1000, ""}, {100000, ""}};
  for (Run const& run : runs) {
    Rate const base = UdpOneWay(run.size, seconds);
    for (uint32_t window : {10u, 100u}) {
      Rate const r = ModuleOneWay(run.size, window, seconds);
      char label[64];
      std::snprintf(label, sizeof label, "%u bytes, window %u%s", run.size, window, run.note);
      std::printf("    %-36s %-13.0f %-13.0f %-7.2f module %llu/%llu, UDP %llu/%llu\n", label, r.perSecond,
                  base.perSecond, base.perSecond > 0 ? r.perSecond / base.perSecond : 0,
                  static_cast<unsigned long long>(r.delivered), static_cast<unsigned long long>(r.sent),
                  static_cast<unsigned long long>(base.delivered), static_cast<unsigned long long>(base.sent));
    }
  }
  return 0;
}
