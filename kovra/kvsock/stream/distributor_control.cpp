// The stream's timer side: retransmission with a backing-off interval, loss of a silent peer,
// keepalives, control packets with the list of closed sockets, and the socket-closed notice.

#include <algorithm>
#include <cstring>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/stream/distributor_internal.h"
#include "qx/kel/ResultCodes.h"

using namespace kovra_stream;

uint32_t Distributor::RetryIntervalFromRtt() const {
  uint64_t ms = 3ull * smoothedRtt_.load(std::memory_order_relaxed) / 1000;
  return static_cast<uint32_t>(std::clamp<uint64_t>(ms, 250, MAX_RETRY_WAIT));
}

bool Distributor::RetryTimer(uint32_t& waitMs) {
  if (!RetryPass(waitMs)) return false;
  uint32_t probeWait = waitMs;
  if (!RestartProbeTimer(probeWait)) return false;
  waitMs = std::min(waitMs, probeWait);
  return true;
}

bool Distributor::RetryPass(uint32_t& waitMs) {
  if (!IsActive() || IsClosing()) return true;
  timeSinceCheck_ += waitMs;
  if (timeSinceCheck_ < retryInterval_) {
    waitMs = retryInterval_ - timeSinceCheck_;
    return true;
  }
  timeSinceCheck_ = 0;
  uint32_t const timeout = DisconnectTimeout();
  if (timeout == 0) return true;

  bool keepalive = false;
  DeferredSends deferred;  // a retransmission leaves once the send lock is given back
  {
    Hold send(sendLock_);
    uint32_t const now = NowUs();
    uint64_t const timeoutUs = uint64_t(timeout) * 1000;
    // A packet the peer never sends again is not waited for without end: the stream is lost,
    // and every socket on it hears of it.
    if (MissingFor(now, timeoutUs)) return false;
    keepalive = ResendBehind();
    if (queued_ == 0) {
      retryInterval_ = RetryIntervalFromRtt();
      waitMs = retryInterval_;
      keepalive = keepalive || uint32_t(now - idleSince_) > KeepaliveInterval() || probeWanted_.exchange(false);
      lastRetriedBase_ = 0xFFFFFFFFu;
    } else if (sendBase_ != lastRetriedBase_) {
      retryInterval_ = RetryIntervalFromRtt();
      waitMs = retryInterval_;
      retrySpent_ = 0;
      idleSince_ = now;
      lastRetriedBase_ = sendBase_;
    } else {
      if (sent_ == 0 && uint32_t(now - lastHeard_.load(std::memory_order_relaxed)) >= timeoutUs) return false;
      PacketSlot& head = sendRing_[sendHead_];
      if (retryInterval_ > 19 && uint64_t(uint32_t(now - head.sentAt)) < uint64_t(retryInterval_ - 20) * 1000)
        return true;
      if (retryInterval_ == 0) return false;
      // Sent again; with nothing counted as sent (the peer's window is shut) this is a probe.
      // Toward a peer that has not shown it receives, only within its budget; the intervals
      // run on all the same, so that a silent stranger is let go after the time-out.
      if (AllowSend(head.length)) {
        Transmit(head);
        if (sent_ == 0) probeOutstanding_ = true;
      }
      retrySpent_ += retryInterval_;
      uint32_t const left = timeout > retrySpent_ ? timeout - retrySpent_ : 0;
      retryInterval_ = std::min({retryInterval_ * 2, MAX_RETRY_WAIT, left});
      waitMs = retryInterval_;
    }
  }
  // Queued outside the send lock: queueing reaches the endpoint's send queue.
  if (keepalive) SendControl();
  return true;
}

bool Distributor::ResendBehind() {
  if (!behind_) {
    uint32_t const unagreed = static_cast<uint16_t>(sendBase_ - 1 - agreed_);
    if (doubt_ && queued_ == 0 && unagreed > 0 && unagreed <= kept_) {
      PacketSlot& slot = KeptSlot(unagreed);
      if (AllowSend(slot.length)) Transmit(slot);
    }
    return false;
  }
  behind_ = false;
  uint32_t const back = static_cast<uint16_t>(sendBase_ - 1 - behindValue_);
  if (back > kept_) return queued_ == 0;
  for (uint32_t i = back; i >= 1; --i) {
    PacketSlot& slot = KeptSlot(i);
    if (!AllowSend(slot.length)) break;
    Transmit(slot);
  }
  return false;
}

