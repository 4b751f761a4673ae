#include "kovra/kvstatic/MultiWaitEvent.h"
#include "platform/module_static.h"
#include "qx/kel/osdep/PerThread.h"

#include <algorithm>

#include "qx/kel/osdep/CallQPC.h"

namespace {

qx::kel::osdep::CallQPC g_clock;

uint64_t NowMs() { return g_clock(qx::kel::osdep::CallQPC::k_MILLI); }

constexpr uint32_t k_INFINITE = qx::kel::osdep::Event::k_INFINITE;  // wait without limit

using Guard = qx::kel::CriticalSectionLock;

}  // namespace

MultiWaitEvent::MultiWaitEvent(bool manualReset, bool initiallySet)
    : event_(manualReset, initiallySet), manualReset_(manualReset) {
  waiters_.reserve(3);
}

MultiWaitEvent::~MultiWaitEvent() = default;

void MultiWaitEvent::set() {
  event_.set();
  // After the flag: a waiter that read the count before it found the flag clear sees either.
  if (manualReset_) sets_.fetch_add(1);
  // A waiter registers before it tests the events, and this tests for waiters after setting: one
  // of the two sees the other, so skipping the list when nobody is registered loses no wake-up.
  if (registered_.load() == 0) return;
  Guard g(waiterLock_);
  while (!waiters_.empty()) {
    qx::kel::osdep::Event* first = waiters_[0];
    waiters_.erase(waiters_.begin());
    registered_.fetch_sub(1);
    first->set();
    if (!manualReset_) break;
  }
}

void MultiWaitEvent::registerWaiter(qx::kel::osdep::Event* waiter) {
  Guard g(waiterLock_);
  waiters_.push_back(waiter);
  registered_.fetch_add(1);
}

bool MultiWaitEvent::unregisterWaiter(qx::kel::osdep::Event* waiter) {
  Guard g(waiterLock_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == waiter) {
      waiters_.erase(it);
      registered_.fetch_sub(1);
      return true;
    }
  }
  return false;
}

bool MultiWaitEvent::ensureWaiter(qx::kel::osdep::Event* waiter) {
  Guard g(waiterLock_);
  for (auto* w : waiters_)
    if (w == waiter) return false;
  waiters_.push_back(waiter);
  registered_.fetch_add(1);
  return true;
}

uint32_t MultiWaitEvent::waiterCount() {
  Guard g(waiterLock_);
  return static_cast<uint32_t>(waiters_.size());
}

void MultiWaitEvent::wakeNextWaiter() {
  Guard g(waiterLock_);
  if (waiters_.empty()) return;
  qx::kel::osdep::Event* first = waiters_[0];
  waiters_.erase(waiters_.begin());
  registered_.fetch_sub(1);
  first->set();
}

namespace {

// The sets of the manual-reset events among those waited on, as a wait found them before its
// first test. Room for a few in place; more are kept on the heap.
class SetCounts {
 public:
  SetCounts(uint32_t n, MultiWaitEvent* const* events) : counts_(n <= k_IN_PLACE ? inPlace_ : new uint32_t[n]) {
    for (uint32_t i = 0; i < n; ++i) counts_[i] = events[i]->sets();
  }
  ~SetCounts() {
    if (counts_ != inPlace_) delete[] counts_;
  }
  SetCounts(SetCounts const&) = delete;
  SetCounts& operator=(SetCounts const&) = delete;
  uint32_t operator[](uint32_t i) const { return counts_[i]; }

