#include "kovra/kvsock/endpoint/realsock.h"
#include "qx/kel/CriticalSection.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kovra/kvsock/endpoint/BroadcastSocket.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/realsock_testing.h"
#include "platform/module_static.h"
#include "platform/module_threads.h"
#include "platform/vx_sync.h"
#include "qx/kel/Exception.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/osdep/Atomic.h"
#include "qx/kel/osdep/PerThread.h"
#include "qx/kel/osdep/ReleaseAssert.h"
#include "qx/kel/osdep/Thread.h"

namespace {

constexpr uint32_t k_STACK_SIZE = 32768;
constexpr uint32_t k_IDLE_RETRY_WAIT = 250;
// Datagrams the receive thread takes with one system call.
constexpr unsigned k_RECEIVE_BATCH = 32;

// The endpoint whose worker thread is running on this thread, if any.
thread_local RealSocket* t_ownEndpoint = nullptr;
// The endpoint whose "ProcessPackets" thread this is, if any: the one thread that hands queued
// connect requests to the owner.
thread_local RealSocket* t_processingEndpoint = nullptr;

using Hold = qx::kel::CriticalSectionLock;

// The threads that destroy endpoints released on their own worker threads.
using DestroyThreads = qx::platform::ModuleThreads;

// Built with the module rather than on first use: a list first used as the process ends would
// register its own end too late to let go of the threads it starts then.
qx::platform::ModuleStatic<DestroyThreads> g_destroyThreads;

DestroyThreads& destroyThreads() { return *g_destroyThreads; }

bool IsTransientReceiveError(int error) {
  return error == EINTR || error == ENETRESET || error == ECONNRESET || error == ECONNREFUSED;
}

}  // namespace

// What the receive thread holds back while it works through one batch of datagrams: the wake-ups
// of the endpoint's other two threads, and the acknowledgements due at once, one per stream
// (each stream with a reference). All of it goes out when the batch is done.
struct ReceiveBatch {
  RealSocket* endpoint = nullptr;
  bool wakeProcessing = false;
  bool wakeSending = false;
  std::vector<Distributor*> acknowledge;
};

namespace {

thread_local ReceiveBatch* t_batch = nullptr;

ReceiveBatch* BatchOf(RealSocket const* endpoint) {
  return t_batch != nullptr && t_batch->endpoint == endpoint ? t_batch : nullptr;
}

}  // namespace

// -------------------------------------------------------------------------------------------
// Worker threads

namespace {
// One pass of a worker thread's loop. What a pass raises (a host's callback, memory running out)
// never ends the thread: it is reported and the loop goes on. The passes catch what they can
// pin on one connection themselves; this is what is left.
template <class Step>
bool StepCaught(Step step) {
  try {
    return step();
  } catch (...) {
    qx::kel::osdep::ReportCaughtException("going on");
    return true;
  }
}
}  // namespace

// The endpoint's three threads. The base keeps the endpoint (which owns the thread object) and
// marks the running thread as that endpoint's own, so that a last release on it is not joined
// from the thread itself. Each class joins in its own destructor: its proc() must have returned
// before the object stops being that class.
class EndpointThread : public qx::kel::osdep::Thread {
 protected:
  explicit EndpointThread(RealSocket* endpoint) : endpoint_(endpoint) {}
  RealSocket* Enter() {
    t_ownEndpoint = endpoint_;
    return endpoint_;
  }
  // Runs the endpoint's step until it says the endpoint is closing.
  int32_t RunSteps(bool (RealSocket::*step)()) {
    RealSocket* endpoint = Enter();
    while (StepCaught([endpoint, step] { return (endpoint->*step)(); })) {
    }
    return 0;
  }

 private:
  RealSocket* endpoint_;
};

// Reads every datagram of the endpoint's socket and dispatches it; ends when the socket closes.
class ReceiveThread final : public EndpointThread {
 public:
  explicit ReceiveThread(RealSocket* endpoint) : EndpointThread(endpoint) {}
  ~ReceiveThread() override { join(); }
  int32_t proc() override {
    Enter()->ReceiveLoop();
    return 0;
  }
};

// Delivers the streams' in-order data, the deferred socket resets and the queued connect
// requests, until the endpoint closes.
class ProcessPacketsThread final : public EndpointThread {
 public:
  explicit ProcessPacketsThread(RealSocket* endpoint) : EndpointThread(endpoint) {}
  ~ProcessPacketsThread() override { join(); }
  int32_t proc() override {
    t_processingEndpoint = Enter();
    return RunSteps(&RealSocket::ProcessPacketsStep);
  }
};

// Sends what the streams queued and the due broadcasts, and runs the peers' retry timers, until
// the endpoint closes.
class SendOrRetryThread final : public EndpointThread {
 public:
  explicit SendOrRetryThread(RealSocket* endpoint) : EndpointThread(endpoint) {}
  ~SendOrRetryThread() override { join(); }
  int32_t proc() override { return RunSteps(&RealSocket::SendOrRetryStep); }
};

// -------------------------------------------------------------------------------------------
// Statics

qx::kel::osdep::CallQPC RealSocket::retryQPC_;
char const* const k_Client_ThreadPrefix = "KovraClient.";

uint32_t RealSocket::RetryClockMilli() {
  return static_cast<uint32_t>(retryQPC_(qx::kel::osdep::CallQPC::k_MILLI));
}

// -------------------------------------------------------------------------------------------
// SidebandPacket

