// ctest: threaded
// ctest: lock=udp2343
// ctest: lock=udp5000
// The host's last clean-up shuts the main client endpoint down: every peer gets its disconnect,
// and the next client socket gets a new main endpoint.

#include <gtest/gtest.h>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/IKovraSockets.h"
#include "kovra/kvsock/client/msock.h"
#include "qx/kel/StatusChain.h"
#include "support/clock.h"
#include "support/raw_directory.h"
#include "support/raw_udp_peer.h"
#include "support/socket_pair.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

TEST(MainEndpointCleanup, LastCleanupDisconnectsEveryPeer) {
  qx::test::VirtualClock clock;
  RawDirectory directory;
  ASSERT_TRUE(directory.ok());
  qx::kel::StatusChain status;
  kovra::IKovraSockets* sockets = kovra::GetKovraSocketsInterface(1, status);
  ASSERT_NE(sockets, nullptr);
  sockets->addRef();
  sockets->kovraSocketStartup();

  RecordingReceiver receiver;
  IKovraSocket* socket = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"KovraClassifieds", u"CLASSADS", &receiver, socket), 0);
  auto own = directory.NextRequest();
  auto browsers = directory.NextRequest();
  ASSERT_TRUE(own && browsers);
  directory.Accept(*browsers, true, 0x0100, 78, 0x0A0B0C0D);
  directory.Accept(*own, true, 0x0100, 77, 0x0A0B0C0D);
  ASSERT_TRUE(receiver.WaitForStatus(4));
  ASSERT_NE(MainSocketTesting::Current(), nullptr);

  // The socket is still held, so the clean-up waits its 5000 ms for the old endpoint and goes on.
  std::atomic<bool> done{false};
  std::thread cleanup([&] {
    sockets->kovraSocketCleanup();
    done = true;
  });
  EXPECT_TRUE(qx::test::spinUntil([&] {
    if (!done) clock.advanceMs(50);
    return done.load();
  }));
  cleanup.join();
  EXPECT_EQ(MainSocketTesting::Current(), nullptr);
  std::optional<RawDirectory::Datagram> d;
  do {
    d = directory.Receive(2000);
  } while (d && d->bytes[0] != 0x04);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->bytes, (std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A}));

  socket->Release();
  sockets->release();
}

}  // namespace
