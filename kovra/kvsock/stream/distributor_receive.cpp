// The stream's receiving path: validation, the receive ring, acknowledgements, the round-trip
// estimate, release of acknowledged packets and in-order delivery to the sockets.

#include <algorithm>
#include <cstring>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/stream/distributor_internal.h"

using namespace kovra_stream;

bool Distributor::ValidateDataPacket(uint8_t const* datagram, uint32_t length, uint16_t& outSequence) {
  uint16_t const version = ProtocolVersion();
  bool const v101 = version >= k_VERSION_101;
  uint32_t const minimum = DataHeaderLength(version);
  if (length < minimum || length > KovraPacket::k_MAX_SIZE || datagram[0] != KovraPacket::k_STREAM_DATA) return false;
  uint32_t const id = Get32(datagram + 8);
  // Anyone who knows the two addresses and ports can send a datagram that looks like the
  // peer's. It may take a sequence slot, ahead of the peer's own packet of that number, only
  // when it shows what an outsider cannot know: the id of one of this stream's sockets, this
  // stream's own id, or else acknowledgement fields within what this stream has sent.
  bool shown;
  if ((datagram[1] & k_FLAG_CONTROL) != 0) {
    // Under 0x101 the peer writes our stream id (it sends no control packet before it knows
    // it); under 0x100 it writes 0.
    if (id == ownId_) {
      shown = true;
    } else if (id == 0 && !v101) {
      shown = false;
    } else {
      return false;
    }
  } else {
    SocketStanding const standing = StandingOf(id);
    if (standing == SocketStanding::unknown) return false;
    // A socket that has left: the peer may still have data for it on the way.
    shown = standing == SocketStanding::present;
  }
  if (!shown && !AcknowledgesSent(Get16(datagram + 6))) return false;
  // An id that only the peer can know shows that it receives what this end sends it.
  if (shown) Confirm();
  outSequence = Get16(datagram + 2);
  return true;
}

bool Distributor::AcknowledgesSent(uint16_t acknowledged) {
  Hold send(sendLock_);
  // A peer behind the send base names a packet this end still keeps.
  return AckDistance(acknowledged) <= AckSpan() || static_cast<uint16_t>(sendBase_ - 1 - acknowledged) <= kept_;
}

void Distributor::Receive(uint8_t const* datagram, uint32_t length) {
  if (ReceiveDeferringAck(datagram, length)) SendAck();
}

bool Distributor::ReceiveDeferringAck(uint8_t const* datagram, uint32_t length) {
  NoteReceived(length);
  if (!IsActive() || length < 1) return false;
  if (datagram[0] == KovraPacket::k_ACK) {
    if (length < 6) return false;
    ProcessAck(Get16(datagram + 2), Get16(datagram + 4), (datagram[1] & k_FLAG_GAP) != 0);
    return false;
  }
  uint16_t sequence;
  if (!ValidateDataPacket(datagram, length, sequence)) return false;

  bool deliver = false;
  bool ackNow = false;
  {
    Hold receive(receiveLock_);
    uint32_t const offset = static_cast<uint16_t>(sequence - receiveBase_);
    // A packet past the next one in order shows the peer beyond a packet this end lacks; how
    // long that lasts is timed (MissingFor).
    bool const ahead = offset > inOrder_ && offset < 0x8000;
    if (ahead && !ahead_) {
      ahead_ = true;
      aheadSince_ = NowUs();
    }
    if (offset < inOrder_ || offset >= receiveWindow_) {
      ackNow = true;  // already delivered or beyond the window
    } else {
      PacketSlot& slot = receiveRing_[(receiveHead_ + offset) % receiveWindow_];
      if (slot.used) {
        ackNow = true;  // duplicate
      } else {
        slot.Allocate();
        std::memcpy(slot.buffer, datagram, length);
        slot.length = length;
        slot.used = true;
        ++stored_;
        if (offset == inOrder_) {
          while (inOrder_ < receiveWindow_ && receiveRing_[(receiveHead_ + inOrder_) % receiveWindow_].used)
            ++inOrder_;
          deliver = true;
        }
        // The run in order moved: what is still held beyond a gap is timed from now.
        if (deliver && ahead_) {
          if (inOrder_ < stored_)
            aheadSince_ = NowUs();
          else
            ahead_ = false;
        }
        if (stored_ >= receiveWindow_ / 2) ackNow = true;
      }
    }
  }
  if (deliver && !IsClosing()) {
    if (EndpointUse endpoint{*this}) endpoint->QueueForProcessing(this);
  }
  ProcessAck(Get16(datagram + 6), Get16(datagram + 4), (datagram[1] & k_FLAG_GAP) != 0);
  return ackNow;
}