// Only the bytes received are copied; the rest of the record's buffer is zero, so nothing of an
// earlier datagram travels with it.
SidebandPacket::SidebandPacket(uint32_t id_, sockaddr_in const& sender_, KovraPacket const& packet_,
                               int32_t length_)
    : id(id_), sender(sender_), packet(), length(length_) {
  uint32_t n = length_ < 0 ? 0 : static_cast<uint32_t>(length_);
  if (n > KovraPacket::k_MAX_SIZE) n = KovraPacket::k_MAX_SIZE;
  std::memcpy(packet.bytes, packet_.bytes, n);
}

SidebandPacket::SidebandPacket(SidebandPacket const& other)
    : id(other.id), sender(other.sender), packet(), length(other.length) {
  uint32_t n = length < 0 ? 0 : static_cast<uint32_t>(length);
  if (n > KovraPacket::k_MAX_SIZE) n = KovraPacket::k_MAX_SIZE;
  std::memcpy(packet.bytes, other.packet.bytes, n);
}

SidebandPacket& SidebandPacket::operator=(SidebandPacket const& other) {
  if (this == &other) return *this;
  uint32_t n = other.length < 0 ? 0 : static_cast<uint32_t>(other.length);
  if (n > KovraPacket::k_MAX_SIZE) n = KovraPacket::k_MAX_SIZE;
  std::memcpy(packet.bytes, other.packet.bytes, n);
  std::memset(packet.bytes + n, 0, KovraPacket::k_MAX_SIZE - n);
  length = other.length;
  return *this;
}

void SidebandPacket::Deliver(IRealSocketReceiver* owner) {
  sockaddr_in from = sender;
  owner->ProcessPacket(from, packet, length);
}

SidebandQueue::Key SidebandQueue::KeyOf(SidebandPacket const& record) {
  return {record.id, record.sender.sin_addr.s_addr, record.sender.sin_port,
          static_cast<uint16_t>(record.sender.sin_family), record.packet.bytes[0]};
}

size_t SidebandQueue::KeyHash::operator()(Key const& k) const {
  uint64_t h = (uint64_t(k.id) << 32) ^ k.address;
  h ^= (uint64_t(k.port) << 40) ^ (uint64_t(k.family) << 24) ^ (uint64_t(k.type) << 56);
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

bool SidebandQueue::Push(SidebandPacket const& record) {
  Key const key = KeyOf(record);
  auto found = index_.find(key);
  if (found != index_.end()) {
    *found->second = record;
    return false;
  }
  records_.push_back(record);
  try {
    index_.emplace(key, std::prev(records_.end()));
  } catch (...) {
    records_.pop_back();
    throw;
  }
  if (records_.size() > capacity_) {
    index_.erase(KeyOf(records_.front()));
    records_.pop_front();
  }
  return true;
}

void SidebandQueue::TakeAll(std::list<SidebandPacket>& out) {
  out.clear();
  out.swap(records_);
  index_.clear();
}

// -------------------------------------------------------------------------------------------
// Construction, opening, lifetime

RealSocket::RealSocket(bool wellKnownPort)
    : refCount_(0),
      startupHold_(),
      socket_(-1),
      ownPort_(wellKnownPort ? RealSocket::k_WELL_KNOWN_PORT : 0),
      receiveThread_(nullptr),
      processThread_(nullptr),
      sendThread_(nullptr),
      processingQueue_(),
      processEvent_(true, false),
      sendEvent_(true, false),
      sendQueue_(),
      owner_(nullptr),
      broadcast_(nullptr),
      peers_(),
      peerTableLock_(),
      sendQueueLock_(),
      receiverLock_(),
      processingLock_(),
      resetQueue_(),
      sideband_(),
      nextRetryWait_(k_IDLE_RETRY_WAIT),
      lastRetryPass_(RetryClockMilli()),
      hostProbeAt_(RetryClockMilli()),
      broadcastPending_(0),
      closing_(0),
      boundAddress_(0),
      sendsStopped_(false),
      descriptorShares_(0),
      closeStarted_(false),
      ownerProcessLock_(),
      preallocateWindows_(Distributor::ReadPreallocateWindows()) {
  qx::kel::osdep::AtomicInit(&refCount_, 1);
  // The send thread waits for queued work and timers; no answer hangs on its wake-up.
  sendEvent_.setSpinLimitNs(qx::platform::SpinBudget::k_SHORT_NS);
}

int32_t RealSocket::Open(IRealSocketReceiver* owner, bool broadcast, bool clientRange) {
  owner_ = owner;
  if (owner_ != nullptr) owner_->Lock();

  broadcastAsked_ = broadcast;
  clientRangeAsked_ = clientRange;

  int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd == -1) return E_FAIL;
  socket_ = fd;
  // Until the receive thread runs, Close alone owns the descriptor.
  descriptorShares_.store(1, std::memory_order_release);
  return OpenBound();
}

int32_t RealSocket::RetryOpen() {
  if (IsOpen()) return S_OK;
  if (IsClosing() || socket_ == -1 || receiveThread_ != nullptr) return E_FAIL;
  return OpenBound();
}

int32_t RealSocket::OpenBound() {
  bool const broadcast = broadcastAsked_;
  int32_t bound = Bind(EndpointBindAddress(), clientRangeAsked_);
  if (bound != S_OK) return bound;
  bound_.store(true, std::memory_order_release);
  WidenBuffers();

  if (broadcast) {
    int one = 1;
    (void)::setsockopt(socket_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  }

  sockaddr_in local{};
  socklen_t localLength = sizeof local;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return E_FAIL;
  ownPort_ = ntohs(local.sin_port);
  // Made once the port is known: broadcasts and replies go to the endpoint's own port.
  if (broadcast) broadcast_ = new BroadcastSocket(this, {&sendQueueLock_, &broadcastPending_, &sendEvent_});

  int32_t const started = StartThreads();
  if (started == S_OK) opened_.store(true, std::memory_order_release);
  return started;
}

int32_t RealSocket::Bind(uint32_t bindAddress, bool clientRange) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = bindAddress;
  if (ownPort_ != 0) {
    local.sin_port = htons(ownPort_);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return qx::kel::KV_E_BIND_FAILED;
  } else {
    uint32_t const base = clientRange ? 5000 : 6000;
    bool done = false;
    for (uint32_t port = base; port < base + 1000 && !done; ++port) {
      local.sin_port = htons(static_cast<uint16_t>(port));
      done = ::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }
    if (!done) return E_FAIL;
  }
  boundAddress_ = bindAddress;
  return S_OK;
}

