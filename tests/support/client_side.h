#pragma once
// Helpers of the client-side tests: a recording IServerCallBack, the list messages of a
// directory, and stepping the shelter thread through timed-out passes on the movable clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "kovra/kvsock/svrads.h"
#include "support/clock.h"

class MainSocket;

class RecordingCallBack : public IServerCallBack {
 public:
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  int32_t AdsChanged() override;
  int32_t AdsLost(int32_t code) override;

  std::atomic<int> changed{0};
  std::atomic<int> lost{0};
  std::atomic<int32_t> lostCode{0};
  // Runs inside AdsChanged (on the thread that delivers the list).
  std::function<void()> onChanged;
};

// 84 followed by the old-form entries given.
std::vector<uint8_t> OldFormList(std::vector<std::vector<uint8_t>> const& entries);
// 8E, one skipped byte, then a new-form map of (name, type, slot 1 port) entries.
struct NewEntry {
  char16_t const* name;
  char16_t const* type;
  uint16_t port;
};
std::vector<uint8_t> NewFormList(std::vector<NewEntry> const& entries);

// Lets the shelter thread reach its timed wait, moves the clock by one shelter wait and waits
// until that timed-out pass has ended. False when the thread did not get there.
bool ShelterTick(MainSocket& main, qx::test::VirtualClock& clock);
// Waits until the shelter thread has finished a pass begun after this call (no clock moved).
bool ShelterSettle(MainSocket& main);

// Shuts the current main endpoint down, moving the clock so that a wait for its destruction
// ends even when something still holds it.
void ShutdownMainEndpoint(qx::test::VirtualClock& clock);