void Distributor::GetReceiveState(uint16_t& lastInOrder, uint16_t& freeWindow, bool& gap) {
  Hold receive(receiveLock_);
  lastInOrder = static_cast<uint16_t>(receiveBase_ + inOrder_ - 1);
  freeWindow = static_cast<uint16_t>(receiveWindow_ - inOrder_);
  gap = inOrder_ < stored_;
}

void Distributor::SendAck() {
  DeferredSends deferred;  // sent once the send lock is given back
  Hold send(sendLock_);
  // A data packet is about to go out and carries the same fields.
  if (room_ > 0) return;
  uint16_t last, freeWindow;
  bool gap;
  GetReceiveState(last, freeWindow, gap);
  uint8_t ack[6] = {KovraPacket::k_ACK, static_cast<uint8_t>(gap ? k_FLAG_GAP : 0), 0, 0, 0, 0};
  Put16(ack + 2, last);
  Put16(ack + 4, freeWindow);
  EndpointUse endpoint{*this};
  if (endpoint && AllowSend(sizeof ack)) endpoint->SendRaw(peerAddress_, ack, sizeof ack);
}

void Distributor::SampleRoundTrip(uint32_t sampleUs) {
  uint32_t const sample = std::min<uint32_t>(sampleUs, 429496729u);
  uint32_t const old = smoothedRtt_.load(std::memory_order_relaxed);
  uint32_t next;
  if (rttSamples_ <= 9) {
    next = (rttSamples_ * old + sample) / (rttSamples_ + 1);
    ++rttSamples_;
  } else {
    next = (9 * old + sample) / 10;
  }
  smoothedRtt_.store(next, std::memory_order_relaxed);
}

bool Distributor::MissingFor(uint32_t nowUs, uint64_t limitUs) {
  Hold receive(receiveLock_);
  return ahead_ && uint32_t(nowUs - aheadSince_) >= limitUs;
}

void Distributor::KeepReleased(PacketSlot& slot) {
  uint32_t const size = sendWindow_;
  if (keptRing_.size() != size) {
    // The send window changed: the newest packets that the new size holds stay, in order.
    std::vector<PacketSlot> ring(size);
    uint32_t const keep = std::min(kept_, size);
    for (uint32_t back = 1; back <= keep; ++back) ring[size - back] = std::move(KeptSlot(back));
    keptRing_.swap(ring);
    keptTop_ = size - 1;
    kept_ = keep;
  }
  keptTop_ = (keptTop_ + 1) % size;
  PacketSlot& kept = keptRing_[keptTop_];
  // The buffers change hands: the ring slot takes the one the oldest kept packet leaves.
  kept.Allocate();
  std::swap(kept.buffer, slot.buffer);
  kept.length = slot.length;
  kept.used = true;
  kept.fastRetransmitted = false;
  kept_ = std::min(kept_ + 1, size);
}

void Distributor::NoteBehind(uint16_t acknowledged, bool gap, uint32_t nowUs) {
  uint32_t const back = static_cast<uint16_t>(sendBase_ - 1 - acknowledged);
  doubt_ = true;
  // Beyond what was sent, counted the other way round: a guess, which changes nothing else.
  if (back > 0x7FFF) return;
  behind_ = true;
  behindValue_ = acknowledged;
  if (back < static_cast<uint16_t>(sendBase_ - 1 - agreed_)) {
    // The peer confirms packets that an earlier acknowledgement released: it is alive.
    agreed_ = acknowledged;
    lastHeard_.store(nowUs, std::memory_order_relaxed);
    if (queued_ > 0)
      retrySpent_ = 0;
    else
      idleSince_ = nowUs;
  }
  // The peer holds later packets but lacks the one after its position: that one goes at once,
  // once, as the head of the ring would.
  if (gap && back <= kept_) {
    PacketSlot& slot = KeptSlot(back);
    if (!slot.fastRetransmitted) {
      slot.fastRetransmitted = true;
      if (AllowSend(slot.length)) Transmit(slot);
    }
  }
}