int32_t RealSocket::StartThreads() {
  std::string prefix = owner_->ThreadPrefix();
  // A thread that cannot be started leaves the endpoint failed but consistent: threads already
  // running end at Close like any others, and the result tells the creator.
  try {
    receiveThread_ = new ReceiveThread(this);
    descriptorShares_.fetch_add(1, std::memory_order_acq_rel);
    try {
      receiveThread_->start((prefix + "Receive").c_str(), k_STACK_SIZE);
    } catch (...) {
      descriptorShares_.fetch_sub(1, std::memory_order_acq_rel);
      throw;
    }
    processThread_ = new ProcessPacketsThread(this);
    processThread_->start((prefix + "ProcessPackets").c_str(), k_STACK_SIZE);
    sendThread_ = new SendOrRetryThread(this);
    sendThread_->start((prefix + "SendOrRetry").c_str(), k_STACK_SIZE);
  } catch (qx::kel::exception::Exception const& e) {
    int32_t code = e.getErrorCode();
    return code < 0 ? code : E_FAIL;
  } catch (std::bad_alloc const&) {
    return E_FAIL;
  }
  return S_OK;
}

uint32_t RealSocket::AddRef() { return qx::kel::osdep::AtomicIncrement(&refCount_); }

void RealSocket::Release() {
  if (qx::kel::osdep::AtomicDecrement(&refCount_) != 0) return;
  if (t_ownEndpoint == this) {
    // The last reference went away on one of the endpoint's own threads, which cannot join
    // itself: the endpoint is destroyed on a thread of its own once that thread has returned.
    // No thread to hand it to: it stays allocated rather than wait for itself.
    (void)destroyThreads().Spawn([this] {
      qx::kel::osdep::MarkOwnThread();
      try {
        Destroy();
      } catch (...) {
        qx::kel::osdep::ReportCaughtException("the endpoint is left as it is");
      }
    });
    return;
  }
  Destroy();
}

bool RealSocket::OnOwnThread() const { return t_ownEndpoint == this; }

// A stream knows its endpoint as a StreamEndpoint; the layers above know it as this class, which
// is the only implementation.
RealSocket* Distributor::Endpoint() const {
  std::lock_guard<std::mutex> guard(endpointLock_);
  return static_cast<RealSocket*>(endpoint_);
}

void RealSocket::JoinDestroyThreads() { destroyThreads().joinAll(false); }

void RealSocket::Destroy() {
  // The threads end only once the endpoint is closing; an endpoint released without Close
  // would otherwise wait for them forever.
  if (!closeStarted_.load(std::memory_order_acquire)) Close();
  delete receiveThread_;
  receiveThread_ = nullptr;
  delete sendThread_;
  sendThread_ = nullptr;
  delete processThread_;
  processThread_ = nullptr;
  DeliverSocketResets();
  if (owner_ != nullptr) owner_->Unlock();
  delete this;
}

RealSocket::~RealSocket() {
  // Streams still queued when no thread ran to drain the queues.
  for (Distributor* stream : processingQueue_) stream->Release();
  for (Distributor* stream : sendQueue_) stream->Release();
  qx::kel::osdep::AtomicDestroy(&refCount_);
}

bool RealSocket::TakeDescriptorShare() {
  uint32_t shares = descriptorShares_.load(std::memory_order_acquire);
  do {
    if (shares == 0 || sendsStopped_.load(std::memory_order_acquire)) return false;
  } while (!descriptorShares_.compare_exchange_weak(shares, shares + 1, std::memory_order_acq_rel));
  return true;
}

void RealSocket::CloseDescriptorShare() {
  if (descriptorShares_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    int const fd = socket_;
    socket_ = -1;
    if (fd != -1) ::close(fd);
  }
}

void RealSocket::Close() {
  if (closeStarted_.exchange(true, std::memory_order_acq_rel)) return;
  closing_.store(1, std::memory_order_release);

  // Let a lookup or an owner call running on another thread finish.
  peerTableLock_.enter();
  peerTableLock_.leave();
  receiverLock_.enter();
  receiverLock_.leave();
  // The owner handles connect requests only on the "ProcessPackets" thread. Closed from there (a
  // host callback releasing the endpoint's last service, say), no owner call can be running
  // elsewhere, and waiting on the lock would take it under the lock the callback runs with (a
  // socket's message lock), against the order in which the owner's handling takes them.
  if (t_processingEndpoint != this) {
    ownerProcessLock_.enter();
    ownerProcessLock_.leave();
  }

  // What is queued for broadcast leaves now, without waiting for its delay; then the broadcast
  // socket is let go (a host that still holds it sends and receives nothing more).
  if (broadcast_ != nullptr) {
    BroadcastSocket* socket;
    {
      DeferredSends deferred;  // sent once the send-queue lock is given back
      Hold hold(sendQueueLock_);
      while (broadcastPending_ != 0) broadcastPending_ = broadcast_->SendQueued(true) ? 1 : 0;
      socket = broadcast_;
      broadcast_ = nullptr;
    }
    socket->EndpointClosed();
  }

  DisconnectAll(E_ABORT);

  // Close still holds its share here, so the descriptor is open; sends that begin from now on
  // send nothing, and the last share given back closes it.
  sendsStopped_.store(true, std::memory_order_release);
  bool const hadSocket = socket_ != -1;
  // The wake-up is only for a receive thread; without one (Open failed) it would only reach
  // whoever holds the port we could not bind.
  if (hadSocket && receiveThread_ != nullptr) {
    // Wake the receive thread: the 3-byte "end" to our own port, at the address we are bound
    // to (127.0.0.1 when bound to every interface), and a shutdown in case that is lost (or
    // cannot be sent at once).
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(ownPort_);
    self.sin_addr.s_addr = boundAddress_ != 0 ? boundAddress_ : inet_addr("127.0.0.1");
    static char const k_END[3] = {'e', 'n', 'd'};
    if (!OfferToTap(this, self, reinterpret_cast<uint8_t const*>(k_END), sizeof k_END)) {
      (void)::sendto(socket_, k_END, sizeof k_END, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&self), sizeof self);
    }
    (void)::shutdown(socket_, SHUT_RDWR);
  }
  if (hadSocket) CloseDescriptorShare();
}

