#pragma once
// What datagrams to strangers may hold of an endpoint's socket send buffer.
//
// A stranger is an address that has not shown that it receives: the sender of a connect request
// or of a version probe, the peer of a stream that is not confirmed. A datagram to an address of
// the local subnet that no host holds waits in the kernel's neighbour queue until resolution
// gives up (about 3 s), charged all that time to the socket's send buffer; a flood of requests
// from such forged sources would otherwise fill the buffer with answers to nobody, and every
// send of the endpoint, to its confirmed peers too, would fail.
//
// So every datagram to a stranger is reckoned to hold its kernel cost (its bytes and the
// kernel's bookkeeping) for k_HOLD_MS, and the costs reckoned to be held at any time may not pass
// half the buffer: the other half always stays free for confirmed peers and the host's own
// sends. Of the strangers' half, a quarter of the buffer is open to anyone (past its first half,
// to one datagram per address at a time: forged sources cannot fill it from a few addresses, and
// a client from another address finds room, also just after a flood) and the other quarter only
// to an address that has shown more than a one-shot forged source can: a second connect request
// from the same address and port within k_REMEMBER_MS (a real client asks again at its connect
// machine's next tick). The costs are kept per tenth of a second over the hold time, so a
// refusal lasts only while the reckoned costs are held. Datagrams to this host's own addresses
// never wait for resolution and are not reckoned at all.
//
// Requesters and addresses are remembered only once strangers crowd their part, in a table of
// fixed size allocated then; it is keyed with a random key, so that a forger cannot aim at the
// entry of a real client. Thread-safe: one short lock, no system call under it.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class StrangerShare {
 public:
  // How long a datagram to a stranger is reckoned to stay in the send buffer, in slices.
  static constexpr uint32_t k_SLICE_MS = 100;
  static constexpr uint32_t k_SLICES = 32;
  static constexpr uint32_t k_HOLD_MS = k_SLICE_MS * k_SLICES;
  // The kernel's cost of one datagram of `length` bytes in the send buffer (measured: 832 bytes
  // for the smallest, 2304 for one of 1000 bytes).
  static constexpr uint32_t Cost(uint32_t length) { return 832u + length + length / 2u; }
  // The send buffer before the system has been asked (the usual default).
  static constexpr uint32_t k_DEFAULT_BUFFER = 212992;
  // A requester counts as repeating when it asks again within this time.
  static constexpr uint32_t k_REMEMBER_MS = 10000;
  // Requesters and addresses remembered during a flood (4 bytes each).
  static constexpr uint32_t k_REMEMBERED = 1u << 18;

  StrangerShare();
  ~StrangerShare();
  StrangerShare(StrangerShare const&) = delete;
  StrangerShare& operator=(StrangerShare const&) = delete;

  // The socket's send buffer as the system reports it (bytes it may hold).
  void SetBufferBytes(uint32_t bytes);
  // This host's addresses (network byte order), to which nothing is reckoned.
  void SetLocalAddresses(std::vector<uint32_t> addresses);
  bool IsLocal(uint32_t address) const;

  // A connect request came from the address and port (network byte order).
  void NoteRequest(uint32_t address, uint16_t port, uint32_t nowMs);
  // Whether a datagram of `length` bytes to the stranger may be sent now; when it may, its cost
  // is reckoned as held from now on.
  bool Take(uint32_t address, uint16_t port, uint32_t length, uint32_t nowMs);

  // What is reckoned as held now: by everyone, and by first-time strangers.
  uint32_t HeldBytes(uint32_t nowMs);
  uint32_t HeldByFirstBytes(uint32_t nowMs);
  uint32_t BufferBytes() const;

 private:
  struct Slice {
    uint32_t first = 0;   // bytes reckoned for first-time strangers
    uint32_t repeat = 0;  // bytes reckoned for repeating requesters
  };
  void AdvanceLocked(uint32_t nowMs);
  uint32_t* FindLocked(uint64_t key, uint32_t now, uint32_t& tag, uint32_t*& spare);
  bool TableLocked();
  void EnterLocked(uint64_t key, uint32_t nowMs, bool asked, bool stamp);
  bool RepeatingLocked(uint32_t address, uint16_t port, uint32_t nowMs);
  bool AddressHoldsLocked(uint32_t address, uint32_t nowMs);
  bool FloodingLocked(uint32_t nowMs) const;

  mutable std::mutex lock_;
  uint32_t buffer_ = k_DEFAULT_BUFFER;
  Slice slices_[k_SLICES];
  uint32_t heldFirst_ = 0;
  uint32_t heldRepeat_ = 0;
  uint32_t sliceStart_ = 0;  // start of the current slice, ms
  uint32_t slice_ = 0;       // index of the current slice
  bool started_ = false;
  // The last refusal (ms) and whether there was one: requesters are remembered from then on.
  uint32_t lastRefusal_ = 0;
  bool refused_ = false;
  uint64_t key_;
  std::unique_ptr<uint32_t[]> requesters_;
  std::vector<uint32_t> local_;
};
