#include "kovra/kvsock/endpoint/StrangerShare.h"

#include <arpa/inet.h>

#include <algorithm>
#include <new>
#include <random>

namespace {

// Requester entries: tag (16 bits) | time in slices, modulo 2^15 (15 bits) | asked again (1 bit).
constexpr uint32_t k_WAYS = 4;
constexpr uint32_t k_TIME_MASK = 0x7FFF;
constexpr uint32_t k_REMEMBER_SLICES = StrangerShare::k_REMEMBER_MS / StrangerShare::k_SLICE_MS;

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

uint32_t SliceTime(uint32_t nowMs) { return (nowMs / StrangerShare::k_SLICE_MS) & k_TIME_MASK; }
uint32_t EntryTag(uint32_t entry) { return entry >> 16; }
uint32_t EntryAge(uint32_t entry, uint32_t now) { return (now - ((entry >> 1) & k_TIME_MASK)) & k_TIME_MASK; }

// Requesters are keyed by address and port, first-time destinations by address alone.
uint64_t RequesterKey(uint32_t address, uint16_t port) { return (uint64_t(address) << 16) | port; }
uint64_t AddressKey(uint32_t address) { return (uint64_t(1) << 48) | address; }

}  // namespace

StrangerShare::StrangerShare() {
  std::random_device random;
  key_ = (uint64_t(random()) << 32) ^ random();
}

StrangerShare::~StrangerShare() = default;

void StrangerShare::SetBufferBytes(uint32_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  buffer_ = bytes;
}

uint32_t StrangerShare::BufferBytes() const {
  std::lock_guard<std::mutex> hold(lock_);
  return buffer_;
}

void StrangerShare::SetLocalAddresses(std::vector<uint32_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  std::lock_guard<std::mutex> hold(lock_);
  local_.swap(addresses);
}

bool StrangerShare::IsLocal(uint32_t address) const {
  if ((ntohl(address) >> 24) == 127) return true;
  std::lock_guard<std::mutex> hold(lock_);
  return std::binary_search(local_.begin(), local_.end(), address);
}

void StrangerShare::AdvanceLocked(uint32_t nowMs) {
  if (!started_) {
    started_ = true;
    sliceStart_ = nowMs;
    return;
  }
  uint32_t const steps = (nowMs - sliceStart_) / k_SLICE_MS;
  if (steps == 0) return;
  sliceStart_ += steps * k_SLICE_MS;
  for (uint32_t i = 0; i < std::min(steps, k_SLICES); ++i) {
    slice_ = (slice_ + 1) % k_SLICES;
    heldFirst_ -= slices_[slice_].first;
    heldRepeat_ -= slices_[slice_].repeat;
    slices_[slice_] = Slice{};
  }
}

// The entry of the key when it was entered within the time remembered (null otherwise); `spare`
// is then the entry a new one would take: an empty or stale one, else the oldest of its bucket.
uint32_t* StrangerShare::FindLocked(uint64_t key, uint32_t now, uint32_t& tag, uint32_t*& spare) {
  uint64_t const h = Mix(key_ ^ key);
  uint32_t* const bucket = &requesters_[(uint32_t(h) % (k_REMEMBERED / k_WAYS)) * k_WAYS];
  tag = uint32_t(h >> 48);
  spare = nullptr;
  uint32_t spareAge = 0;
  for (uint32_t w = 0; w < k_WAYS; ++w) {
    uint32_t const entry = bucket[w];
    uint32_t const age = entry == 0 ? k_TIME_MASK + 1 : EntryAge(entry, now);
    if (age < k_REMEMBER_SLICES && EntryTag(entry) == tag) return &bucket[w];
    if (spare == nullptr || age > spareAge) {
      spare = &bucket[w];
      spareAge = age;
    }
  }
  return nullptr;
}

bool StrangerShare::TableLocked() {
  if (requesters_ == nullptr) requesters_.reset(new (std::nothrow) uint32_t[k_REMEMBERED]());
  return requesters_ != nullptr;
}

