// ctest: lock=udp2343
// ctest: timeout=120
// Broadcast sockets between hosts: three hosts in network namespaces of the test's own on one
// bridge (where namespaces can be made), and two hosts on loopback addresses otherwise. Each host
// is a UDP socket on port 2343 with broadcast allowed; a directory endpoint that is not opened
// lends its broadcast socket, which this test drives as the endpoint's threads would: every
// datagram it sends leaves through the host's socket, every broadcast that arrives is handed to
// it. Delays run on the movable clock.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/endpoint/BroadcastSocket.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
#include "support/clock.h"
#include "support/netns.h"
#include "support/raw_udp_peer.h"

namespace {

// Loopback addresses of this test never meet other programs' where a private network can be had.
[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using Bytes = std::vector<uint8_t>;

constexpr uint16_t k_PORT = 2343;
Bytes const k_HEADER = {0x05, 0x4A, 0x52, 0x44};

Bytes Text(std::string const& s) { return Bytes(s.begin(), s.end()); }

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 5);
  return b;
}

qx::kel::AutoBuffer Buffer(Bytes const& b) {
  qx::kel::AutoBuffer buffer;
  if (!b.empty()) buffer.append(b.data(), b.size());
  return buffer;
}

std::string Dotted(uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  return inet_ntoa(a);
}

class Receiver : public IKovraSocketReceiver {
 public:
  int32_t QueryInterface(_GUID const&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  void Receive(qx::kel::AutoBuffer& message) override {
    Bytes payload(message.data(), message.data() + message.size());
    received.push_back(payload);
    if (onReceive) onReceive(payload);
  }
  void Status(uint32_t, uint32_t, uint32_t) override {}
  void OnAccessTokenChange(IAccessToken const*) override {}

  std::vector<Bytes> received;
  std::function<void(Bytes const&)> onReceive;
};

struct Arrival {
  sockaddr_in from;
  Bytes bytes;
};

// One host: its UDP socket on port 2343 and the broadcast socket of an endpoint that is not
// opened, whose sends the process-wide tap puts on that UDP socket.
class TestHost {
 public:
  explicit TestHost(uint32_t bindAddress) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int one = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(k_PORT);
    local.sin_addr.s_addr = bindAddress;
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    endpoint_ = new RealSocket(true);
    socket_ = new BroadcastSocket(endpoint_, {&sendQueueLock_, &pending_, &sendEvent_});
    Register(endpoint_, fd_);
  }
  ~TestHost() {
    Unregister(endpoint_);
    endpoint_->Close();
    socket_->EndpointClosed();
    endpoint_->Release();
    ::close(fd_);
  }

  bool bound() const { return bound_; }
  int fd() const { return fd_; }
  BroadcastSocket& socket() { return *socket_; }

  // One round of the endpoint's send thread.
  bool SendRound() {
    qx::kel::CriticalSectionLock hold(sendQueueLock_);
    bool const more = pending_ != 0 && socket_->SendQueued(false);
    pending_ = more ? 1 : 0;
    return more;
  }

  // What the endpoint's receive thread does with what arrives within waitMs of real time;
  // everything that arrived is kept in arrivals.
  void Pump(int waitMs) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, waitMs) <= 0) return;
    for (;;) {
      uint8_t buffer[1000];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) return;
      arrivals.push_back({from, Bytes(buffer, buffer + n)});
      if (n > 3 && buffer[0] == 0x05) socket_->ReceiveBroadcast(buffer, static_cast<uint32_t>(n), from.sin_addr.s_addr);
    }
  }

  // Sends bytes straight from the host's socket.
  void SendRaw(uint32_t address, Bytes const& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(k_PORT);
    to.sin_addr.s_addr = address;
    (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::vector<Arrival> arrivals;
  // Destinations and virtual times (ms) of what the broadcast socket sent.
  static std::vector<std::pair<sockaddr_in, uint32_t>> Sent(RealSocket* endpoint);
  RealSocket* endpoint() { return endpoint_; }

 private:
  struct Routes {
    std::mutex lock;
    std::map<RealSocket*, int> fds;
    std::map<RealSocket*, std::vector<std::pair<sockaddr_in, uint32_t>>> sent;
  };
  static Routes& routes() {
    static Routes r;
    return r;
  }
  static bool Tap(void*, RealSocket* from, sockaddr_in const& to, uint8_t const* bytes, uint32_t length) {
    Routes& r = routes();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.fds.find(from);
    if (it == r.fds.end()) return true;
    r.sent[from].push_back({to, RealSocket::RetryClockMilli()});
    (void)::sendto(it->second, bytes, length, 0, reinterpret_cast<sockaddr const*>(&to), sizeof to);
    return true;
  }
  static void Register(RealSocket* endpoint, int fd) {
    Routes& r = routes();
    bool first;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      first = r.fds.empty();
      r.fds[endpoint] = fd;
    }
    // The tap is called under the endpoint's own tap lock, which is therefore never taken under ours.
    if (first) RealSocketTesting::SetSendTap(&Tap, nullptr);
  }
  static void Unregister(RealSocket* endpoint) {
    Routes& r = routes();
    bool last;
    {
      std::lock_guard<std::mutex> guard(r.lock);
      r.fds.erase(endpoint);
      r.sent.erase(endpoint);
      last = r.fds.empty();
    }
    if (last) RealSocketTesting::SetSendTap(nullptr, nullptr);
  }

  int fd_;
  bool bound_;
  RealSocket* endpoint_;
  qx::kel::CriticalSection sendQueueLock_;
  uint8_t pending_ = 0;
  qx::kel::osdep::Event sendEvent_{true, false};
  BroadcastSocket* socket_;
};