// -------------------------------------------------------------------------------------------
// Peer table

uint32_t RealSocket::SearchPeer(uint32_t address, uint16_t port, bool& found) const {
  uint32_t const wantAddress = ntohl(address);
  uint16_t const wantPort = ntohs(port);
  int64_t lo = -1;
  int64_t hi = static_cast<int64_t>(peers_.size());
  found = false;
  while (lo + 1 < hi) {
    int64_t mid = (lo + hi) / 2;
    Distributor* entry = peers_[static_cast<uint32_t>(mid)];
    uint32_t entryAddress = ntohl(entry->PeerAddress().sin_addr.s_addr);
    uint16_t entryPort = ntohs(entry->PeerAddress().sin_port);
    bool greater = entryAddress > wantAddress || (entryAddress == wantAddress && entryPort > wantPort);
    bool smaller = entryAddress < wantAddress || (entryAddress == wantAddress && entryPort < wantPort);
    if (greater) {
      lo = mid;
    } else if (smaller) {
      hi = mid;
    } else {
      found = true;
      return static_cast<uint32_t>(mid);
    }
  }
  return static_cast<uint32_t>(hi);
}

Distributor* RealSocket::FindDistributor(uint32_t address, uint16_t port) {
  Hold hold(peerTableLock_);
  if (IsClosing()) return nullptr;
  bool found;
  uint32_t index = SearchPeer(address, port, found);
  if (!found) return nullptr;
  Distributor* stream = peers_[index];
  stream->AddRef();
  return stream;
}

Distributor* RealSocket::FindOrCreateDistributor(uint32_t address, uint16_t port, bool newConnection) {
  // A new stream always starts as a new connection (its first connect request says so); the
  // caller's flag cannot make it otherwise, or no first connection could ever form.
  (void)newConnection;
  bool created;
  return FindOrCreate(address, port, false, created);
}

Distributor* RealSocket::FindOrCreateUnconfirmed(uint32_t address, uint16_t port, bool& created) {
  return FindOrCreate(address, port, true, created);
}

Distributor* RealSocket::FindOrCreate(uint32_t address, uint16_t port, bool unconfirmed, bool& created) {
  created = false;
  if (Distributor* stream = FindDistributor(address, port)) return stream;
  if (IsClosing()) return nullptr;
  // Made outside the peer-table lock (a new stream reads the configuration and allocates its
  // rings); entered only when no other thread has entered one for the pair meanwhile.
  bool const directory = ntohs(port) == RealSocket::k_WELL_KNOWN_PORT;
  uint16_t const sendWindow = directory ? 10 : Transmit_Winsize;
  uint16_t const receiveWindow = directory ? 10 : Receive_Winsize;
  Distributor* made = new Distributor(address, port, this, sendWindow, receiveWindow, unconfirmed);
  Distributor* stream = nullptr;
  Distributor* evicted = nullptr;
  {
    Hold hold(peerTableLock_);
    if (!IsClosing()) {
      bool found;
      uint32_t index = SearchPeer(address, port, found);
      if (found) {
        stream = peers_[index];
        stream->AddRef();
      } else {
        try {
          if (unconfirmed) {
            unconfirmed_.push_back(made);
            made->unconfirmedEntry_ = std::prev(unconfirmed_.end());
            made->listedUnconfirmed_ = true;
          }
          peers_.insert(peers_.begin() + index, made);
        } catch (...) {
          UnlistUnconfirmed(made);
          made->Release();
          throw;
        }
        if (unconfirmed && unconfirmed_.size() >= k_PROBE_UNCONFIRMED) {
          // Crowded: every stranger is asked to show that it receives, those already here at
          // once and each newcomer in its turn.
          if (unconfirmed_.size() == k_PROBE_UNCONFIRMED)
            for (Distributor* listed : unconfirmed_) listed->RequestProbe();
          made->RequestProbe();
        }
        if (unconfirmed_.size() > k_MAX_UNCONFIRMED) {
          evicted = unconfirmed_.front();
          UnlistUnconfirmed(evicted);
          evicted->AddRef();
        }
        stream = made;
        made = nullptr;
        created = true;
      }
    }
  }
  // Not entered: the endpoint is closing, or another thread was first.
  if (made != nullptr) made->Release();
  if (evicted != nullptr) {
    NotifyConnectionLost(evicted, qx::kel::KV_E_TIMEOUT);
    evicted->Release();
  }
  return stream;
}

void RealSocket::UnlistUnconfirmed(Distributor* stream) {
  if (!stream->listedUnconfirmed_) return;
  unconfirmed_.erase(stream->unconfirmedEntry_);
  stream->listedUnconfirmed_ = false;
}

