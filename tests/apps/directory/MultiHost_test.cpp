// ctest: timeout=120
// Three hosts in network namespaces of the test's own, each process a host: two run their
// directory at 2343 and an echo service; the third reaches both services by host, name and type,
// exchanges messages with each, and reads each host's list through a service query. Skips where
// namespaces cannot be made.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/directory/Directory.h"
#include "apps/directory/echo_host.h"
#include "apps/directory/echo_publisher.h"
#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/module/kovrasock.h"
#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/client/KovraServiceQuery.h"
#include "kovra/kvsock/client/msock.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
#include "support/clock.h"
#include "support/netns.h"
#include "support/report_pipe.h"

namespace {

constexpr int k_HOSTS = 3;

using qx::test::ReadLine;
using qx::test::Say;

// The client host: every server host's service, by name.
void Visit(TestNetwork const& net, int report) {
  bool ok = true;
  for (int host = 1; host < k_HOSTS; ++host) {
    std::string const text = TestNetwork::AddressText(host);
    qx::kel::WideString const name(text.c_str());
    IKovraSocket* socket = nullptr;
    if (NewClientSocket(nullptr, name.c_str(), u"Echo", u"ECHO", nullptr, socket) != S_OK) {
      Say(report, "no socket for " + text);
      ok = false;
      continue;
    }
    for (uint32_t size : {5u, 3000u}) {
      std::vector<uint8_t> sent(size);
      for (uint32_t i = 0; i < size; ++i) sent[i] = uint8_t(i + host);
      qx::kel::AutoBuffer answer;
      if (socket->Send(sent.data(), int32_t(size), 10000) != S_OK || socket->Receive(answer, 10000) != S_OK ||
          std::vector<uint8_t>(answer.data(), answer.data() + answer.size()) != sent) {
        Say(report, "no echo of " + std::to_string(size) + " bytes from " + text);
        ok = false;
      }
    }
    socket->Release();

    oru::IKovraServiceQuery* query = oru_NewKovraServiceQuery(name);
    query->addRef();
    int32_t status = 0;
    qx::test::spinUntil([&] { return query->getStatus(status) != 0; });
    uint32_t address = 0;
    uint16_t port = 0;
    if (query->lookupPort(u"Echo", u"ECHO", 1, address, port) == 0 || address != net.addressOf(host) ||
        port < 6000 || port > 6999) {
      Say(report, "no Echo in the list of " + text);
      ok = false;
    }
    query->release();
  }
  MainSocket::shutdownCurrent();
  Say(report, ok ? "done" : "failed");
}

TEST(MultiHost, ClientOnOneHostReachesServicesOnTheOthers) {
  TestNetwork net(k_HOSTS);
  if (!net.ok()) GTEST_SKIP() << net.error();

  pid_t pids[k_HOSTS];
  int reports[k_HOSTS];
  int stopPipe[2];
  ASSERT_EQ(::pipe(stopPipe), 0);
  // Servers first; the client starts once both are ready.
  for (int i = k_HOSTS - 1; i >= 0; --i) {
    int reportPipe[2];
    ASSERT_EQ(::pipe(reportPipe), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);  // a stuck host never outlives the test
      ::close(reportPipe[0]);
      ::close(stopPipe[1]);
      if (!TestNetwork::Enter(net.nameOf(i))) {
        Say(reportPipe[1], "no namespace");
        ::_exit(1);
      }
      // This host's addresses and name are those of its namespace.
      qx::kel::osdep::HostInfoTesting::Discard();
      BindAddressTesting::ForgetHostIPAddress();
      // As a host does: its clean-up returns once none of the module's threads runs, so that
      // the process may end.
      GlobalKovraStartup::explicitStartup();
      if (i == 0) {
        Visit(net, reportPipe[1]);
      } else {
        qx::test::ServeDirectoryAndEcho(reportPipe[1], stopPipe[0], false, false);
      }
      GlobalKovraStartup::explicitCleanup();
      ::_exit(0);
    }
    ::close(reportPipe[1]);
    pids[i] = pid;
    reports[i] = reportPipe[0];
    if (i != 0) {
      std::string const line = ReadLine(reports[i]);
      if (line == "no namespace") {
        ::close(stopPipe[1]);
        for (int j = i; j < k_HOSTS; ++j) ::waitpid(pids[j], nullptr, 0);
        GTEST_SKIP() << "a process cannot enter the test's namespaces";
      }
      ASSERT_EQ(line, "ready") << "host " << i;
    }
  }
  ::close(stopPipe[0]);

  std::string lines;
  for (std::string line = ReadLine(reports[0]); !line.empty(); line = ReadLine(reports[0])) lines += line + "\n";
  EXPECT_EQ(lines, "done\n");
  ::close(stopPipe[1]);
  for (int i = 0; i < k_HOSTS; ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host " << i << " status " << status;
    ::close(reports[i]);
  }
}

}  // namespace
