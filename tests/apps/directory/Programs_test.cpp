// ctest: lock=udp2343
// ctest: lock=udp5000
// ctest: lock=udp6000
// ctest: timeout=180
// The programs as an operator runs them, each a process of its own in a private network: their
// command lines; the directory restarted (SIGTERM, then SIGKILL) while one service dies, keeping
// the live service listed and dropping the dead one; and a second process that can neither
// replace nor remove a live service's entry until that service is gone.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/directory/StateFile.h"
#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/client/msock.h"
#include "qx/kel/ResultCodes.h"
#include "support/TempRtRoot.h"
#include "support/clock.h"
#include "support/raw_udp_peer.h"

extern char** environ;

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

std::string Program(char const* relative) {
  char const* dir = std::getenv("QX_TEST_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}
std::string const k_DIRECTORY = Program("apps/directory/kovra-directory");
std::string const k_SERVICE = Program("examples/kovra-echo-service");
std::string const k_CLIENT = Program("examples/kovra-echo-client");
std::string const k_LIST = Program("examples/kovra-list-ads");

std::string ReadFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void PauseMs(long ms) {
  timespec const t = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// Polls (real time, as a guard against a hang) until done holds.
template <class Pred>
bool Eventually(Pred done, int limitMs = 20000) {
  for (int waited = 0; waited < limitMs; waited += 20) {
    if (done()) return true;
    PauseMs(20);
  }
  return done();
}

// A program running with its standard output and error in files.
class Process {
 public:
  Process(std::vector<std::string> args, std::string const& outFile, std::string const& errFile)
      : out_(outFile), err_(errFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(Process const&) = delete;
  Process& operator=(Process const&) = delete;

  // The exit code, or 128 + the signal that ended it.
  int Wait() {
    if (pid_ <= 0) return -1;  // it never started
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Stop(int signal) {
    ::kill(pid_, signal);
    return Wait();
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }
  bool Says(std::string const& text) const { return Out().find(text) != std::string::npos; }

 private:
  pid_t pid_ = -1;
  std::string out_;
  std::string err_;
};

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_privateNetwork) GTEST_SKIP() << "needs a network namespace of its own";
  }
  std::string File(std::string const& name) { return root_.file(name); }
  // Runs a program to its end; answers its exit code.
  int Run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    Process p(std::move(args), File("run.out"), File("run.err"));
    int const code = p.Wait();
    if (out != nullptr) *out = p.Out();
    if (err != nullptr) *err = p.Err();
    return code;
  }
  std::unique_ptr<Process> StartDirectory() {
    auto d = std::make_unique<Process>(std::vector<std::string>{k_DIRECTORY, "--state", State(), "--log"},
                                       File("directory.out"), File("directory.err." + std::to_string(++runs_)));
    EXPECT_TRUE(Eventually([&] { return d->Says("serving"); })) << d->Err();
    return d;
  }
  std::unique_ptr<Process> StartService(std::string const& name) {
    auto s = std::make_unique<Process>(std::vector<std::string>{k_SERVICE, name, "ECHO"}, File(name + ".out"),
                                       File(name + ".err"));
    EXPECT_TRUE(Eventually([&] { return s->Says("advertised"); })) << s->Err();
    return s;
  }
  // What kovra-list-ads prints for this host.
  std::string Listed() {
    std::string out;
    Run({k_LIST, "127.0.0.1"}, &out);
    return out;
  }
  // The names in the state file (nothing while it is missing or being replaced).
  std::vector<std::string> Stored() {
    std::string const bytes = ReadFile(State());
    std::vector<kvdirectory::StoredEntry> entries;
    std::string reason;
    std::vector<std::string> names;
    if (!kvdirectory::DecodeState(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size(), entries, reason)) {
      return names;
    }
    for (auto const& e : entries) names.emplace_back(e.name.begin(), e.name.end());
    return names;
  }
  std::string State() { return File("directory.state"); }

  qxtest::TempRtRoot root_;
  int runs_ = 0;
};

TEST_F(Programs, CommandLines) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    char const* stream;  // where the usage goes: "out" or "err"
  } const cases[] = {
      {k_DIRECTORY, {"--help"}, 0, "out"}, {k_DIRECTORY, {"--bogus"}, 2, "err"}, {k_DIRECTORY, {"--state"}, 2, "err"},
      {k_SERVICE, {"--help"}, 0, "out"},   {k_SERVICE, {"-x"}, 2, "err"},        {k_SERVICE, {"a", "b", "c"}, 2, "err"},
      {k_CLIENT, {"--help"}, 0, "out"},    {k_CLIENT, {"--nope"}, 2, "err"},     {k_CLIENT, {"host"}, 2, "err"},
      {k_LIST, {"-h"}, 0, "out"},          {k_LIST, {"--what"}, 2, "err"},       {k_LIST, {}, 2, "err"},
  };
  for (Case const& c : cases) {
    std::vector<std::string> args{c.program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(Run(args, &out, &err), c.code) << c.program << " " << (c.args.empty() ? "" : c.args[0]);
    std::string const& usage = std::string(c.stream) == "out" ? out : err;
    EXPECT_NE(usage.find("usage: kovra-"), std::string::npos) << c.program << " " << out << err;
  }
}

