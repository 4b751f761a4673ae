// Socket benchmark on 127.0.0.1: two endpoints of this module joined by their streams, and, in the
// same run, the same traffic over plain UDP sockets and over ENet's reliable channel (when the
// benchmark was built with libenet-dev). Every row prints the three figures and the module's
// ratios to the other two, each ratio taken within this run.
//
//   ping-pong      64 and 1000 bytes: round trip median and 99th percentile (us)
//   one way        64 and 1000 bytes: delivered messages per second
//   bulk           100 kB and 1 MB messages: delivered MB/s
//   connections    1, 10 and 100 connections between the same two endpoints, a sender thread
//                  each, 64-byte messages: delivered messages per second, all together
//   CPU            process CPU seconds (both ends) per million one-way messages
//   relay          one way (1000 B) and ping-pong (64 B) through a user-space relay that drops
//                  1 % or 5 % of the datagrams in each direction (seeded) and delays each by 1 ms
//   paced          64 and 1000 bytes at 1,000, 5,000 and 20,000 messages a second, and a connection
//                  left idle: processor time of a sending and a receiving process together, in
//                  cores (CPU seconds per second), each phase as long as a throughput run
//
// Plain UDP sends each message as datagrams of at most 1000 bytes, without acknowledgements or
// retransmission; what the receiving socket drops is not counted as delivered, and a lost round
// trip gives no sample. ENet is measured with its default MTU and, where the datagram size
// matters, forced to 1000-byte datagrams ("ENet/1000"). The module's streams use protocol 0x101
// with coalescing on; throughput rows set both windows to 100 packets. Every run is bounded in
// count and time.
//
// Usage: socket_bench [seconds per throughput run, default 1] [group]
//   group, to run one group of rows only: pingpong, oneway, bulk, connections, relay or paced

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvstatic/vardata.h"

#if QX_BENCH_ENET
#include <enet/enet.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

constexpr uint32_t k_INFINITE = qx::kel::osdep::Event::k_INFINITE;  // wait without limit
constexpr int k_ROUND_TRIPS = 5000;
constexpr double k_ROUND_TRIP_SECONDS = 3.0;

// Round trips run for a bounded time after a warm-up; through the lossy relay a round trip may
// wait for a retransmission, so the warm-up is shorter and the time longer.
struct RoundTripPlan {
  int warmUp;
  double seconds;
};
constexpr uint32_t k_WINDOW = 100;

double g_seconds = 1.0;
char const* g_group = nullptr;

bool Want(char const* group) { return g_group == nullptr || std::strcmp(g_group, group) == 0; }

uint32_t Loopback() { return inet_addr("127.0.0.1"); }

sockaddr_in To(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = Loopback();
  a.sin_port = htons(port);
  return a;
}

// A UDP socket on 127.0.0.1 with large buffers, bound to a port of the system's choice.
int UdpSocket(uint16_t& port, int flags = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | flags, 0);
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a = To(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// ---------------------------------------------------------------------------------------------
// Figures

struct Latency {
  double median = 0;
  double p99 = 0;
  int samples = 0;
};

Latency Summarise(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], static_cast<int>(v.size())};
}

RoundTripPlan PlanFor(void const* relay) {
  return relay != nullptr ? RoundTripPlan{10, 8.0} : RoundTripPlan{100, k_ROUND_TRIP_SECONDS};
}

// One round trip: answered (a sample), lost (no sample) or failed (the run ends).
enum class Trip { answered, lost, failed };

// Times round trips for the plan of the path (with or without the relay).
Latency TimeRoundTrips(void const* relay, std::function<Trip()> const& once) {
  std::vector<double> samples;
  RoundTripPlan const plan = PlanFor(relay);
  auto const end = Clock::now() + std::chrono::duration<double>(plan.seconds);
  for (int i = 0; i < k_ROUND_TRIPS + plan.warmUp && Clock::now() < end; ++i) {
    auto const t0 = Clock::now();
    Trip const trip = once();
    if (trip == Trip::failed) break;
    if (trip == Trip::answered && i >= plan.warmUp) samples.push_back(Micros(Clock::now() - t0));
  }
  return Summarise(samples);
}

// A throughput run: delivered messages over the time from the first send to the last delivery,
// and what the process spent meanwhile.
struct Rate {
  double perSecond = 0;
  uint64_t delivered = 0;
  uint64_t sent = 0;
  double cpuSeconds = 0;
  double contextSwitches = 0;
};

double ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_nvcsw) + double(u.ru_nivcsw);
}

// Counts deliveries for a throughput run; the sender side calls Start, the receiving side Add.
struct Meter {
  std::atomic<uint64_t> count{0};
  std::atomic<Clock::rep> last{0};
  Clock::time_point start;
  double cpu0 = 0, switches0 = 0;

  void Start() {
    start = Clock::now();
    cpu0 = ProcessCpu();
    switches0 = ContextSwitches();
  }
  void Add(uint64_t n = 1) {
    last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(n, std::memory_order_release);
  }
  // Waits until `sent` have arrived, or until nothing has arrived for `quietMs`.
  Rate Finish(uint64_t base, uint64_t sent, int quietMs = 2000) {
    uint64_t seen = count.load();
    auto lastChange = Clock::now();
    while (count.load() - base < sent && Clock::now() - lastChange < std::chrono::milliseconds(quietMs)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (count.load() != seen) {
        seen = count.load();
        lastChange = Clock::now();
      }
    }
    Rate r;
    r.delivered = count.load() - base;
    r.sent = sent;
    Clock::time_point const lastAt{Clock::duration(last.load())};
    double const elapsed = Seconds(lastAt - start);
    r.perSecond = elapsed > 0 ? double(r.delivered) / elapsed : 0;
    r.cpuSeconds = ProcessCpu() - cpu0;
    r.contextSwitches = ContextSwitches() - switches0;
    return r;
  }
};