bool Distributor::ProbeBeforeRestart(uint8_t const* request, uint32_t length) {
  bool keepalive;
  {
    DeferredSends deferred;  // the probe leaves once the send lock is given back
    Hold send(sendLock_);
    if (restartHandedBack_) return false;
    if (restartRequests_.size() < k_MAX_HELD_CLAIMS) restartRequests_.emplace_back(request, request + length);
    if (IsClosing() || restartProbing_ || restartUnanswered_) return true;
    restartProbing_ = true;
    restartAnswered_ = false;
    restartProbeStart_ = restartProbeSent_ = NowMs();
    keepalive = ProbeLocked();
  }
  if (keepalive) SendControl();
  return true;
}

bool Distributor::ProbeLocked() {
  // Anything queued is sent again: the peer acknowledges it, or a duplicate of it, at once.
  if (queued_ == 0) return true;
  Transmit(sendRing_[sendHead_]);
  if (sent_ == 0) probeOutstanding_ = true;
  return false;
}

bool Distributor::RestartProbeTimer(uint32_t& waitMs) {
  bool keepalive = false;
  {
    DeferredSends deferred;  // the probe leaves once the send lock is given back
    Hold send(sendLock_);
    if (!restartProbing_ || IsClosing()) return true;
    if (restartAnswered_) {
      // The peer is alive: whoever claimed its restart, nothing changes.
      restartProbing_ = false;
      restartRequests_.clear();
      return true;
    }
    uint64_t const now = NowMs();
    uint64_t const running = now - restartProbeStart_;
    if (running >= k_RESTART_PROBE_BOUND_MS) {
      restartProbing_ = false;
      restartUnanswered_ = true;
      return false;
    }
    if (now - restartProbeSent_ >= k_RESTART_PROBE_INTERVAL_MS) {
      restartProbeSent_ = now;
      keepalive = ProbeLocked();
    }
    uint64_t const toBound = k_RESTART_PROBE_BOUND_MS - running;
    uint64_t const toProbe = k_RESTART_PROBE_INTERVAL_MS - (now - restartProbeSent_);
    waitMs = static_cast<uint32_t>(std::min(toBound, toProbe));
  }
  if (keepalive) SendControl();
  return true;
}

bool Distributor::RestartUnanswered() {
  Hold send(sendLock_);
  return restartUnanswered_;
}

void Distributor::TakeRestartClaims(std::vector<std::vector<uint8_t>>& requests) {
  Hold send(sendLock_);
  requests.swap(restartRequests_);
  restartRequests_.clear();
  restartProbing_ = false;
  restartHandedBack_ = true;
}

void Distributor::SendControl() {
  if (!windowToken_.tryWait()) return;  // a sender holds the token; a pending body waits
  SendControlPackets();
  Hold send(sendLock_);
  if (queued_ < sendWindow_) windowToken_.set();
}

void Distributor::SendControlPackets() {
  while (IsActive()) {
    if (!QueueControlNow()) break;
    {
      Hold send(sendLock_);
      if (!controlPending_) break;
    }
    if (!windowToken_.tryWait()) break;
  }
}

bool Distributor::QueueControlNow() {
  if (PeerStreamId() == 0) return false;
  bool room;
  {
    Hold send(sendLock_);
    if (queued_ >= sendWindow_) return false;
    uint8_t packet[KovraPacket::k_MAX_SIZE];
    uint32_t const length = BuildControlPacket(packet);
    uint16_t sequence;
    PutInSendRing(packet, length, sequence);
    room = UpdateRoom();
    if (queued_ < sendWindow_) windowToken_.set();
  }
  if (room) QueueForSend();
  return true;
}