TEST_F(Programs, TheDirectoryRestartsWithTheServicesThatStillRun) {
  auto directory = StartDirectory();
  auto one = StartService("One");
  auto two = StartService("Two");
  ASSERT_TRUE(Eventually([&] { return Stored().size() == 2; }));

  struct Round {
    int signal;
    std::unique_ptr<Process>* dies;
    char const* live;
    char const* dead;
  } const rounds[] = {{SIGTERM, &two, "One/ECHO", "Two/ECHO"}, {SIGKILL, &one, "Two/ECHO", "One/ECHO"}};
  for (Round const& r : rounds) {
    SCOPED_TRACE(r.signal);
    EXPECT_EQ(directory->Stop(r.signal), r.signal == SIGTERM ? 0 : 128 + SIGKILL);
    EXPECT_EQ((*r.dies)->Stop(SIGKILL), 128 + SIGKILL);
    directory = StartDirectory();
    std::string listed;
    ASSERT_TRUE(Eventually([&] { return (listed = Listed()).find(r.live) != std::string::npos; })) << listed;
    EXPECT_EQ(listed.find(r.dead), std::string::npos) << listed;
    ASSERT_TRUE(Eventually([&] { return Stored().size() == 1; }));
    // The one that died starts again and registers anew.
    *r.dies = StartService(std::string(r.dead).substr(0, 3));
    ASSERT_TRUE(Eventually([&] { return Stored().size() == 2; }));
  }

  // A state file that cannot be read is set aside, and the directory starts empty.
  EXPECT_EQ(directory->Stop(SIGTERM), 0);
  std::string state = ReadFile(State());
  state.resize(state.size() - 3);
  root_.write("directory.state", state);
  directory = StartDirectory();
  EXPECT_NE(ReadFile(File("directory.err." + std::to_string(runs_))).find("set aside"), std::string::npos);
  EXPECT_EQ(ReadFile(State() + ".bad"), state);
  EXPECT_NE(Listed().find("0 services"), std::string::npos);
}

// Sends one request to this host's directory from this process; answers the directory's answer.
std::vector<uint8_t> AskDirectory(std::vector<uint8_t> const& request) {
  IKovraSocket* socket = nullptr;
  if (NewClientSocket(nullptr, u"127.0.0.1", k_CLASSADS_NAME, k_CLASSADS_TYPE, nullptr, socket) != S_OK) return {};
  qx::kel::AutoBuffer answer;
  if (socket->Send(request.data(), int32_t(request.size()), 10000) != S_OK || socket->Receive(answer, 10000) != S_OK) {
    answer.clear();
  }
  socket->Release();
  return std::vector<uint8_t>(answer.data(), answer.data() + answer.size());
}

TEST_F(Programs, OnlyTheOwnerChangesALiveEntry) {
  auto directory = StartDirectory();
  auto owner = StartService("Svc");
  std::string const listed = Listed();
  size_t const at = listed.find("Svc/ECHO  slot 1: port ");
  ASSERT_NE(at, std::string::npos) << listed;
  uint16_t const port = uint16_t(std::stoi(listed.substr(at + 23)));

  // A second service of the same name is refused, with the code the directory answered.
  std::string out, err;
  EXPECT_EQ(Run({k_SERVICE, "Svc", "ECHO"}, &out, &err), 1);
  EXPECT_NE(err.find("0x8ABC7009"), std::string::npos) << err;
  // So is a removal from another endpoint, though it names the entry's port.
  std::vector<uint8_t> remove = {0x02, 'S', 0, 'v', 0, 'c', 0, 0, 0, 'E', 0, 'C', 0, 'H', 0, 'O', 0, 0, 0,
                                 uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(AskDirectory(remove), (std::vector<uint8_t>{0xFF, 0x19, 0x70, 0xBC, 0x8A}));
  EXPECT_NE(Listed().find("Svc/ECHO"), std::string::npos);

  // Once the owner is gone and silent, the removal is taken, and another process's service of
  // that name comes in.
  EXPECT_EQ(owner->Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(Eventually([&] { return AskDirectory(remove) == std::vector<uint8_t>{0x00}; }));
  auto next = StartService("Svc");
  EXPECT_NE(Listed().find("Svc/ECHO"), std::string::npos);
  MainSocket::shutdownCurrent();
}

}  // namespace
