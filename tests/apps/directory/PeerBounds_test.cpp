// ctest: threaded
// ctest: timeout=120
// What a peer can make a service's host hold, over the bridge of a private network: the service's
// host (its directory and "Echo"/"ECHO") and a visitor are processes of their own.
// - A forged source floods the service with connect requests on one stream, a new socket id
//   each: the service's host makes a stranger's handful of server sockets at most and asks its
//   publisher no more, while a live client keeps its connection and its round trips, and a new
//   client still connects.
// - A client sends a message longer than the service takes: that socket alone is reset, the
//   service's host hears why, and another socket on the same stream goes on.
// Skips where namespaces cannot be made.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "apps/directory/Directory.h"
#include "apps/directory/echo_publisher.h"
#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/module/kovrasock.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
#include "support/TempRtRoot.h"
#include "support/netns.h"
#include "support/raw_requester.h"
#include "support/report_pipe.h"
#include "support/spoofed_sender.h"

namespace {

using qx::test::ReadLine;
using qx::test::Say;
using raw_requester::Bytes;

constexpr int k_FORGED = 3000;
constexpr int k_ROUND_TRIP_EVERY = 300;
// Packed "Echo" and "ECHO", as written on the wire.
Bytes const k_EchoKey = {0x20, 'E', 'c', 'h', 'o', 0x00, 0x20, 'E', 'C', 'H', 'O', 0x00};

// Counts the publisher's calls and keeps the codes its connections close with.
class CountingEcho : public qx::test::EchoService {
 public:
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override {
    ++calls;
    int32_t const rc = EchoService::NewConnection(socket, receiver);
    if (rc == S_OK) *receiver = new Watching(*receiver, *this);
    return rc;
  }
  std::string Closings() {
    std::lock_guard<std::mutex> g(lock);
    return closings;
  }
  std::atomic<int> calls{0};

 private:
  // Passes everything on to the echo's receiver and notes the closing status.
  class Watching final : public IKovraSocketReceiver {
   public:
    Watching(IKovraSocketReceiver* inner, CountingEcho& owner) : inner_(inner), owner_(owner) {}
    int32_t QueryInterface(_GUID const& iid, void** out) override { return inner_->QueryInterface(iid, out); }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
      uint32_t const left = --refs_;
      if (left == 0) {
        inner_->Release();
        delete this;
      }
      return left;
    }
    void Receive(qx::kel::AutoBuffer& message) override { inner_->Receive(message); }
    void Status(uint32_t state, uint32_t error, uint32_t elapsed) override {
      if (state == KOVRA_STATE_CLOSED) {
        char code[16];
        std::snprintf(code, sizeof code, " 0x%08X", error);
        std::lock_guard<std::mutex> g(owner_.lock);
        owner_.closings += code;
      }
      inner_->Status(state, error, elapsed);
    }
    void OnAccessTokenChange(IAccessToken const* token) override { inner_->OnAccessTokenChange(token); }

   private:
    IKovraSocketReceiver* inner_;
    CountingEcho& owner_;
    std::atomic<uint32_t> refs_{1};
  };
  std::mutex lock;
  std::string closings;
};

// The service's host; once the stop pipe closes it reports how often its publisher was asked and
// the codes its connections closed with.
void Serve(int report, int stop) {
  kvdirectory::Directory directory;
  CountingEcho echo;
  IKovraAd* directoryAd = nullptr;
  IKovraAd* echoAd = nullptr;
  if (KovraAd::newKovraAd(k_CLASSADS_NAME, k_CLASSADS_TYPE, u"", u"", nullptr, 0, &directory, directoryAd) != S_OK ||
      KovraAd::newKovraAd(u"Echo", u"ECHO", u"", u"", nullptr, 0, &echo, echoAd) != S_OK) {
    Say(report, "cannot advertise");
    return;
  }
  Say(report, "ready");
  char c;
  while (::read(stop, &c, 1) == 1) {
  }
  Say(report, "asked " + std::to_string(echo.calls.load()));
  Say(report, "closed" + echo.Closings());
  echoAd->Release();
  directoryAd->Release();
  directory.Close();
  echo.Drop();
  MainSocket::shutdownCurrent();
}

IKovraSocket* ConnectToEcho() {
  std::string const server = TestNetwork::AddressText(0);
  qx::kel::WideString const host(server.c_str());
  IKovraSocket* socket = nullptr;
  if (NewClientSocket(nullptr, host.c_str(), u"Echo", u"ECHO", nullptr, socket) != S_OK) return nullptr;
  return socket;
}

