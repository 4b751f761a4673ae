// ctest: threaded
// ctest: lock=udp5000
// Client sockets: the host-name check, their private identifier, the service key, and the browser
// shared by the sockets of one host.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/msock.h"
#include "kovra/kvsock/client/svrads.h"
#include "support/clock.h"
#include "support/raw_directory.h"
#include "support/raw_udp_peer.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

// First in this program: nothing has made the main endpoint yet.
TEST(ClientSocket, NullOrEmptyHostIsRefusedAndMakesNothing) {
  IKovraSocket* socket = reinterpret_cast<IKovraSocket*>(8);
  EXPECT_EQ(NewClientSocket(nullptr, u"", u"Svc", u"TYPE", nullptr, socket), static_cast<int32_t>(0x80070057u));
  EXPECT_EQ(socket, nullptr);
  IKovraSocketNoBlock* noBlock = nullptr;
  EXPECT_EQ(NewClientSocketNoBlock(nullptr, nullptr, u"Svc", u"TYPE", nullptr, noBlock),
            static_cast<int32_t>(0x80070057u));
  EXPECT_EQ(MainSocketTesting::Current(), nullptr);
}

class ClientSocketTest : public ::testing::Test {
 protected:
  void TearDown() override { ShutdownMainEndpoint(clock); }
  qx::test::VirtualClock clock;
};

TEST_F(ClientSocketTest, AnswersItsOwnIdentifierAndNamesItsService) {
  IKovraSocketNoBlock* socket = nullptr;
  ASSERT_EQ(NewClientSocketNoBlock(nullptr, u"no-such-host.invalid", u"Alarms", u"AlarmServer", nullptr, socket), 0);
  void* self = nullptr;
  ASSERT_EQ(socket->QueryInterface(IID_CLIENTSOCKET, &self), 0);
  auto* client = static_cast<ClientSocket*>(self);
  EXPECT_EQ(static_cast<IKovraSocketNoBlock*>(client), socket);
  EXPECT_EQ(client->Service().compareExact(qx::kel::WideString(u"Alarms/AlarmServer")), 0);
  EXPECT_EQ(socket->Release(), 1u);
  socket->Release();
}

TEST_F(ClientSocketTest, SocketsOfOneHostShareABrowserUntilBothAreReleased) {
  IKovraSocket* a = nullptr;
  IKovraSocket* b = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"no-such-host.invalid", u"Svc", u"TYPE", nullptr, a), 0);
  ASSERT_EQ(NewClientSocket(nullptr, u"No-Such-Host.INVALID", u"Svc", u"TYPE", nullptr, b), 0);
  MainSocket* main = MainSocketTesting::Current();
  ASSERT_NE(main, nullptr);
  // The lookup fails: each pass reports the host as not resolved.
  ASSERT_TRUE(qx::test::spinUntil([&] {
    int32_t error = 0;
    uint32_t elapsed = 0;
    a->GetStatus(error, elapsed);
    return error == static_cast<int32_t>(0x8ABC0008u);
  }));
  EXPECT_EQ(MainSocketTesting::BrowserCount(*main), 1u);
  a->Release();
  EXPECT_EQ(MainSocketTesting::BrowserCount(*main), 1u);
  b->Release();
  EXPECT_EQ(MainSocketTesting::BrowserCount(*main), 0u);
}

// With every port of the client range taken, the main endpoint cannot bind: its sockets say so,
// and it binds as soon as a port is free.
TEST_F(ClientSocketTest, WithNoFreeClientPortSocketsReportItUntilOneIsFree) {
  std::vector<int> taken;
  for (uint32_t port = 5000; port < 6000; ++port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port << " is not free";
    taken.push_back(fd);
  }
  auto errorOf = [](IKovraSocket* s) {
    int32_t error = 0;
    uint32_t elapsed = 0;
    s->GetStatus(error, elapsed);
    return static_cast<uint32_t>(error);
  };
  IKovraSocket* socket = nullptr;
  ASSERT_EQ(NewClientSocket(nullptr, u"127.0.0.1", u"Svc", u"TYPE", nullptr, socket), 0);
  MainSocket* main = MainSocketTesting::Current();
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(qx::test::spinUntil([&] {
    clock.advanceMs(100);
    return errorOf(socket) == 0x8ABC0004u;
  }));
  EXPECT_FALSE(main->endpoint()->IsOpen());

  ::close(taken[123]);
  taken.erase(taken.begin() + 123);
  EXPECT_TRUE(qx::test::spinUntil([&] {
    clock.advanceMs(100);
    return main->endpoint()->IsOpen();
  }));
  EXPECT_EQ(MainSocketTesting::EndpointPort(*main), 5123);
  // The socket goes on to its host's advertisements (none answer here).
  EXPECT_TRUE(qx::test::spinUntil([&] {
    clock.advanceMs(100);
    return errorOf(socket) != 0x8ABC0004u && errorOf(socket) != 0;
  }));
  socket->Release();
  for (int fd : taken) ::close(fd);
}

}  // namespace
