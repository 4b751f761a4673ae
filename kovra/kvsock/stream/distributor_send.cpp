// The stream's sending path: fragmentation, coalescing, the window token, queueing into the
// send ring and first transmission.

#include <algorithm>
#include <cstring>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/stream/distributor_internal.h"
#include "qx/kel/ResultCodes.h"

using namespace kovra_stream;

uint32_t Distributor::SmallLimit() const { return KovraPacket::k_MAX_SIZE - DataHeaderLength(ProtocolVersion()); }

uint32_t Distributor::HeaderLength(uint8_t flags) const { return DataHeaderLength(ProtocolVersion(), flags); }

uint64_t Distributor::DeadlineAfter(uint32_t timeoutMs) { return NowMs() + timeoutMs; }

int32_t Distributor::Send(void const* data, uint32_t length, uint32_t socketId, MultiWaitEvent* abort,
                          uint32_t timeoutMs, uint16_t& outSequence, bool urgent) {
  if (length < 1 || data == nullptr) return qx::kel::KV_E_BAD_PACKET;
  if (length <= SmallLimit() && TryCoalesce(data, length, socketId, outSequence, urgent)) return S_OK;
  uint64_t const deadline = DeadlineAfter(timeoutMs);
  uint8_t const* cursor = static_cast<uint8_t const*>(data);
  uint8_t const* const end = cursor + length;
  bool first = true;
  while (cursor < end) {
    int32_t result =
        SendFragment(cursor, end, length, first, socketId, abort, timeoutMs, deadline, outSequence, urgent);
    if (result < 0) return result;
    first = false;
  }
  return S_OK;
}

// Senders on many sockets of one stream meet at its send lock. Handing the lock from thread to
// thread for every small message costs more than placing the message, so a sender that finds the
// lock taken leaves its message on a list and the holder places it with its own; the sender
// waits only for that answer, looking at its own request. A refused message (no unsent packet
// with space and no room for a new one) takes the usual way through the window token.
bool Distributor::TryCoalesce(void const* data, uint32_t length, uint32_t socketId, uint16_t& outSequence,
                              bool urgent) {
  if (urgent || !Coalescing() || ProtocolVersion() <= k_VERSION_100) return false;
  bool placed = false;
  bool started = false;  // a packet was put in the ring
  bool alone = false;    // the first such packet had nothing queued before it
  if (sendLock_.tryEnter()) {
    placed = PlaceSmall(data, length, socketId, outSequence, started);
    alone = started && queued_ == 1;
    bool othersAlone = false;
    if (PlaceRequests(othersAlone) && !started) {
      started = true;
      alone = othersAlone;
    }
    bool const room = started && UpdateRoom();
    sendLock_.leave();
    if (room) SendQueued(alone);
    return placed;
  }
  CoalesceRequest request;  // the inline bytes are left as they are: only a copy is read
  request.data = data;
  request.length = length;
  request.socketId = socketId;
  request.sequence = 0;
  if (length <= CoalesceRequest::k_INLINE) {
    std::memcpy(request.inline_, data, length);
    request.data = request.inline_;
  }
  CoalesceRequest* head = coalesceRequests_.load(std::memory_order_relaxed);
  do {
    request.next = head;
  } while (
      !coalesceRequests_.compare_exchange_weak(head, &request, std::memory_order_release, std::memory_order_relaxed));
  // Whoever holds the lock places it; should the holder leave first, the first waiter to find
  // the lock free places what is waiting, its own message among it.
  bool room = false;
  auto combine = [&] {
    started = PlaceRequests(alone);
    room = started && UpdateRoom();
    sendLock_.leave();
  };
  uint32_t looks = 0;
  bool const answered = qx::platform::spinUntil(
      [&] {
        if (request.answer.load(std::memory_order_acquire) != k_PENDING) return true;
        // The lock is looked at only now and then: every look takes its cache line from the holder.
        if ((++looks & 7u) != 0 || !sendLock_.tryEnter()) return false;
        combine();
        return true;
      },
      answerSpinNs_);
  if (!answered) {
    sendLock_.enter();
    combine();
  }
  placed = request.answer.load(std::memory_order_acquire) == k_PLACED;
  if (placed) outSequence = request.sequence;
  if (started && room) SendQueued(alone);
  return placed;
}

