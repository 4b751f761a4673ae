/*
 * Records what an endpoint reports to its owner and lets a test hook into each event. Callbacks
 * arrive on endpoint threads, store their record under one mutex and signal a condition variable,
 * and WaitFor lets the test thread wait for a state of those records. Lock and Unlock only count,
 * and the destructor uses the two counts to wait for the endpoints to let go.
 */
#include "support/fake_owner.h"

#include <chrono>
#include <utility>

void FakeOwner::OnReceive(std::function<void(KovraPacket&, int)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  onReceive_ = std::move(hook);
}
void FakeOwner::OnProcess(std::function<void(KovraPacket&, int)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  onProcess_ = std::move(hook);
}
void FakeOwner::OnLost(std::function<void(Distributor*, int32_t)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  onLost_ = std::move(hook);
}

void FakeOwner::ReceivePacket(sockaddr_in sender, KovraPacket& packet, int length) {
  std::function<void(KovraPacket&, int)> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Recorded before the hook runs, so the copy shows the bytes as they arrived. A waiter may
    // therefore see the record while the hook is still running.
    received_.push_back({sender, std::vector<uint8_t>(packet.bytes, packet.bytes + length)});
    hook = onReceive_;
    changed_.notify_all();
  }
  // The hook is called on a copy and without the mutex, which is not recursive, so it may use the
  // accessors or replace itself.
  if (hook) hook(packet, length);
}

void FakeOwner::ProcessPacket(sockaddr_in sender, KovraPacket& packet, int length) {
  std::function<void(KovraPacket&, int)> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    hook = onProcess_;
  }
  if (hook) hook(packet, length);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Recorded after the hook, unlike in ReceivePacket: the copy includes changes the hook made,
    // and a waiter that sees it knows the hook has returned.
    processed_.push_back({sender, std::vector<uint8_t>(packet.bytes, packet.bytes + length)});
    changed_.notify_all();
  }
}

void FakeOwner::SockConnLost(Distributor*, qx::kel::StringBase<char16_t, char, char16_t> const&, int32_t) {}

void FakeOwner::ConnectionLost(Distributor* peer, int32_t code) {
  std::function<void(Distributor*, int32_t)> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    hook = onLost_;
  }
  if (hook) hook(peer, code);
  {
    std::lock_guard<std::mutex> hold(lock_);
    lost_.push_back({peer, code});
    changed_.notify_all();
  }
}

FakeOwner::~FakeOwner() { WaitUntilLetGo(); }

void FakeOwner::WaitUntilLetGo() {
  // An owner that was never locked passes at once (0 >= 0). After 30 seconds the wait gives up and
  // the join follows regardless.
  WaitFor([](FakeOwner& o) { return o.unlocks() >= o.locks(); }, 30000);
  RealSocket::JoinDestroyThreads();
}

void FakeOwner::Lock() {
  std::lock_guard<std::mutex> hold(lock_);
  ++locks_;
}

void FakeOwner::Unlock() {
  {
    // Signalled while the mutex is held: once the new count is visible the destructor may proceed,
    // so changed_ must not be touched after the release.
    std::lock_guard<std::mutex> hold(lock_);
    ++unlocks_;
    changed_.notify_all();
  }
}

std::vector<FakeOwner::Datagram> FakeOwner::received() {
  std::lock_guard<std::mutex> hold(lock_);
  return received_;
}
std::vector<FakeOwner::Datagram> FakeOwner::processed() {
  std::lock_guard<std::mutex> hold(lock_);
  return processed_;
}
std::vector<FakeOwner::Loss> FakeOwner::lost() {
  std::lock_guard<std::mutex> hold(lock_);
  return lost_;
}
int FakeOwner::locks() {
  std::lock_guard<std::mutex> hold(lock_);
  return locks_;
}
int FakeOwner::unlocks() {
  std::lock_guard<std::mutex> hold(lock_);
  return unlocks_;
}

bool FakeOwner::WaitFor(std::function<bool(FakeOwner&)> const& condition, int timeoutMs) {
  // The condition reads the records through the locking accessors, so it runs unlocked; the
  // wait is sliced so that a change landing between the test and the wait is seen soon.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition(*this)) {
    // The condition is tested before the deadline, so a time-out of 0 still tests it once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, std::chrono::milliseconds(5));
  }
  return true;
}
