// ctest: timeout=600
// No-block sockets over a link that drops, duplicates, delays and reorders, in virtual time on
// the test's thread: the host flushes between ticks, the receivers get every message once, whole
// and in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "support/clock.h"
#include "support/lossy_link.h"
#include "support/socket_pair.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Message(uint32_t side, uint32_t index, uint32_t size) {
  Bytes m(size);
  for (uint32_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(side * 59 + index * 11 + i * 5 + (i >> 9));
  return m;
}

// A host that drives one no-block socket: one message at a time, flushed until queued.
struct Host {
  KovraSocket* socket;
  std::vector<Bytes> outgoing;
  size_t next = 0;
  bool pending = false;
  int32_t failure = 0;

  void Tick() {
    if (failure != 0) return;
    if (!pending && next < outgoing.size()) {
      qx::kel::AutoBuffer b;
      b.append(outgoing[next].data(), outgoing[next].size());
      failure = socket->SendNoBlock(b);
      pending = failure == 0;
      ++next;
    }
    if (!pending) return;
    int32_t remaining = 0;
    failure = socket->FlushBuffer(remaining);
    pending = failure == 0 && remaining > 0;
  }
  bool done() const { return next == outgoing.size() && !pending; }
};

class LossySockets : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossySockets, EveryMessageArrivesOnceWholeAndInOrder) {
  LossyCase const c = GetParam();
  RecordingReceiver receivers[2];
  qx::test::VirtualClock clock;
  LinkOptions options;
  options.seed = c.seed;
  options.dropPercent = 10;
  options.duplicatePercent = 5;
  options.reorderPercent = 20;
  options.delayMs = 2;
  options.maxExtraDelayMs = 15;
  LossyLink link(c.version, c.window, options);

  auto* a = new PairSocket(true);
  auto* b = new PairSocket(true);
  OpenOnStream(a, &link.stream(0), b->OwnId(), &receivers[0]);
  OpenOnStream(b, &link.stream(1), a->OwnId(), &receivers[1]);
  Host hosts[2] = {{a, {}}, {b, {}}};
  uint32_t const sizes[] = {1, 986, 987, 5000, 1000000, 2, 3, 987, 986, 1};
  for (uint32_t side = 0; side < 2; ++side)
    for (uint32_t i = 0; i < std::size(sizes); ++i) hosts[side].outgoing.push_back(Message(side, i, sizes[i]));

  auto arrived = [&] {
    return receivers[0].messageCount() == hosts[1].outgoing.size() &&
           receivers[1].messageCount() == hosts[0].outgoing.size();
  };
  for (uint64_t ms = 0; ms < 3600000 && !arrived() && !link.peerLost(); ++ms) {
    hosts[0].Tick();
    hosts[1].Tick();
    link.Step(1);
  }
  ASSERT_FALSE(link.peerLost());
  for (int side = 0; side < 2; ++side) {
    EXPECT_EQ(hosts[side].failure, 0);
    EXPECT_TRUE(hosts[side].done());
    auto const got = receivers[1 - side].messages();
    ASSERT_EQ(got.size(), hosts[side].outgoing.size()) << side;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == hosts[side].outgoing[i]) << side << " " << i;
  }
  a->Release();
  b->Release();
}

INSTANTIATE_TEST_SUITE_P(VersionsAndWindows, LossySockets,
                         ::testing::Values(LossyCase{0x100, 10, 11}, LossyCase{0x101, 10, 12},
                                           LossyCase{0x100, 100, 13}, LossyCase{0x101, 100, 14}),
                         [](auto const& info) {
                           return std::string(info.param.version == 0x101 ? "v101" : "v100") + "_window" +
                                  std::to_string(info.param.window);
                         });

}  // namespace
