#pragma once
// The 32-bit identifiers that name sockets, streams and connect attempts. One sequence serves
// every user: it starts at the calendar time of the first request (in seconds), counts up by one
// and skips 0 when it wraps, so an identifier is never 0.
#include <cstdint>
#include <ctime>

#include "qx/kel/CriticalSection.h"

class NewUniqueId {
 public:
  NewUniqueId() = delete;

  // The next identifier; never 0. Safe from any thread.
  static uint32_t next();
  // The first identifier handed out; 0 before the first call of next.
  static uint32_t first();

 private:
  friend class NewUniqueIdTesting;

  static qx::kel::CriticalSection guard_;
  static uint8_t initialized_;
  static uint32_t nextId_;
  static uint32_t firstId_;
};

// Test seam: starts the sequence afresh, its first value taken from the given clock.
class NewUniqueIdTesting {
 public:
  using Clock = std::time_t (*)(std::time_t*);
  // Forgets every identifier handed out; the next call of next reads clock (null: time).
  static void Restart(Clock clock);
  // Moves the sequence (already started) so that next answers value (0 is then skipped as usual).
  static void SetNext(uint32_t value);
};