uint32_t Distributor::BuildControlPacket(uint8_t* packet) {
  Hold send(sendLock_);
  uint16_t const version = ProtocolVersion();
  bool const v101 = version >= k_VERSION_101;
  uint32_t const header = DataHeaderLength(version);
  std::memset(packet, 0, header);
  packet[0] = KovraPacket::k_STREAM_DATA;
  packet[1] = k_FLAG_FIRST | k_FLAG_LAST | k_FLAG_CONTROL;
  Put32(packet + 8, v101 ? PeerStreamId() : 0);
  uint32_t length = header;
  if (controlPending_) {
    controlPending_ = false;
    uint8_t* body = packet + header;
    uint32_t timeout = 0;
    if (timeoutExchangePending_) {
      timeoutExchangePending_ = false;
      timeout = DisconnectTimeout();
      packet[1] = static_cast<uint8_t>(packet[1] | k_FLAG_TIMEOUT);
    }
    Put32(body, timeout);
    Put16(body + 4, 0);
    Put16(body + 6, 0);
    length = header + 8;
    if (!closedSockets_.empty()) {
      Put16(body + 4, 1);
      Put16(body + 6, 1);
      uint8_t* list = body + 8;
      uint32_t count = 0;
      length += 4;
      while (!closedSockets_.empty()) {
        if (length + 8 > KovraPacket::k_MAX_SIZE) {
          controlPending_ = true;  // the rest goes in the next control packet
          break;
        }
        Put32(packet + length, closedSockets_.front().first);
        Put32(packet + length + 4, closedSockets_.front().second);
        closedSockets_.pop_front();
        length += 8;
        ++count;
      }
      Put16(list, 4 + 8 * count);
      Put16(list + 2, count);
    }
  }
  if (v101) Put16(packet + 12, length);
  return length;
}

void Distributor::SocketClosed(StreamSocket* socket) {
  if (IsClosing()) return;
  uint32_t const own = socket->OwnId();
  uint32_t const peer = socket->PeerSocketId();
  uint8_t notice[12] = {KovraPacket::k_SOCKET_CLOSED, 0, 0, 0};
  Put32(notice + 4, peer);
  Put32(notice + 8, own);
  EndpointUse endpoint{*this};
  if (endpoint && AllowSend(sizeof notice)) endpoint->SendRaw(peerAddress_, notice, sizeof notice);
  {
    Hold send(sendLock_);
    // Kept for a peer that takes no control packets only up to a bound; the oldest entries go
    // (their notices went out at once).
    if (closedSockets_.size() >= k_MAX_CLOSED_SOCKETS) closedSockets_.pop_front();
    closedSockets_.emplace_back(own, peer);
    controlPending_ = true;
  }
  if (windowToken_.tryWait()) {
    SendControlPackets();
    Hold send(sendLock_);
    if (queued_ < sendWindow_) windowToken_.set();
  }
}

void Distributor::ProcessControl(uint8_t const* packet, uint32_t length) {
  if (!IsActive()) return;
  uint32_t const header = DataHeaderLength(ProtocolVersion());
  if (length < header) return;
  uint8_t const* body = packet + header;
  uint32_t const bodyLength = length - header;
  if ((packet[1] & k_FLAG_TIMEOUT) != 0 && bodyLength >= 4) {
    // The peer's value replaces ours, but never switches loss detection off or stretches it
    // beyond what the setting allows.
    uint32_t timeout = Get32(body);
    timeout = std::clamp(timeout, k_MIN_PEER_DISCONNECT_TIMEOUT, k_MAX_PEER_DISCONNECT_TIMEOUT);
    SetDisconnectTimeout(timeout);
  }
  if (bodyLength < 8 || Get16(body + 4) != 1 || (Get16(body + 6) & 1) == 0) return;
  ProcessClosedList(body + 8, packet + length);
}

void Distributor::ProcessClosedList(uint8_t const* list, uint8_t const* end) {
  if (end - list < 4) return;
  uint32_t const byteLength = Get16(list);
  uint32_t const count = Get16(list + 2);
  if (byteLength > static_cast<uint32_t>(end - list)) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t const offset = 4 + 8 * i;
    if (offset + 8 > byteLength) break;
    uint32_t const closer = Get32(list + offset);
    uint32_t const mine = Get32(list + offset + 4);
    StreamSocket* socket = mine != 0 ? FindSocketById(mine) : FindSocketByPeerId(closer);
    if (socket == nullptr) continue;
    if (socket->PeerSocketId() == closer) socket->Reset(qx::kel::KV_E_CLOSED);
    socket->Unlock();
  }
}