// Empty when the answer came.
std::string RoundTrip(IKovraSocket* socket, uint8_t fill) {
  std::vector<uint8_t> const sent(100, fill);
  qx::kel::AutoBuffer answer;
  int32_t rc = socket->Send(sent.data(), int32_t(sent.size()), 4000);
  if (rc != S_OK) return "send " + std::to_string(rc);
  rc = socket->Receive(answer, 4000);
  if (rc != S_OK) return "receive " + std::to_string(rc);
  if (std::vector<uint8_t>(answer.data(), answer.data() + answer.size()) != sent) return "another answer";
  return {};
}

// The visitor: a live client, and a forger that claims an address of the subnet that no host
// has.
void ClientAndForger(TestNetwork const& net, int report) {
  SpoofedSender forger;
  if (!forger.ok()) {
    Say(report, "no raw socket");
    return;
  }
  IKovraSocket* live = ConnectToEcho();
  if (live == nullptr || !RoundTrip(live, 1).empty()) {
    Say(report, "no live connection");
    return;
  }
  qx::kel::AutoBuffer port;
  live->GetInfo(u"PEER_UDP_PORT", port);
  uint16_t const servicePort = static_cast<uint16_t>(port.data()[0] << 8 | port.data()[1]);
  uint32_t const forged = htonl(ntohl(net.addressOf(1)) + 98);
  std::string outcome = "done";
  for (int i = 0; i < k_FORGED && outcome == "done"; ++i) {
    Bytes const request = raw_requester::Request(0x40, static_cast<uint16_t>(i), 0x10000u + uint32_t(i), 0x7777, 1,
                                                 raw_requester::Cat({k_EchoKey, raw_requester::k_BothVersions}));
    forger.Send(forged, 40000, net.addressOf(0), servicePort, request);
    if (i % k_ROUND_TRIP_EVERY == 0) {
      std::string const failed = RoundTrip(live, uint8_t(i / k_ROUND_TRIP_EVERY));
      if (!failed.empty()) outcome = "round trip failed during the flood at " + std::to_string(i) + ": " + failed;
    }
  }
  int32_t error = 0;
  uint32_t elapsed = 0;
  if (outcome == "done" && live->GetStatus(error, elapsed) != KOVRA_STATE_CONNECTED) {
    outcome = "live connection lost: " + std::to_string(error);
  }
  if (outcome == "done" && !RoundTrip(live, 0xEE).empty()) outcome = "round trip failed after the flood";
  IKovraSocket* late = outcome == "done" ? ConnectToEcho() : nullptr;
  if (outcome == "done" && (late == nullptr || !RoundTrip(late, 0xDD).empty())) outcome = "a new client cannot connect";
  if (late != nullptr) late->Release();
  live->Release();
  MainSocket::shutdownCurrent();
  Say(report, outcome);
}