void RealSocket::StreamConfirmed(Distributor* stream) {
  Hold hold(peerTableLock_);
  UnlistUnconfirmed(stream);
}

bool RealSocket::RemoveDistributor(Distributor* stream) {
  Hold hold(peerTableLock_);
  bool found;
  uint32_t index = SearchPeer(stream->PeerAddress().sin_addr.s_addr, stream->PeerAddress().sin_port, found);
  UnlistUnconfirmed(stream);
  if (!found || peers_[index] != stream) return false;
  peers_.erase(peers_.begin() + index);
  return true;
}

int32_t RealSocket::SetCoalescing(bool on) {
  Hold hold(peerTableLock_);
  if (IsClosing()) return S_OK;
  for (Distributor* stream : peers_) stream->SetCoalescing(on);
  return S_OK;
}

int32_t RealSocket::SetReceiveWinsize(uint32_t packets) {
  Hold hold(peerTableLock_);
  if (IsClosing()) return S_OK;
  for (Distributor* stream : peers_) stream->SetConfiguredReceiveWindow(Distributor::ClampWindow(packets));
  return S_OK;
}

int32_t RealSocket::SetTransmitWinsize(uint32_t packets) {
  Hold hold(peerTableLock_);
  if (IsClosing()) return S_OK;
  for (Distributor* stream : peers_) stream->SetConfiguredSendWindow(Distributor::ClampWindow(packets));
  return S_OK;
}

int32_t RealSocket::SetPingTimeout(uint32_t milliseconds) {
  // Saturates: a long interval must not wrap into a short one.
  uint64_t micro = uint64_t(milliseconds) * 1000u;
  uint32_t interval = micro > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(micro);
  Hold hold(peerTableLock_);
  if (IsClosing()) return S_OK;
  for (Distributor* stream : peers_) stream->SetKeepaliveInterval(interval);
  return S_OK;
}

int32_t RealSocket::SetDisconnectTimeout(uint32_t milliseconds) {
  Hold hold(peerTableLock_);
  if (IsClosing()) return S_OK;
  for (Distributor* stream : peers_) stream->SetDisconnectTimeout(milliseconds);
  return S_OK;
}

// -------------------------------------------------------------------------------------------
// Lost peers

void RealSocket::NotifyConnectionLost(Distributor* stream, int32_t code) {
  stream->Close();
  if (owner_ != nullptr) owner_->ConnectionLost(stream, code);
  // Restart claims held while the peer was probed are handled as if no stream had been there.
  std::vector<std::vector<uint8_t>> claims;
  stream->TakeRestartClaims(claims);
  for (std::vector<uint8_t> const& request : claims) {
    if (request.size() < 8 || request.size() > KovraPacket::k_MAX_SIZE) continue;
    KovraPacket packet;
    std::memcpy(packet.bytes, request.data(), request.size());
    QueueSideband(qx::kel::FromLittleEndian<uint32_t>(packet.bytes + 4), stream->PeerAddress(), packet,
                  static_cast<int>(request.size()));
  }
}

bool RealSocket::PeerStreamGone(sockaddr_in const& peer, uint32_t streamId) {
  if (streamId == 0) return false;
  Hold hold(peerTableLock_);
  for (GoneStream const& g : gone_) {
    if (g.id == streamId && g.address == peer.sin_addr.s_addr && g.port == peer.sin_port) return true;
  }
  return false;
}

void RealSocket::SockConnLostAll(qx::kel::StringBase<char16_t, char, char16_t> const& serviceKey, int32_t code) {
  std::vector<Distributor*> streams;
  {
    Hold hold(peerTableLock_);
    streams.reserve(peers_.size());
    for (Distributor* stream : peers_) {
      stream->AddRef();
      streams.push_back(stream);
    }
  }
  for (Distributor* stream : streams) {
    if (owner_ != nullptr) owner_->SockConnLost(stream, serviceKey, code);
    stream->Release();
  }
}

void RealSocket::DisconnectAll(int32_t code) {
  closing_.store(1, std::memory_order_release);
  processingLock_.enter();
  processingLock_.leave();
  processEvent_.set();
  peerTableLock_.enter();
  peerTableLock_.leave();
  sendQueueLock_.enter();
  sendQueueLock_.leave();
  sendEvent_.set();

  std::vector<Distributor*> streams;
  {
    Hold hold(peerTableLock_);
    streams.reserve(peers_.size());
    for (Distributor* stream : peers_) {
      stream->AddRef();
      streams.push_back(stream);
    }
  }
  for (Distributor* stream : streams) {
    NotifyConnectionLost(stream, code);
    stream->Release();
  }
}

// -------------------------------------------------------------------------------------------
// Queues

void RealSocket::QueueForSend(Distributor* stream) {
  {
    Hold hold(sendQueueLock_);
    if (IsClosing() || stream->InSendQueue()) return;
    sendQueue_.push_back(stream);
    stream->AddRef();
    stream->SetInSendQueue(true);
  }
  if (ReceiveBatch* batch = BatchOf(this))
    batch->wakeSending = true;
  else
    sendEvent_.set();
}

void RealSocket::QueueForProcessing(Distributor* stream) {
  {
    Hold hold(processingLock_);
    if (IsClosing() || stream->InProcessingQueue()) return;
    processingQueue_.push_back(stream);
    stream->AddRef();
    stream->SetInProcessingQueue(true);
  }
  if (ReceiveBatch* batch = BatchOf(this))
    batch->wakeProcessing = true;
  else
    processEvent_.set();
}

