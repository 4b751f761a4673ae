// The stream's structure and lifetime: construction, counting, close, the socket table with its
// wrapping id window, and ring sizing.

#include "kovra/kvsock/stream/distributor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kovra/kvsock/module/UniqueId.h"
#include "kovra/kvsock/stream/distributor_internal.h"
#include "qx/kel/osdep/CallQPC.h"
#include "qx/kel/osdep/INIFileManager.h"

using namespace kovra_stream;

namespace {

qx::kel::osdep::CallQPC g_streamClock;

}  // namespace

bool Distributor::ReadPreallocateWindows() {
  bool value = true;
  qx::kel::osdep::INIFileManager ini(qx::kel::osdep::GetIniFilePath(), "kovra");
  if (!ini.readBool("kovra", "PreallocateSocketWindows", value)) value = true;
  return value;
}

namespace kovra_stream {
uint32_t NextUniqueId() { return NewUniqueId::next(); }
uint32_t IssueOrder(uint32_t id) { return NewUniqueId::order(id); }
}  // namespace kovra_stream

namespace kovra_stream {
uint32_t NowUs() { return static_cast<uint32_t>(g_streamClock(qx::kel::osdep::CallQPC::k_MICRO)); }
uint64_t NowMs() { return g_streamClock(qx::kel::osdep::CallQPC::k_MILLI); }
}  // namespace kovra_stream

// ---------------------------------------------------------------------------------------------
// PacketSlot

PacketSlot::PacketSlot(PacketSlot const& other)
    : length(other.length), sentAt(other.sentAt), used(other.used), fastRetransmitted(other.fastRetransmitted) {
  if (other.buffer != nullptr) {
    Allocate();
    std::memcpy(buffer, other.buffer, KovraPacket::k_MAX_SIZE);
  }
}

PacketSlot::PacketSlot(PacketSlot&& other) noexcept
    : buffer(other.buffer),
      length(other.length),
      sentAt(other.sentAt),
      used(other.used),
      fastRetransmitted(other.fastRetransmitted) {
  other.buffer = nullptr;
}

