// ctest: threaded
// ctest: lock=udp5000
// A session lists itself with the main client endpoint, which it makes when there is none.
#include <gtest/gtest.h>

#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/client/msock.h"
#include "qx/kel/AutoBuffer.h"
#include "sessions/Session.h"
#include "support/raw_udp_peer.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

TEST(SessionOwner, ASessionMakesTheMainEndpoint) {
  ASSERT_EQ(MainSocketTesting::Current(), nullptr);
  IDomainSession* session = nullptr;
  ASSERT_EQ(oru_NewDomainSession(&session), 1);
  MainSocket* main = MainSocketTesting::Current();
  ASSERT_NE(main, nullptr);
  IKovraSession* second = nullptr;
  ASSERT_EQ(oru_NewKovraSession(&second), 1);
  EXPECT_EQ(MainSocketTesting::Current(), main) << "one main endpoint for every session";
  second->Release();
  session->Release();
  MainSocket::shutdownCurrent();
  EXPECT_EQ(MainSocketTesting::Current(), nullptr);
}

// The host's clean-up shuts the main endpoint down while a session lives on: releasing the
// session later touches nothing of the endpoint that is gone, and a socket made from it with the
// next main endpoint still carries its identity.
TEST(SessionOwner, ASessionOutlivesTheMainEndpointItWasMadeWith) {
  IKovraSession* session = nullptr;
  ASSERT_EQ(oru_NewKovraSession(&session), 1);
  ASSERT_EQ(session->NobodyLogon(), S_OK);
  MainSocket::shutdownCurrent();
  ASSERT_EQ(MainSocketTesting::Current(), nullptr);

  IKovraSocket* socket = nullptr;
  ASSERT_EQ(NewClientSocket(session, u"127.0.0.1", u"Svc", u"TYPE", nullptr, socket), S_OK);
  qx::kel::AutoBuffer request;
  EXPECT_EQ(static_cast<ClientSocket*>(static_cast<IKovraSocketNoBlock*>(socket))->writeAccessToken(request), 1u);  // the "(nobody)" identity
  socket->Release();
  MainSocket::shutdownCurrent();
  EXPECT_EQ(session->Release(), 0u);
}

}  // namespace