// Enters the key unless it is there. `asked`: one that is there is marked as having asked again;
// `stamp`: its time becomes now.
void StrangerShare::EnterLocked(uint64_t key, uint32_t nowMs, bool asked, bool stamp) {
  uint32_t const now = SliceTime(nowMs);
  uint32_t tag;
  uint32_t* spare;
  if (uint32_t* entry = FindLocked(key, now, tag, spare)) {
    if (asked || stamp) *entry = (tag << 16) | (now << 1) | (asked ? 1u : (*entry & 1u));
  } else {
    *spare = (tag << 16) | (now << 1);
  }
}

bool StrangerShare::RepeatingLocked(uint32_t address, uint16_t port, uint32_t nowMs) {
  if (requesters_ == nullptr) return false;
  uint32_t tag;
  uint32_t* spare;
  uint32_t const* entry = FindLocked(RequesterKey(address, port), SliceTime(nowMs), tag, spare);
  return entry != nullptr && (*entry & 1u) != 0;
}

// Whether a first-time datagram to the address was reckoned within the hold time.
bool StrangerShare::AddressHoldsLocked(uint32_t address, uint32_t nowMs) {
  uint32_t const now = SliceTime(nowMs);
  uint32_t tag;
  uint32_t* spare;
  uint32_t const* entry = FindLocked(AddressKey(address), now, tag, spare);
  return entry != nullptr && EntryAge(*entry, now) <= k_SLICES;
}

bool StrangerShare::FloodingLocked(uint32_t nowMs) const {
  return refused_ && nowMs - lastRefusal_ < k_REMEMBER_MS;
}

void StrangerShare::NoteRequest(uint32_t address, uint16_t port, uint32_t nowMs) {
  std::lock_guard<std::mutex> hold(lock_);
  // Remembered only during a flood: strangers were refused not long ago.
  if (FloodingLocked(nowMs) && TableLocked()) EnterLocked(RequesterKey(address, port), nowMs, true, false);
}

bool StrangerShare::Take(uint32_t address, uint16_t port, uint32_t length, uint32_t nowMs) {
  if (IsLocal(address)) return true;
  std::lock_guard<std::mutex> hold(lock_);
  AdvanceLocked(nowMs);
  uint32_t const cost = Cost(length);
  if (uint64_t(heldFirst_) + heldRepeat_ + cost <= buffer_ / 2) {
    if (RepeatingLocked(address, port, nowMs)) {
      heldRepeat_ += cost;
      slices_[slice_].repeat += cost;
      return true;
    }
    uint64_t const first = uint64_t(heldFirst_) + cost;
    // Past half of their part, first-time strangers are held to one datagram per address at a
    // time: a flood from a few forged addresses cannot fill the rest, and a new address finds room.
    bool const crowded = first > buffer_ / 8;
    if (first <= buffer_ / 4 && !(crowded && TableLocked() && AddressHoldsLocked(address, nowMs))) {
      heldFirst_ += cost;
      slices_[slice_].first += cost;
      if (requesters_ != nullptr) EnterLocked(AddressKey(address), nowMs, false, true);
      return true;
    }
  }
  // Refused: requesters are remembered from now on, this one first, so that its next request can
  // be the repeat that lets it in.
  refused_ = true;
  lastRefusal_ = nowMs;
  if (TableLocked()) EnterLocked(RequesterKey(address, port), nowMs, false, false);
  return false;
}

uint32_t StrangerShare::HeldBytes(uint32_t nowMs) {
  std::lock_guard<std::mutex> hold(lock_);
  AdvanceLocked(nowMs);
  return heldFirst_ + heldRepeat_;
}

uint32_t StrangerShare::HeldByFirstBytes(uint32_t nowMs) {
  std::lock_guard<std::mutex> hold(lock_);
  AdvanceLocked(nowMs);
  return heldFirst_;
}