void Distributor::ReleaseHead(bool sample, uint32_t nowUs) {
  PacketSlot& slot = sendRing_[sendHead_];
  if (sample) SampleRoundTrip(nowUs - slot.sentAt);
  --queued_;
  if (sent_ > 0) --sent_;
  sendBase_ = static_cast<uint16_t>(sendBase_ + 1);
  if (queued_ == 0) idleSince_ = nowUs;
  probeOutstanding_ = false;
  KeepReleased(slot);
  slot.Clear();
  uint32_t const anchor = sendHead_;
  sendHead_ = (sendHead_ + 1) % sendWindow_;
  uint32_t const configured = ConfiguredSendWindow();
  if (sendWindow_ > configured)
    ShrinkRing(sendRing_, sendWindow_, sendHead_, anchor, configured);
  else if (sendWindow_ < configured)
    GrowRing(sendRing_, sendWindow_, sendHead_, anchor, configured);
}

void Distributor::ProcessAck(uint16_t acknowledged, uint16_t freeWindow, bool gap) {
  uint32_t const now = NowUs();
  bool room;
  bool queueControl;
  bool released = false;
  DeferredSends deferred;  // a fast retransmission leaves once the send lock is given back
  {
    Hold send(sendLock_);
    uint32_t const distance = AckDistance(acknowledged);
    // Anyone who knows the two addresses and ports can send an acknowledgement: only one within
    // what was sent shows the peer alive.
    if (distance > AckSpan()) {
      NoteBehind(acknowledged, gap, now);
      return;
    }
    lastHeard_.store(now, std::memory_order_relaxed);
    // A repeat of the last acknowledgement shows the peer alive only where it answers a probe of
    // a shut window. With packets on their way it says none of them arrived, and anyone can send
    // one (one guess in 65536): the retries go on counting toward the time-out, so that a stream
    // whose peer is gone ends with an error while its messages wait.
    if (distance == 0 && queued_ > 0 && sent_ == 0) retrySpent_ = 0;
    if (queued_ == 0) idleSince_ = now;
    // It agrees with every release before it, and the peer is not behind.
    agreed_ = static_cast<uint16_t>(sendBase_ - 1);
    behind_ = false;
    if (distance == 0) doubt_ = false;
    if (restartProbing_) restartAnswered_ = true;  // the peer is alive on this stream
    // The peer's window ends at the acknowledged sequence + 1 + its free window, an end that moves
    // forward as it delivers (back only when its ring is made smaller). Two acknowledgements of
    // the same sequence may arrive in either order (datagrams overtake one another, on the way
    // and between this module's own threads): the one that ends the window earlier is mostly the
    // older, and applied last it would shut a window the peer has opened again, which then stays
    // shut while nothing is in flight to be acknowledged. So a repeat of the last acknowledgement
    // only opens the window further; one that moves on sets it. Packets sent past a window the
    // peer made smaller are refused and go again, as lost ones do.
    uint32_t const offered = std::min<uint32_t>(sendWindow_, freeWindow);
    if (distance > 0 || !peerWindowHeard_ || offered >= peerWindow_)
      peerWindow_ = offered;
    else
      peerWindow_ = std::min(peerWindow_, sendWindow_);
    peerWindowHeard_ = true;

    if (gap) {
      uint32_t const next = static_cast<uint16_t>(acknowledged + 1 - sendBase_);
      if (next < sent_) {
        PacketSlot& slot = sendRing_[(sendHead_ + next) % sendWindow_];
        if (slot.used && !slot.fastRetransmitted) {
          slot.fastRetransmitted = true;
          if (AllowSend(slot.length)) Transmit(slot);
        }
      }
    }

    released = distance > 0;
    // The token is held back only while the ring is full (a sender that queues gives it on
    // while there is room): only an acknowledgement that opens a full ring wakes a sender.
    bool const wasFull = queued_ >= sendWindow_;
    for (uint32_t i = 0; i < distance; ++i) ReleaseHead(i == 0, now);
    queueControl = released && queued_ < sendWindow_ && controlPending_ && IsActive();
    if (released && wasFull && queued_ < sendWindow_ && !queueControl) windowToken_.set();
    room = UpdateRoom();
  }
  // Acknowledging a packet of this stream shows that the peer receives at its address.
  if (released) Confirm();
  if (queueControl) {
    // Pending control bodies (closed sockets) go out with the room this acknowledgement made.
    while (IsActive() && QueueControlNow()) {
      Hold send(sendLock_);
      if (!controlPending_) break;
    }
    Hold send(sendLock_);
    if (queued_ < sendWindow_) windowToken_.set();
    room = UpdateRoom();
  }
  if (room) QueueForSend();
}

