#include "kovra/kvsock/UniqueId.h"
#include "qx/kel/CriticalSection.h"

#include <atomic>

namespace {
std::atomic<NewUniqueIdTesting::Clock> g_clock{nullptr};

uint32_t ReadClock() {
  NewUniqueIdTesting::Clock clock = g_clock.load(std::memory_order_acquire);
  return static_cast<uint32_t>(clock != nullptr ? clock(nullptr) : std::time(nullptr));
}

using Hold = qx::kel::CriticalSectionLock;
}  // namespace

qx::kel::CriticalSection NewUniqueId::guard_;
uint8_t NewUniqueId::initialized_ = 0;
uint32_t NewUniqueId::nextId_ = 0;
uint32_t NewUniqueId::firstId_ = 0;

uint32_t NewUniqueId::next() {
  Hold hold(guard_);
  if (initialized_ == 0) {
    initialized_ = 1;
    nextId_ = ReadClock();
    if (nextId_ == 0) nextId_ = 1;
    firstId_ = nextId_;
  } else if (nextId_ == 0) {
    nextId_ = 1;
  }
  return nextId_++;
}

uint32_t NewUniqueId::first() {
  Hold hold(guard_);
  return firstId_;
}

void NewUniqueIdTesting::Restart(Clock clock) {
  Hold hold(NewUniqueId::guard_);
  g_clock.store(clock, std::memory_order_release);
  NewUniqueId::initialized_ = 0;
  NewUniqueId::nextId_ = 0;
  NewUniqueId::firstId_ = 0;
}

void NewUniqueIdTesting::SetNext(uint32_t value) {
  Hold hold(NewUniqueId::guard_);
  NewUniqueId::nextId_ = value;
}
