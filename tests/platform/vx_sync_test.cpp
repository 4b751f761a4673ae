#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/vx_sync.h"

using qx::platform::SpinBudget;
using qx::platform::SpinShare;

namespace {

// The clock of spins, moved by the test: every look at a spin's condition takes k_LOOK_NS.
uint64_t g_now = 1000000000;
uint64_t FakeNow() { return g_now; }
constexpr uint64_t k_LOOK_NS = 10;

class SpinClock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::thread::hardware_concurrency() <= 1) GTEST_SKIP() << "a single processor never spins";
    g_now = 1000000000;
    qx::platform::testing::setSpinClock(&FakeNow);
    qx::platform::testing::resetSpinShare();
  }
  void TearDown() override {
    qx::platform::testing::setSpinClock(nullptr);
    qx::platform::testing::resetSpinShare();
  }

  struct Tally {
    int spun = 0;    // waits that spun at all
    int caught = 0;  // waits whose spin caught the wake-up
    uint64_t spinNs = 0;
  };

  // `waits` waits of one thread on `budget`, each woken `wakeNs` after it began; between waits
  // the thread works for `workNs`. A wake-up that the spin does not catch costs a sleep and a
  // wake-up of `k_SLEEP_NS` beyond it.
  static Tally Waits(SpinBudget& budget, int waits, uint64_t wakeNs, uint64_t workNs) {
    constexpr uint64_t k_SLEEP_NS = 20000;
    Tally t;
    for (int i = 0; i < waits; ++i) {
      uint64_t const began = g_now;
      uint64_t const spin = budget.ns();
      bool const caught = qx::platform::spinUntil(
          [&] {
            g_now += k_LOOK_NS;
            return g_now >= began + wakeNs;
          },
          spin);
      t.spinNs += g_now - began;
      if (spin != 0) ++t.spun;
      if (caught) ++t.caught;
      if (!caught) g_now = began + wakeNs + k_SLEEP_NS;
      budget.learn(caught, spin != 0 ? g_now - began : UINT64_MAX);
      g_now += workNs;
    }
    return t;
  }
};

}  // namespace

// A waiter whose wake-ups come within its spin keeps catching them; one whose wake-ups come just
// beyond it soon stops spinning and only probes now and then; once they come sooner again, a
// probe catches one and the spinning resumes.
TEST_F(SpinClock, AWaiterSpinsOnlyWhileItsSpinsCatchTheirWakeUps) {
  constexpr uint64_t L = SpinBudget::k_LONGEST_NS;
  constexpr int k_WAITS = 320;
  constexpr uint64_t k_WORK_NS = 100000;  // the share never runs out here
  SpinBudget within;
  Tally const in = Waits(within, k_WAITS, L / 2, k_WORK_NS);
  EXPECT_EQ(k_WAITS, in.spun);
  EXPECT_EQ(k_WAITS, in.caught);

  SpinBudget beyond;
  Tally const out = Waits(beyond, k_WAITS, L + 20 * k_LOOK_NS, k_WORK_NS);
  EXPECT_EQ(0, out.caught);
  int const probes = (k_WAITS - int(SpinBudget::k_MISSES)) / int(SpinBudget::k_PROBE);
  EXPECT_EQ(int(SpinBudget::k_MISSES) + probes, out.spun) << "the misses allowed, then a probe every k_PROBE waits";

  Tally const back = Waits(beyond, k_WAITS, L / 2, k_WORK_NS);
  EXPECT_GE(back.caught, k_WAITS - int(SpinBudget::k_PROBE));
  EXPECT_EQ(back.caught, back.spun) << "after the first probe's catch every wait spins and catches";
}

// However its wake-ups come, a thread spends at most its share of its time spinning, with what
// it saved while it had no need to spin.
TEST_F(SpinClock, AThreadSpinsForAtMostItsShareOfItsTime) {
  struct Case {
    char const* what;
    uint64_t wakeNs;
    uint64_t workNs;
  } const cases[] = {
      {"wake-ups just within the spin, no work between", SpinBudget::k_LONGEST_NS - k_LOOK_NS, 0},
      {"wake-ups within the spin, little work between", SpinBudget::k_LONGEST_NS / 2, 1000},
      {"a spin that never catches", UINT64_MAX / 2, 0},
  };
  for (Case const& c : cases) {
    qx::platform::testing::resetSpinShare();
    uint64_t const start = g_now;
    SpinBudget budget;
    Tally const t = c.wakeNs == UINT64_MAX / 2 ? Tally{} : Waits(budget, 1000, c.wakeNs, c.workNs);
    uint64_t spun = t.spinNs;
    if (c.wakeNs == UINT64_MAX / 2) {
      // Spins back to back, each asking for the longest spin, with time passing between them.
      for (int i = 0; i < 1000; ++i) {
        uint64_t const before = g_now;
        (void)qx::platform::spinUntil(
            [&] {
              g_now += k_LOOK_NS;
              return false;
            },
            SpinBudget::k_LONGEST_NS);
        spun += g_now - before;
        g_now += 1000;
      }
    }
    uint64_t const elapsed = g_now - start;
    // Each spin may overrun what it was allowed by the looks between two readings of its clock.
    uint64_t const overrun = 1000 * 16 * k_LOOK_NS;
    EXPECT_LE(spun, elapsed / SpinShare::k_PART + SpinShare::k_MOST_NS + overrun) << c.what;
    EXPECT_GT(spun, 0u) << c.what;
  }
}

TEST(SpinBudget, ASpinEndsWhenReadyOrWhenItsTimeIsOver) {
  if (std::thread::hardware_concurrency() <= 1) GTEST_SKIP() << "a single processor never spins";
  int calls = 0;
  EXPECT_TRUE(qx::platform::spinUntil([&] { return ++calls == 3; }, SpinBudget::k_LONGEST_NS));
  EXPECT_EQ(3, calls);
  calls = 0;
  EXPECT_FALSE(qx::platform::spinUntil([&] { return ++calls < 0; }, 0));
  EXPECT_EQ(0, calls) << "no spin looks not even once";
  EXPECT_FALSE(qx::platform::spinUntil([] { return false; }, 1000));
}

TEST(SpinBudget, NoSpinStaysNone) {
  SpinBudget none(0);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(0u, none.ns());
    none.learn(i % 2 == 0, 0);
  }
}
