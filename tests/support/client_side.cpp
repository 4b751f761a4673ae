/*
 * Gives client-side tests a callback that counts what it is told, builders for two layouts of a
 * list message, and functions that move a MainSocket's shelter thread or its shutdown along.
 * ShelterTick and ShelterSettle work alike: wait until the thread is parked, note its pass
 * counter, nudge it, then wait for the counter to rise.
 */
#include "support/client_side.h"

#include <string>
#include <thread>

#include "kovra/kvsock/msock.h"

int32_t RecordingCallBack::QueryInterface(_GUID const& iid, void** out) {
  *out = nullptr;
  if (iid == IID_IUnknown) {
    *out = static_cast<IServerCallBack*>(this);
    // No reference is taken, since AddRef and Release answer constants here: the test owns the
    // object and must outlive its users.
    return 0;
  }
  return static_cast<int32_t>(0x80004002u);
}

int32_t RecordingCallBack::AdsChanged() {
  ++changed;
  if (onChanged) onChanged();
  return 0;
}

int32_t RecordingCallBack::AdsLost(int32_t code) {
  // The code is stored before the count rises, so a thread that sees lost go up reads the code
  // belonging to it.
  lostCode = code;
  ++lost;
  return 0;
}

std::vector<uint8_t> OldFormList(std::vector<std::vector<uint8_t>> const& entries) {
  std::vector<uint8_t> m{0x84};
  for (auto const& e : entries) m.insert(m.end(), e.begin(), e.end());
  return m;
}

namespace {
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  // Lowest byte first: 0x0102 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutText(std::vector<uint8_t>& b, char16_t const* text) {
  std::string utf8;
  for (; *text != 0; ++text) utf8.push_back(static_cast<char>(*text));  // ASCII names only
  Put32(b, static_cast<uint32_t>(utf8.size()));
  b.insert(b.end(), utf8.begin(), utf8.end());
}
}  // namespace

std::vector<uint8_t> NewFormList(std::vector<NewEntry> const& entries) {
  std::vector<uint8_t> m{0x8E, 0x00};
  Put32(m, static_cast<uint32_t>(entries.size()));
  for (auto const& e : entries) {
    PutText(m, e.name);
    PutText(m, e.type);
    PutText(m, u"");
    PutText(m, u"");
    m.insert(m.end(), {0x01, 0x00, 0x01, 0x00});  // K = 1, slot 1
    // The port goes high byte first, unlike the Put32 fields: 6101 (0x17D5) becomes 17 D5.
    m.push_back(static_cast<uint8_t>(e.port >> 8));
    m.push_back(static_cast<uint8_t>(e.port));
    Put32(m, 0);
  }
  return m;
}

bool ShelterTick(MainSocket& main, qx::test::VirtualClock& clock) {
  // The thread must be parked before the clock moves, or the advance could pass before its timed
  // wait has begun.
  if (!qx::test::spinUntil([&] { return MainSocketTesting::ShelterWaiters(main) == 1; })) return false;
  uint64_t const before = MainSocketTesting::Passes(main);
  clock.advanceMs(1000);
  return qx::test::spinUntil([&] { return MainSocketTesting::Passes(main) > before; });
}

bool ShelterSettle(MainSocket& main) {
  if (!qx::test::spinUntil([&] { return MainSocketTesting::ShelterWaiters(main) == 1; })) return false;
  uint64_t const before = MainSocketTesting::Passes(main);
  main.wakeShelter();
  return qx::test::spinUntil([&] { return MainSocketTesting::Passes(main) > before; });
}

void ShutdownMainEndpoint(qx::test::VirtualClock& clock) {
  std::atomic<bool> done{false};
  std::thread shutdown([&] {
    MainSocket::shutdownCurrent();
    done = true;
  });
  // Advances 50 virtual ms per check for up to 30 real seconds. The join below still waits for the
  // shutdown to return.
  qx::test::spinUntil([&] {
    if (!done) clock.advanceMs(50);
    return done.load();
  }, 30000);
  shutdown.join();
}
