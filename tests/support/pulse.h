#pragma once
// The pulse case for events: a waiter that is inside its wait is released by a set followed at
// once by a reset, whatever the time between its entering the wait and the set (the delays cover
// a waiter that is still spinning and one that has gone to sleep).
//
// `Target` is made afresh for each round and offers
//     void wait();      the waiter's call, which the pulse must end
//     bool inside();    the waiter has entered its wait (a test seam)
//     void set(); void reset();

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/clock.h"

namespace qx::test {

inline std::vector<uint32_t> const& pulseDelaysUs() {
  static std::vector<uint32_t> const delays{0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
  return delays;
}

// Answers, for each delay of pulseDelaysUs(), whether a round's waiter was left waiting (1) or
// every round's was released (0). A waiter left waiting is released by a set without a reset
// afterwards, so nothing hangs, and the delay's further rounds are left out.
template <class Target>
std::vector<int> lostPulses(int rounds) {
  std::vector<int> lost;
  for (uint32_t delayUs : pulseDelaysUs()) {
    int missed = 0;
    for (int r = 0; r < rounds && missed == 0; ++r) {
      Target target;
      std::atomic<bool> released{false};
      std::thread waiter([&] {
        target.wait();
        released = true;
      });
      if (!spinUntil([&] { return target.inside(); })) break;
      // The delay only varies where the waiter stands; no outcome depends on it.
      auto const until = std::chrono::steady_clock::now() + std::chrono::microseconds(delayUs);
      while (std::chrono::steady_clock::now() < until) {
      }
      target.set();
      target.reset();
      if (!spinUntil([&] { return released.load(); }, 2000)) {
        ++missed;
        target.set();
      }
      waiter.join();
    }
    lost.push_back(missed);
  }
  return lost;
}

}  // namespace qx::test
