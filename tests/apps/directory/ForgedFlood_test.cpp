// ctest: threaded
// ctest: timeout=120
// A forged source floods a service with connect requests on one stream, a new socket id each,
// over the bridge of a private network: the service's host makes a stranger's handful of server
// sockets at most and asks its publisher no more, while a live client on another host keeps its
// connection and its round trips, and a new client still connects. Skips where namespaces cannot
// be made.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "apps/directory/Directory.h"
#include "apps/directory/echo_publisher.h"
#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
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

class CountingEcho : public qx::test::EchoService {
 public:
  int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) override {
    ++calls;
    return EchoService::NewConnection(socket, receiver);
  }
  std::atomic<int> calls{0};
};

// The service's host: its directory and "Echo"/"ECHO"; once the stop pipe closes it reports how
// often its publisher was asked.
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

// The other host: a live client, and a forger that claims an address of the subnet that no host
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

TEST(ForgedFlood, ManySocketsOnOneStreamFromAForgedSourceCostAHandfulAndTouchNoLiveConnection) {
  TestNetwork net(2);
  if (!net.ok()) GTEST_SKIP() << net.error();
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  pid_t pids[2];
  int reports[2];
  for (int host = 0; host < 2; ++host) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t const pid = ::fork();
    ASSERT_GE(pid, 0);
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
      if (host == 0) {
        Serve(report[1], stop[0]);
      } else {
        ClientAndForger(net, report[1]);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    pids[host] = pid;
    reports[host] = report[0];
    if (host == 0) {
      std::string const line = ReadLine(reports[0]);
      if (line == "no namespace") {
        ::close(stop[1]);
        ::waitpid(pid, nullptr, 0);
        GTEST_SKIP() << "a process cannot enter the test's namespaces";
      }
      ASSERT_EQ(line, "ready");
    }
  }
  ::close(stop[0]);
  std::string const outcome = ReadLine(reports[1]);
  if (outcome == "no raw socket") {
    ::close(stop[1]);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    GTEST_SKIP() << "no raw socket here";
  }
  EXPECT_EQ(outcome, "done");
  ::close(stop[1]);
  // The live client, the late one and the stranger's few; never one per forged request.
  std::string const asked = ReadLine(reports[0]);
  ASSERT_EQ(asked.rfind("asked ", 0), 0u) << asked;
  EXPECT_LE(std::stoi(asked.substr(6)), 2 + int(KovraAdsManager::k_MAX_SOCKETS_PER_STRANGER));
  for (int host = 0; host < 2; ++host) {
    int status = 0;
    ::waitpid(pids[host], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host " << host << " status " << status;
    ::close(reports[host]);
  }
}

}  // namespace
