#include "kovra/kvsock/module/UniqueId.h"

#include <time.h>

#include "platform/vx_random.h"
#include "qx/kel/CriticalSection.h"

namespace {

using Hold = qx::kel::CriticalSectionLock;

constexpr int k_ROUNDS = 8;

uint64_t Rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// SipHash-2-4 of one 64-bit word under a 128-bit key: the round function of the permutation.
uint64_t SipHash(uint64_t const key[2], uint64_t word) {
  uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
  uint64_t v3 = 0x7465646279746573ull ^ key[1];
  auto round = [&] {
    v0 += v1;
    v1 = Rotl(v1, 13) ^ v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = Rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = Rotl(v1, 17) ^ v2;
    v2 = Rotl(v2, 32);
  };
  uint64_t const last = 8ull << 56;  // the message length in the final word
  v3 ^= word;
  round();
  round();
  v0 ^= word;
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint16_t RoundValue(uint64_t const key[2], int r, uint16_t half) {
  return static_cast<uint16_t>(SipHash(key, (uint64_t(r) << 16) | half));
}

// A Feistel network over the two 16-bit halves: a bijection of the 32-bit values.
uint32_t Permute(uint64_t const key[2], uint32_t v) {
  uint16_t left = static_cast<uint16_t>(v >> 16);
  uint16_t right = static_cast<uint16_t>(v);
  for (int r = 0; r < k_ROUNDS; ++r) {
    uint16_t const mixed = static_cast<uint16_t>(left ^ RoundValue(key, r, right));
    left = right;
    right = mixed;
  }
  return (uint32_t(left) << 16) | right;
}

uint32_t Unpermute(uint64_t const key[2], uint32_t v) {
  uint16_t left = static_cast<uint16_t>(v >> 16);
  uint16_t right = static_cast<uint16_t>(v);
  for (int r = k_ROUNDS - 1; r >= 0; --r) {
    uint16_t const previous = static_cast<uint16_t>(right ^ RoundValue(key, r, left));
    right = left;
    left = previous;
  }
  return (uint32_t(left) << 16) | right;
}

}  // namespace

qx::platform::ModuleStatic<qx::kel::CriticalSection> NewUniqueId::guard_;
uint8_t NewUniqueId::initialized_ = 0;
uint32_t NewUniqueId::nextId_ = 0;
uint32_t NewUniqueId::firstId_ = 0;
uint32_t NewUniqueId::firstCount_ = 0;
uint64_t NewUniqueId::key_[2] = {0, 0};

void NewUniqueId::startLocked() {
  uint64_t seed[3] = {0, 0, 0};
  if (!qx::platform::randomBytes(seed, sizeof seed)) {
    // No random source: the clocks are the best there is (the ids still never repeat).
    timespec mono{}, real{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    clock_gettime(CLOCK_REALTIME, &real);
    seed[0] = uint64_t(mono.tv_sec) * 1000000000ull + uint64_t(mono.tv_nsec);
    seed[1] = uint64_t(real.tv_sec) * 1000000000ull + uint64_t(real.tv_nsec);
    seed[2] = seed[0] ^ (seed[1] << 1);
  }
  key_[0] = seed[0];
  key_[1] = seed[1];
  nextId_ = static_cast<uint32_t>(seed[2]);
  initialized_ = 1;
}

uint32_t NewUniqueId::next() {
  Hold hold(*guard_);
  if (initialized_ == 0) startLocked();
  for (;;) {
    uint32_t const count = nextId_++;
    uint32_t const id = Permute(key_, count);
    if (id == 0) continue;
    if (firstId_ == 0) {
      firstId_ = id;
      firstCount_ = count;
    }
    return id;
  }
}

uint32_t NewUniqueId::first() {
  Hold hold(*guard_);
  return firstId_;
}

uint32_t NewUniqueId::order(uint32_t id) {
  Hold hold(*guard_);
  if (initialized_ == 0) startLocked();
  uint32_t const start = firstId_ != 0 ? firstCount_ : nextId_;
  return Unpermute(key_, id) - start;
}

void NewUniqueIdTesting::Restart() {
  Hold hold(*NewUniqueId::guard_);
  NewUniqueId::initialized_ = 0;
  NewUniqueId::nextId_ = 0;
  NewUniqueId::firstId_ = 0;
  NewUniqueId::firstCount_ = 0;
}

void NewUniqueIdTesting::Start(uint64_t key0, uint64_t key1, uint32_t counter) {
  Hold hold(*NewUniqueId::guard_);
  NewUniqueId::key_[0] = key0;
  NewUniqueId::key_[1] = key1;
  NewUniqueId::nextId_ = counter;
  NewUniqueId::firstId_ = 0;
  NewUniqueId::firstCount_ = 0;
  NewUniqueId::initialized_ = 1;
}

uint32_t NewUniqueIdTesting::CounterOf(uint32_t id) {
  Hold hold(*NewUniqueId::guard_);
  return Unpermute(NewUniqueId::key_, id);
}
