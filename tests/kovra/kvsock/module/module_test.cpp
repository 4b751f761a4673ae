// ctest: threaded
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kovra/kvsock/IKovraSockets.h"
#include "kovra/kvsock/module/kovrasock.h"

namespace {

using kovra::GetKovraSocketsInterface;
using kovra::IKovraSockets;
using qx::kel::StatusChain;
using qx::kel::StatusEntry;

// A record as a factory may find it: a message and two details.
void Fill(StatusChain& status) {
  status.code = 77;
  status.setMessage(u"earlier");
  status.addDetail(StatusEntry(5));
  status.addDetail(StatusEntry(6));
}

TEST(ModuleFactory, StatusRecord) {
  struct Case {
    uint32_t version;
    bool object;
    int32_t code;
    bool detailsKept;
  } const cases[] = {
      {1, true, S_OK, false},
      {0, false, qx::kel::KV_E_BAD_VERSION, true},
      {2, false, qx::kel::KV_E_BAD_VERSION, true},
      {0xFFFFFFFFu, false, qx::kel::KV_E_BAD_VERSION, true},
  };
  for (Case const& c : cases) {
    StatusChain status;
    Fill(status);
    IKovraSockets* sockets = GetKovraSocketsInterface(c.version, status);
    EXPECT_EQ(c.object, sockets != nullptr) << c.version;
    EXPECT_EQ(c.code, status.code) << c.version;
    EXPECT_EQ(nullptr, status.message) << c.version;
    ASSERT_EQ(c.detailsKept, status.details != nullptr) << c.version;
    if (c.detailsKept) {
      EXPECT_EQ(2u, status.details->size());
    }
    if (sockets != nullptr) {
      sockets->addRef();
      sockets->release();
    }
  }
}

TEST(ModuleInterface, CountsAndIndependentObjects) {
  StatusChain status;
  IKovraSockets* first = GetKovraSocketsInterface(1, status);
  IKovraSockets* second = GetKovraSocketsInterface(1, status);
  ASSERT_NE(first, second);
  EXPECT_EQ(1u, first->addRef());
  EXPECT_EQ(2u, first->addRef());
  EXPECT_EQ(1u, second->addRef());
  // Start-up state is process-wide: one object's start-up is ended by another's clean-up, and
  // releasing an object cleans nothing up.
  EXPECT_EQ(1, first->kovraSocketStartup());
  EXPECT_EQ(1u, first->release());
  EXPECT_EQ(0u, first->release());
  EXPECT_EQ(1u, GlobalKovraStartup::state().explicitCount);
  second->kovraSocketCleanup();
  EXPECT_EQ(0u, GlobalKovraStartup::state().explicitCount);
  EXPECT_EQ(0u, second->release());
}

TEST(ModuleInterface, HostNamesAreRequired) {
  StatusChain status;
  qx::kel::SmartPtr<IKovraSockets> sockets(GetKovraSocketsInterface(1, status));
  auto* const junk = reinterpret_cast<void*>(0x1);
  IKovraSocket* socket = static_cast<IKovraSocket*>(junk);
  IKovraSocketNoBlock* noBlock = static_cast<IKovraSocketNoBlock*>(junk);
  IKovraServerAds* serverAds = static_cast<IKovraServerAds*>(junk);

  struct HostCase {
    char16_t const* host;
    int32_t result;
  } const hosts[] = {{nullptr, E_INVALIDARG}, {u"", E_INVALIDARG}};
  for (HostCase const& c : hosts) {
    socket = static_cast<IKovraSocket*>(junk);
    EXPECT_EQ(c.result, sockets->newKovraClientSocket(nullptr, c.host, u"s", u"t", nullptr, socket));
    EXPECT_EQ(nullptr, socket);
    noBlock = static_cast<IKovraSocketNoBlock*>(junk);
    EXPECT_EQ(c.result, sockets->newKovraClientSocketNoBlock(nullptr, c.host, u"s", u"t", nullptr, noBlock));
    EXPECT_EQ(nullptr, noBlock);
  }

  // A browser needs a host name to browse (the empty name has a browser, whose lookup fails).
  serverAds = static_cast<IKovraServerAds*>(junk);
  EXPECT_EQ(E_INVALIDARG, sockets->getIKovraServerAds(nullptr, &serverAds));
  EXPECT_EQ(nullptr, serverAds);
}

TEST(ModuleInterface, CheckNotInShelterDoesNothingFromAnyThread) {
  StatusChain status;
  qx::kel::SmartPtr<IKovraSockets> sockets(GetKovraSocketsInterface(1, status));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&sockets] { sockets->checkNotInMainSocketShelterCS(); });
  for (auto& thread : threads) thread.join();
  GlobalKovraStartup::State const s = GlobalKovraStartup::state();
  EXPECT_EQ(0u, s.explicitCount + s.implicitCount);
}

}  // namespace