// Runs the service's host (0) and the visitor (1) as processes of their own, each in its host's
// namespace. Answers why the test is skipped where the processes cannot run there; else the
// visitor's report and the service host's last two lines.
struct HostsRun {
  std::string skip;
  std::string visitor;
  std::string asked;
  std::string closed;
};
template <class Visit>
HostsRun RunHosts(TestNetwork const& net, Visit visit) {
  HostsRun run;
  int stop[2];
  if (::pipe(stop) != 0) {
    run.skip = "no pipe";
    return run;
  }
  pid_t pids[2] = {-1, -1};
  int reports[2] = {-1, -1};
  for (int host = 0; host < 2 && run.skip.empty(); ++host) {
    int report[2];
    if (::pipe(report) != 0) {
      run.skip = "no pipe";
      break;
    }
    pid_t const pid = ::fork();
    if (pid == 0) {
      ::alarm(100);  // a stuck host never outlives the test
      ::close(report[0]);
      ::close(stop[1]);
      if (!TestNetwork::Enter(net.nameOf(host))) {
        Say(report[1], "no namespace");
        ::_exit(1);
      }
      qx::kel::osdep::HostInfoTesting::Discard();
      BindAddressTesting::ForgetHostIPAddress();
      // As a host does: its clean-up returns once none of the module's threads runs, so that
      // the process may end.
      GlobalKovraStartup::explicitStartup();
      if (host == 0) {
        Serve(report[1], stop[0]);
      } else {
        visit(net, report[1]);
      }
      GlobalKovraStartup::explicitCleanup();
      ::_exit(0);
    }
    ::close(report[1]);
    pids[host] = pid;
    reports[host] = report[0];
    if (host == 0) {
      std::string const line = ReadLine(reports[0]);
      if (line == "no namespace") run.skip = "a process cannot enter the test's namespaces";
      if (line != "ready" && run.skip.empty()) run.skip = "the service's host says: " + line;
    }
  }
  ::close(stop[0]);
  if (run.skip.empty()) {
    run.visitor = ReadLine(reports[1]);
    if (run.visitor == "no raw socket") run.skip = "no raw socket here";
  }
  ::close(stop[1]);
  if (reports[0] >= 0) {
    run.asked = ReadLine(reports[0]);
    run.closed = ReadLine(reports[0]);
  }
  for (int host = 0; host < 2; ++host) {
    if (pids[host] <= 0) continue;
    int status = 0;
    ::waitpid(pids[host], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host " << host << " status " << status;
    ::close(reports[host]);
  }
  return run;
}

TEST(PeerBounds, ManySocketsOnOneStreamFromAForgedSourceCostAHandfulAndTouchNoLiveConnection) {
  TestNetwork net(2);
  if (!net.ok()) GTEST_SKIP() << net.error();
  HostsRun const run = RunHosts(net, ClientAndForger);
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  EXPECT_EQ(run.visitor, "done");
  // The live client, the late one and the stranger's few; never one per forged request.
  ASSERT_EQ(run.asked.rfind("asked ", 0), 0u) << run.asked;
  EXPECT_LE(std::stoi(run.asked.substr(6)), 2 + int(KovraAdsManager::k_MAX_SOCKETS_PER_STRANGER));
}

constexpr uint32_t k_LARGEST = 65536;  // the largest message both hosts take here

// The visitor: two sockets on its one stream to the service; one sends a message longer than the
// service takes.
void SendsTooMuch(TestNetwork const&, int report) {
  IKovraSocket* refused = ConnectToEcho();
  IKovraSocket* other = ConnectToEcho();
  std::string outcome = "done";
  if (refused == nullptr || other == nullptr || !RoundTrip(refused, 1).empty() || !RoundTrip(other, 2).empty()) {
    outcome = "no connections";
  } else {
    std::vector<uint8_t> const tooLong(k_LARGEST + 1, 0x33);
    int32_t error = 0;
    uint32_t elapsed = 0;
    uint32_t before = 0;
    auto* noBlock = static_cast<IKovraSocketNoBlock*>(refused);
    noBlock->GetStatusEx(error, elapsed, before);
    refused->Send(tooLong.data(), int32_t(tooLong.size()), 10000);  // the socket may be reset meanwhile
    // The reset shows as a change of status (a client socket then connects again on its own).
    uint32_t changes = before;
    for (int i = 0; i < 500 && changes == before; ++i) {
      timespec const t = {0, 20000000};
      nanosleep(&t, nullptr);
      noBlock->GetStatusEx(error, elapsed, changes);
    }
    if (changes == before) outcome = "the long message's socket stays";
    if (outcome == "done" && other->GetStatus(error, elapsed) != KOVRA_STATE_CONNECTED) outcome = "the other socket is lost";
    if (outcome == "done" && !RoundTrip(other, 3).empty()) outcome = "the other socket carries nothing";
  }
  if (refused != nullptr) refused->Release();
  if (other != nullptr) other->Release();
  MainSocket::shutdownCurrent();
  Say(report, outcome);
}

TEST(PeerBounds, AMessageLongerThanTheServiceTakesResetsItsSocketOnly) {
  TestNetwork net(2);
  if (!net.ok()) GTEST_SKIP() << net.error();
  qxtest::TempRtRoot root;  // the hosts' processes read its configuration
  root.writeIni("[kovra]\nMaxMessageSize = " + std::to_string(k_LARGEST) + "\n");
  HostsRun const run = RunHosts(net, SendsTooMuch);
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  EXPECT_EQ(run.visitor, "done");
  // The service's host heard why the one socket closed (the others closed when the visitor left).
  EXPECT_EQ(run.closed.rfind("closed 0x8ABC7017", 0), 0u) << run.closed;
}

}  // namespace
