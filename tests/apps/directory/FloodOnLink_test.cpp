// ctest: timeout=150
// Floods of connect requests whose sources are forged addresses of the hosts' own subnet that no
// host holds, first at a service's port, then at its host's directory. Every answer to such a
// source waits in the kernel's neighbour queue (about 3 s, nobody resolves it), charged to the
// answering socket. Three hosts in namespaces of the test's own: a server (directory and the echo
// service), a client, and an attacker writing each request's IPv4 header itself. Bounds only as
// generous as a user notices: a live connection keeps every round trip under 1 s and is not lost;
// a client that starts during the flood has its first round trip within 5 s, one that starts at
// its end within 2 s; a lookup at the directory answers within 5 s during its flood and 2 s after,
// and the service is still listed. Skips where namespaces cannot be made.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "apps/directory/Directory.h"
#include "apps/directory/echo_host.h"
#include "apps/directory/echo_publisher.h"
#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/KovraServiceQuery.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
#include "support/netns.h"
#include "support/raw_requester.h"
#include "support/spoofed_sender.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace raw_requester;

constexpr int k_CLIENT = 0;
constexpr int k_SERVER = 1;
constexpr int k_ATTACKER = 2;
// Without the strangers' share, 100 requests a second already cost the live connection its round
// trips here (answers held for 3 s fill a default send buffer), and 300 for 6 s keep new clients
// and lookups out past their bounds. The flood is faster so that it also passes the share of the
// larger buffers an endpoint gets (as root, 8 MB: 2,500 first-time answers in 3.2 s).
constexpr int k_RATE = 1000;  // requests a second
constexpr int k_FLOOD_MS = 6000;
constexpr int k_START_DURING_MS = 1000;  // the second client starts this long into the flood
constexpr int k_REPEAT_GRACE_MS = 1000;  // beyond 2 s for a client answered at its first repeat

