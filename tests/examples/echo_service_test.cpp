// ctest: timeout=120
// The echo example as a user runs it, on a host of a private network with its directory: one
// client keeps sending and never reads its answers, and another client on a third host still
// gets every answer at once; the one that never reads is let go. Skips where namespaces cannot
// be made.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/module/BindAddress.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/osdep/HostInfo.h"
#include "support/TempRtRoot.h"
#include "support/netns.h"
#include "support/report_pipe.h"

namespace {

std::string Program(char const* relative) {
  char const* dir = std::getenv("QX_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

std::string ReadFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using qx::test::ReadLine;
using qx::test::Say;

// A program run in a host's namespace, its output in a file; killed when the object goes.
class HostProgram {
 public:
  HostProgram(std::string const& ns, std::vector<std::string> args, std::string const& out) : out_(out) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    ::alarm(100);
    int const fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !TestNetwork::Enter(ns)) ::_exit(126);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ~HostProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HostProgram(HostProgram const&) = delete;
  HostProgram& operator=(HostProgram const&) = delete;
  // Waits (real time, as a guard against a hang) until the output holds the text.
  bool WaitFor(std::string const& text) const {
    for (int i = 0; i < 1500; ++i) {
      if (Out().find(text) != std::string::npos) return true;
      timespec const t = {0, 20000000};
      nanosleep(&t, nullptr);
    }
    return false;
  }
  std::string Out() const { return ReadFile(out_); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

constexpr int k_ROUND_TRIPS = 20;
constexpr int k_UNREAD = 150;  // far more answers than the client's window and the service keep

// A client host: forked, entered into its namespace, with the module of its own.
class ClientHost {
 public:
  template <class Body>
  ClientHost(std::string const& ns, int stop, Body body) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(100);
      ::close(report[0]);
      if (!TestNetwork::Enter(ns)) {
        Say(report[1], "no namespace");
        ::_exit(1);
      }
      qx::kel::osdep::HostInfoTesting::Discard();
      BindAddressTesting::ForgetHostIPAddress();
      body(report[1], stop);
      ::_exit(0);  // the socket that was never read is left as it is
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~ClientHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  ClientHost(ClientHost const&) = delete;
  ClientHost& operator=(ClientHost const&) = delete;
  std::string Line() { return ReadLine(report_); }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

IKovraSocket* ConnectToEcho() {
  IKovraSocket* socket = nullptr;
  std::string const server = TestNetwork::AddressText(0);
  qx::kel::WideString const host(server.c_str());
  if (NewClientSocket(nullptr, host.c_str(), u"Echo", u"ECHO", nullptr, socket) != S_OK) return nullptr;
  return socket;
}

// Sends and sends, and never takes an answer, until told to stop. It reports once it has sent
// more than a window's worth, or its sends no longer go through.
void NeverReads(int report, int stop) {
  IKovraSocket* socket = ConnectToEcho();
  if (socket == nullptr) {
    Say(report, "no socket");
    return;
  }
  std::vector<uint8_t> const message(900, 0x5A);
  int sent = 0;
  // The service may give up on this client before every message is out.
  while (sent < k_UNREAD && socket->Send(message.data(), int32_t(message.size()), 2000) == S_OK) ++sent;
  Say(report, sent > 12 ? "sent" : "sent only " + std::to_string(sent));
  char c;
  while (::read(stop, &c, 1) == 1) {
  }
}

// Round trips, each answered well within a guard that a stalled service would pass.
void RoundTrips(int report, int) {
  IKovraSocket* socket = ConnectToEcho();
  if (socket == nullptr) {
    Say(report, "no socket");
    return;
  }
  std::string outcome = "done";
  for (int i = 0; i < k_ROUND_TRIPS && outcome == "done"; ++i) {
    std::vector<uint8_t> sent(64 + i * 40, static_cast<uint8_t>(i));
    qx::kel::AutoBuffer answer;
    int32_t rc = socket->Send(sent.data(), int32_t(sent.size()), 4000);
    if (rc == S_OK) rc = socket->Receive(answer, 4000);
    if (rc != S_OK || std::vector<uint8_t>(answer.data(), answer.data() + answer.size()) != sent) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(rc));
      outcome = "round trip " + std::to_string(i) + " failed: " + code;
    }
  }
  socket->Release();
  MainSocket::shutdownCurrent();
  Say(report, outcome);
}

TEST(EchoService, AClientThatNeverReadsCostsTheOthersNothing) {
  TestNetwork net(3);
  if (!net.ok()) GTEST_SKIP() << net.error();
  qxtest::TempRtRoot root;
  HostProgram directory(net.nameOf(0), {Program("apps/directory/kovra-directory"), "--no-state"},
                        root.file("directory.out"));
  ASSERT_TRUE(directory.WaitFor("serving")) << directory.Out();
  HostProgram echo(net.nameOf(0), {Program("examples/kovra-echo-service")}, root.file("echo.out"));
  ASSERT_TRUE(echo.WaitFor("advertised")) << echo.Out();

  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  ClientHost stuck(net.nameOf(1), stop[0], NeverReads);
  std::string const first = stuck.Line();
  if (first == "no namespace") GTEST_SKIP() << "a process cannot enter the test's namespaces";
  ASSERT_EQ(first, "sent") << echo.Out();

  ClientHost other(net.nameOf(2), stop[0], RoundTrips);
  EXPECT_EQ(other.Line(), "done") << echo.Out().substr(0, 4000);
  // The answers the first client leaves unread are not kept without end: it is let go.
  EXPECT_TRUE(echo.WaitFor("client reads too little, disconnected")) << echo.Out().substr(0, 4000);
  ::close(stop[1]);
  ::close(stop[0]);
}

}  // namespace