PacketSlot& PacketSlot::operator=(PacketSlot const& other) {
  if (this != &other) {
    PacketSlot copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PacketSlot& PacketSlot::operator=(PacketSlot&& other) noexcept {
  if (this != &other) {
    std::free(buffer);
    buffer = other.buffer;
    other.buffer = nullptr;
    length = other.length;
    sentAt = other.sentAt;
    used = other.used;
    fastRetransmitted = other.fastRetransmitted;
  }
  return *this;
}

PacketSlot::~PacketSlot() { std::free(buffer); }

void PacketSlot::Clear() {
  length = 0;
  sentAt = 0;
  used = false;
  fastRetransmitted = false;
}

void PacketSlot::Allocate() {
  if (buffer != nullptr) return;
  buffer = static_cast<uint8_t*>(std::malloc(KovraPacket::k_MAX_SIZE));
  if (buffer == nullptr) throw std::bad_alloc();
}

// ---------------------------------------------------------------------------------------------
// Construction and lifetime

Distributor::Distributor(uint32_t address, uint16_t port, StreamEndpoint* endpoint, uint32_t sendWindow,
                         uint32_t receiveWindow, bool unconfirmed)
    : refCount_(1),
      ownId_(NextUniqueId()),
      peerStreamId_(0),
      sendWindow_(ClampWindow(sendWindow)),
      receiveWindow_(ClampWindow(receiveWindow)),
      configuredSendWindow_(ClampWindow(sendWindow)),
      configuredReceiveWindow_(ClampWindow(receiveWindow)),
      active_(false),
      registered_(false),
      newConnection_(true),
      closing_(false),
      controlPending_(false),
      timeoutExchangePending_(false),
      coalescing_(true),
      inProcessingQueue_(false),
      inSendQueue_(false),
      endpoint_(endpoint),
      peerAddress_(),
      lowestSocketId_(0),
      highestSocketId_(0),
      inOrder_(0),
      stored_(0),
      receiveHead_(0),
      receiveBase_(0),
      sendHead_(0),
      sendBase_(0),
      peerWindow_(ClampWindow(sendWindow)),
      queued_(0),
      sent_(0),
      room_(0),
      windowToken_(false, true),
      smoothedRtt_(10000),
      rttSamples_(0),
      lastRetriedBase_(0xFFFFFFFFu),
      idleSince_(NowUs()),
      lastHeard_(NowUs()),
      retrySpent_(0),
      disconnectTimeout_(10000),
      keepaliveInterval_(10000000),
      retryInterval_(250),
      timeSinceCheck_(0),
      protocolVersion_(k_VERSION_100),
      keptTop_(0),
      kept_(0),
      agreed_(0xFFFF),
      behindValue_(0),
      behind_(false),
      doubt_(false),
      ahead_(false),
      aheadSince_(0),
      probeOutstanding_(false),
      deliveredUnacknowledged_(0),
      confirmed_(!unconfirmed),
      bytesIn_(0),
      bytesOut_(0),
      budgetBlocked_(false),
      probeWanted_(false),
      unconfirmedEntry_(),
      listedUnconfirmed_(false) {
  // A sender waiting for window room waits for throughput, not for an answer: it spins little.
  windowToken_.setSpinLimitNs(qx::platform::SpinBudget::k_SHORT_NS);
  peerAddress_.sin_family = AF_INET;
  peerAddress_.sin_port = port;
  peerAddress_.sin_addr.s_addr = address;
  // The endpoint read the setting when it was made: nothing is read here, under its peer-table lock.
  bool const preallocate = !unconfirmed && endpoint_->PreallocatesWindows();
  ResizeRing(sendRing_, sendWindow_, preallocate);
  ResizeRing(receiveRing_, receiveWindow_, preallocate);
  endpoint_->AddRef();  // the open stream's own reference, given back when it closes
}

Distributor::EndpointUse::EndpointUse(Distributor const& stream) {
  std::lock_guard<std::mutex> guard(stream.endpointLock_);
  endpoint_ = stream.endpoint_;
  // The endpoint's own threads need no hold: it is destroyed only after they have ended. (Were
  // they to hold it, its last release could fall to them and its owner's release would no
  // longer destroy it at once.)
  counted_ = endpoint_ != nullptr && !endpoint_->OnOwnThread();
  if (counted_) endpoint_->AddRef();
}

Distributor::EndpointUse::~EndpointUse() {
  if (counted_) endpoint_->Release();
}

Distributor::~Distributor() {
  // The sockets have detached before the last reference went; the map's entries are dropped
  // without unlocking them.
  sockets_.clear();
}

uint32_t Distributor::AddRef() { return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }

void Distributor::Release() {
  // A release that leaves other references needs neither the endpoint nor its peer-table lock:
  // only the last one can race a lookup, and a count above 1 never reaches 0 here.
  uint32_t count = refCount_.load(std::memory_order_relaxed);
  while (count > 1) {
    if (refCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
  // Held past the deferred sends below, which go out through it.
  EndpointUse endpoint(*this);
  if (IsClosing() || !endpoint) {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Close();
      delete this;
    }
    return;
  }
  // The peer-table lock keeps a lookup from handing out a stream whose count reached 0. The
  // disconnect that closing sends leaves once that lock is given back.
  DeferredSends deferred;
  qx::kel::CriticalSection& table = endpoint->PeerTableLock();
  table.enter();
  bool last = refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1;
  if (last) Close();
  table.leave();
  if (last) delete this;
}

void Distributor::Close() {
  bool expected = false;
  if (!closing_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  StreamEndpoint* endpoint;
  {
    std::lock_guard<std::mutex> guard(endpointLock_);
    endpoint = std::exchange(endpoint_, nullptr);
  }
  if (endpoint != nullptr) {
    endpoint->RemoveDistributor(this);
    uint32_t peer = PeerStreamId();
    // The stream has left its endpoint already: the strangers' share is asked here.
    if (peer != 0 && AllowSend(8) && (IsConfirmed() || endpoint->TakeStrangerShare(peerAddress_, 8)))
      endpoint->SendDisconnect(peerAddress_, peer);
  }
  // Every sender waiting for the token wakes, finds the stream closing, sets it again and fails.
  windowToken_.set();
  // Whoever closes holds the endpoint still (its owner, one of its threads, or a release through
  // EndpointUse), so this is never the last reference while the endpoint's locks are held.
  if (endpoint != nullptr) endpoint->Release();
}

void Distributor::MarkRegistered() {
  EndpointUse endpoint(*this);
  Hold table(endpoint ? endpoint->PeerTableLock() : socketMapLock_);
  if (registered_) return;
  registered_ = true;
  AddRef();
}

void Distributor::Unregister() {
  bool drop = false;
  {
    EndpointUse endpoint(*this);
    Hold table(endpoint ? endpoint->PeerTableLock() : socketMapLock_);
    if (registered_) {
      registered_ = false;
      drop = true;
    }
  }
  if (drop) Release();
}

void Distributor::SetPeerVersion(uint16_t version) {
  Hold send(sendLock_);
  if (IsActive()) return;
  protocolVersion_.store(version >= k_VERSION_101 ? k_VERSION_101 : k_VERSION_100, std::memory_order_release);
  active_.store(true, std::memory_order_release);
}

void Distributor::NoteReceived(uint32_t bytes) {
  if (IsConfirmed()) return;
  bytesIn_.fetch_add(bytes, std::memory_order_acq_rel);
  // What waited for these bytes may go now.
  if (budgetBlocked_.exchange(false, std::memory_order_acq_rel)) QueueForSend();
}

bool Distributor::AllowSend(uint32_t length) {
  if (IsConfirmed()) return true;
  uint64_t out = bytesOut_.load(std::memory_order_acquire);
  do {
    if (out + length > k_UNCONFIRMED_RATIO * bytesIn_.load(std::memory_order_acquire)) {
      budgetBlocked_.store(true, std::memory_order_release);
      return false;
    }
  } while (!bytesOut_.compare_exchange_weak(out, out + length, std::memory_order_acq_rel));
  // Within the strangers' share of the endpoint's send buffer, or not at all (the retry timer or
  // the peer's next bytes try again).
  EndpointUse endpoint(*this);
  if (endpoint && !endpoint->TakeStrangerShare(peerAddress_, length)) {
    bytesOut_.fetch_sub(length, std::memory_order_acq_rel);
    budgetBlocked_.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

void Distributor::Confirm() {
  if (confirmed_.exchange(true, std::memory_order_acq_rel)) return;
  if (EndpointUse endpoint{*this}) endpoint->StreamConfirmed(this);
  if (budgetBlocked_.exchange(false, std::memory_order_acq_rel)) QueueForSend();
}

uint16_t Distributor::GetLocalPort() const {
  EndpointUse endpoint(*this);
  return endpoint ? endpoint->OwnPort() : 0;
}

void Distributor::QueueForSend() {
  if (EndpointUse endpoint{*this}) endpoint->QueueForSend(this);
}

// ---------------------------------------------------------------------------------------------
// Socket table

void Distributor::AddSocket(StreamSocket* socket) {
  Hold map(socketMapLock_);
  uint32_t id = socket->OwnId();
  // One entry per id: a second socket under an id already present is not entered (and so not
  // locked by the map).
  if (!sockets_.emplace(id, socket).second) return;
  socket->Lock();
  // The window spans the ids entered, from the earliest issued to the latest issued; it never
  // narrows, so it also covers the sockets that have left.
  if (lowestSocketId_ == 0) {
    lowestSocketId_ = highestSocketId_ = id;
    return;
  }
  uint32_t const order = IssueOrder(id);
  if (order < IssueOrder(lowestSocketId_)) lowestSocketId_ = id;
  if (order > IssueOrder(highestSocketId_)) highestSocketId_ = id;
}

void Distributor::RemoveSocket(StreamSocket* socket) {
  bool removed = false;
  {
    Hold map(socketMapLock_);
    auto it = sockets_.find(socket->OwnId());
    if (it != sockets_.end() && it->second == socket) {
      sockets_.erase(it);
      removed = true;
    }
  }
  if (removed) socket->Unlock();
}

StreamSocket* Distributor::FindSocketById(uint32_t id) {
  Hold map(socketMapLock_);
  auto it = sockets_.find(id);
  if (it == sockets_.end() || it->second->IsClosed()) return nullptr;
  it->second->Lock();
  return it->second;
}

StreamSocket* Distributor::FindSocketByPeerId(uint32_t peerId) {
  Hold map(socketMapLock_);
  for (auto& entry : sockets_) {
    if (entry.second->PeerSocketId() == peerId && !entry.second->IsClosed()) {
      entry.second->Lock();
      return entry.second;
    }
  }
  return nullptr;
}

Distributor::SocketStanding Distributor::StandingOf(uint32_t id) {
  {
    Hold map(socketMapLock_);
    if (sockets_.count(id) != 0) return SocketStanding::present;
  }
  return SocketIdInWindow(id) ? SocketStanding::inWindow : SocketStanding::unknown;
}

bool Distributor::SocketIdInWindow(uint32_t id) {
  Hold map(socketMapLock_);
  if (lowestSocketId_ == 0) return false;
  uint32_t const order = IssueOrder(id);
  return IssueOrder(lowestSocketId_) <= order && order <= IssueOrder(highestSocketId_);
}

// ---------------------------------------------------------------------------------------------
// Rings

void Distributor::ResizeRing(std::vector<PacketSlot>& ring, uint32_t size, bool preallocate) {
  ring.resize(size);
  if (preallocate)
    for (auto& slot : ring) slot.Allocate();
}

uint32_t Distributor::CountFreeSlotsBack(std::vector<PacketSlot> const& ring, uint32_t anchor,
                                         uint32_t excess) const {
  uint32_t n = 0;
  for (uint32_t i = anchor;; --i) {
    if (n >= excess || ring[i].used) break;
    ++n;
    if (i == 0) break;
  }
  return n;
}

void Distributor::ShrinkRing(std::vector<PacketSlot>& ring, uint32_t& size, uint32_t& head, uint32_t anchor,
                             uint32_t configured) {
  uint32_t excess = size - configured;
  uint32_t n = CountFreeSlotsBack(ring, anchor, excess);
  if (n == 0) return;
  ring.erase(ring.begin() + (anchor + 1 - n), ring.begin() + (anchor + 1));
  size -= n;
  if (head == 0) return;
  head -= n;
  if (head != 0 || n >= excess) return;
  // The window now wraps at the storage's end: its far end continues with the last slots.
  uint32_t rest = excess - n;
  uint32_t m = CountFreeSlotsBack(ring, size - 1, rest);
  if (m == 0) return;
  ring.erase(ring.end() - m, ring.end());
  size -= m;
}

void Distributor::GrowRing(std::vector<PacketSlot>& ring, uint32_t& size, uint32_t& head, uint32_t anchor,
                           uint32_t configured) {
  uint32_t n = configured - size;
  ring.insert(ring.begin() + anchor, n, PacketSlot());
  size = configured;
  if (head != 0) head += n;
}
