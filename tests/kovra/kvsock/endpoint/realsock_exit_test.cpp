// ctest: threaded
// The end of the process while endpoints are still going away: an endpoint whose last reference
// goes on one of its own threads is handed to a thread of its own, and the list of those threads
// is itself destroyed when the process ends.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "kovra/kvsock/endpoint/realsock.h"
#include "support/fake_owner.h"
#include "support/raw_udp_peer.h"

// The children end with threads that were never joined, which is the point here.
extern "C" char const* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace {

// What the child leaves behind on purpose stays reachable (leak checkers look from here).
void* g_left[32];

// In a child: endpoints released from their own threads while the process ends.
[[noreturn]] void EndWhileEndpointsGo(int endpoints, int delayUs) {
  // Owners and peer are not destroyed: an owner would wait for its endpoint, which the end of
  // the process overtakes.
  auto* peer = new RawUdpPeer;
  g_left[0] = peer;
  for (int i = 0; i < endpoints; ++i) {
    auto* owner = new FakeOwner;
    auto* endpoint = new RealSocket(false);
    g_left[1 + 2 * i] = owner;
    g_left[2 + 2 * i] = endpoint;
    if (endpoint->Open(owner, false, false) != 0) std::_Exit(2);
    owner->OnReceive([endpoint](KovraPacket&, int) {
      endpoint->Close();
      endpoint->Release();
    });
    peer->SendTo(endpoint->OwnPort(), {0x02, 0, 0, 0});
  }
  if (delayUs > 0) usleep(static_cast<useconds_t>(delayUs));
  std::exit(0);
}

TEST(RealSocketExit, TheProcessEndsCleanlyWhileEndpointsReleasedOnTheirOwnThreadsGo) {
  for (int round = 0; round < 24; ++round) {
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) EndWhileEndpointsGo(4, (round % 6) * 20);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "round " << round;
  }
}

}  // namespace
