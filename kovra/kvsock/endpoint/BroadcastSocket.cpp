#include "kovra/kvsock/endpoint/BroadcastSocket.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/endpoint/realsock_hooks.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/SerializeToBuffer.h"
#include "qx/kel/osdep/Atomic.h"
#include "qx/kel/osdep/HostInfo.h"

namespace {

constexpr uint32_t k_REPLY_DELAY_RANGE = 100;

std::atomic<uint32_t> g_broadcastDestination{INADDR_BROADCAST};
std::atomic<bool (*)(uint32_t)> g_ownHostTest{nullptr};

using Hold = qx::kel::CriticalSectionLock;

sockaddr_in Address(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  return a;
}

}  // namespace

BroadcastSocket::BroadcastSocket(RealSocket* endpoint, EndpointLink link)
    : endpoint_(endpoint),
      broadcastAddress_(Address(g_broadcastDestination.load(std::memory_order_acquire), endpoint->OwnPort())),
      replyPort_(endpoint->OwnPort()),
      replyAddress_(0),
      queue_(),
      receiver_(nullptr),
      refCount_(0),
      lock_(),
      link_(link),
      boundAddress_(EndpointBindAddress()) {
  qx::kel::osdep::AtomicInit(&refCount_, 1);
  endpoint_->AddRef();
}

BroadcastSocket::~BroadcastSocket() {
  // A receiver still registered (the host released its socket without stopping) is let go here.
  if (receiver_ != nullptr) receiver_->Release();
  queue_.clear();
  qx::kel::osdep::AtomicDestroy(&refCount_);
  endpoint_->Release();
}

int32_t BroadcastSocket::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IKOVRABROADCASTSOCKET) return E_NOINTERFACE;
  *out = static_cast<IKovraBroadcastSocket*>(this);
  AddRef();
  return S_OK;
}

uint32_t BroadcastSocket::AddRef() { return qx::kel::osdep::AtomicIncrement(&refCount_); }

uint32_t BroadcastSocket::Release() {
  uint32_t const left = qx::kel::osdep::AtomicDecrement(&refCount_);
  if (left == 0) delete this;
  return left;
}

int32_t BroadcastSocket::sendBroadcast(qx::kel::AutoBuffer const& payload) {
  return Queue(broadcastAddress_, payload, 0);
}

int32_t BroadcastSocket::sendUnicastReply(qx::kel::AutoBuffer const& payload) {
  uint32_t const to = replyAddress_.load(std::memory_order_acquire);
  if (to == 0) return E_FAIL;
  return Queue(Address(to, replyPort_), payload, static_cast<uint32_t>(std::rand()) % k_REPLY_DELAY_RANGE);
}

int32_t BroadcastSocket::Queue(sockaddr_in const& destination, qx::kel::AutoBuffer const& payload, uint32_t delay) {
  if (payload.size() > k_MAX_PAYLOAD) return E_FAIL;
  BroadcastRecord record{destination, payload, RealSocket::RetryClockMilli(), delay};
  Hold hold(*link_.sendQueueLock);
  // A closed endpoint sends nothing more: a record kept now would only wait for the last release,
  // and a host that goes on sending would grow the queue without bound.
  if (endpoint_->IsClosing()) return E_FAIL;
  // At most one record leaves per round of the send thread: a host that answers every received
  // broadcast of a flood would otherwise grow the queue without bound.
  if (queue_.size() >= k_MAX_QUEUED) return E_FAIL;
  queue_.push_back(record);
  *link_.pending = 1;
  link_.sendEvent->set();
  return S_OK;
}

bool BroadcastSocket::SendQueued(bool flush) {
  if (queue_.empty()) return false;
  BroadcastRecord& first = queue_.front();
  if (!flush && RealSocket::RetryClockMilli() - first.queuedAt < first.delay) return true;
  uint32_t const n = first.payload.size();
  if (n <= k_MAX_PAYLOAD) {
    uint8_t datagram[k_HEADER_SIZE + k_MAX_PAYLOAD];
    datagram[0] = KovraPacket::k_BROADCAST;
    datagram[1] = k_TAG;
    qx::kel::StoreLittleEndian<uint16_t>(datagram + 2, k_MAGIC);
    if (n != 0) std::memcpy(datagram + k_HEADER_SIZE, first.payload.data(), n);
    endpoint_->SendRaw(first.destination, datagram, k_HEADER_SIZE + n);
  }
  queue_.pop_front();
  return !queue_.empty();
}