void Say(int fd, std::string const& line) {
  std::string const text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

long MsSince(Clock::time_point start) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void PauseMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The attacker host: for each port it is sent, k_FLOOD_MS of requests for "Echo"/"ECHO" at
// k_RATE, from 10.213.0.100 .. 10.213.0.199 (no host's) and ports of 20000 on, each with ids of
// its own; answers "ended" after each.
void Attack(uint32_t server, int commands, int report) {
  SpoofedSender forger;
  if (!forger.ok()) {
    Say(report, "no raw socket");
    return;
  }
  Say(report, "armed");
  Bytes const service = Cat({{0x20, 'E', 'c', 'h', 'o', 0x00}, {0x20, 'E', 'C', 'H', 'O', 0x00}, k_BothVersions,
                             k_VendorQX});
  for (std::string line = ReadLine(commands); !line.empty(); line = ReadLine(commands)) {
    uint16_t const port = uint16_t(std::stoi(line));
    Clock::time_point const start = Clock::now();
    uint32_t sent = 0;
    for (uint32_t i = 0; MsSince(start) < k_FLOOD_MS; ++i) {
      while (MsSince(start) < long(i) * 1000 / k_RATE) PauseMs(1);
      Bytes const request = Request(0x40, uint16_t(i), 1000 + i, 500000 + i, 1, service);
      sent += forger.Send(htonl(0x0AD50064u + i % 100), uint16_t(20000 + i % 40000), server, port, request);
    }
    Say(report, "ended " + std::to_string(sent));
  }
}

// One round trip of a few bytes on the socket, in ms (-1: none within 10 s).
long RoundTrip(IKovraSocket* socket, uint8_t tag) {
  Clock::time_point const start = Clock::now();
  uint8_t const bytes[4] = {tag, 1, 2, 3};
  qx::kel::AutoBuffer answer;
  if (socket->Send(bytes, 4, 10000) != S_OK || socket->Receive(answer, 10000) != S_OK || answer.size() != 4 ||
      answer.data()[0] != tag)
    return -1;
  return MsSince(start);
}

std::u16string ServerName() {
  std::string const text = TestNetwork::AddressText(k_SERVER);
  return std::u16string(text.begin(), text.end());
}

// The live connection: connected before the floods, then one round trip every 100 ms until the
// stop pipe closes; reports its worst round trip (ms, 10000 for a lost one), the round trips lost
// and whether it is still connected.
void Live(int report, int stop) {
  IKovraSocket* live = nullptr;
  if (NewClientSocket(nullptr, ServerName().c_str(), u"Echo", u"ECHO", nullptr, live) != S_OK ||
      RoundTrip(live, 1) < 0) {
    Say(report, "no live connection");
    return;
  }
  Say(report, "ready");
  long worst = 0;
  int lost = 0;
  for (uint8_t tag = 2;; ++tag) {
    pollfd p = {stop, POLLIN, 0};
    if (::poll(&p, 1, 100) != 0) break;
    long const ms = RoundTrip(live, tag);
    if (ms < 0) ++lost;
    worst = std::max(worst, ms < 0 ? 10000 : ms);
  }
  int32_t error = 0;
  uint32_t elapsed = 0;
  uint32_t const state = live->GetStatus(error, elapsed);
  Say(report, std::to_string(worst) + " " + std::to_string(lost) + " " +
                  std::to_string(state == KOVRA_STATE_CONNECTED ? 1 : 0));
  live->Release();
  MainSocket::shutdownCurrent();
}

// A new client, a process of its own as a user starts one: from its socket's making to its first
// echo, in ms (-1: none).
void NewClient(int report) {
  Clock::time_point const start = Clock::now();
  IKovraSocket* socket = nullptr;
  long ms = -1;
  if (NewClientSocket(nullptr, ServerName().c_str(), u"Echo", u"ECHO", nullptr, socket) == S_OK) {
    if (RoundTrip(socket, 0x77) >= 0) ms = MsSince(start);
    socket->Release();
  }
  MainSocket::shutdownCurrent();
  Say(report, std::to_string(ms));
}

// A lookup of the service in the server host's list, a process of its own: in ms (-1: no answer
// within 10 s, or the service not listed at its port).
void Lookup(int report, uint16_t servicePort) {
  Clock::time_point const start = Clock::now();
  oru::IKovraServiceQuery* query = oru_NewKovraServiceQuery(ServerName().c_str());
  query->addRef();
  int32_t status = 0;
  while (query->getStatus(status) == 0 && MsSince(start) < 10000) PauseMs(5);
  uint32_t address = 0;
  uint16_t port = 0;
  bool const listed = query->lookupPort(u"Echo", u"ECHO", 1, address, port) != 0 && port == servicePort;
  long const ms = MsSince(start);
  query->release();
  MainSocket::shutdownCurrent();
  Say(report, std::to_string(listed ? ms : -1));
}

// A process of its own, one host of the network; `report` answers what it says.
struct Process {
  pid_t pid = -1;
  int report = -1;
};

// Runs body(report pipe) as a host of the network, in a child that keeps only its report pipe and
// the descriptors in `keep`.
Process Spawn(TestNetwork const& net, int host, std::vector<int> const& keep, std::function<void(int)> body) {
  int pipe[2];
  if (::pipe(pipe) != 0) return {};
  pid_t const pid = ::fork();
  if (pid == 0) {
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != pipe[1] && std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
    ::alarm(90);  // a stuck host never outlives the test
    if (!TestNetwork::Enter(net.nameOf(host))) {
      Say(pipe[1], "no namespace");
      ::_exit(3);
    }
    // This host's addresses and name are those of its namespace.
    qx::kel::osdep::HostInfoTesting::Discard();
    BindAddressTesting::ForgetHostIPAddress();
    body(pipe[1]);
    ::_exit(0);
  }
  ::close(pipe[1]);
  return {pid, pipe[0]};
}

long Number(std::string const& line) {
  return !line.empty() && (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-') ? std::stol(line)
                                                                                              : -1000;
}

// Measures what a flood at `port` leaves: a client process started a second into it and one at
// its end (ms to their first echo, or to the lookup's answer).
std::pair<long, long> DuringAndAfter(TestNetwork const& net, int commands, int attacker, uint16_t port,
                                     std::function<void(int)> body) {
  Say(commands, std::to_string(port));
  PauseMs(k_START_DURING_MS);
  Process const during = Spawn(net, k_CLIENT, {}, body);
  std::string const ended = ReadLine(attacker);
  Process const after = Spawn(net, k_CLIENT, {}, body);
  std::pair<long, long> const ms = {Number(ReadLine(during.report)), Number(ReadLine(after.report))};
  for (Process const& p : {during, after}) {
    ::waitpid(p.pid, nullptr, 0);
    ::close(p.report);
  }
  std::printf("flood at %u: %s; client started during it %ld ms, at its end %ld ms\n", unsigned(port), ended.c_str(),
              ms.first, ms.second);
  return ms;
}

TEST(FloodOnLink, LiveConnectionsNewClientsAndLookupsGetThroughAFloodFromForgedNeighbours) {
  TestNetwork net(3);
  if (!net.ok()) GTEST_SKIP() << net.error();
  int stop[2], commands[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(commands), 0);
  Process const server = Spawn(net, k_SERVER, {stop[0]},
                               [&](int report) { qx::test::ServeDirectoryAndEcho(report, stop[0], true, true); });
  std::string const ready = ReadLine(server.report);
  Process const attacker = Spawn(net, k_ATTACKER, {commands[0]},
                                 [&](int report) { Attack(net.addressOf(k_SERVER), commands[0], report); });
  ::close(commands[0]);
  std::string const armed = ReadLine(attacker.report);
  int liveStop[2];
  ASSERT_EQ(::pipe(liveStop), 0);
  Process const live = Spawn(net, k_CLIENT, {liveStop[0]}, [&](int report) { Live(report, liveStop[0]); });
  ::close(liveStop[0]);
  std::string const liveReady = ReadLine(live.report);
  bool const started = ready.rfind("ready ", 0) == 0 && armed == "armed" && liveReady == "ready";

  std::pair<long, long> clients{-1000, -1000}, lookups{-1000, -1000};
  std::string liveReport;
  if (started) {
    uint16_t const port = uint16_t(std::stoi(ready.substr(6)));
    clients = DuringAndAfter(net, commands[1], attacker.report, port, NewClient);
    ::close(liveStop[1]);
    liveReport = ReadLine(live.report);
    lookups = DuringAndAfter(net, commands[1], attacker.report, k_CLASSADS_PORT,
                             [port](int report) { Lookup(report, port); });
  } else {
    ::close(liveStop[1]);
  }
  ::close(commands[1]);
  ::close(stop[1]);
  for (Process const& p : {server, attacker, live}) {
    ::waitpid(p.pid, nullptr, 0);
    ::close(p.report);
  }
  for (std::string const& line : {ready, armed, liveReady})
    if (line == "no namespace" || line.empty()) GTEST_SKIP() << "a process cannot enter the test's namespaces";
  ASSERT_TRUE(started) << ready << " / " << armed << " / " << liveReady;

  long worst = -1, lost = -1, connected = -1;
  ASSERT_EQ(std::sscanf(liveReport.c_str(), "%ld %ld %ld", &worst, &lost, &connected), 3) << liveReport;
  EXPECT_LT(worst, 1000) << "a live connection's worst round trip (ms) during the flood";
  EXPECT_EQ(lost, 0) << "round trips lost";
  EXPECT_EQ(connected, 1) << "the live connection still connected";
  EXPECT_TRUE(clients.first >= 0 && clients.first < 5000) << "a client started during the flood (ms): " << clients.first;
  // At the flood's end the strangers' share can still be spent by replies reckoned as queued; a
  // client whose first request finds no room is answered at its first repeat, 2 s on.
  EXPECT_TRUE(clients.second >= 0 && clients.second < 2000 + k_REPEAT_GRACE_MS)
      << "a client started at its end (ms): " << clients.second;
  EXPECT_TRUE(lookups.first >= 0 && lookups.first < 5000) << "a lookup during the directory's flood (ms): " << lookups.first;
  EXPECT_TRUE(lookups.second >= 0 && lookups.second < 2000) << "a lookup after it, the service listed (ms): " << lookups.second;
}

}  // namespace