std::vector<std::pair<sockaddr_in, uint32_t>> TestHost::Sent(RealSocket* endpoint) {
  Routes& r = routes();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.sent[endpoint];
}

// Replies that reached a host: good broadcast datagrams from another address at port 2343.
std::vector<Arrival> RepliesAt(TestHost& host, uint32_t own) {
  std::vector<Arrival> replies;
  for (Arrival const& a : host.arrivals) {
    bool const tagged = a.bytes.size() >= 4 && std::equal(k_HEADER.begin(), k_HEADER.end(), a.bytes.begin());
    if (tagged && a.from.sin_addr.s_addr != own && ntohs(a.from.sin_port) == k_PORT) replies.push_back(a);
  }
  return replies;
}

// ---------------------------------------------------------------------------------------------
// Three hosts on one bridge, each a child process in its own namespace.

constexpr int k_HOSTS = 3;
// A further address of host 0.
char const* const k_ALIAS = "10.213.0.101";

// What a host tells the test, one fact a line.
void Report(int fd, std::string const& line) {
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

std::string ReadAll(int fd) {
  std::string all;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return all;
}

// Host 0: broadcasts, then collects the replies of the others.
void RunSender(TestNetwork const& net, int report, int go) {
  qx::test::VirtualClock clock;
  Receiver receiver;  // outlives the host, which lets it go when it closes
  TestHost host(0);
  if (!host.bound()) return Report(report, "unbound");
  host.socket().SetReceiver(&receiver);
  Report(report, "ready");
  char start;
  if (::read(go, &start, 1) != 1) return;

  Report(report, "rc996 " + std::to_string(host.socket().sendBroadcast(Buffer(Pattern(996)))));
  Report(report, "rc997 " + std::to_string(host.socket().sendBroadcast(Buffer(Pattern(997)))));
  host.SendRaw(INADDR_BROADCAST, {0x05, 0x4A, 0x52, 0x45, 'b', 'a', 'd'});
  // A broadcast from this host's further address comes back to it too.
  {
    int alias = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    int one = 1;
    (void)::setsockopt(alias, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(k_ALIAS);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(k_PORT);
    to.sin_addr.s_addr = INADDR_BROADCAST;
    Bytes const datagram = {0x05, 0x4A, 0x52, 0x44, 'a', 'l', 'i', 'a', 's'};
    if (::bind(alias, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::sendto(alias, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
      Report(report, "alias not sent");
    ::close(alias);
  }
  host.socket().sendBroadcast(Buffer(Text("hello")));
  host.socket().sendBroadcast(Buffer(Text("done")));
  uint32_t const own = net.addressOf(0);
  for (int round = 0; round < 3000 && RepliesAt(host, own).size() < k_HOSTS - 1; ++round) {
    clock.advanceMs(1);
    host.SendRound();
    host.Pump(1);
  }
  for (Arrival const& a : RepliesAt(host, own)) {
    Report(report, "reply " + Dotted(a.from.sin_addr.s_addr) + " " + std::to_string(ntohs(a.from.sin_port)) + " " +
                       std::string(a.bytes.begin() + 4, a.bytes.end()));
  }
  int echoes = 0;
  for (Arrival const& a : host.arrivals)
    echoes += a.from.sin_addr.s_addr == own || a.from.sin_addr.s_addr == inet_addr(k_ALIAS) ? 1 : 0;
  Report(report, "echoes " + std::to_string(echoes));
  // The replies are broadcast datagrams too: they, and only they, reach the receiver.
  for (Bytes const& payload : receiver.received) Report(report, "handed " + std::string(payload.begin(), payload.end()));
  for (auto const& [to, when] : TestHost::Sent(host.endpoint()))
    Report(report, "sent " + Dotted(to.sin_addr.s_addr) + " " + std::to_string(ntohs(to.sin_port)));
}

// Hosts 1 and 2: hand what arrives to the receiver, which answers "hello".
void RunResponder(TestNetwork const& net, int index, int report) {
  qx::test::VirtualClock clock;
  Receiver receiver;
  TestHost host(0);
  if (!host.bound()) return Report(report, "unbound");
  uint32_t queuedAt = 0;
  bool done = false;
  receiver.onReceive = [&](Bytes const& payload) {
    if (payload == Text("hello")) {
      queuedAt = RealSocket::RetryClockMilli();
      Report(report, "replyrc " +
                         std::to_string(host.socket().sendUnicastReply(Buffer(Text("from " + std::to_string(index))))));
    }
    if (payload == Text("done")) done = true;
  };
  host.socket().SetReceiver(&receiver);
  Report(report, "ready");
  // Until "done" has arrived and the reply has left.
  for (int round = 0; round < 5000; ++round) {
    if (done && BroadcastSocketTesting::QueueLength(host.socket()) == 0 && !TestHost::Sent(host.endpoint()).empty())
      break;
    clock.advanceMs(1);
    host.SendRound();
    host.Pump(1);
  }
  for (Bytes const& payload : receiver.received) {
    Report(report, "got " + std::to_string(payload.size()) + " " +
                       (payload == Pattern(996) ? std::string("pattern") : std::string(payload.begin(), payload.end())));
  }
  for (auto const& [to, when] : TestHost::Sent(host.endpoint())) {
    Report(report, "sent " + Dotted(to.sin_addr.s_addr) + " " + std::to_string(ntohs(to.sin_port)) + " after " +
                       std::to_string(when - queuedAt));
  }
  (void)net;
}

std::vector<std::string> Lines(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(std::vector<std::string> const& lines, std::string const& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(BroadcastHosts, ThreeHostsOnOneBridge) {
  TestNetwork net(k_HOSTS);
  if (!net.ok()) GTEST_SKIP() << net.error();
  ASSERT_TRUE(net.addAddress(0, k_ALIAS));

  struct Child {
    pid_t pid = -1;
    int report = -1;
    std::string text;
  };
  Child children[k_HOSTS];
  int goPipe[2];
  ASSERT_EQ(::pipe(goPipe), 0);
  for (int i = 0; i < k_HOSTS; ++i) {
    int reportPipe[2];
    ASSERT_EQ(::pipe(reportPipe), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(30);  // a stuck host never outlives the test
      ::close(reportPipe[0]);
      ::close(goPipe[1]);
      if (!TestNetwork::Enter(net.nameOf(i))) {
        Report(reportPipe[1], "no namespace");
        ::_exit(1);
      }
      // This host's addresses are those of its namespace.
      qx::kel::osdep::HostInfoTesting::Discard();
      BindAddressTesting::ForgetHostIPAddress();
      if (i == 0) {
        RunSender(net, reportPipe[1], goPipe[0]);
      } else {
        RunResponder(net, i, reportPipe[1]);
      }
      ::_exit(0);
    }
    ::close(reportPipe[1]);
    children[i].pid = pid;
    children[i].report = reportPipe[0];
  }
  ::close(goPipe[0]);

  // Every host is ready (bound) before the first broadcast.
  bool entered = true;
  for (Child& c : children) {
    std::string line;
    char ch;
    while (::read(c.report, &ch, 1) == 1 && ch != '\n') line += ch;
    if (line == "no namespace") {
      entered = false;
    } else {
      EXPECT_EQ(line, "ready");
    }
  }
  if (entered) (void)!::write(goPipe[1], "g", 1);
  ::close(goPipe[1]);
  for (Child& c : children) {
    c.text = ReadAll(c.report);
    ::close(c.report);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    if (entered) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  if (!entered) GTEST_SKIP() << "a process cannot enter the test's namespaces";

  std::vector<std::string> const sender = Lines(children[0].text);
  SCOPED_TRACE("sender:\n" + children[0].text);
  EXPECT_TRUE(Has(sender, "rc996 0"));
  EXPECT_FALSE(Has(sender, "alias not sent"));
  EXPECT_FALSE(Has(sender, "handed alias"));
  EXPECT_TRUE(Has(sender, "rc997 " + std::to_string(E_FAIL)));
  // Its own broadcasts came back to it (the echo, from both of its addresses) and none was
  // handed to its receiver.
  EXPECT_FALSE(Has(sender, "echoes 0"));
  int handed = 0;
  for (std::string const& line : sender) handed += line.rfind("handed ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(handed, k_HOSTS - 1);
  for (int i = 1; i < k_HOSTS; ++i) {
    EXPECT_TRUE(Has(sender, "reply " + TestNetwork::AddressText(i) + " 2343 from " + std::to_string(i)));
    EXPECT_TRUE(Has(sender, "handed from " + std::to_string(i)));
  }
  int broadcasts = 0;
  for (std::string const& line : sender) broadcasts += line == "sent 255.255.255.255 2343" ? 1 : 0;
  EXPECT_EQ(broadcasts, 3);

  for (int i = 1; i < k_HOSTS; ++i) {
    std::vector<std::string> const responder = Lines(children[i].text);
    SCOPED_TRACE("host " + std::to_string(i) + ":\n" + children[i].text);
    // Exactly the tagged broadcasts (those through the broadcast socket in order); the one with a
    // wrong magic was dropped. To them, host 0's further address is another host's.
    std::vector<std::string> got;
    for (std::string const& line : responder)
      if (line.rfind("got ", 0) == 0 && line != "got 5 alias") got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{"got 996 pattern", "got 5 hello", "got 4 done"}));
    EXPECT_TRUE(Has(responder, "got 5 alias"));
    EXPECT_TRUE(Has(responder, "replyrc 0"));
    // The reply went to the sender's address at the own port within its delay of under 100 ms.
    bool replied = false;
    for (std::string const& line : responder) {
      std::string const prefix = "sent " + TestNetwork::AddressText(0) + " 2343 after ";
      if (line.rfind(prefix, 0) == 0) {
        replied = true;
        EXPECT_LT(std::stoul(line.substr(prefix.size())), 100u);
      }
    }
    EXPECT_TRUE(replied);
  }
}

// ---------------------------------------------------------------------------------------------
// Two hosts on loopback addresses: the broadcast destination is the other host's address, and no
// sender counts as this host (both are).

TEST(BroadcastHosts, TwoHostsOnLoopback) {
  uint32_t const a = inet_addr("127.0.0.2");
  uint32_t const b = inet_addr("127.0.0.3");
  qx::test::VirtualClock clock;
  struct Seams {
    Seams() { BroadcastSocketTesting::SetOwnHostTest([](uint32_t) { return false; }); }
    ~Seams() {
      BroadcastSocketTesting::SetOwnHostTest(nullptr);
      BroadcastSocketTesting::SetBroadcastDestination(INADDR_BROADCAST);
    }
  } seams;
  Receiver atSecond;  // outlives the hosts
  BroadcastSocketTesting::SetBroadcastDestination(b);
  TestHost first(a);
  BroadcastSocketTesting::SetBroadcastDestination(INADDR_BROADCAST);
  TestHost second(b);
  ASSERT_TRUE(first.bound() && second.bound());

  uint32_t queuedAt = 0;
  atSecond.onReceive = [&](Bytes const&) {
    queuedAt = RealSocket::RetryClockMilli();
    EXPECT_EQ(second.socket().sendUnicastReply(Buffer(Text("back"))), S_OK);
  };
  ASSERT_EQ(second.socket().SetReceiver(&atSecond), S_OK);

  EXPECT_EQ(first.socket().sendBroadcast(Buffer(Pattern(997))), E_FAIL);
  first.SendRaw(b, {0x05, 0x4A, 0x52, 0x45, 'b', 'a', 'd'});
  ASSERT_EQ(first.socket().sendBroadcast(Buffer(Pattern(996))), S_OK);
  for (int round = 0; round < 3000 && RepliesAt(first, a).empty(); ++round) {
    clock.advanceMs(1);
    first.SendRound();
    second.SendRound();
    second.Pump(1);
    first.Pump(0);
  }
  EXPECT_EQ(atSecond.received, (std::vector<Bytes>{Pattern(996)}));
  std::vector<Arrival> const replies = RepliesAt(first, a);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].from.sin_addr.s_addr, b);
  EXPECT_EQ(ntohs(replies[0].from.sin_port), k_PORT);
  EXPECT_EQ(replies[0].bytes, (Bytes{0x05, 0x4A, 0x52, 0x44, 'b', 'a', 'c', 'k'}));
  std::vector<std::pair<sockaddr_in, uint32_t>> const sent = TestHost::Sent(second.endpoint());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(sent[0].second - queuedAt, 100u);
  EXPECT_EQ(second.socket().ClearReceiver(&atSecond), S_OK);
}

}  // namespace