bool BroadcastSocket::IsOwnHost(uint32_t sender) const {
  if (bool (*test)(uint32_t) = g_ownHostTest.load(std::memory_order_acquire)) return test(sender);
  // Any address of this host: loopback, every interface's address, the address endpoints bind
  // to and the host's own address. A broadcast also arrives back at its sender, which must never
  // take it for another host's.
  if (qx::kel::osdep::IsLocalAddress(sender)) return true;
  if (boundAddress_ != 0 && sender == boundAddress_) return true;
  uint32_t const own = GetHostIPAddress();
  return own != 0 && sender == own;
}

void BroadcastSocket::ReceiveBroadcast(uint8_t const* datagram, uint32_t length, uint32_t sender) {
  if (datagram == nullptr || length < k_HEADER_SIZE || length > KovraPacket::k_MAX_SIZE) return;
  {
    Hold hold(lock_);
    if (receiver_ == nullptr) return;
  }
  uint16_t const magic = qx::kel::FromLittleEndian<uint16_t>(datagram + 2);
  if (datagram[1] != k_TAG || magic != k_MAGIC) return;
  if (IsOwnHost(sender)) return;

  qx::kel::AutoBuffer message;
  if (length > k_HEADER_SIZE) message.append(datagram + k_HEADER_SIZE, length - k_HEADER_SIZE);

  IKovraSocketReceiver* receiver;
  {
    Hold hold(lock_);
    receiver = receiver_;
    if (receiver == nullptr) return;
    receiver->AddRef();
    replyAddress_.store(sender, std::memory_order_release);
  }
  // The reply address goes back to 0 and the receiver is released however Receive returns.
  struct AfterReceive {
    BroadcastSocket* socket;
    IKovraSocketReceiver* receiver;
    ~AfterReceive() {
      receiver->Release();
      socket->replyAddress_.store(0, std::memory_order_release);
    }
  } after{this, receiver};
  receiver->Receive(message);
}

int32_t BroadcastSocket::SetReceiver(IKovraSocketReceiver* receiver) {
  Hold hold(lock_);
  if (receiver == nullptr) return S_OK;
  if (receiver_ != nullptr) return E_FAIL;
  receiver_ = receiver;
  receiver_->AddRef();
  return S_OK;
}

int32_t BroadcastSocket::ClearReceiver(IKovraSocketReceiver* receiver) {
  IKovraSocketReceiver* released = nullptr;
  {
    Hold hold(lock_);
    if (receiver == nullptr || receiver != receiver_) return qx::kel::KV_E_NOT_FOUND;
    released = receiver_;
    receiver_ = nullptr;
  }
  // Released outside the lock: the host's receiver may do anything in its last Release.
  released->Release();
  return S_OK;
}

int32_t BroadcastSocket::HandOut(IKovraBroadcastSocket** out, IKovraSocketReceiver* receiver) {
  if (out == nullptr) return E_FAIL;
  int32_t const registered = SetReceiver(receiver);
  if (registered != S_OK) return registered;
  AddRef();
  *out = this;
  return S_OK;
}

void BroadcastSocket::EndpointClosed() {
  IKovraSocketReceiver* released;
  {
    Hold hold(lock_);
    released = receiver_;
    receiver_ = nullptr;
  }
  if (released != nullptr) released->Release();
  Release();
}

int32_t StopBroadcasting(IKovraBroadcastSocket& socket, IKovraSocketReceiver* receiver) {
  BroadcastSocket* own = dynamic_cast<BroadcastSocket*>(&socket);
  if (own == nullptr) return qx::kel::KV_E_WRONG_OBJECT;
  (void)own->ClearReceiver(receiver);
  own->Release();
  return S_OK;
}

void BroadcastSocketTesting::SetBroadcastDestination(uint32_t address) {
  g_broadcastDestination.store(address, std::memory_order_release);
}

void BroadcastSocketTesting::SetOwnHostTest(bool (*isOwnHost)(uint32_t sender)) {
  g_ownHostTest.store(isOwnHost, std::memory_order_release);
}

size_t BroadcastSocketTesting::QueueLength(BroadcastSocket& socket) {
  Hold hold(*socket.link_.sendQueueLock);
  return socket.queue_.size();
}