bool Distributor::PlaceSmall(void const* data, uint32_t length, uint32_t socketId, uint16_t& outSequence,
                             bool& started) {
  started = false;
  if (IsClosing()) return false;
  PacketSlot* slot = LastUnsentPacket();
  if (slot != nullptr && uint64_t(slot->length) + 6 + length <= KovraPacket::k_MAX_SIZE) {
    AppendPart(*slot, data, length, socketId);
    outSequence = static_cast<uint16_t>(sendBase_ + queued_ - 1);
    return true;
  }
  // Without room the sender waits for it through the window token, as any packet does.
  if (queued_ >= sendWindow_) return false;
  // The packet a one-packet message makes: first and last, no total.
  uint8_t packet[KovraPacket::k_MAX_SIZE];
  uint32_t const size = BuildDataPacket(packet, k_FLAG_FIRST | k_FLAG_LAST, socketId, 0, data, length);
  PutInSendRing(packet, size, outSequence);
  started = true;
  return true;
}

bool Distributor::PlaceRequests(bool& alone) {
  bool started = false;
  alone = false;
  // The requests are taken newest first: they come from different sockets (a socket sends one
  // message at a time), so their order is nobody's. Senders that come meanwhile are placed on
  // the next turns, without the lock changing hands for them; after the last turn, by the next
  // holder.
  for (int turn = 0; turn < k_PLACING_TURNS; ++turn) {
    if (coalesceRequests_.load(std::memory_order_relaxed) == nullptr) break;
    CoalesceRequest* request = coalesceRequests_.exchange(nullptr, std::memory_order_acquire);
    while (request != nullptr) {
      CoalesceRequest* const next = request->next;  // read before the answer: the request is gone after it
      // Each request lies in its sender's cache: the next one is fetched while this one is placed.
      if (next != nullptr) __builtin_prefetch(next);
      uint16_t sequence = 0;
      bool packet = false;
      bool const placed = PlaceSmall(request->data, request->length, request->socketId, sequence, packet);
      if (packet) {
        if (!started) alone = queued_ == 1;
        started = true;
      }
      request->sequence = sequence;
      request->answer.store(placed ? k_PLACED : k_REFUSED, std::memory_order_release);
      request = next;
    }
  }
  return started;
}

void Distributor::SendQueued(bool alone) {
  // A packet with nothing queued before it (an idle stream, a request and its answer) leaves
  // from the sending thread itself: one hand-over less. Behind other packets it waits for the
  // send thread, and later small messages may still join it.
  if (!alone) {
    QueueForSend();
  } else if (EndpointUse endpoint{*this}) {
    endpoint->TransmitNow(this);
  }
}

PacketSlot* Distributor::LastUnsentPacket() {
  if (queued_ <= sent_) return nullptr;
  // A head packet that went out as a window probe may already be held by the peer: a part
  // appended now would never reach it.
  if (probeOutstanding_ && queued_ == 1) return nullptr;
  return &sendRing_[(sendHead_ + queued_ - 1) % sendWindow_];
}

void Distributor::AppendPart(PacketSlot& slot, void const* data, uint32_t length, uint32_t socketId) {
  uint8_t* p = slot.buffer + slot.length;
  uint32_t const end = slot.length + 6 + length;
  Put32(p, socketId);
  Put16(p + 4, end);
  std::memcpy(p + 6, data, length);
  slot.length = end;
}

uint32_t Distributor::BuildDataPacket(uint8_t* packet, uint8_t flags, uint32_t socketId, uint32_t total,
                                      void const* payload, uint32_t length) const {
  uint32_t const header = HeaderLength(flags);
  std::memset(packet, 0, header);
  packet[0] = KovraPacket::k_STREAM_DATA;
  packet[1] = flags;
  Put32(packet + 8, socketId);
  if (total != 0) Put32(packet + header - 4, total);
  std::memcpy(packet + header, payload, length);
  if (ProtocolVersion() >= k_VERSION_101) Put16(packet + 12, header + length);
  return header + length;
}

