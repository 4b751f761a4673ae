#include "kovra/kvsock/endpoint/realsock.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "kovra/kvsock/endpoint/SocketBuffers.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "kovra/kvsock/stream/distributor.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/SerializeToBuffer.h"
#include "platform/module_static.h"
#include "qx/kel/osdep/PerThread.h"

namespace {

using Hold = qx::kel::CriticalSectionLock;

// Datagrams an endpoint sends may be watched (and kept off the network) by a test.
struct SendTapSlot {
  std::mutex lock;
  std::atomic<bool> installed{false};
  RealSocketTesting::SendTap tap = nullptr;
  void* context = nullptr;
};

SendTapSlot& sendTapSlot() {
  static SendTapSlot slot;
  return slot;
}

// Datagrams kept by the DeferredSends scopes open on this thread.
struct DeferredDatagram {
  RealSocket* endpoint;
  sockaddr_in to;
  uint32_t length;
  bool keep;  // kept for a retry when the socket has no room (not a stranger's)
  uint8_t bytes[KovraPacket::k_MAX_SIZE];
};

struct DeferredQueue {
  uint32_t depth = 0;
  std::vector<DeferredDatagram> datagrams;
};

// Each thread's queue; not a thread_local with a destructor, which would keep the module loaded
// for as long as a host thread that sent through it lives.
DeferredQueue& Deferred() {
  static qx::platform::ModuleStatic<qx::kel::osdep::PerThread<DeferredQueue>> queues;
  return queues->get();
}

// Kept for reuse between scopes, up to this many datagrams' worth.
constexpr size_t k_DEFERRED_KEEP = 64;

// The socket's send buffer is full (a datagram that waits for address resolution is charged to
// it all the while).
bool IsNoRoom(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

}  // namespace

bool RealSocket::OfferToTap(RealSocket* endpoint, sockaddr_in const& to, uint8_t const* bytes, uint32_t length) {
  SendTapSlot& slot = sendTapSlot();
  if (!slot.installed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.tap != nullptr && slot.tap(slot.context, endpoint, to, bytes, length);
}

// -------------------------------------------------------------------------------------------
// Deferred sends

DeferredSends::DeferredSends() { ++Deferred().depth; }

DeferredSends::~DeferredSends() {
  DeferredQueue& deferred = Deferred();
  if (--deferred.depth != 0) return;
  if (deferred.datagrams.empty()) return;
  std::vector<DeferredDatagram> out;
  out.swap(deferred.datagrams);
  // Consecutive datagrams of one endpoint leave with one system call, in the order they came.
  mmsghdr messages[RealSocket::k_SEND_BATCH];
  iovec vectors[RealSocket::k_SEND_BATCH];
  bool keep[RealSocket::k_SEND_BATCH];
  for (size_t i = 0; i < out.size();) {
    RealSocket* const endpoint = out[i].endpoint;
    unsigned n = 0;
    for (; i < out.size() && out[i].endpoint == endpoint && n < RealSocket::k_SEND_BATCH; ++i, ++n) {
      vectors[n] = {out[i].bytes, out[i].length};
      messages[n] = {};
      messages[n].msg_hdr.msg_name = &out[i].to;
      messages[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      messages[n].msg_hdr.msg_iov = &vectors[n];
      messages[n].msg_hdr.msg_iovlen = 1;
      keep[n] = out[i].keep;
    }
    endpoint->SendNowBatch(messages, n, keep);
    // Each datagram held its endpoint until now.
    for (unsigned k = 0; k < n; ++k) endpoint->Release();
  }
  out.clear();
  if (out.capacity() <= k_DEFERRED_KEEP && deferred.datagrams.capacity() < out.capacity())
    deferred.datagrams.swap(out);
}

// -------------------------------------------------------------------------------------------
// Sending

void RealSocket::SendRaw(sockaddr_in const& destination, void const* bytes, uint32_t length) {
  Send(destination, bytes, length, true);
}

void RealSocket::Send(sockaddr_in const& destination, void const* bytes, uint32_t length, bool keep) {
  if (length > KovraPacket::k_MAX_SIZE) return;
  DeferredQueue& deferred = Deferred();
  if (deferred.depth == 0) {
    SendNow(destination, bytes, length, keep);
    return;
  }
  // The datagram keeps its endpoint until it has left; an endpoint already on its way to
  // destruction sends at once instead.
  uint32_t count = __atomic_load_n(&refCount_, __ATOMIC_ACQUIRE);
  do {
    if (count == 0) {
      SendNow(destination, bytes, length, keep);
      return;
    }
  } while (!__atomic_compare_exchange_n(&refCount_, &count, count + 1, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  try {
    DeferredDatagram& d = deferred.datagrams.emplace_back();
    d.endpoint = this;
    d.to = destination;
    d.length = length;
    d.keep = keep;
    std::memcpy(d.bytes, bytes, length);
  } catch (std::bad_alloc const&) {
    // Lost like a datagram the network drops.
    Release();
  }
}

void RealSocket::SendNow(sockaddr_in const& destination, void const* bytes, uint32_t length, bool keep) {
  // After Close the descriptor is no longer ours to write to; a share keeps it open meanwhile.
  if (sendsStopped_.load(std::memory_order_acquire)) return;
  if (OfferToTap(this, destination, static_cast<uint8_t const*>(bytes), length)) return;
  if (!bound_.load(std::memory_order_acquire) || !TakeDescriptorShare()) return;
  ssize_t const sent = ::sendto(socket_, bytes, length, MSG_DONTWAIT, reinterpret_cast<sockaddr const*>(&destination),
                                sizeof destination);
  int const error = errno;
  CloseDescriptorShare();
  if (sent < 0 && keep && IsNoRoom(error)) KeepForRetry(destination, bytes, length);
}

void RealSocket::SendNowBatch(mmsghdr* messages, unsigned count, bool const* keep) {
  if (sendsStopped_.load(std::memory_order_acquire)) return;
  if (sendTapSlot().installed.load(std::memory_order_acquire)) {
    // A test watches: each datagram is offered to it in turn.
    for (unsigned i = 0; i < count; ++i) {
      msghdr const& h = messages[i].msg_hdr;
      SendNow(*static_cast<sockaddr_in const*>(h.msg_name), h.msg_iov->iov_base,
              static_cast<uint32_t>(h.msg_iov->iov_len), keep[i]);
    }
    return;
  }
  // Never from a port the system would pick for an endpoint that could not bind.
  if (!bound_.load(std::memory_order_acquire) || !TakeDescriptorShare()) return;
  // As with one sendto each: a datagram the socket refuses is kept for a retry (when it may be)
  // or dropped, and the next one tried.
  unsigned refused[RealSocket::k_SEND_BATCH];
  unsigned refusals = 0;
  for (unsigned done = 0; done < count;) {
    int const sent = ::sendmmsg(socket_, messages + done, count - done, MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<unsigned>(sent);
      continue;
    }
    if (keep[done] && IsNoRoom(errno) && refusals < RealSocket::k_SEND_BATCH) refused[refusals++] = done;
    ++done;
  }
  CloseDescriptorShare();
  for (unsigned k = 0; k < refusals; ++k) {
    msghdr const& h = messages[refused[k]].msg_hdr;
    KeepForRetry(*static_cast<sockaddr_in const*>(h.msg_name), h.msg_iov->iov_base,
                 static_cast<uint32_t>(h.msg_iov->iov_len));
  }
}

void RealSocket::TransmitNow(Distributor* stream) {
  {
    // The datagrams leave when this scope ends, outside every lock.
    DeferredSends deferred;
    {
      Hold hold(sendQueueLock_);
      if (IsClosing()) return;
      // The send thread (or another host thread) has the stream: it sends in turn.
      if (stream->InSendQueue()) return;
      // Held by this thread until it settles below: nobody else sends the stream's new packets
      // meanwhile, so they leave in sequence order.
      stream->SetInSendQueue(true);
    }
    for (unsigned i = 0; i < k_SEND_BATCH && stream->SendNext(); ++i) {
    }
  }
  bool handedOver;
  {
    Hold hold(sendQueueLock_);
    handedOver = SettleAfterSending(stream);
    if (handedOver) stream->AddRef();  // the send queue's reference
  }
  if (handedOver) sendEvent_.set();
}

// Caller holds the send-queue lock; the stream's queued-for-sending flag is set and the stream is
// not on the queue. A stream that can still send goes on the queue (answers true; the caller
// adds the queue's reference and sets the event); otherwise its flag is cleared.
bool RealSocket::SettleAfterSending(Distributor* stream) {
  if (!IsClosing() && stream->CanSendMore()) {
    sendQueue_.push_back(stream);
    return true;
  }
  stream->SetInSendQueue(false);
  return false;
}

// The reply is built in its own 8 bytes: bytes 4..7 of a short datagram's buffer lie beyond what
// was received, and the caller's buffer stays as it arrived.
void RealSocket::SendError(sockaddr_in const& destination, KovraPacket& packet, int32_t code) {
  uint8_t reply[8] = {KovraPacket::k_ERROR_REPLY, packet.bytes[1], packet.bytes[2], packet.bytes[3]};
  qx::kel::StoreLittleEndian<uint32_t>(reply + 4, static_cast<uint32_t>(code));
  SendToStranger(destination, reply, sizeof reply);
}

void RealSocket::SendDisconnect(sockaddr_in const& destination, uint32_t streamId) {
  uint8_t datagram[8] = {KovraPacket::k_DISCONNECT, 0, 0, 0};
  qx::kel::StoreLittleEndian<uint32_t>(datagram + 4, streamId);
  SendRaw(destination, datagram, sizeof datagram);
}

void RealSocket::SendStrangerDisconnect(sockaddr_in const& destination, uint32_t streamId) {
  uint8_t datagram[8] = {KovraPacket::k_DISCONNECT, 0, 0, 0};
  qx::kel::StoreLittleEndian<uint32_t>(datagram + 4, streamId);
  SendToStranger(destination, datagram, sizeof datagram);
}

// -------------------------------------------------------------------------------------------
// The strangers' share

bool RealSocket::TakeStrangerShare(sockaddr_in const& to, uint32_t length) {
  return strangers_.Take(to.sin_addr.s_addr, to.sin_port, length, RetryClockMilli());
}

void RealSocket::SendToStranger(sockaddr_in const& destination, void const* bytes, uint32_t length) {
  if (length > KovraPacket::k_MAX_SIZE || !TakeStrangerShare(destination, length)) return;
  Send(destination, bytes, length, false);
}

void RealSocket::NoteStrangerRequest(sockaddr_in const& sender) {
  strangers_.NoteRequest(sender.sin_addr.s_addr, sender.sin_port, RetryClockMilli());
}

void RealSocket::WidenBuffers() {
  uint32_t const granted = socketbuffers::Widen(socket_, k_SEND_BUFFER, k_RECEIVE_BUFFER);
  if (granted != 0) strangers_.SetBufferBytes(granted);
  RefreshLocalAddresses();
}

void RealSocket::RefreshLocalAddresses() {
  localAddressesAt_ = RetryClockMilli();
  strangers_.SetLocalAddresses(socketbuffers::LocalAddresses());
}

// -------------------------------------------------------------------------------------------
// Sends retried when the socket has room again

void RealSocket::KeepForRetry(sockaddr_in const& destination, void const* bytes, uint32_t length) {
  if (length > KovraPacket::k_MAX_SIZE) return;
  std::lock_guard<std::mutex> hold(retryLock_);
  try {
    // The oldest goes first: it is the likeliest to have been overtaken by what the stream sent
    // since (its retransmission timer covers it).
    if (retries_.size() >= k_RETRY_KEEP) retries_.pop_front();
    RetryDatagram& d = retries_.emplace_back();
    d.to = destination;
    d.keptAt = RetryClockMilli();
    d.length = length;
    std::memcpy(d.bytes, bytes, length);
  } catch (std::bad_alloc const&) {
    return;  // lost like a datagram the network drops
  }
  retriesWaiting_.store(true, std::memory_order_release);
  sendEvent_.set();
}

bool RealSocket::SendRetries() {
  if (!retriesWaiting_.load(std::memory_order_acquire)) return false;
  std::deque<RetryDatagram> pending;
  {
    std::lock_guard<std::mutex> hold(retryLock_);
    pending.swap(retries_);
  }
  uint32_t const now = RetryClockMilli();
  size_t sent = 0;
  if (!sendsStopped_.load(std::memory_order_acquire) && TakeDescriptorShare()) {
    for (; sent < pending.size(); ++sent) {
      RetryDatagram const& d = pending[sent];
      if (now - d.keptAt > k_RETRY_MAX_AGE_MS) continue;  // stale: the streams' timers cover it
      if (OfferToTap(this, d.to, d.bytes, d.length)) continue;
      if (::sendto(socket_, d.bytes, d.length, MSG_DONTWAIT, reinterpret_cast<sockaddr const*>(&d.to), sizeof d.to) < 0 &&
          IsNoRoom(errno))
        break;  // still no room: the rest waits, in order
    }
    CloseDescriptorShare();
  } else {
    sent = pending.size();
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(sent));
  std::lock_guard<std::mutex> hold(retryLock_);
  // What was kept meanwhile comes after what still waits; the bound holds for both together.
  for (RetryDatagram& d : retries_) pending.push_back(d);
  while (pending.size() > k_RETRY_KEEP) pending.pop_front();
  retries_.swap(pending);
  bool const waiting = !retries_.empty();
  retriesWaiting_.store(waiting, std::memory_order_release);
  return waiting;
}

// -------------------------------------------------------------------------------------------
// Test seams

void RealSocketTesting::SetSendTap(SendTap tap, void* context) {
  SendTapSlot& slot = sendTapSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.tap = tap;
  slot.context = context;
  slot.installed.store(tap != nullptr, std::memory_order_release);
}
