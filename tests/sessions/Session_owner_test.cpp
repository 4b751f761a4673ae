// ctest: threaded
// ctest: lock=udp5000
// A session lists itself with the main client endpoint, which it makes when there is none.
#include <gtest/gtest.h>

#include "kovra/kvsock/msock.h"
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

}  // namespace
