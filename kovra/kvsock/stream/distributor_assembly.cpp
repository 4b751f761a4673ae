// Joining the fragments of a received message at its socket, on the "ProcessPackets" thread.

#include <algorithm>

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/stream/distributor_internal.h"

using namespace kovra_stream;

KovraSocket::KovraSocket(uint32_t peerSocketId, bool noBlock)
    : noBlock_(noBlock), ownId_(kovra_stream::NextUniqueId()), peerSocketId_(peerSocketId) {}

void KovraSocket::deliverFragment(uint8_t const* packet, uint32_t firstPartEnd, uint16_t version) {
  uint8_t const flags = packet[1];
  uint32_t const base = version >= Distributor::k_VERSION_101 ? 14 : 12;
  bool const first = (flags & Distributor::k_FLAG_FIRST) != 0;
  bool const withTotal = first && (flags & Distributor::k_FLAG_TOTAL) != 0;
  uint32_t const header = base + (withTotal ? 6 : 0);
  if (firstPartEnd < header) {
    Hold message(messageLock_);
    assembling_ = false;
    return;
  }
  if (first) {
    Hold message(messageLock_);
    messageBuffer_.clear();
    expectedLength_ = withTotal ? Get32(packet + base + 2) : firstPartEnd - base;
    collectedLength_ = 0;
    // The declared total is the peer's word: room grows with what has arrived, one datagram's
    // worth ahead at most.
    messageBuffer_.reserve(std::min<uint32_t>(expectedLength_, KovraPacket::k_MAX_SIZE));
    assembling_ = true;
  }
  bool handOver = false;
  {
    Hold message(messageLock_);
    if (!assembling_) return;  // a later fragment of a message that was not started or dropped
    uint32_t const payload = firstPartEnd - header;
    bool const fits = uint64_t(collectedLength_) + payload <= expectedLength_;
    if (fits) {
      collectedLength_ += payload;
      messageBuffer_.append(packet + header, payload);
      if ((flags & Distributor::k_FLAG_LAST) == 0) return;
      if (collectedLength_ == expectedLength_) handOver = true;
    }
    // Either way the message is over: only a new first packet starts the next one, so that a
    // stray last packet can never hand the same message over twice.
    assembling_ = false;
    if (!handOver) {
      // More bytes than announced, or a last packet with fewer: the message is dropped.
      messageBuffer_.clear();
      return;
    }
  }
  handOverMessage((flags & Distributor::k_FLAG_URGENT) != 0);
}

void KovraSocket::deliverPart(uint8_t const* data, uint32_t length) {
  {
    Hold message(messageLock_);
    // A whole message of its own; whatever was being joined for this socket is incomplete
    // and is dropped.
    assembling_ = false;
    messageBuffer_.clear();
    messageBuffer_.append(data, length);
  }
  handOverMessage(false);
}