 private:
  static constexpr uint32_t k_IN_PLACE = 8;
  uint32_t inPlace_[k_IN_PLACE];
  uint32_t* counts_;
};

// The first event found set, or set since `counts` were taken, lowest index first; -1 for none.
int TestAll(uint32_t n, MultiWaitEvent* const* events, SetCounts const& counts) {
  for (uint32_t i = 0; i < n; ++i)
    if (events[i]->tryWait() || (events[i]->manualReset() && events[i]->sets() != counts[i])) return static_cast<int>(i);
  return -1;
}

// Each thread's own waiter, made at its first wait that has to sleep and kept for the thread's
// life. Waits do not nest, so one per thread serves them all. Not a thread_local with a
// destructor, which would keep the module loaded while a host thread that waited lives.
struct Waiter {
  Waiter() { event.setSpinLimitNs(0); }  // the wait has spun on the events themselves
  qx::kel::osdep::Event event{false, false};
};

qx::kel::osdep::Event& ThreadWaiter() {
  static qx::platform::ModuleStatic<qx::kel::osdep::PerThread<Waiter>> waiters;
  return waiters->get().event;
}

}  // namespace

int WaitForMultipleEvents(uint32_t n, MultiWaitEvent* const* events, uint32_t /*unused*/, uint32_t timeoutMs) {
  SetCounts const counts(n, events);
  // An event that is set already ends the wait without registering anywhere.
  int result = TestAll(n, events, counts);
  if (result >= 0 || timeoutMs == 0) return result;
  uint64_t spin = UINT64_MAX;
  for (uint32_t i = 0; i < n; ++i) spin = std::min(spin, events[i]->spinBudget().ns());
  struct Learn {
    uint32_t n;
    MultiWaitEvent* const* events;
    uint64_t spin;
    uint64_t began;
    bool caught = false;
    ~Learn() {
      for (uint32_t i = 0; i < n; ++i) events[i]->leaveWait();
      // A wait that did not spin is not timed: it counts as one that no spin would have caught.
      uint64_t const waited = spin != 0 ? qx::platform::realClockNs() - began : UINT64_MAX;
      for (uint32_t i = 0; i < n; ++i) events[i]->spinBudget().learn(caught, waited);
    }
  } learn{n, events, spin, spin != 0 ? qx::platform::realClockNs() : 0};
  for (uint32_t i = 0; i < n; ++i) events[i]->enterWait();
  if ((learn.caught = qx::platform::spinUntil([&] { return (result = TestAll(n, events, counts)) >= 0; }, spin)))
    return result;
  qx::kel::osdep::Event& self = ThreadWaiter();
  // A wake-up left over from an earlier wait (a set that came after it had found another event)
  // would only cost one needless round of tests; it is dropped all the same.
  self.reset();
  // Events of which a set woke this waiter (and so took it off their list). When the wait ends
  // without taking such an event's signal, the wake-up is handed on to the event's next waiter,
  // which could otherwise sleep while the event stays set.
  uint64_t wokenBy = 0;
  auto mark = [&wokenBy](uint32_t i) { wokenBy |= i < 64 ? (uint64_t(1) << i) : ~uint64_t(0); };
  auto wasWoken = [&wokenBy](uint32_t i) { return (wokenBy & (i < 64 ? (uint64_t(1) << i) : ~uint64_t(0))) != 0; };

  for (uint32_t i = 0; i < n; ++i) events[i]->registerWaiter(&self);

  result = TestAll(n, events, counts);
  if (result < 0) {
    int64_t remaining = timeoutMs;
    for (;;) {
      uint64_t start = NowMs();
      uint32_t wait = timeoutMs == k_INFINITE ? k_INFINITE : static_cast<uint32_t>(remaining);
      if (self.waitTimeout(wait) == 0) break;
      // A set removes the waiters it wakes: register again before testing, so that a set that
      // comes after the test still reaches this waiter.
      for (uint32_t i = 0; i < n; ++i)
        if (events[i]->ensureWaiter(&self)) mark(i);
      result = TestAll(n, events, counts);
      if (result >= 0) break;
      if (timeoutMs != k_INFINITE) {
        remaining -= static_cast<int64_t>(NowMs() - start);
        if (remaining <= 0) break;
      }
    }
  }

  for (uint32_t i = 0; i < n; ++i) {
    if (!events[i]->unregisterWaiter(&self)) mark(i);
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (static_cast<int>(i) != result && !events[i]->manualReset() && wasWoken(i)) events[i]->wakeNextWaiter();
  }
  return result;
}