void RealSocket::QueueSocketReset(StreamSocket* socket, int32_t code) {
  {
    Hold hold(processingLock_);
    resetQueue_.emplace_back(socket, code);
    socket->Lock();
    // A Send or Receive blocked on the socket returns at once; the reset follows on this
    // endpoint's processing thread.
    socket->signalAbort();
  }
  processEvent_.set();
}

void RealSocket::QueueSideband(uint32_t id, sockaddr_in const& sender, KovraPacket const& packet, int length) {
  Hold hold(processingLock_);
  if (IsClosing()) return;
  SidebandPacket record(id, sender, packet, length);
  try {
    if (!sideband_.Push(record)) return;
  } catch (std::bad_alloc const&) {
    // The request is dropped (the client asks again); reception goes on.
    qx::kel::osdep::OutputReleaseAssertion("", "std::bad_alloc when inserting into the SidebandPacket vector",
                                           "kovra/kvsock/realsock", 769);
    return;
  }
  processEvent_.set();
}

void RealSocket::DeliverSocketResets() {
  processingLock_.enter();
  while (!resetQueue_.empty()) {
    std::pair<StreamSocket*, int32_t> next = resetQueue_.front();
    resetQueue_.pop_front();
    processingLock_.leave();
    try {
      next.first->Reset(next.second);
    } catch (...) {
      qx::kel::osdep::ReportCaughtException("the socket is reset");
    }
    next.first->Unlock();
    processingLock_.enter();
  }
  processingLock_.leave();
}

bool RealSocket::ProcessPacketsStep() {
  processEvent_.wait();
  bool const closing = IsClosing();
  DeliverSocketResets();
  if (closing) {
    std::list<Distributor*> drained;
    {
      Hold hold(processingLock_);
      drained.swap(processingQueue_);
      for (Distributor* stream : drained) stream->SetInProcessingQueue(false);
    }
    for (Distributor* stream : drained) stream->Release();
    return false;
  }
  ProcessQueue();
  DeliverSideband();
  {
    Hold hold(processingLock_);
    if (resetQueue_.empty() && processingQueue_.empty() && sideband_.empty() && !IsClosing()) {
      processEvent_.reset();
    }
  }
  return true;
}

void RealSocket::ProcessQueue() {
  for (;;) {
    Distributor* stream;
    {
      Hold hold(processingLock_);
      if (processingQueue_.empty()) return;
      stream = processingQueue_.front();
      processingQueue_.pop_front();
      stream->SetInProcessingQueue(false);
      // The queue's reference becomes this loop's.
    }
    bool more = false;
    try {
      more = stream->DeliverNext();
    } catch (...) {
      // A receiver that raised, or memory that ran out, in the middle of a delivery: the
      // connection to that peer is reset, every socket on it told.
      qx::kel::osdep::ReportCaughtException("the connection is reset");
      try {
        NotifyConnectionLost(stream, E_FAIL);
      } catch (...) {
      }
    }
    if (more) QueueForProcessing(stream);
    stream->Release();
  }
}

void RealSocket::DeliverSideband() {
  std::list<SidebandPacket> records;
  {
    Hold hold(processingLock_);
    if (sideband_.empty()) return;
    sideband_.TakeAll(records);
  }
  // Under a lock of its own, not the receiver lock: the owner's handling may call the host, and
  // the "Receive" thread must never wait for that. Close stops the delivery between requests.
  Hold hold(ownerProcessLock_);
  for (SidebandPacket& record : records) {
    if (IsClosing() || owner_ == nullptr) return;
    try {
      record.Deliver(owner_);
    } catch (...) {
      // The owner (the publisher's NewConnection, say) raised while it handled the request:
      // the request is refused, as the owner refuses one itself.
      qx::kel::osdep::ReportCaughtException("the connect request is refused");
      try {
        SendError(record.sender, record.packet, E_FAIL);
      } catch (...) {
      }
    }
  }
}