// Runs `threads` senders until the run's time is over; each calls send(index) once per message
// and answers false to stop. Returns the messages sent.
uint64_t RunSenders(int threads, std::function<bool(int)> const& send, double seconds, uint64_t limit) {
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto const end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!send(t)) break;
        ++mine;
        if ((mine & 31) == 0) {
          if (Clock::now() >= end || sent.load(std::memory_order_relaxed) + mine >= limit) break;
        }
      }
      sent.fetch_add(mine);
    });
  }
  for (auto& t : pool) t.join();
  return sent.load();
}

// ---------------------------------------------------------------------------------------------
// The relay: forwards datagrams between a front port (facing the client side) and a back port
// (facing the server side), dropping a seeded share of them in each direction and delaying each
// one by a fixed time. The client side's address is learnt from its first datagram.

class Relay {
 public:
  Relay(double loss, uint32_t delayUs, uint32_t seed) : loss_(loss), delayUs_(delayUs), random_(seed) {
    front_ = UdpSocket(frontPort_, SOCK_NONBLOCK);
    back_ = UdpSocket(backPort_, SOCK_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t FrontPort() const { return frontPort_; }
  uint16_t BackPort() const { return backPort_; }
  void SetServer(uint16_t port) {
    std::lock_guard<std::mutex> g(lock_);
    server_ = To(port);
    haveServer_ = true;
  }

 private:
  struct Held {
    Clock::time_point due;
    bool toServer;
    uint32_t length;
    uint8_t bytes[1500];
  };

  void Take(int fd, bool toServer) {
    for (int i = 0; i < 256; ++i) {
      Held h;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, h.bytes, sizeof h.bytes, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (toServer) {
        client_ = from;
        haveClient_ = true;
      }
      if (std::uniform_real_distribution<double>(0, 1)(random_) < loss_) continue;
      if (held_.size() >= 200000) continue;  // bounded: beyond this the relay drops
      h.due = Clock::now() + std::chrono::microseconds(delayUs_);
      h.toServer = toServer;
      h.length = static_cast<uint32_t>(n);
      held_.push_back(h);
    }
  }

  void Run() {
    while (!stop_.load()) {
      auto const now = Clock::now();
      while (!held_.empty() && held_.front().due <= now) {
        Held const& h = held_.front();
        sockaddr_in to;
        bool ok;
        {
          std::lock_guard<std::mutex> g(lock_);
          to = h.toServer ? server_ : client_;
          ok = h.toServer ? haveServer_ : haveClient_;
        }
        if (ok)
          ::sendto(h.toServer ? back_ : front_, h.bytes, h.length, 0, reinterpret_cast<sockaddr const*>(&to),
                   sizeof to);
        held_.pop_front();
      }
      timespec wait{0, 20000000};
      if (!held_.empty()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(held_.front().due - Clock::now()).count();
        if (ns < 0) ns = 0;
        wait = {0, static_cast<long>(std::min<long long>(ns, 20000000))};
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::ppoll(fds, 2, &wait, nullptr) > 0) {
        if (fds[0].revents & POLLIN) Take(front_, true);
        if (fds[1].revents & POLLIN) Take(back_, false);
      }
    }
  }

  double loss_;
  uint32_t delayUs_;
  std::mt19937 random_;
  int front_ = -1, back_ = -1;
  uint16_t frontPort_ = 0, backPort_ = 0;
  std::mutex lock_;
  sockaddr_in server_{}, client_{};
  bool haveServer_ = false, haveClient_ = false;
  std::deque<Held> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Where the client side sends: straight to the server's port, or to the relay's front.
uint16_t Route(Relay* relay, uint16_t serverPort) {
  if (relay == nullptr) return serverPort;
  relay->SetServer(serverPort);
  return relay->FrontPort();
}

// ---------------------------------------------------------------------------------------------
// The module

// The endpoints' owner. An endpoint whose last reference goes on one of its own threads is
// destroyed a little later, on a thread of its own: the owner waits for every endpoint to let it
// go, and for those threads, before it goes itself (and before the program ends).
class QuietOwner : public IRealSocketReceiver {
 public:
  ~QuietOwner() {
    while (holds_.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    RealSocket::JoinDestroyThreads();
  }
  void ReceivePacket(sockaddr_in, KovraPacket&, int) override {}
  void ProcessPacket(sockaddr_in, KovraPacket&, int) override {}
  void SockConnLost(Distributor*, qx::kel::StringBase<char16_t, char, char16_t> const&, int32_t) override {}
  void ConnectionLost(Distributor*, int32_t) override {}
  void Lock() override { holds_.fetch_add(1); }
  void Unlock() override { holds_.fetch_sub(1); }

 private:
  std::atomic<int> holds_{0};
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

// Counts what it is handed into a meter; lives longer than the endpoints.
class CountingReceiver : public IKovraSocketReceiver {
 public:
  explicit CountingReceiver(Meter& meter) : meter_(meter) {}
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
  void Receive(qx::kel::AutoBuffer&) override { meter_.Add(); }
  void Status(uint32_t, uint32_t, uint32_t) override {}
  void OnAccessTokenChange(IAccessToken const*) override {}

 private:
  Meter& meter_;
};

void SetNumber(KovraSocket* s, char16_t const* name, double value) {
  VarData v;
  v.SetDouble(value);
  s->SetAttribute(name, &v);
}

// Joins a socket to its peer socket over the stream, as a connection's handshake would.
void JoinSocket(BenchSocket* s, Distributor* stream, uint32_t peer, IKovraSocketReceiver* receiver) {
  s->SetPeerSocketId(peer);
  s->SetStatus(KOVRA_STATE_CONNECTED, 0);
  s->signalReady();
  s->attachDistributor(stream);
  s->setReceiver(receiver);
  s->markConnected();
}

// Opens an endpoint on a port of the system's choice, or ends the benchmark.
RealSocket* OpenEndpoint(IRealSocketReceiver* owner) {
  auto* e = new RealSocket(false);
  if (e->Open(owner, false, false) != 0) {
    std::fprintf(stderr, "cannot open an endpoint\n");
    std::exit(1);
  }
  return e;
}

// Two endpoints and their streams to each other (through the relay when one is given), protocol
// 0x101.
class ModulePair {
 public:
  explicit ModulePair(Relay* relay = nullptr) {
    for (int i = 0; i < 2; ++i) endpoints_[i] = OpenEndpoint(&owner_);
    uint16_t const toB = Route(relay, endpoints_[1]->OwnPort());
    uint16_t const toA = relay != nullptr ? relay->BackPort() : endpoints_[0]->OwnPort();
    streams_[0] = endpoints_[0]->FindOrCreateDistributor(Loopback(), htons(toB), true);
    streams_[1] = endpoints_[1]->FindOrCreateDistributor(Loopback(), htons(toA), true);
    for (int i = 0; i < 2; ++i) {
      streams_[i]->SetPeerStreamId(streams_[1 - i]->OwnId());
      streams_[i]->SetPeerVersion(Distributor::k_VERSION_101);
    }
  }
  ~ModulePair() {
    for (BenchSocket* s : sockets_) s->Release();
    for (Distributor* s : streams_) s->Release();
    for (RealSocket* e : endpoints_) {
      e->Close();
      e->Release();
    }
  }
  // A joined pair of sockets, released with the pair; receivers may be null (blocking receives).
  void Sockets(BenchSocket*& a, BenchSocket*& b, IKovraSocketReceiver* ra, IKovraSocketReceiver* rb,
               uint32_t window = 0) {
    a = new BenchSocket();
    b = new BenchSocket();
    JoinSocket(a, streams_[0], b->OwnId(), ra);
    JoinSocket(b, streams_[1], a->OwnId(), rb);
    sockets_.push_back(a);
    sockets_.push_back(b);
    if (window == 0) return;
    for (BenchSocket* s : {a, b}) {
      SetNumber(s, u"TRANSMIT_WINSIZE", window);
      SetNumber(s, u"RECEIVE_WINSIZE", window);
    }
  }

 private:
  QuietOwner owner_;
  RealSocket* endpoints_[2];
  Distributor* streams_[2];
  std::vector<BenchSocket*> sockets_;
};

Latency ModulePingPong(uint32_t size, Relay* relay) {
  ModulePair pair(relay);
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
  std::vector<uint8_t> message(size, 0x5A);
  Latency const latency = TimeRoundTrips(relay, [&] {
    if (a->Send(message.data(), static_cast<int32_t>(size), 5000) != 0) return Trip::failed;
    qx::kel::AutoBuffer back;
    return a->Receive(back, 5000) == 0 ? Trip::answered : Trip::failed;
  });
  stop = true;
  echo.join();
  return latency;
}

// `connections` socket pairs on the one stream between the two endpoints, a sender thread each.
Rate ModuleOneWay(uint32_t size, int connections, Relay* relay, double seconds) {
  Meter meter;
  CountingReceiver receiver(meter);
  Rate rate;
  {
    ModulePair pair(relay);
    std::vector<BenchSocket*> senders;
    for (int i = 0; i < connections; ++i) {
      BenchSocket *a, *b;
      pair.Sockets(a, b, nullptr, &receiver, i == 0 ? k_WINDOW : 0);
      senders.push_back(a);
    }
    std::vector<uint8_t> message(size, 0xA5);
    // Warm-up: the rings grow to the configured windows as packets are acknowledged.
    int const warm = size > 1000 ? 20 : 300;
    for (int i = 0; i < warm; ++i) senders[0]->Send(message.data(), static_cast<int32_t>(size), 10000);
    uint64_t const base = meter.Finish(0, warm).delivered;

    meter.Start();
    uint64_t const sent = RunSenders(
        connections,
        [&](int t) { return senders[t]->Send(message.data(), static_cast<int32_t>(size), 10000) == 0; }, seconds,
        size <= 1000 ? 5000000 : 20000);
    rate = meter.Finish(base, sent, relay != nullptr ? 5000 : 2000);
  }
  return rate;
}

// ---------------------------------------------------------------------------------------------
// Plain UDP

// Waits for a datagram; false after the time-out.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

Latency UdpPingPong(uint32_t size, Relay* relay) {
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
  sockaddr_in const peer = To(Route(relay, pb));
  std::vector<uint8_t> message(size, 0x5A);
  Latency const latency = TimeRoundTrips(relay, [&] {
    ::sendto(fa, message.data(), size, 0, reinterpret_cast<sockaddr const*>(&peer), sizeof peer);
    if (!Readable(fa, relay != nullptr ? 20 : 1000)) return Trip::lost;
    uint8_t buf[1000];
    ::recv(fa, buf, sizeof buf, 0);
    return Trip::answered;
  });
  stop = true;
  echo.join();
  ::close(fa);
  ::close(fb);
  return latency;
}

// `connections` sending sockets, a thread each, toward one receiving socket.
Rate UdpOneWay(uint32_t size, int connections, Relay* relay, double seconds) {
  uint16_t pb;
  int fb = UdpSocket(pb);
  std::vector<int> senders;
  for (int i = 0; i < connections; ++i) {
    uint16_t p;
    senders.push_back(UdpSocket(p));
  }
  uint32_t const per = size <= 1000 ? 1 : (size + 999) / 1000;  // datagrams per message
  Meter meter;
  std::atomic<uint64_t> datagrams{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    uint8_t buf[1000];
    while (!done.load()) {
      if (!Readable(fb, 50)) continue;
      while (::recv(fb, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        if ((datagrams.fetch_add(1, std::memory_order_relaxed) + 1) % per == 0) meter.Add();
      }
    }
  });
  sockaddr_in const peer = To(Route(relay, pb));
  std::vector<uint8_t> chunk(std::min<uint32_t>(size, 1000), 0xA5);
  meter.Start();
  uint64_t const sent = RunSenders(
      connections,
      [&](int t) {
        uint32_t left = size;
        for (uint32_t d = 0; d < per; ++d) {
          size_t const n = std::min<uint32_t>(left, 1000);
          ::sendto(senders[t], chunk.data(), n, 0, reinterpret_cast<sockaddr const*>(&peer), sizeof peer);
          left -= static_cast<uint32_t>(n);
        }
        return true;
      },
      seconds, size <= 1000 ? 5000000 : 20000);
  Rate const rate = meter.Finish(0, sent, 300);
  done = true;
  reader.join();
  ::close(fb);
  for (int fd : senders) ::close(fd);
  return rate;
}

// ---------------------------------------------------------------------------------------------
// ENet's reliable channel

#if QX_BENCH_ENET
constexpr bool k_HAVE_ENET = true;

// A server host serviced by its own thread; it counts what arrives and echoes when asked to.
class EnetServer {
 public:
  EnetServer(size_t peers, bool echo, uint32_t mtu, Meter* meter) : echo_(echo), meter_(meter) {
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    host_ = enet_host_create(&address, peers, 1, 0, 0);
    if (host_ == nullptr) {
      std::fprintf(stderr, "cannot make an ENet host\n");
      std::exit(1);
    }
    if (mtu != 0) host_->mtu = mtu;
    port_ = host_->address.port;
    thread_ = std::thread([this] { Run(); });
  }
  ~EnetServer() {
    stop_ = true;
    thread_.join();
    enet_host_destroy(host_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    while (!stop_.load()) {
      ENetEvent ev;
      int r = enet_host_service(host_, &ev, 5);
      while (r > 0) {
        if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
          if (echo_) {
            ENetPacket* back = enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
            enet_peer_send(ev.peer, 0, back);
            enet_host_flush(host_);
          }
          if (meter_ != nullptr) meter_->Add();
          enet_packet_destroy(ev.packet);
        }
        r = enet_host_check_events(host_, &ev);
      }
    }
  }

  bool echo_;
  Meter* meter_;
  ENetHost* host_ = nullptr;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client host with one connected peer; serviced by the thread that uses it.
class EnetClient {
 public:
  EnetClient(uint16_t port, uint32_t mtu) {
    host_ = enet_host_create(nullptr, 1, 1, 0, 0);
    if (mtu != 0) host_->mtu = mtu;
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    peer_ = enet_host_connect(host_, &address, 1, 0);
    auto const end = Clock::now() + std::chrono::seconds(10);
    ENetEvent ev;
    while (Clock::now() < end) {
      if (enet_host_service(host_, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) return;
    }
    std::fprintf(stderr, "ENet connect failed\n");
    std::exit(1);
  }
  ~EnetClient() {
    enet_peer_reset(peer_);
    enet_host_destroy(host_);
  }
  void Send(void const* data, size_t size) {
    enet_peer_send(peer_, 0, enet_packet_create(data, size, ENET_PACKET_FLAG_RELIABLE));
  }
  // Services the host once; answers whether a message arrived.
  bool Service(int timeoutMs) {
    ENetEvent ev;
    bool got = false;
    int r = enet_host_service(host_, &ev, static_cast<enet_uint32>(timeoutMs));
    while (r > 0) {
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
        got = true;
        enet_packet_destroy(ev.packet);
      }
      r = enet_host_check_events(host_, &ev);
    }
    return got;
  }
  void Flush() { enet_host_flush(host_); }

 private:
  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
};

Latency EnetPingPong(uint32_t size, Relay* relay) {
  EnetServer server(1, true, 0, nullptr);
  EnetClient client(Route(relay, server.Port()), 0);
  std::vector<uint8_t> message(size, 0x5A);
  return TimeRoundTrips(relay, [&] {
    client.Send(message.data(), size);
    client.Flush();
    auto const limit = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < limit)
      if (client.Service(1)) return Trip::answered;
    return Trip::failed;
  });
}

// `connections` client hosts, a sender thread each, toward one server host. Each sender keeps at
// most a bounded number of messages ahead of what the server has counted.
Rate EnetOneWay(uint32_t size, int connections, Relay* relay, double seconds, uint32_t mtu) {
  Meter meter;
  EnetServer server(static_cast<size_t>(connections), false, mtu, &meter);
  uint16_t const port = Route(relay, server.Port());
  std::vector<std::unique_ptr<EnetClient>> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<EnetClient>(port, mtu));
  std::vector<uint8_t> message(size, 0xA5);
  uint64_t const ahead = std::max<uint64_t>(4, (size <= 1000 ? 4000 : 40) / static_cast<uint64_t>(connections));
  std::vector<uint64_t> mine(static_cast<size_t>(connections), 0);
  std::atomic<uint64_t> total{0};
  meter.Start();
  uint64_t const sent = RunSenders(
      connections,
      [&](int t) {
        EnetClient& c = *clients[static_cast<size_t>(t)];
        c.Send(message.data(), size);
        total.fetch_add(1, std::memory_order_relaxed);
        if ((++mine[static_cast<size_t>(t)] & 15) == 0) c.Service(0);
        auto const limit = Clock::now() + std::chrono::seconds(10);
        while (total.load(std::memory_order_relaxed) - meter.count.load(std::memory_order_relaxed) >
                   ahead * static_cast<uint64_t>(connections) &&
               Clock::now() < limit)
          c.Service(1);
        return true;
      },
      seconds, size <= 1000 ? 5000000 : 20000);
  // The clients keep servicing their hosts (acknowledgements, retransmissions) until all arrived.
  std::atomic<bool> done{false};
  std::vector<std::thread> pumps;
  for (auto& c : clients)
    pumps.emplace_back([&done, client = c.get()] {
      while (!done.load()) client->Service(1);
    });
  Rate const rate = meter.Finish(0, sent, relay != nullptr ? 5000 : 2000);
  done = true;
  for (auto& p : pumps) p.join();
  return rate;
}
#else
constexpr bool k_HAVE_ENET = false;
Latency EnetPingPong(uint32_t, Relay*) { return {}; }
Rate EnetOneWay(uint32_t, int, Relay*, double, uint32_t) { return {}; }
#endif

// ---------------------------------------------------------------------------------------------
// The table

std::string Fixed(double v, int digits) {
  char b[32];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

std::string Ratio(double a, double b) { return b > 0 && a > 0 ? Fixed(a / b, 2) : "-"; }

std::string Count(double v) {
  if (v <= 0) return "-";
  if (v >= 1e6) return Fixed(v / 1e6, 2) + "M";
  if (v >= 1e4) return Fixed(v / 1e3, 1) + "k";
  return Fixed(v, 0);
}

void Header() {
  std::printf("| row | module | raw UDP | ENet | module / UDP | module / ENet |\n");
  std::printf("|---|---|---|---|---|---|\n");
}

void Row(std::string const& label, std::string const& m, std::string const& u, std::string const& e,
         std::string const& ru, std::string const& re) {
  std::printf("| %s | %s | %s | %s | %s | %s |\n", label.c_str(), m.c_str(), u.c_str(), k_HAVE_ENET ? e.c_str() : "n/a",
              ru.c_str(), k_HAVE_ENET ? re.c_str() : "n/a");
  std::fflush(stdout);
}

void LatencyRows(std::string const& label, uint32_t size, Relay* (*make)()) {
  std::unique_ptr<Relay> r1(make ? make() : nullptr);
  Latency const m = ModulePingPong(size, r1.get());
  std::unique_ptr<Relay> r2(make ? make() : nullptr);
  Latency const u = UdpPingPong(size, r2.get());
  std::unique_ptr<Relay> r3(make ? make() : nullptr);
  Latency const e = EnetPingPong(size, r3.get());
  Row(label + " p50 (us)", Fixed(m.median, 0), Fixed(u.median, 0), Fixed(e.median, 0), Ratio(m.median, u.median),
      Ratio(m.median, e.median));
  Row(label + " p99 (us)", Fixed(m.p99, 0), Fixed(u.p99, 0), Fixed(e.p99, 0), Ratio(m.p99, u.p99),
      Ratio(m.p99, e.p99));
}

Relay* Loss1() { return new Relay(0.01, 1000, 24); }
Relay* Loss5() { return new Relay(0.05, 1000, 24); }

// ---------------------------------------------------------------------------------------------
// Paced traffic: the processor time that messages at a fixed rate cost
//
// A sender and a receiver run as two processes of their own (this program started again in a
// child role), so that each one's processor time is its own and nothing else of the benchmark
// runs beside them. Through pipes to the parent they learn each other's ports and ids; the
// parent then starts the phase, ends it after its time, and collects from each the processor
// time it spent in between, and from the receiver what arrived. The sender sends each message
// at its time (a sleep to an absolute deadline between messages); rate 0 is a connection left
// idle. The module's two processes hold an endpoint each, joined by a stream and a pair of
// sockets as the other rows are; ENet's hold a host each, plain UDP's a socket each.

// The parent's words, beyond any port or id that the steps of joining carry.
enum PacedWord : uint64_t { k_READY = uint64_t{1} << 40, k_START = uint64_t{2} << 40, k_STOP = uint64_t{3} << 40 };

void Put(int fd, uint64_t v) {
  if (::write(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) std::exit(1);
}

uint64_t Get(int fd) {
  uint64_t v = 0;
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t const n = ::read(fd, reinterpret_cast<char*>(&v) + got, sizeof v - got);
    if (n <= 0) std::exit(1);  // the parent has gone
    got += static_cast<size_t>(n);
  }
  return v;
}

uint64_t ProcessCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A child's side of the pipes: the parent's words come in on `in`, its own go out on `out`.
struct ParentLink {
  int in = 3;
  int out = 4;
  // Sends one value and answers the other process's value of the same step.
  uint64_t Swap(uint64_t mine) {
    Put(out, mine);
    return Get(in);
  }
  // Ready, then the phase between the parent's start and stop; `run` is the sender's part (it
  // returns at the phase's end). Reports the processor time spent and `received()`.
  template <class Run, class Received>
  void Phase(Run run, Received received) {
    Put(out, k_READY);
    if (Get(in) != k_START) std::exit(1);
    uint64_t const cpu0 = ProcessCpuNs();
    run();
    if (Get(in) != k_STOP) std::exit(1);
    Put(out, ProcessCpuNs() - cpu0);
    Put(out, received());
  }
};

// Calls send() once per message at `rate` a second for `seconds`; at rate 0 it only waits.
void Pace(uint32_t rate, double seconds, std::function<void()> const& send,
          std::function<void(timespec const&)> const& waitUntil) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  auto at = [&start](uint64_t ns) {
    uint64_t const t = static_cast<uint64_t>(start.tv_sec) * 1000000000u + static_cast<uint64_t>(start.tv_nsec) + ns;
    return timespec{static_cast<time_t>(t / 1000000000u), static_cast<long>(t % 1000000000u)};
  };
  uint64_t const total = static_cast<uint64_t>(seconds * 1e9);
  if (rate == 0) {
    waitUntil(at(total));
    return;
  }
  uint64_t const count = static_cast<uint64_t>(seconds * rate);
  for (uint64_t i = 0; i < count; ++i) {
    waitUntil(at(i * 1000000000u / rate));
    send();
  }
}

void SleepUntil(timespec const& t) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

void PacedModule(bool sending, uint32_t size, uint32_t rate, double seconds) {
  ParentLink link;
  Meter meter;
  CountingReceiver receiver(meter);
  QuietOwner owner;
  RealSocket* endpoint = OpenEndpoint(&owner);
  uint16_t const peerPort = static_cast<uint16_t>(link.Swap(endpoint->OwnPort()));
  Distributor* stream = endpoint->FindOrCreateDistributor(Loopback(), htons(peerPort), true);
  stream->SetPeerStreamId(static_cast<uint32_t>(link.Swap(stream->OwnId())));
  stream->SetPeerVersion(Distributor::k_VERSION_101);
  auto* socket = new BenchSocket();
  JoinSocket(socket, stream, static_cast<uint32_t>(link.Swap(socket->OwnId())), sending ? nullptr : &receiver);
  std::vector<uint8_t> const message(size, 0xA5);
  link.Phase(
      [&] {
        if (!sending) return;
        Pace(
            rate, seconds, [&] { socket->Send(message.data(), static_cast<int32_t>(size), 1000); }, SleepUntil);
      },
      [&] { return meter.count.load(); });
  socket->Release();
  stream->Release();
  endpoint->Close();
  endpoint->Release();
}

void PacedUdp(bool sending, uint32_t size, uint32_t rate, double seconds) {
  ParentLink link;
  uint16_t port = 0;
  int const fd = UdpSocket(port);
  sockaddr_in const peer = To(static_cast<uint16_t>(link.Swap(port)));
  std::atomic<uint64_t> received{0};
  std::atomic<bool> done{false};
  std::thread reader;
  if (!sending) {
    reader = std::thread([&] {
      uint8_t buf[1000];
      while (!done.load()) {
        if (!Readable(fd, 200)) continue;
        if (::recv(fd, buf, sizeof buf, 0) > 0) received.fetch_add(1);
      }
    });
  }
  std::vector<uint8_t> const message(size, 0xA5);
  link.Phase(
      [&] {
        if (!sending) return;
        Pace(
            rate, seconds,
            [&] {
              for (uint32_t at = 0; at < size; at += 1000)
                ::sendto(fd, message.data() + at, std::min(1000u, size - at), 0,
                         reinterpret_cast<sockaddr const*>(&peer), sizeof peer);
            },
            SleepUntil);
      },
      [&] { return received.load() / ((size + 999) / 1000); });
  done = true;
  if (reader.joinable()) reader.join();
  ::close(fd);
}

#if QX_BENCH_ENET
void PacedEnet(bool sending, uint32_t size, uint32_t rate, double seconds) {
  ParentLink link;
  Meter meter;
  std::vector<uint8_t> const message(size, 0xA5);
  if (!sending) {
    EnetServer server(1, false, 0, &meter);
    (void)link.Swap(server.Port());
    link.Phase([] {}, [&] { return meter.count.load(); });
    return;
  }
  EnetClient client(static_cast<uint16_t>(link.Swap(0)), 0);
  link.Phase(
      [&] {
        // Between messages the host is serviced (acknowledgements, pings) as an ENet program
        // would: once after each send, and while idle with the service call's own wait.
        auto waitUntil = [&](timespec const& t) {
          client.Service(0);
          if (rate != 0) return SleepUntil(t);
          for (;;) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec)) return;
            client.Service(5);
          }
        };
        Pace(
            rate, seconds,
            [&] {
              client.Send(message.data(), size);
              client.Flush();
            },
            waitUntil);
      },
      [] { return uint64_t{0}; });
  // The last messages' acknowledgements, before the connection goes.
  for (int i = 0; i < 20; ++i) client.Service(5);
}
#endif

// What a phase cost: processor time of both processes over the phase's time, and the messages
// that arrived a second.
struct PacedCost {
  double cores = 0;
  double receivedPerSecond = 0;
};

// The parent's part of one phase of `kind` ("module", "udp" or "enet").
PacedCost PacedPhase(char const* self, char const* kind, uint32_t size, uint32_t rate, double seconds) {
  struct Child {
    pid_t pid;
    int to;
    int from;
  };
  std::string const sizeArg = std::to_string(size), rateArg = std::to_string(rate), secondsArg = Fixed(seconds, 3);
  auto spawn = [&](char const* side) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::exit(1);
    pid_t const pid = ::fork();
    if (pid == 0) {
      ::dup2(down[0], 3);
      ::dup2(up[1], 4);
      for (int fd : {down[0], down[1], up[0], up[1]})
        if (fd > 4) ::close(fd);
      ::execl(self, self, "--paced-child", kind, side, sizeArg.c_str(), rateArg.c_str(), secondsArg.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(down[0]);
    ::close(up[1]);
    return Child{pid, down[1], up[0]};
  };
  Child const receiver = spawn("receive");
  Child const sender = spawn("send");
  // The steps of joining: each side's value goes to the other, until both are ready.
  for (;;) {
    uint64_t const fromSender = Get(sender.from), fromReceiver = Get(receiver.from);
    if (fromSender == k_READY && fromReceiver == k_READY) break;
    Put(sender.to, fromReceiver);
    Put(receiver.to, fromSender);
  }
  auto const start = Clock::now();
  Put(receiver.to, k_START);
  Put(sender.to, k_START);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // A little more for the sender's last messages to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Put(sender.to, k_STOP);
  Put(receiver.to, k_STOP);
  double const elapsed = Seconds(Clock::now() - start);
  uint64_t const cpu = Get(sender.from) + Get(receiver.from);
  (void)Get(sender.from);
  uint64_t const received = Get(receiver.from);
  for (Child const& c : {sender, receiver}) {
    ::close(c.to);
    ::close(c.from);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }
  return {double(cpu) * 1e-9 / elapsed, double(received) / elapsed};
}

// The child roles: socket_bench --paced-child KIND send|receive SIZE RATE SECONDS
int PacedChild(int argc, char** argv) {
  if (argc < 7) return 2;
  std::string const kind = argv[2];
  bool const sending = std::strcmp(argv[3], "send") == 0;
  uint32_t const size = static_cast<uint32_t>(std::atoi(argv[4]));
  uint32_t const rate = static_cast<uint32_t>(std::atoi(argv[5]));
  double const seconds = std::atof(argv[6]);
  if (kind == "module") {
    PacedModule(sending, size, rate, seconds);
  } else if (kind == "udp") {
    PacedUdp(sending, size, rate, seconds);
  } else {
#if QX_BENCH_ENET
    if (enet_initialize() != 0) return 1;
    PacedEnet(sending, size, rate, seconds);
    enet_deinitialize();
#endif
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--paced-child") == 0) return PacedChild(argc, argv);
  g_seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;
  g_group = argc > 2 ? argv[2] : nullptr;
#if QX_BENCH_ENET
  if (enet_initialize() != 0) {
    std::fprintf(stderr, "ENet does not start\n");
    return 1;
  }
#endif
  std::printf("socket_bench: two endpoints on 127.0.0.1 (protocol 0x101, coalescing on, windows %u in the\n"
              "throughput rows), plain UDP and %s, %.1f s per throughput run\n\n",
              k_WINDOW, k_HAVE_ENET ? "ENet's reliable channel" : "no ENet (built without libenet-dev)", g_seconds);
  Header();

  if (Want("pingpong")) {
    LatencyRows("ping-pong 64 B", 64, nullptr);
    LatencyRows("ping-pong 1000 B", 1000, nullptr);
  }

  for (uint32_t size : {64u, 1000u}) {
    if (!Want("oneway")) break;
    Rate const m = ModuleOneWay(size, 1, nullptr, g_seconds);
    Rate const u = UdpOneWay(size, 1, nullptr, g_seconds);
    Rate const e = EnetOneWay(size, 1, nullptr, g_seconds, 0);
    std::string label = "one way " + std::to_string(size) + " B (msg/s)";
    Row(label, Count(m.perSecond), Count(u.perSecond), Count(e.perSecond), Ratio(m.perSecond, u.perSecond),
        Ratio(m.perSecond, e.perSecond));
    if (size == 1000) {
      Rate const e1000 = EnetOneWay(size, 1, nullptr, g_seconds, 1000);
      Row("one way 1000 B, ENet/1000 (msg/s)", Count(m.perSecond), Count(u.perSecond), Count(e1000.perSecond),
          Ratio(m.perSecond, u.perSecond), Ratio(m.perSecond, e1000.perSecond));
    }
    auto perMillion = [](Rate const& r) { return r.delivered > 0 ? r.cpuSeconds * 1e6 / double(r.delivered) : 0; };
    auto switches = [](Rate const& r) { return r.delivered > 0 ? r.contextSwitches / double(r.delivered) : 0; };
    Row("CPU s per million " + std::to_string(size) + "-B messages", Fixed(perMillion(m), 2), Fixed(perMillion(u), 2),
        Fixed(perMillion(e), 2), Ratio(perMillion(m), perMillion(u)), Ratio(perMillion(m), perMillion(e)));
    Row("context switches per " + std::to_string(size) + "-B message", Fixed(switches(m), 3), Fixed(switches(u), 3),
        Fixed(switches(e), 3), "-", "-");
  }

  for (uint32_t size : {100000u, 1000000u}) {
    if (!Want("bulk")) break;
    Rate const m = ModuleOneWay(size, 1, nullptr, g_seconds);
    Rate const u = UdpOneWay(size, 1, nullptr, g_seconds);
    Rate const e = EnetOneWay(size, 1, nullptr, g_seconds, 0);
    Rate const e1000 = EnetOneWay(size, 1, nullptr, g_seconds, 1000);
    auto mbs = [size](Rate const& r) { return r.perSecond * size / 1e6; };
    std::string label = "bulk " + std::string(size == 100000 ? "100 kB" : "1 MB") + " (MB/s)";
    Row(label, Fixed(mbs(m), 1), Fixed(mbs(u), 1), Fixed(mbs(e), 1), Ratio(mbs(m), mbs(u)), Ratio(mbs(m), mbs(e)));
    Row(label + ", ENet/1000", Fixed(mbs(m), 1), Fixed(mbs(u), 1), Fixed(mbs(e1000), 1), Ratio(mbs(m), mbs(u)),
        Ratio(mbs(m), mbs(e1000)));
  }

  double moduleOne = 0;
  for (int n : {1, 10, 100}) {
    if (!Want("connections")) break;
    Rate const m = ModuleOneWay(64, n, nullptr, g_seconds);
    Rate const u = UdpOneWay(64, n, nullptr, g_seconds);
    Rate const e = EnetOneWay(64, n, nullptr, g_seconds, 0);
    if (n == 1) moduleOne = m.perSecond;
    std::string label = std::to_string(n) + (n == 1 ? " connection" : " connections") + ", 64 B (msg/s)";
    if (n > 1) label += "; module " + Ratio(m.perSecond, moduleOne) + " of 1";
    Row(label, Count(m.perSecond), Count(u.perSecond), Count(e.perSecond), Ratio(m.perSecond, u.perSecond),
        Ratio(m.perSecond, e.perSecond));
  }

  struct Lossy {
    char const* name;
    Relay* (*make)();
  };
  for (Lossy const& l : {Lossy{"1 % loss", Loss1}, Lossy{"5 % loss", Loss5}}) {
    if (!Want("relay")) break;
    std::unique_ptr<Relay> r1(l.make());
    Rate const m = ModuleOneWay(1000, 1, r1.get(), g_seconds);
    std::unique_ptr<Relay> r2(l.make());
    Rate const u = UdpOneWay(1000, 1, r2.get(), g_seconds);
    std::unique_ptr<Relay> r3(l.make());
    Rate const e = EnetOneWay(1000, 1, r3.get(), g_seconds, 0);
    std::string const prefix = std::string("relay ") + l.name + ", 1 ms: ";
    Row(prefix + "one way 1000 B (msg/s)", Count(m.perSecond), Count(u.perSecond), Count(e.perSecond),
        Ratio(m.perSecond, u.perSecond), Ratio(m.perSecond, e.perSecond));
    LatencyRows(prefix + "ping-pong 64 B", 64, l.make);
  }

  struct Paced {
    uint32_t size;
    uint32_t rate;
  };
  for (Paced const& p : {Paced{64, 0}, Paced{64, 1000}, Paced{64, 5000}, Paced{64, 20000}, Paced{1000, 1000},
                         Paced{1000, 5000}, Paced{1000, 20000}}) {
    if (!Want("paced")) break;
    PacedCost const m = PacedPhase("/proc/self/exe", "module", p.size, p.rate, g_seconds);
    PacedCost const u = PacedPhase("/proc/self/exe", "udp", p.size, p.rate, g_seconds);
    PacedCost const e = k_HAVE_ENET ? PacedPhase("/proc/self/exe", "enet", p.size, p.rate, g_seconds) : PacedCost{};
    std::string label = p.rate == 0 ? "paced: idle, connected: cores used"
                                    : "paced " + std::to_string(p.size) + " B at " + Count(p.rate) + "/s: cores used";
    if (m.receivedPerSecond < 0.95 * p.rate) label += "; module received only " + Count(m.receivedPerSecond) + "/s";
    Row(label, Fixed(m.cores, 3), Fixed(u.cores, 3), Fixed(e.cores, 3), Ratio(m.cores, u.cores), Ratio(m.cores, e.cores));
  }

#if QX_BENCH_ENET
  enet_deinitialize();
#endif
  return 0;
}
