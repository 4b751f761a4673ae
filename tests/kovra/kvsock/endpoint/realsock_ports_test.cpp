// ctest: threaded
// ctest: lock=udp5000
// ctest: lock=udp6000
// ctest: lock=udp2343
// Which port an endpoint binds: the fixed port, or the first free one of its range.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "platform/vx_task.h"
#include "support/fake_owner.h"
#include "support/raw_udp_peer.h"

namespace {

// Ports of this test never meet those of other programs running at the same time.
[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

constexpr int32_t k_S_OK = 0;
constexpr int32_t k_E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t k_PORT_IN_USE = static_cast<int32_t>(0x8ABC0004u);

// Holds UDP ports on every interface for the length of a test.
class PortsTaken {
 public:
  void Take(uint16_t first, uint16_t count) {
    for (uint32_t port = first; port < uint32_t(first) + count; ++port) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port << " is not free";
      fds_.push_back(fd);
    }
  }
  ~PortsTaken() {
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
};

int g_sent = 0;
bool CountSend(void*, RealSocket*, sockaddr_in const&, uint8_t const*, uint32_t) {
  ++g_sent;
  return false;
}

struct PortCase {
  char const* name;
  bool wellKnown;
  bool clientRange;
  uint16_t takeFirst;
  uint16_t takeCount;
  int32_t result;
  uint16_t port;  // bound port when the result is success
};

TEST(RealSocketPorts, BindsTheFixedPortOrTheFirstFreePortOfItsRange) {
  PortCase const cases[] = {
      {"client range, all free", false, true, 0, 0, k_S_OK, 5000},
      {"client range, 5000 taken", false, true, 5000, 1, k_S_OK, 5001},
      {"client range, 5000..5002 taken", false, true, 5000, 3, k_S_OK, 5003},
      {"client range, all taken", false, true, 5000, 1000, k_E_FAIL, 0},
      {"server range, all free", false, false, 0, 0, k_S_OK, 6000},
      {"server range, 6000 taken", false, false, 6000, 1, k_S_OK, 6001},
      {"server range, all taken", false, false, 6000, 1000, k_E_FAIL, 0},
      {"well-known port free", true, false, 0, 0, k_S_OK, 2343},
      {"well-known port taken", true, false, 2343, 1, k_PORT_IN_USE, 0},
  };
  for (PortCase const& c : cases) {
    SCOPED_TRACE(c.name);
    PortsTaken taken;
    taken.Take(c.takeFirst, c.takeCount);
    FakeOwner owner;
    RealSocket* endpoint = new RealSocket(c.wellKnown);
    EXPECT_EQ(endpoint->Open(&owner, false, c.clientRange), c.result);
    // Threads run only when Open succeeded.
    EXPECT_EQ(taskNameToId("KovraClient.Receive") != ERROR, c.result == k_S_OK);
    if (c.result == k_S_OK) {
      EXPECT_EQ(endpoint->OwnPort(), c.port);
    }
    // A failed Open leaves the owner locked until the endpoint is destroyed, as a good one does.
    EXPECT_EQ(owner.locks(), 1);
    // Closing an endpoint whose Open failed sends nothing (no wake-up to a port held by another).
    g_sent = 0;
    RealSocketTesting::SetSendTap(CountSend, nullptr);
    endpoint->Close();
    RealSocketTesting::SetSendTap(nullptr, nullptr);
    if (c.result != k_S_OK) {
      EXPECT_EQ(g_sent, 0);
    }
    endpoint->Release();
    EXPECT_EQ(owner.unlocks(), 1);
  }
}

}  // namespace