bool RealSocket::SendOrRetryStep() {
  uint32_t wait;
  {
    Hold hold(sendQueueLock_);
    wait = broadcastPending_ ? BroadcastSocket::k_RETRY_WAIT : nextRetryWait_;
    if (retryPassDue_.load(std::memory_order_acquire)) wait = 0;
  }
  // Datagrams that wait for room in the socket's buffer are tried again soon.
  if (retriesWaiting_.load(std::memory_order_acquire)) wait = std::min(wait, k_RETRY_PAUSE_MS);
  (void)sendEvent_.waitTimeout(wait);
  (void)SendRetries();

  if (IsClosing()) {
    std::list<Distributor*> drained;
    {
      Hold hold(sendQueueLock_);
      drained.swap(sendQueue_);
      for (Distributor* stream : drained) stream->SetInSendQueue(false);
    }
    for (Distributor* stream : drained) stream->Release();
    return false;
  }

  std::vector<Distributor*> done;
  {
    // What the round sends leaves once the send-queue lock is given back.
    DeferredSends deferred;
    Hold hold(sendQueueLock_);
    // Queued broadcasts go out through the broadcast socket, which keeps broadcastPending_.
    if (broadcastPending_ != 0 && broadcast_ != nullptr) broadcastPending_ = broadcast_->SendQueued(false) ? 1 : 0;
    // Rounds follow one another while every queued stream can still send (one datagram per
    // stream per round), up to one batch of datagrams, which then leaves with one system call.
    for (unsigned sentInStep = 0; !sendQueue_.empty() && sentInStep < k_SEND_BATCH;) {
      for (auto it = sendQueue_.begin(); it != sendQueue_.end(); ++sentInStep) {
        Distributor* stream = *it;
        if (stream->SendNext()) {
          ++it;
        } else {
          // Off the queue, but its flag stays set until its datagrams have left (below), so
          // that no host thread sends its next packet ahead of them.
          it = sendQueue_.erase(it);
          done.push_back(stream);
        }
      }
    }
  }
  {
    Hold hold(sendQueueLock_);
    for (Distributor*& stream : done) {
      if (SettleAfterSending(stream)) stream = nullptr;  // back on the queue with its reference
    }
    // Not once closing: the wake-up of Close must not be lost to a round that began before it.
    if (sendQueue_.empty() && !IsClosing()) sendEvent_.reset();
  }
  // Released outside the send-queue lock: a last release takes the peer-table lock.
  for (Distributor* stream : done)
    if (stream != nullptr) stream->Release();

  uint32_t const elapsed = RetryClockMilli() - lastRetryPass_;
  if (elapsed < nextRetryWait_ && !retryPassDue_.exchange(false, std::memory_order_acq_rel)) return true;

  lastRetryPass_ = RetryClockMilli();
  if (lastRetryPass_ - localAddressesAt_ >= k_LOCAL_ADDRESSES_MS) RefreshLocalAddresses();
  {
    // The owner is asked outside the receiver lock (it may start a thread); the endpoint's own
    // hold keeps it alive meanwhile, so this hold is never its last.
    IRealSocketReceiver* owner = nullptr;
    {
      Hold hold(receiverLock_);
      if (!IsClosing() && owner_ != nullptr) {
        owner = owner_;
        owner->Lock();
      }
    }
    if (owner != nullptr) {
      uint32_t const quiet = lastRetryPass_ - hostProbeAt_.load(std::memory_order_acquire);
      if (owner->HostProbeQuiet(quiet)) hostProbeAt_.store(lastRetryPass_, std::memory_order_release);
      owner->Unlock();
    }
    quietCheckedAt_.store(lastRetryPass_, std::memory_order_release);
  }
  std::vector<Distributor*> lost;
  {
    // Retransmissions leave once the peer-table lock is given back.
    DeferredSends deferred;
    Hold hold(peerTableLock_);
    if (peers_.empty()) {
      nextRetryWait_ = k_IDLE_RETRY_WAIT;
      return true;
    }
    uint32_t next = Distributor::MAX_RETRY_WAIT;
    for (Distributor* stream : peers_) {
      uint32_t w = elapsed;
      if (stream->RetryTimer(w)) {
        if (w < next) next = w;
      } else {
        stream->AddRef();
        lost.push_back(stream);
      }
    }
    nextRetryWait_ = next;
  }
  for (Distributor* stream : lost) {
    // A peer that did not answer the probe of a restart claim has restarted: its old stream
    // goes, and the claiming requests are handled as if no stream had been there.
    NotifyConnectionLost(stream, stream->RestartUnanswered() ? qx::kel::KV_E_CLOSED : qx::kel::KV_E_TIMEOUT);
    stream->Release();
  }
  return true;
}

void RealSocket::RetryPassSoon() {
  retryPassDue_.store(true, std::memory_order_release);
  sendEvent_.set();
}

// -------------------------------------------------------------------------------------------
// Reception