bool Distributor::DeliverNext() {
  if (IsClosing()) return false;
  uint8_t const* packet;
  uint32_t length;
  {
    Hold receive(receiveLock_);
    if (inOrder_ == 0) return false;
    PacketSlot& slot = receiveRing_[receiveHead_];
    packet = slot.buffer;
    length = slot.length;
  }
  lastHeard_.store(NowUs(), std::memory_order_relaxed);

  uint16_t const version = ProtocolVersion();
  bool const v101 = version >= k_VERSION_101;
  uint8_t const flags = packet[1];
  // The first part ends where the packet says, and must hold its own header and lie within the
  // datagram; otherwise nothing of the packet is delivered.
  uint32_t const firstEnd = v101 ? Get16(packet + 12) : length;
  bool const wellFormed = firstEnd >= HeaderLength(flags) && firstEnd <= length;

  if (wellFormed) {
    if ((flags & k_FLAG_CONTROL) != 0) {
      ProcessControl(packet, firstEnd);
    } else if (StreamSocket* socket = FindSocketById(Get32(packet + 8))) {
      SocketUnlock unlock(socket);
      socket->deliverFragment(packet, firstEnd, version);
    }
    if (IsClosing()) return false;
    if (v101) {
      // Appended parts: socket id (u32), end offset (u16), data. A part that does not fit the
      // datagram ends the parsing; each part moves the offset forward.
      uint32_t offset = firstEnd;
      while (offset + 6 <= length) {
        uint32_t const id = Get32(packet + offset);
        uint32_t const partEnd = Get16(packet + offset + 4);
        if (partEnd < offset + 6 || partEnd > length) break;
        if (StreamSocket* socket = FindSocketById(id)) {
          SocketUnlock unlock(socket);
          socket->deliverPart(packet + offset + 6, partEnd - offset - 6);
        }
        if (IsClosing()) return false;
        offset = partEnd;
      }
    }
  }

  bool more;
  bool ack;
  {
    Hold receive(receiveLock_);
    receiveRing_[receiveHead_].Clear();
    uint32_t const anchor = receiveHead_;
    receiveHead_ = (receiveHead_ + 1) % receiveWindow_;
    --inOrder_;
    --stored_;
    receiveBase_ = static_cast<uint16_t>(receiveBase_ + 1);
    uint32_t const configured = ConfiguredReceiveWindow();
    if (receiveWindow_ > configured)
      ShrinkRing(receiveRing_, receiveWindow_, receiveHead_, anchor, configured);
    else if (receiveWindow_ < configured)
      GrowRing(receiveRing_, receiveWindow_, receiveHead_, anchor, configured);
    more = inOrder_ > 0;
    // One cumulative acknowledgement serves a run of deliveries: it goes out once nothing more
    // waits in order, and at the latest after half a window, so that the peer learns of the room
    // while a long run is still being delivered.
    ++deliveredUnacknowledged_;
    ack = !more || deliveredUnacknowledged_ >= std::max<uint32_t>(1, receiveWindow_ / 2);
    if (ack) deliveredUnacknowledged_ = 0;
  }
  if (ack) SendAck();
  return more;
}