int32_t Distributor::SendFragment(uint8_t const*& cursor, uint8_t const* end, uint32_t total, bool first,
                                  uint32_t socketId, MultiWaitEvent* abort, uint32_t timeoutMs, uint64_t deadlineMs,
                                  uint16_t& outSequence, bool urgent) {
  bool const multi = total > SmallLimit();
  uint8_t flags = static_cast<uint8_t>((first ? k_FLAG_FIRST : 0) | (multi ? k_FLAG_TOTAL : 0) |
                                       (urgent ? k_FLAG_URGENT : 0));
  uint32_t const header = HeaderLength(flags);
  uint32_t const remaining = static_cast<uint32_t>(end - cursor);
  uint32_t const payload = std::min(KovraPacket::k_MAX_SIZE - header, remaining);
  if (payload == remaining) flags |= k_FLAG_LAST;

  uint8_t packet[KovraPacket::k_MAX_SIZE];
  uint32_t const length = BuildDataPacket(packet, flags, socketId, first && multi ? total : 0, cursor, payload);

  MultiWaitEvent* events[2] = {abort, &windowToken_};
  MultiWaitEvent* const* waitOn = abort != nullptr ? events : events + 1;
  uint32_t const count = abort != nullptr ? 2 : 1;
  for (;;) {
    uint32_t wait = k_INFINITE;
    if (timeoutMs != k_INFINITE) {
      int64_t left = static_cast<int64_t>(deadlineMs) - static_cast<int64_t>(NowMs());
      if (left < 0) return qx::kel::KV_E_TIMEOUT;
      wait = static_cast<uint32_t>(std::min<int64_t>(left, k_INFINITE - 1));
    }
    int which = WaitForMultipleEvents(count, waitOn, 0, wait);
    if (which < 0) return qx::kel::KV_E_TIMEOUT;
    if (waitOn[which] == abort) return E_ABORT;
    if (IsClosing()) {
      windowToken_.set();
      return E_ABORT;
    }
    if (QueuePacket(packet, length, outSequence)) {
      cursor += payload;
      return S_OK;
    }
  }
}

bool Distributor::QueuePacket(uint8_t const* packet, uint32_t length, uint16_t& outSequence) {
  bool room;
  bool alone;
  {
    Hold send(sendLock_);
    // Refused: the token stays taken; the acknowledgement path gives it back as the ring drains.
    if (queued_ >= sendWindow_) return false;
    PutInSendRing(packet, length, outSequence);
    alone = queued_ == 1;
    room = UpdateRoom();
    if (queued_ < sendWindow_) windowToken_.set();
  }
  if (room) SendQueued(alone);
  return true;
}

// A stream whose next packet waits for its peer's budget cannot send more: the bytes that open
// the budget queue it again (NoteReceived, Confirm). Keeping it queued would turn the send thread
// round it without end.
bool Distributor::CanSendMore() {
  Hold send(sendLock_);
  bool const budgetOpen = IsConfirmed() || !budgetBlocked_.load(std::memory_order_acquire);
  return !IsClosing() && room_ > 0 && sent_ < queued_ && budgetOpen;
}

void Distributor::PutInSendRing(uint8_t const* packet, uint32_t length, uint16_t& outSequence) {
  uint16_t const sequence = static_cast<uint16_t>(sendBase_ + queued_);
  PacketSlot& slot = sendRing_[(sendHead_ + queued_) % sendWindow_];
  slot.Allocate();
  std::memcpy(slot.buffer, packet, length);
  Put16(slot.buffer + 2, sequence);
  slot.length = length;
  slot.used = true;
  slot.fastRetransmitted = false;
  slot.sentAt = 0;
  ++queued_;
  outSequence = sequence;
}

bool Distributor::UpdateRoom() {
  int64_t r = int64_t(std::min(peerWindow_, queued_)) - int64_t(sent_);
  // Past the peer's window: no room (a stale count would send into a shut window).
  room_ = r > 0 ? static_cast<uint32_t>(r) : 0;
  return room_ > 0;
}

void Distributor::FillAckFields(uint8_t* packet) {
  uint16_t last, freeWindow;
  bool gap;
  GetReceiveState(last, freeWindow, gap);
  Put16(packet + 4, freeWindow);
  Put16(packet + 6, last);
  if (gap)
    packet[1] = static_cast<uint8_t>(packet[1] | k_FLAG_GAP);
  else
    packet[1] = static_cast<uint8_t>(packet[1] & ~k_FLAG_GAP);
}

void Distributor::Transmit(PacketSlot& slot) {
  FillAckFields(slot.buffer);
  slot.sentAt = NowUs();
  if (EndpointUse endpoint{*this}) endpoint->SendRaw(peerAddress_, slot.buffer, slot.length);
}

bool Distributor::SendNext() {
  if (IsClosing()) return false;
  DeferredSends deferred;  // sent once the send lock is given back
  Hold send(sendLock_);
  if (room_ > 0 && sent_ < queued_) {
    PacketSlot& slot = sendRing_[(sendHead_ + sent_) % sendWindow_];
    // A peer that has not shown it receives gets no more than its budget; the packet waits.
    if (!AllowSend(slot.length)) return false;
    ++sent_;
    --room_;
    Transmit(slot);
  }
  return room_ > 0 && sent_ < queued_;
}