void RealSocket::ReceiveLoop() {
  // One buffer and one sender address per datagram of a batch, for the life of the thread.
  std::vector<KovraPacket> buffers(k_RECEIVE_BATCH);
  std::vector<sockaddr_in> senders(k_RECEIVE_BATCH);
  std::vector<iovec> vectors(k_RECEIVE_BATCH);
  std::vector<mmsghdr> headers(k_RECEIVE_BATCH);
  std::vector<uint32_t> lengths(k_RECEIVE_BATCH);
  ReceiveBatch batch;
  batch.endpoint = this;
  batch.acknowledge.reserve(k_RECEIVE_BATCH);
  for (;;) {
    for (unsigned i = 0; i < k_RECEIVE_BATCH; ++i) {
      vectors[i] = {buffers[i].bytes, KovraPacket::k_MAX_SIZE};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &senders[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    // One system call a round: it sleeps until the first datagram and takes what else is there
    // without waiting. Looking for datagrams without sleeping would cost a system call a look.
    int const received = ::recvmmsg(socket_, headers.data(), k_RECEIVE_BATCH, MSG_WAITFORONE, nullptr);
    int const error = received < 0 ? errno : 0;
    // Reception ends only when the endpoint is closing: anyone may send an empty datagram, and
    // no error of a datagram socket is a reason to stop listening.
    if (IsClosing()) break;
    if (received < 0) {
      if (!IsTransientReceiveError(error)) {
        pollfd wait{socket_, POLLIN, 0};
        (void)::poll(&wait, 1, 10);
      }
      continue;
    }
    for (int i = 0; i < received; ++i) lengths[static_cast<unsigned>(i)] = headers[static_cast<unsigned>(i)].msg_len;
    DispatchBatch(senders.data(), buffers.data(), lengths.data(), static_cast<unsigned>(received), batch);
  }
  CloseDescriptorShare();
}

void RealSocket::DispatchBatch(sockaddr_in const* senders, KovraPacket* packets, uint32_t const* lengths, unsigned count) {
  ReceiveBatch batch;
  batch.endpoint = this;
  DispatchBatch(senders, packets, lengths, count, batch);
}

void RealSocket::DispatchBatch(sockaddr_in const* senders, KovraPacket* packets, uint32_t const* lengths, unsigned count,
                               ReceiveBatch& batch) {
  {
    // What the batch sends (acknowledgements, retransmissions, replies) leaves together.
    DeferredSends deferred;
    DispatchBatchDeferred(senders, packets, lengths, count, batch);
  }
  if (batch.wakeProcessing) processEvent_.set();
  if (batch.wakeSending) sendEvent_.set();
  batch.wakeProcessing = batch.wakeSending = false;
}

void RealSocket::DispatchBatchDeferred(sockaddr_in const* senders, KovraPacket* packets, uint32_t const* lengths,
                                       unsigned count, ReceiveBatch& batch) {
  t_batch = &batch;
  for (unsigned i = 0; i < count && !IsClosing(); ++i) {
    try {
      DispatchDatagram(senders[i], packets[i], static_cast<int>(lengths[i]));
    } catch (...) {
      // The peer sends a stream datagram again; reception goes on.
      qx::kel::osdep::ReportCaughtException("the datagram is dropped");
    }
  }
  t_batch = nullptr;
  for (Distributor* stream : batch.acknowledge) {
    try {
      stream->SendAck();
    } catch (...) {
      qx::kel::osdep::ReportCaughtException("the acknowledgement is left to the next");
    }
    stream->Release();
  }
  batch.acknowledge.clear();
}

void RealSocket::DispatchDatagram(sockaddr_in const& sender, KovraPacket& packet, int length) {
  // The one length check of every received datagram, batched or not: 3 bytes or fewer, or more
  // than a datagram holds, and it is dropped.
  if (length <= 3 || length > static_cast<int>(KovraPacket::k_MAX_SIZE)) return;
  switch (packet.type()) {
    case KovraPacket::k_CONNECT_REQUEST:
      // The requester's socket id is bytes 4..7; a shorter request names nobody.
      if (length >= 8) QueueSideband(qx::kel::FromLittleEndian<uint32_t>(packet.bytes + 4), sender, packet, length);
      return;
    case KovraPacket::k_SOCKET_CLOSED:
      HandleSocketClosed(sender, packet, length);
      return;
    case KovraPacket::k_DISCONNECT: {
      if (length < 8) return;
      uint32_t const id = qx::kel::FromLittleEndian<uint32_t>(packet.bytes + 4);
      Distributor* stream = FindDistributor(sender.sin_addr.s_addr, sender.sin_port);
      if (stream == nullptr) return;
      if (stream->OwnId() == id) {
        // The peer has gone; its stream needs no disconnect back.
        if (uint32_t const peer = stream->PeerStreamId()) {
          Hold hold(peerTableLock_);
          gone_[nextGone_] = {sender.sin_addr.s_addr, sender.sin_port, peer};
          nextGone_ = (nextGone_ + 1) % k_GONE_STREAMS;
        }
        stream->SetPeerStreamId(0);
        NotifyConnectionLost(stream, qx::kel::KV_E_CLOSED);
      }
      stream->Release();
      return;
    }
    case KovraPacket::k_BROADCAST: {
      // Received broadcasts belong to the endpoint's broadcast socket, which drops this host's own.
      BroadcastSocket* socket = nullptr;
      {
        Hold hold(receiverLock_);
        if (!IsClosing() && broadcast_ != nullptr) {
          socket = broadcast_;
          socket->AddRef();
        }
      }
      if (socket != nullptr) {
        socket->ReceiveBroadcast(packet.bytes, static_cast<uint32_t>(length), sender.sin_addr.s_addr);
        socket->Release();
      }
      return;
    }
    case KovraPacket::k_STREAM_DATA:
    case KovraPacket::k_ACK: {
      Distributor* stream = FindDistributor(sender.sin_addr.s_addr, sender.sin_port);
      if (stream == nullptr) {
        SendError(sender, packet, E_FAIL);
        return;
      }
      ReceiveBatch* batch = BatchOf(this);
      if (batch == nullptr) {
        stream->Receive(packet.bytes, static_cast<uint32_t>(length));
      } else if (stream->ReceiveDeferringAck(packet.bytes, static_cast<uint32_t>(length))) {
        // Acknowledged once the batch is done, with what the whole batch brought.
        if (std::find(batch->acknowledge.begin(), batch->acknowledge.end(), stream) == batch->acknowledge.end()) {
          batch->acknowledge.push_back(stream);
          return;  // the batch keeps the reference
        }
      }
      stream->Release();
      return;
    }
    case KovraPacket::k_VERSION_PROBE: {
      uint8_t const answer[6] = {KovraPacket::k_VERSION_ANSWER, 0x00, packet.bytes[2], packet.bytes[3], 0x00, 0x01};
      // Noted before the answer leaves, so that whoever sees the answer sees the note.
      if (strangers_.IsLocal(sender.sin_addr.s_addr)) hostProbeAt_.store(RetryClockMilli(), std::memory_order_release);
      // The directory's probes come from this host; anyone else is a stranger.
      SendToStranger(sender, answer, sizeof answer);
      return;
    }
    default: {
      Hold hold(receiverLock_);
      if (!IsClosing() && owner_ != nullptr) owner_->ReceivePacket(sender, packet, length);
      return;
    }
  }
}

void RealSocket::HandleSocketClosed(sockaddr_in const& sender, KovraPacket& packet, int length) {
  if (length != 12) {
    SendError(sender, packet, qx::kel::KV_E_BAD_PACKET);
    return;
  }
  uint32_t const receiverId = qx::kel::FromLittleEndian<uint32_t>(packet.bytes + 4);
  uint32_t const closerId = qx::kel::FromLittleEndian<uint32_t>(packet.bytes + 8);
  Distributor* stream = FindDistributor(sender.sin_addr.s_addr, sender.sin_port);
  if (stream == nullptr) return;
  StreamSocket* socket = stream->FindSocketById(receiverId);
  stream->Release();
  if (socket == nullptr) return;
  SocketUnlock unlock(socket);
  if (socket->PeerSocketId() != closerId) {
    SendError(sender, packet, KovraPacket::k_WRONG_CLOSER);
  } else {
    QueueSocketReset(socket, qx::kel::KV_E_CLOSED);
  }
}
