#pragma once
// The 32-bit identifiers that name sockets, streams and connect attempts. One sequence serves
// every user. A counter that starts at a random value runs through a keyed permutation of the
// 32-bit values, its key drawn from the system's random source on the first request: ids seen
// by anyone (a peer reads them in connect requests and replies) tell nothing about the ids
// handed out before or after them. The permutation never gives one value twice before the
// counter has gone round all 2^32 values, and 0 is skipped, so an identifier is never 0.
#include <cstdint>

#include "platform/module_static.h"
#include "qx/kel/CriticalSection.h"

class NewUniqueId {
 public:
  NewUniqueId() = delete;

  // The next identifier; never 0. Safe from any thread.
  static uint32_t next();
  // The first identifier handed out; 0 before the first call of next.
  static uint32_t first();
  // Where an identifier stands in issue order: 0 for the first, 1 for the next one, and so on
  // (a value that was never handed out gets some position, as every value has one).
  static uint32_t order(uint32_t id);

 private:
  friend class NewUniqueIdTesting;
  static void startLocked();

  static qx::platform::ModuleStatic<qx::kel::CriticalSection> guard_;
  static uint8_t initialized_;
  static uint32_t nextId_;   // the counter: the next identifier is its image
  static uint32_t firstId_;
  static uint32_t firstCount_;  // the counter value of the first identifier
  static uint64_t key_[2];
};

// Test seam.
class NewUniqueIdTesting {
 public:
  // Forgets every identifier handed out; the next call of next draws a new key and counter.
  static void Restart();
  // Starts afresh with a given key and counter (the next identifier is the counter's image).
  static void Start(uint64_t key0, uint64_t key1, uint32_t counter);
  // The counter value whose image is id, under the current key.
  static uint32_t CounterOf(uint32_t id);
};
