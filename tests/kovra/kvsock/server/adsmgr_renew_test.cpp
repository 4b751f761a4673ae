// ctest: threaded
// ctest: lock=udp6000
// A service whose directory entry has gone while it lives: the directory's probes of its ads
// manager stop, and the manager sends the service's registration again, byte for byte, after the
// quiet time and again after each further one; while probes from this host keep coming, nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/server/adsmgr.h"
#include "qx/kel/ResultCodes.h"
#include "support/clock.h"
#include "support/fake_kovra_socket.h"
#include "support/raw_requester.h"
#include "support/raw_udp_peer.h"
#include "support/scripted_directory.h"

namespace {

[[maybe_unused]] bool const g_privateNetwork = EnterPrivateNetwork();

using Bytes = std::vector<uint8_t>;
constexpr uint32_t k_QUIET = KovraAdsManager::k_RENEW_QUIET_MS;
// The idle endpoint's retry timers pass at most this often.
constexpr uint32_t k_PASS = 250;

// The registration as the directory reads it: 0x01, name and type (UTF-16LE, NUL-ended), slot 1
// port (most significant byte first), value name and type, data length (little-endian), data.
Bytes Registration(uint16_t port) {
  Bytes b = {0x01};
  auto utf16z = [&b](char const* s) {
    for (; *s; ++s) b.insert(b.end(), {uint8_t(*s), 0});
    b.insert(b.end(), {0, 0});
  };
  utf16z("Svc");
  utf16z("PROCESS");
  b.insert(b.end(), {uint8_t(port >> 8), uint8_t(port)});
  utf16z("vn");
  utf16z("vt");
  b.insert(b.end(), {1, 0, 0, 0, 7});
  return b;
}

class Renewal : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { directory_.receiveDefault = S_OK; }
  void TearDown() override {
    EXPECT_EQ(directory_.refs, 1u);
    EXPECT_EQ(publisher_.refs, 0);
    EXPECT_EQ(UniversalAdsManager::Current(), nullptr);
  }

  // A version probe from this host, as the directory sends it; answered once the endpoint has
  // taken note of it.
  void Probe(uint16_t port, uint16_t token) {
    prober_.SendTo(port, {0xFD, 0x00, uint8_t(token), uint8_t(token >> 8)});
    std::optional<Bytes> answer = prober_.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Bytes{0xFE, 0x00, uint8_t(token), uint8_t(token >> 8), 0x00, 0x01}));
  }
  // Moves the clock, then waits until a pass of the endpoint's retry timers has shown its owner
  // the quiet at the new time, and until the renewal that pass may have started has ended. The
  // sending thread is woken, so that a pass is due even when it began its wait after the move.
  void Advance(RealSocket& endpoint, uint32_t ms) {
    clock_.advanceMs(ms);
    uint32_t const now = static_cast<uint32_t>(clock_.nowNs() / 1000000u);
    EXPECT_TRUE(qx::test::spinUntil([&] {
      if (RealSocketTesting::QuietCheckedAt(endpoint) == now) return true;
      RealSocketTesting::WakeSending(endpoint);
      return false;
    }));
    KovraAdsManager::JoinRenewals();
  }

  qx::test::VirtualClock clock_;  // before the endpoint's threads start, after they end
  qx::test::FakeKovraSocket directory_;
  qx::test::ScriptedDirectory scripted_{directory_};
  raw_requester::TestPublisher publisher_;
  RawUdpPeer prober_;
};

TEST_P(Renewal, ProbedServiceStaysQuietAndUnprobedOneRegistersAgain) {
  bool const shared = GetParam();
  IKovraAd* ad = nullptr;
  unsigned char const data[] = {7};
  ASSERT_EQ(shared ? KovraAd::newKovraAdEx(u"Svc", u"PROCESS", u"vn", u"vt", data, 1, &publisher_, ad)
                   : KovraAd::newKovraAd(u"Svc", u"PROCESS", u"vn", u"vt", data, 1, &publisher_, ad),
            S_OK);
  uint16_t const port = static_cast<KovraAd*>(ad)->Value().slot[0];
  Bytes const registration = Registration(port);
  ASSERT_EQ(directory_.sentCount(), 1u);
  EXPECT_EQ(directory_.sentAt(0), registration);

  RealSocket& endpoint = *static_cast<KovraAd*>(ad)->Manager()->Endpoint();
  // Probed once a second for twice the quiet time: no pass finds more than a second of quiet.
  for (uint16_t token = 1; token <= 2 * k_QUIET / 1000; ++token) {
    Probe(port, token);
    Advance(endpoint, 1000);
  }
  EXPECT_EQ(directory_.sentCount(), 1u);
  // The probes stop: one pass short of the quiet time, still nothing; at it, the registration.
  Advance(endpoint, k_QUIET - 1000 - k_PASS);
  EXPECT_EQ(directory_.sentCount(), 1u);
  Advance(endpoint, k_PASS);
  ASSERT_EQ(directory_.sentCount(), 2u);
  EXPECT_EQ(directory_.sentAt(1), registration);
  // The quiet counts again from the renewal: another one after as long, not before.
  Advance(endpoint, k_QUIET - k_PASS);
  EXPECT_EQ(directory_.sentCount(), 2u);
  Advance(endpoint, k_PASS);
  ASSERT_EQ(directory_.sentCount(), 3u);
  EXPECT_EQ(directory_.sentAt(2), registration);

  // A release while renewals may run removes the entry last, and nothing renews it after.
  EXPECT_EQ(ad->Release(), 0u);
  KovraAdsManager::JoinRenewals();
  size_t const count = directory_.sentCount();
  Bytes removal = registration;
  removal[0] = 0x02;
  EXPECT_EQ(directory_.sentAt(count - 1), removal);
  EXPECT_EQ(count, 4u);
}

INSTANTIATE_TEST_SUITE_P(PrivateAndShared, Renewal, ::testing::Bool());

}  // namespace
