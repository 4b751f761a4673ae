#pragma once
// Base of client and server sockets: one end of a message connection to one socket of a peer,
// carried by the stream (Distributor) to that peer's endpoint.
//
// This declares what the stream relies on: the socket's ids, its internal lock count, its
// closed flag, whether it has a receiver, its service key, its reset, and the assembly of
// received packets into whole messages with their hand-over to the host.

#include <atomic>
#include <cstdint>

#include "qx/kel/AutoBuffer.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/StringBase.h"

class KovraSocket {
 public:
  // The own id comes from the process-wide identifier counter.
  KovraSocket(uint32_t peerSocketId, bool noBlock);
  KovraSocket(KovraSocket const&) = delete;
  KovraSocket& operator=(KovraSocket const&) = delete;

  // Internal count: whoever keeps a pointer without a public reference holds a lock.
  uint32_t Lock() { return lockCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  uint32_t Unlock() {
    uint32_t left = lockCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  uint32_t OwnId() const { return ownId_; }
  uint32_t PeerSocketId() const { return peerSocketId_.load(std::memory_order_acquire); }
  void SetPeerSocketId(uint32_t id) { peerSocketId_.store(id, std::memory_order_release); }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }
  virtual bool HasReceiver() const = 0;

  // The peer or the endpoint ends the connection.
  virtual void Reset(int32_t code) = 0;
  // Service key: name, a slash and type.
  virtual qx::kel::StringBase<char16_t, char, char16_t> Service() = 0;

  // Message assembly, called by the stream on the "ProcessPackets" thread. deliverFragment takes
  // the first part of a data packet (firstPartEnd bytes of it, already checked to lie within the
  // datagram); deliverPart takes one appended part as a whole, non-urgent message.
  void deliverFragment(uint8_t const* packet, uint32_t firstPartEnd, uint16_t version);
  void deliverPart(uint8_t const* data, uint32_t length);

 protected:
  // With a given own id (for sockets whose id is fixed elsewhere, and for tests).
  KovraSocket(uint32_t ownId, uint32_t peerSocketId, bool noBlock)
      : noBlock_(noBlock), ownId_(ownId), peerSocketId_(peerSocketId) {}
  virtual ~KovraSocket() = default;
  // Hands the assembled message (in messageBuffer_) to the host, with the packet's urgent flag.
  virtual void handOverMessage(bool urgent) = 0;

  void markClosed() { closed_.store(true, std::memory_order_release); }

  qx::kel::AutoBuffer messageBuffer_;
  qx::kel::CriticalSection messageLock_;
  uint32_t expectedLength_ = 0;
  uint32_t collectedLength_ = 0;
  bool assembling_ = true;
  bool noBlock_;

 private:
  std::atomic<uint32_t> lockCount_{1};
  uint32_t ownId_;
  std::atomic<uint32_t> peerSocketId_;
  std::atomic<bool> closed_{false};
};
