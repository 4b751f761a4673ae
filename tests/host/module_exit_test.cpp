// A host process that ends without the module's last clean-up: with every object alive, with
// its objects released from main, and with them released inside a receiver's callback (main
// waiting for that or not). Each way ends many processes at once, all running the module's
// threads while the process's statics are destroyed; each must end with status 0 and nothing on
// standard error (no crash, no sanitizer report), within a limit that only guards against a hang.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_module.h"
#include "support/TempRtRoot.h"
#include "support/raw_udp_peer.h"

namespace {

bool const g_privateNetwork = EnterPrivateNetwork();

constexpr int k_PROCESSES_PER_WAY = 4;
constexpr int k_HANG_LIMIT_MS = 120000;

struct Ended {
  pid_t pid = -1;
  std::string way;
  std::string errors;  // the file its standard error went to
  int status = 0;
  bool ended = false;
};

pid_t Start(char const* program, std::string const& way, std::string const& service, std::string const& errors) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* const args[] = {const_cast<char*>(program), const_cast<char*>(way.c_str()), const_cast<char*>(service.c_str()),
                        nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program, &actions, nullptr, args, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string Contents(std::string const& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ModuleAtProcessExit, AHostThatEndsWithoutItsLastCleanupEndsCleanly) {
  if (!g_privateNetwork) GTEST_SKIP() << "needs a network namespace of its own (root)";
  char const* program = std::getenv("QX_TEST_EXIT_HOST_PROGRAM");
  ASSERT_NE(nullptr, program);
  qxtest::TempRtRoot root;
  root.writeIni("[QHE]\nShowReleaseAsserts = True\n");
  root.installCompanionLibrary();
  qxhost::DirectoryProgram directory;
  ASSERT_TRUE(directory.ready()) << "the directory program does not answer";
  // A process that ends while it holds the module's objects leaves their finished threads
  // unjoined (they would be joined with the objects): ThreadSanitizer is not to count them.
  char const* tsan = std::getenv("TSAN_OPTIONS");
  std::string const tsanOptions = std::string(tsan != nullptr ? tsan : "") + ":report_thread_leaks=0";
  ::setenv("TSAN_OPTIONS", tsanOptions.c_str(), 1);

  std::vector<Ended> processes;
  for (char const* way : {"alive", "released", "callback", "callback-wait"}) {
    for (int i = 0; i < k_PROCESSES_PER_WAY; ++i) {
      Ended p;
      p.way = way;
      p.errors = root.file("stderr-" + std::to_string(processes.size()));
      p.pid = Start(program, p.way, "Echo" + std::to_string(processes.size()), p.errors);
      ASSERT_GT(p.pid, 0) << way;
      processes.push_back(p);
    }
  }
  bool allEnded = qxhost::WaitUntil(
      [&] {
        bool all = true;
        for (Ended& p : processes) {
          if (!p.ended) p.ended = ::waitpid(p.pid, &p.status, WNOHANG) == p.pid;
          all = all && p.ended;
        }
        return all;
      },
      k_HANG_LIMIT_MS);
  for (Ended& p : processes) {
    SCOPED_TRACE(p.way);
    if (!p.ended) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, &p.status, 0);
      ADD_FAILURE() << "hangs at its end";
      continue;
    }
    EXPECT_TRUE(WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0)
        << (WIFSIGNALED(p.status) ? "signal " + std::to_string(WTERMSIG(p.status))
                                  : "status " + std::to_string(WEXITSTATUS(p.status)));
    EXPECT_EQ("", Contents(p.errors));
  }
  EXPECT_TRUE(allEnded);
}

}  // namespace
