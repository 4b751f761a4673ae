// ctest: threaded
// ctest: timeout=120
// Forged acknowledgements over the bridge of a private network: a third host that knows only the
// two endpoints' addresses and ports sends acknowledgements of every value in turn "from" each of
// them to the other, while both ends lose 5 % of their stream datagrams. Every round trip of the
// live client either comes back whole or its socket reports an error in time; none hangs and none
// comes back changed. Skips where namespaces or raw sockets cannot be had.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "apps/directory/echo_publisher.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "kovra/kvsock/module/kovrasock.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "kovra/kvsock/stream/distributor.h"
#include "qx/kel/ResultCodes.h"
#include "support/fake_owner.h"
#include "support/netns.h"
#include "support/raw_requester.h"
#include "support/report_pipe.h"
#include "support/socket_pair.h"
#include "support/spoofed_sender.h"

namespace {

using qx::test::ReadLine;
using qx::test::Say;
using raw_requester::Bytes;

constexpr int k_SPRAY_MS = 3000;
constexpr int k_PER_MS = 25;          // forged acknowledgements per millisecond and direction
constexpr int k_ROUND_TRIPS_MS = 4000;
// Longer than the disconnect time-out and a retry interval: a round trip that takes it hangs.
constexpr uint32_t k_WAIT_MS = 15000;

// Drops 5 % of the stream datagrams this process sends toward one address.
struct Loss {
  static bool Tap(void* context, RealSocket*, sockaddr_in const& to, uint8_t const* bytes, uint32_t length) {
    auto* self = static_cast<Loss*>(context);
    if (to.sin_addr.s_addr != self->toward || length < 1 || (bytes[0] != 0x10 && bytes[0] != 0x11)) return false;
    uint32_t n = self->count.fetch_add(1, std::memory_order_relaxed) + self->seed;
    n = (n ^ (n >> 16)) * 0x45D9F3Bu;
    n ^= n >> 16;
    return n % 100 < 5;
  }
  uint32_t toward;
  uint32_t seed;
  std::atomic<uint32_t> count{0};
};

uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

// The service's host: an ads manager with an echoing service "Svc"/"PROCESS".
void Serve(TestNetwork const& net, int report, int stop) {
  Loss loss{net.addressOf(1), 17};
  RealSocketTesting::SetSendTap(&Loss::Tap, &loss);
  RealSocketTesting::SetBindAddress(net.addressOf(0));
  qx::test::EchoService echo;
  KovraAdsManager* manager = PrivateAdsManager::Create(u"Svc", false);
  if (manager == nullptr) {
    Say(report, "no manager");
    return;
  }
  auto* ad = new raw_requester::TestAd(&echo);
  manager->InsertKovraAd(u"Svc/PROCESS", ad);
  Say(report, "ready " + std::to_string(manager->Port()));
  char c;
  while (::read(stop, &c, 1) == 1) {
  }
  echo.Drop();
  manager->RemoveAllKeysOf(ad);
  manager->Release();
  ad->Unlock();
  RealSocketTesting::SetSendTap(nullptr, nullptr);
}

// The live client: connects by a connect request as the connect machine writes it, tells the
// ports of its connection, then makes round trips for a while.
void Client(TestNetwork const& net, int report, uint16_t servicePort) {
  RealSocketTesting::SetBindAddress(net.addressOf(1));
  FakeOwner owner;
  RecordingReceiver receiver;  // outlives the socket
  auto* endpoint = new RealSocket(false);
  if (endpoint->Open(&owner, false, false) != 0) {
    Say(report, "no endpoint");
    return;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = net.addressOf(0);
  server.sin_port = htons(servicePort);
  Distributor* stream = endpoint->FindOrCreateDistributor(server.sin_addr.s_addr, server.sin_port, true);
  auto* socket = new PairSocket(false);
  Bytes const request = raw_requester::Request(
      0x40, 1, socket->OwnId(), stream->OwnId(), 1,
      raw_requester::Cat({raw_requester::k_SvcProcess, raw_requester::k_BothVersions, raw_requester::k_VendorQX}));
  Bytes reply;
  for (int attempt = 0; attempt < 20 && reply.empty(); ++attempt) {
    endpoint->SendRaw(server, request.data(), static_cast<uint32_t>(request.size()));
    owner.WaitFor([&](FakeOwner& o) {
      for (auto const& d : o.received())
        if (d.bytes.size() == 14 && d.bytes[0] == 0x02) reply = d.bytes;
      return !reply.empty();
    }, 500);
  }
  if (reply.empty()) {
    Say(report, "no live connection");
    return;
  }
  stream->SetPeerStreamId(raw_requester::LE32(reply, 8));
  stream->SetPeerVersion(raw_requester::LE16(reply, 12));
  OpenOnStream(socket, stream, raw_requester::LE32(reply, 4), &receiver);
  Loss loss{net.addressOf(0), 91};
  RealSocketTesting::SetSendTap(&Loss::Tap, &loss);
  Say(report, "port " + std::to_string(endpoint->OwnPort()));
  std::string outcome;
  uint64_t const start = NowMs();
  int trips = 0;
  for (; outcome.empty() && NowMs() - start < k_ROUND_TRIPS_MS; ++trips) {
    Bytes sent(1 + (trips * 397) % 3000);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(trips + i * 7);
    uint64_t const at = NowMs();
    int32_t const rc = socket->Send(sent.data(), int32_t(sent.size()), k_WAIT_MS);
    bool const answered = rc == S_OK && receiver.WaitForMessages(size_t(trips) + 1, int(k_WAIT_MS));
    int32_t error = 0;
    for (auto const& st : receiver.statuses())
      if (st.state == 5) error = static_cast<int32_t>(st.error);
    if (answered) {
      if (receiver.messages().back() != sent) outcome = "another answer at " + std::to_string(trips);
    } else if (error == 0) {
      outcome = "hang at " + std::to_string(trips) + ": " + std::to_string(rc);
    } else if (NowMs() - at > k_WAIT_MS - 1000) {
      outcome = "late error at " + std::to_string(trips);
    } else {
      outcome = "error " + std::to_string(error);  // heard in time
    }
  }
  if (outcome.empty()) outcome = "done " + std::to_string(trips);
  RealSocketTesting::SetSendTap(nullptr, nullptr);
  socket->Release();
  stream->Release();
  endpoint->Close();
  endpoint->Release();
  owner.WaitUntilLetGo();
  Say(report, outcome);
}

Bytes Ack(uint16_t value) {
  return Bytes{0x11, 0, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), 10, 0};
}

// The third host: knows the two addresses and ports, sees none of the traffic.
void Forger(TestNetwork const& net, int report, uint16_t clientPort, uint16_t servicePort) {
  SpoofedSender forger;
  if (!forger.ok()) {
    Say(report, "no raw socket");
    return;
  }
  uint32_t const client = net.addressOf(1);
  uint32_t const service = net.addressOf(0);
  uint32_t value = 0;
  uint64_t const start = NowMs();
  while (NowMs() - start < k_SPRAY_MS) {
    for (int i = 0; i < k_PER_MS; ++i, ++value) {
      forger.Send(client, clientPort, service, servicePort, Ack(static_cast<uint16_t>(value)));
      forger.Send(service, servicePort, client, clientPort, Ack(static_cast<uint16_t>(value * 7)));
    }
    timespec const ms{0, 1000000};
    ::nanosleep(&ms, nullptr);
  }
  Say(report, "sprayed");
}

TEST(ForgedAckBridge, RoundTripsComeBackWholeOrTheirSocketHearsInTime) {
  TestNetwork net(3);
  if (!net.ok()) GTEST_SKIP() << net.error();
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  int reports[3];
  pid_t pids[3];
  uint16_t servicePort = 0;
  uint16_t clientPort = 0;
  for (int host = 0; host < 3; ++host) {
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
      // As a host does: its clean-up returns once none of the module's threads runs, so that
      // the process may end.
      GlobalKovraStartup::explicitStartup();
      if (host == 0) Serve(net, report[1], stop[0]);
      if (host == 1) Client(net, report[1], servicePort);
      if (host == 2) Forger(net, report[1], clientPort, servicePort);
      GlobalKovraStartup::explicitCleanup();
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
      ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
      servicePort = static_cast<uint16_t>(std::stoi(line.substr(6)));
    }
    if (host == 1) {
      std::string const line = ReadLine(reports[1]);
      ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
      clientPort = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
  }
  ::close(stop[0]);
  std::string const sprayed = ReadLine(reports[2]);
  std::string const outcome = ReadLine(reports[1]);
  ::close(stop[1]);
  for (int host = 0; host < 3; ++host) {
    int status = 0;
    ::waitpid(pids[host], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host " << host << " status " << status;
    ::close(reports[host]);
  }
  if (sprayed == "no raw socket") GTEST_SKIP() << "no raw socket here";
  EXPECT_EQ(sprayed, "sprayed");
  // Whole answers all the way, or an error the socket reported in time; never a hang.
  bool const done = outcome.rfind("done ", 0) == 0;
  bool const heard = outcome == "error " + std::to_string(qx::kel::KV_E_TIMEOUT) ||
                     outcome == "error " + std::to_string(qx::kel::KV_E_CLOSED);
  EXPECT_TRUE(done || heard) << outcome;
}

}  // namespace
