#include "support/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern char** environ;

namespace {
std::atomic<unsigned> g_networks{0};
}  // namespace

TestNetwork::TestNetwork(int hosts) {
  if (geteuid() != 0) {
    error_ = "network namespaces need root";
    return;
  }
  // Unique among concurrent tests and among networks of this process.
  std::string const base = "qxt" + std::to_string(getpid()) + "n" + std::to_string(g_networks.fetch_add(1));
  bridgeName_ = base + "br";
  for (int i = 0; i < hosts; ++i) hostNames_.push_back(base + "h" + std::to_string(i));

  if (!Run({"netns", "add", bridgeName_})) {
    error_ = "`ip netns add` failed";
    return;
  }
  made_.push_back(bridgeName_);
  bool good = Run({"-n", bridgeName_, "link", "add", "br0", "type", "bridge"}) &&
              Run({"-n", bridgeName_, "link", "set", "br0", "up"});
  for (int i = 0; good && i < hosts; ++i) {
    std::string const& host = hostNames_[static_cast<size_t>(i)];
    std::string const port = "p" + std::to_string(i);
    good = Run({"netns", "add", host});
    if (!good) break;
    made_.push_back(host);
    good = Run({"-n", host, "link", "set", "lo", "up"}) &&
           Run({"-n", bridgeName_, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", host}) &&
           Run({"-n", bridgeName_, "link", "set", port, "master", "br0"}) &&
           Run({"-n", bridgeName_, "link", "set", port, "up"}) &&
           Run({"-n", host, "addr", "add", AddressText(i) + "/24", "broadcast", "10.213.0.255", "dev", "eth0"}) &&
           Run({"-n", host, "link", "set", "eth0", "up"}) &&
           Run({"-n", host, "route", "add", "default", "dev", "eth0"});
  }
  if (!good) {
    error_ = "the test network could not be set up";
    return;
  }
  ok_ = true;
}

TestNetwork::~TestNetwork() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)Run({"netns", "del", *it});
}

bool TestNetwork::addAddress(int host, std::string const& address) {
  return ok_ && Run({"-n", nameOf(host), "addr", "add", address + "/24", "dev", "eth0"});
}

uint32_t TestNetwork::addressOf(int host) const { return inet_addr(AddressText(host).c_str()); }

std::string TestNetwork::AddressText(int host) { return "10.213.0." + std::to_string(host + 1); }

bool TestNetwork::Enter(std::string const& name) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool const entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

bool TestNetwork::Run(std::vector<std::string> const& args) {
  std::vector<char*> argv;
  std::string program = "ip";
  argv.push_back(program.data());
  std::vector<std::string> copies(args);
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  int const spawned = posix_spawnp(&child, "ip", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
