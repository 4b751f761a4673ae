// Sockets: modes, sending (blocking and no-block), receiving, the joining of received fragments
// into messages and their hand-over to the host, status, closing and the two counts; the stream's
// attributes and the connection's information.

#include "kovra/kvsock/sockets/KovraSocket.h"
#include "qx/kel/CriticalSection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "kovra/kvsock/endpoint/realsock.h"
#include "kovra/kvsock/module/BindAddress.h"
#include "kovra/kvsock/module/UniqueId.h"
#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvstatic/vardata.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/SerializeToBuffer.h"

namespace {

constexpr uint32_t k_INFINITE = qx::kel::osdep::Event::k_INFINITE;  // wait without limit

using Hold = qx::kel::CriticalSectionLock;

// The endpoint whose hand-over of a message runs on this thread (its "ProcessPackets" thread,
// or a test driving the stream), while the hand-over lasts. A blocking wait on that thread for
// something only that endpoint's delivery can bring would never end.
thread_local RealSocket const* t_deliveringEndpoint = nullptr;
thread_local uint32_t t_deliveryDepth = 0;

class DeliveryMark {
 public:
  explicit DeliveryMark(RealSocket const* endpoint) : saved_(t_deliveringEndpoint) {
    t_deliveringEndpoint = endpoint;
    ++t_deliveryDepth;
  }
  ~DeliveryMark() {
    t_deliveringEndpoint = saved_;
    --t_deliveryDepth;
  }
  DeliveryMark(DeliveryMark const&) = delete;
  DeliveryMark& operator=(DeliveryMark const&) = delete;

 private:
  RealSocket const* saved_;
};

// Attribute names compare without regard to the case of a to z.
bool SameName(char16_t const* a, char16_t const* b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (;; ++a, ++b) {
    if (lower(*a) != lower(*b)) return false;
    if (*a == 0) return true;
  }
}

// Information keys compare exactly.
bool SameKey(char16_t const* a, char16_t const* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

enum class Attribute { PingTimeout, DisconnectTimeout, Coalescing, TransmitWindow, ReceiveWindow, None };

Attribute FindAttribute(char16_t const* name) {
  if (name == nullptr) return Attribute::None;
  static constexpr struct {
    char16_t const* name;
    Attribute attribute;
  } k_TABLE[] = {
      {u"KOVRA_PING_TIMEOUT", Attribute::PingTimeout},
      {u"KOVRA_DISCONNECT_TIMEOUT", Attribute::DisconnectTimeout},
      {u"KOVRASOCK_COALESCING", Attribute::Coalescing},
      {u"TRANSMIT_WINSIZE", Attribute::TransmitWindow},
      {u"RECEIVE_WINSIZE", Attribute::ReceiveWindow},
  };
  for (auto const& entry : k_TABLE)
    if (SameName(name, entry.name)) return entry.attribute;
  return Attribute::None;
}

// A number given as a double, truncated toward zero into 0..0xFFFFFFFF: values below 0 give 0,
// values from 2^32 up give 0xFFFFFFFF. A value that is not a number has no such form.
bool ToUnsigned(double d, uint32_t& out) {
  if (std::isnan(d)) return false;
  if (d <= 0) {
    out = 0;
  } else if (d >= 4294967295.0) {
    out = 0xFFFFFFFFu;
  } else {
    out = static_cast<uint32_t>(d);
  }
  return true;
}

void AppendMsbFirst(qx::kel::AutoBuffer& buffer, uint32_t value, uint32_t bytes) {
  uint8_t out[4];
  for (uint32_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  buffer.append(out, bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Counts and lifetime

KovraSocket::KovraSocket(uint32_t peerSocketId, bool noBlock)
    : noBlock_(noBlock), ownId_(NewUniqueId::next()), peerSocketId_(peerSocketId) {}

KovraSocket::~KovraSocket() {
  if (IKovraSocketReceiver* receiver = receiver_.exchange(nullptr)) receiver->Release();
}

int32_t KovraSocket::QueryInterface(_GUID const& iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (iid == IID_IUnknown) {
    *out = static_cast<IKovraSocketNoBlock*>(this);
  } else if (iid == IID_IKOVRAATTRIBUTE) {
    *out = static_cast<IKovraAttribute*>(this);
  } else if (iid == IID_IKOVRASOCKET || iid == IID_IKOVRASOCKETNOBLOCK) {
    bool const wantNoBlock = iid == IID_IKOVRASOCKETNOBLOCK;
    Hold mode(modeLock_);
    if (noBlock_.load() != wantNoBlock) {
      // The other mode: taken while the mode is open, refused once it is fixed.
      if (!modeOpen_.load()) return E_NOINTERFACE;
      noBlock_.store(wantNoBlock);
    }
    modeOpen_.store(false);
    *out = wantNoBlock ? static_cast<void*>(static_cast<IKovraSocketNoBlock*>(this))
                       : static_cast<void*>(static_cast<IKovraSocket*>(this));
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t KovraSocket::AddRef() { return refCount_.fetch_add(1, std::memory_order_acq_rel) + 1; }

uint32_t KovraSocket::Release() {
  uint32_t const left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left != 0) return left;
  // Inside a hand-over this thread may itself be what the wait would wait for (a queued reset,
  // a message hand-over to this socket): the socket is then left to its last lock.
  bool const mayWait = t_deliveryDepth == 0;
  Disconnect();
  if (HasReceiver() || !mayWait) {
    Unlock();
    return 0;
  }
  qx::kel::osdep::Event released(true, false);
  {
    Hold hold(releaseLock_);
    releaseEvent_ = &released;
  }
  // This thread's own lock, marked so that the Unlock leaving only it sets the event.
  lockCount_.fetch_add(1 | k_RELEASE_WAITING, std::memory_order_acq_rel);
  Unlock();
  released.wait();
  {
    Hold hold(releaseLock_);
    releaseEvent_ = nullptr;
  }
  if (lockCount_.fetch_sub(1 | k_RELEASE_WAITING, std::memory_order_acq_rel) == (1 | k_RELEASE_WAITING)) delete this;
  return 0;
}

uint32_t KovraSocket::Unlock() {
  uint32_t const left = lockCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) {
    delete this;
    return 0;
  }
  // Only the releasing thread's lock is left: it keeps the socket alive while it is woken. Without
  // that mark the socket may be gone as soon as the count fell, so nothing more is touched.
  if (left == (k_RELEASE_WAITING | 1)) {
    Hold hold(releaseLock_);
    if (releaseEvent_ != nullptr) releaseEvent_->set();
  }
  return left & ~k_RELEASE_WAITING;
}

IKovraSocketReceiver* KovraSocket::GetILSReceiver() {
  // Set once and kept until the socket is destroyed: no lock needed.
  IKovraSocketReceiver* receiver = receiver_.load(std::memory_order_acquire);
  if (receiver != nullptr) receiver->AddRef();
  return receiver;
}

int32_t KovraSocket::Flush() {
  // Created set and never reset: the wait ends at once.
  MultiWaitEvent* events[1] = {&flush_};
  WaitForMultipleEvents(1, events, 0, k_INFINITE);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// The stream link

bool KovraSocket::attachDistributor(Distributor* stream) {
  if (stream == nullptr) return false;
  Distributor* previous = nullptr;
  {
    Hold link(streamLinkLock_);
    if (IsClosed()) return false;
    if (stream_ == stream) return true;
    if (stream_ != nullptr) {
      // Attached once at a time: the old stream lets go of the socket first.
      stream_->RemoveSocket(this);
      previous = stream_;
    }
    stream->AddRef();
    stream_ = stream;
    stream->AddSocket(this);
  }
  if (previous != nullptr) previous->Release();
  return true;
}

void KovraSocket::detachDistributor() {
  Distributor* stream = nullptr;
  {
    Hold link(streamLinkLock_);
    if (stream_ == nullptr) return;
    flush_.set();
    stream = stream_;
    stream->RemoveSocket(this);
    stream_ = nullptr;
  }
  stream->Release();
}

Distributor* KovraSocket::getDistributor() {
  Hold link(streamLinkLock_);
  if (stream_ != nullptr) stream_->AddRef();
  return stream_;
}

bool KovraSocket::markConnected() {
  Hold link(streamLinkLock_);
  if (stream_ == nullptr || IsClosed()) return false;
  abort_.reset();
  stream_->ClearNewConnection();
  connected_.set();
  return true;
}

bool KovraSocket::onOwnDeliveryThread() {
  if (t_deliveringEndpoint == nullptr) return false;
  Hold link(streamLinkLock_);
  // Without a stream the socket may yet be attached to that endpoint.
  return stream_ == nullptr || stream_->Endpoint() == t_deliveringEndpoint;
}

// ---------------------------------------------------------------------------------------------
// Status

void KovraSocket::notifyStatusLocked() {
  IKovraSocketReceiver* receiver = receiver_.load(std::memory_order_acquire);
  if (receiver == nullptr || releasing_.load(std::memory_order_acquire)) return;
  receiver->Status(state_.load(), static_cast<uint32_t>(error_.load()), elapsed_.load());
}

void KovraSocket::SetStatus(uint32_t state, int32_t error) {
  Hold message(messageLock_);
  storeStatusLocked(state, error);
  notifyStatusLocked();
}

void KovraSocket::SetStatusQuietly(uint32_t state, int32_t error) {
  Hold message(messageLock_);
  if (releasing_.load(std::memory_order_acquire)) return;
  storeStatusLocked(state, error);
}

void KovraSocket::storeStatusLocked(uint32_t state, int32_t error) {
  if (state != state_.load() || error != error_.load()) {
    // The error before the state: a reader that sees the new state sees its error too.
    error_.store(error, std::memory_order_release);
    state_.store(state, std::memory_order_release);
    changes_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void KovraSocket::SetState(uint32_t state) {
  Hold message(messageLock_);
  SetStatus(state, error_.load());
}

void KovraSocket::setReceiver(IKovraSocketReceiver* receiver) {
  if (receiver == nullptr) return;
  Hold message(messageLock_);
  if (receiver_.load() != nullptr) return;
  receiver->AddRef();
  receiver_.store(receiver, std::memory_order_release);
  notifyStatusLocked();
}

uint32_t KovraSocket::GetStatus(int32_t& error, uint32_t& elapsedMs) {
  uint32_t const state = state_.load(std::memory_order_acquire);
  error = error_.load(std::memory_order_acquire);
  elapsedMs = elapsed_.load(std::memory_order_relaxed);
  return state;
}

uint32_t KovraSocket::GetStatusEx(int32_t& error, uint32_t& elapsedMs, uint32_t& changes) {
  changes = changes_.load(std::memory_order_acquire);
  return GetStatus(error, elapsedMs);
}

// ---------------------------------------------------------------------------------------------
// Sending

int32_t KovraSocket::WaitUnlessAborted(MultiWaitEvent& event, uint32_t timeoutMs, int32_t unexpected) {
  MultiWaitEvent* events[2] = {&abort_, &event};
  switch (WaitForMultipleEvents(2, events, 0, timeoutMs)) {
    case 0:
      return qx::kel::KV_E_CLOSED;
    case 1:
      return S_OK;
    case -1:
      return qx::kel::KV_E_TIMEOUT;
    default:
      return unexpected;
  }
}

int32_t KovraSocket::Send(void const* data, int32_t length, uint32_t timeoutMs) {
  {
    Hold mode(modeLock_);
    if (noBlock_.load()) {
      if (!modeOpen_.load()) return qx::kel::KV_E_WRONG_MODE;
      noBlock_.store(false);
    }
    modeOpen_.store(false);
  }
  if (int32_t const woke = WaitUnlessAborted(connected_, timeoutMs, E_UNEXPECTED); woke != S_OK) return woke;

  Hold send(sendLock_);
  Distributor* stream = getDistributor();
  if (stream == nullptr) return qx::kel::KV_E_CLOSED;
  int32_t result = qx::kel::KV_E_BAD_PACKET;
  if (length >= 1) {
    uint16_t sequence = 0;
    result = stream->Send(data, static_cast<uint32_t>(length), PeerSocketId(), &abort_, timeoutMs, sequence, false);
  }
  stream->Release();
  // The stream ended the send from outside while the socket is still open.
  if (result == E_ABORT && !IsClosed()) result = qx::kel::KV_E_CLOSED;
  return result;
}

int32_t KovraSocket::Send(qx::kel::AutoBuffer const& message, uint32_t timeoutMs) {
  // Sizes beyond the range of the length are refused like a send of no bytes.
  int32_t const length = message.size() > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(message.size());
  return Send(message.data(), length, timeoutMs);
}

int32_t KovraSocket::SendNoBlock(qx::kel::AutoBuffer& message) {
  Hold send(sendLock_);
  {
    Hold mode(modeLock_);
    if (!noBlock_.load() || pendingCursor_ != pendingEnd_) return qx::kel::KV_E_WRONG_MODE;
    // An empty message would travel as nothing at all.
    if (message.size() == 0) return qx::kel::KV_E_BAD_PACKET;
    modeOpen_.store(false);
  }
  pending_.swap(message);
  pendingStart_ = pendingCursor_ = pending_.data();
  pendingEnd_ = pendingStart_ + pending_.size();
  return S_OK;
}

int32_t KovraSocket::FlushBuffer(int32_t& remaining) {
  if (!noBlock_.load()) return qx::kel::KV_E_WRONG_MODE;
  bool const aborted = abort_.tryWait();
  bool const connected = connected_.tryWait();
  Hold send(sendLock_);
  auto left = [this] {
    uint32_t const n = static_cast<uint32_t>(pendingEnd_ - pendingCursor_);
    return n > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(n);
  };
  remaining = left();
  if (aborted) return qx::kel::KV_E_CLOSED;
  if (!connected) return S_OK;
  Distributor* stream = getDistributor();
  if (stream == nullptr) return qx::kel::KV_E_CLOSED;
  int32_t result = S_OK;
  uint32_t const total = static_cast<uint32_t>(pendingEnd_ - pendingStart_);
  uint32_t const peer = PeerSocketId();
  uint16_t sequence = 0;
  if (pendingCursor_ == pendingEnd_) {
    // Nothing pending.
  } else if (pendingCursor_ == pendingStart_ && total <= stream->SmallLimit() &&
             stream->TryCoalesce(pendingStart_, total, peer, sequence, false)) {
    pendingCursor_ = pendingEnd_;
    remaining = 0;
  } else {
    while (pendingCursor_ < pendingEnd_) {
      int32_t const r = stream->SendFragment(pendingCursor_, pendingEnd_, total, pendingCursor_ == pendingStart_, peer,
                                             &abort_, 0, Distributor::DeadlineAfter(0), sequence, false);
      if (r == S_OK) {
        remaining = left();
        continue;
      }
      if (r == qx::kel::KV_E_TIMEOUT) break;  // the window is full: the host flushes again later
      if (r == E_ABORT) {
        pendingCursor_ = pendingEnd_;
        result = IsClosed() ? E_ABORT : qx::kel::KV_E_CLOSED;
      } else {
        result = E_UNEXPECTED;
      }
      break;
    }
  }
  stream->Release();
  return result;
}

// ---------------------------------------------------------------------------------------------
// Receiving and hand-over

// Joining the fragments of a received message, on the "ProcessPackets" thread. The length a
// first fragment announces is only the peer's word: room grows with what has arrived, each byte
// is counted against the endpoint's budget of partial messages while the message is incomplete,
// and a message announced longer than the largest allowed, or one that would pass the budget,
// resets this socket alone (QX_E_BUFFER_OVERFLOW); the stream goes on for the others.
void KovraSocket::deliverFragment(uint8_t const* packet, uint32_t firstPartEnd, uint16_t version) {
  uint8_t const flags = packet[1];
  uint32_t const base = Distributor::DataHeaderLength(version);
  bool const first = (flags & Distributor::k_FLAG_FIRST) != 0;
  bool const withTotal = first && (flags & Distributor::k_FLAG_TOTAL) != 0;
  uint32_t const header = Distributor::DataHeaderLength(version, flags);
  if (firstPartEnd < header) {
    Hold message(messageLock_);
    dropMessageLocked();
    return;
  }
  bool handOver = false;
  bool overflow = false;
  {
    Hold message(messageLock_);
    if (first) {
      dropMessageLocked();
      budget_ = currentBudget();
      expectedLength_ = withTotal ? qx::kel::FromLittleEndian<uint32_t>(packet + base + 2) : firstPartEnd - base;
      collectedLength_ = 0;
      uint32_t const largest = budget_ ? budget_->MaxMessage() : MessageBudget::k_DEFAULT_MAX_MESSAGE;
      overflow = expectedLength_ > largest;
      if (!overflow) {
        messageBuffer_.reserve(std::min<uint32_t>(expectedLength_, KovraPacket::k_MAX_SIZE));
        assembling_ = true;
      }
    }
    if (!assembling_) {
      // A later fragment of a message that was not started or was dropped.
    } else if (uint32_t const payload = firstPartEnd - header;
               uint64_t(collectedLength_) + payload > expectedLength_) {
      // More bytes than announced: the message is dropped.
      dropMessageLocked();
    } else if (budget_ && !budget_->Take(payload)) {
      dropMessageLocked();
      overflow = true;
    } else {
      if (budget_) charged_ += payload;
      collectedLength_ += payload;
      messageBuffer_.append(packet + header, payload);
      if ((flags & Distributor::k_FLAG_LAST) != 0) {
        // Either way the message is over: only a new first packet starts the next one, so that a
        // stray last packet can never hand the same message over twice. A last packet with fewer
        // bytes than announced drops it.
        handOver = collectedLength_ == expectedLength_;
        if (handOver) {
          giveBackLocked();
          assembling_ = false;
        } else {
          dropMessageLocked();
        }
      }
    }
  }
  if (overflow) {
    refuseMessage();
  } else if (handOver) {
    handOverMessage((flags & Distributor::k_FLAG_URGENT) != 0);
  }
}

std::shared_ptr<MessageBudget> KovraSocket::currentBudget() {
  Hold link(streamLinkLock_);
  RealSocket* endpoint = stream_ != nullptr ? stream_->Endpoint() : nullptr;
  return endpoint != nullptr ? endpoint->Messages() : nullptr;
}

void KovraSocket::giveBackLocked() {
  if (charged_ != 0) budget_->Give(charged_);
  charged_ = 0;
}

void KovraSocket::dropMessageLocked() {
  giveBackLocked();
  assembling_ = false;
  // Storage a large message left is let go of; a small one's is kept for the next message.
  if (messageBuffer_.capacity() > k_KEPT_STORAGE) {
    messageBuffer_ = qx::kel::AutoBuffer();
  } else {
    messageBuffer_.clear();
  }
}

void KovraSocket::refuseMessage() {
  // Reset on the endpoint's processing thread, as every reset the stream's traffic causes.
  RealSocket* endpoint = nullptr;
  {
    Hold link(streamLinkLock_);
    if (stream_ != nullptr) endpoint = stream_->Endpoint();
  }
  if (endpoint != nullptr) {
    endpoint->QueueSocketReset(this, qx::kel::QX_E_BUFFER_OVERFLOW);
  } else {
    Reset(qx::kel::QX_E_BUFFER_OVERFLOW);
  }
}

void KovraSocket::deliverPart(uint8_t const* data, uint32_t length) {
  {
    Hold message(messageLock_);
    // A whole message of its own; whatever was being joined for this socket is incomplete
    // and is dropped.
    dropMessageLocked();
    messageBuffer_.append(data, length);
  }
  handOverMessage(false);
}

int32_t KovraSocket::Receive(qx::kel::AutoBuffer& message, uint32_t timeoutMs) {
  if (HasReceiver()) return qx::kel::KV_E_WRONG_MODE;
  // From inside a hand-over of the endpoint that would deliver this socket's message, the message
  // can never come.
  if (onOwnDeliveryThread()) return qx::kel::KV_E_WRONG_MODE;
  if (int32_t const woke = WaitUnlessAborted(message_, timeoutMs, E_FAIL); woke != S_OK) return woke;
  {
    Hold hold(messageLock_);
    if (abort_.tryWait()) return qx::kel::KV_E_CLOSED;
    message.swap(messageBuffer_);
  }
  messageTaken_.set();
  return S_OK;
}

void KovraSocket::handOverMessage(bool urgent) {
  RealSocket const* endpoint = nullptr;
  {
    Hold link(streamLinkLock_);
    if (stream_ != nullptr) endpoint = stream_->Endpoint();
  }
  DeliveryMark mark(endpoint);
  if (HasReceiver()) {
    callbackReceiver(urgent);
    Hold message(messageLock_);
    if (messageBuffer_.capacity() > k_KEPT_STORAGE) messageBuffer_ = qx::kel::AutoBuffer();
    return;
  }
  if (abort_.tryWait()) return;
  message_.set();
  // Each message is taken before the next is assembled.
  MultiWaitEvent* events[2] = {&messageTaken_, &abort_};
  WaitForMultipleEvents(2, events, 0, k_INFINITE);
}

void KovraSocket::callbackReceiver(bool /*urgent*/) {
  MultiWaitEvent* events[2] = {&abort_, &ready_};
  WaitForMultipleEvents(2, events, 0, k_INFINITE);
  Hold message(messageLock_);
  IKovraSocketReceiver* receiver = receiver_.load(std::memory_order_acquire);
  if (receiver == nullptr || releasing_.load() || state_.load() != KOVRA_STATE_CONNECTED) return;
  receiver->Receive(messageBuffer_);
}

void KovraSocket::resetForRetry() {
  {
    Hold message(messageLock_);
    messageBuffer_.clear();
    message_.reset();
  }
  Hold send(sendLock_);
  if (noBlock_.load()) pendingCursor_ = pendingEnd_;
}

// ---------------------------------------------------------------------------------------------
// The peer's identity

void KovraSocket::callOnAccessTokenChange(IAccessToken const* token) {
  Hold message(messageLock_);
  IKovraSocketReceiver* receiver = receiver_.load(std::memory_order_acquire);
  if (receiver == nullptr || releasing_.load() || state_.load() != KOVRA_STATE_CONNECTED) return;
  receiver->OnAccessTokenChange(token);
}

void KovraSocket::callOnAccessTokenChange2(IKovraSocketReceiver2* receiver2, IThinAuthToken* token) {
  if (receiver2 == nullptr) return;
  Hold message(messageLock_);
  if (releasing_.load() || state_.load() != KOVRA_STATE_CONNECTED) return;
  receiver2->OnAccessTokenChange2(token);
}

// ---------------------------------------------------------------------------------------------
// Reset and close

void KovraSocket::Releasing() {}

void KovraSocket::Reset(int32_t /*code*/) { connected_.reset(); }

int32_t KovraSocket::Disconnect() {
  close(E_ABORT);
  return S_OK;
}

void KovraSocket::close(int32_t code) {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  if (Distributor* stream = getDistributor()) {
    // A lookup running now has either seen the socket closed or holds its lock already: the
    // lookup takes the socket-map lock and leaves it, as this one does.
    if (StreamSocket* found = stream->FindSocketById(ownId_)) found->Unlock();
    stream->SocketClosed(this);
    stream->Release();
  }
  abort_.set();
  Releasing();
  detachDistributor();
  Hold message(messageLock_);
  // Nobody takes a message from a closed socket: what it holds goes now, not when the host lets
  // go of the socket.
  dropMessageLocked();
  messageBuffer_ = qx::kel::AutoBuffer();
  if (releasing_.load()) return;
  if (state_.load() != KOVRA_STATE_CLOSED || error_.load() != code) {
    error_.store(code, std::memory_order_release);
    state_.store(KOVRA_STATE_CLOSED, std::memory_order_release);
    changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  // This is the last receiver call.
  releasing_.store(true, std::memory_order_release);
  if (IKovraSocketReceiver* receiver = receiver_.load(std::memory_order_acquire))
    receiver->Status(KOVRA_STATE_CLOSED, static_cast<uint32_t>(code), elapsed_.load());
}

// ---------------------------------------------------------------------------------------------
// Attributes and information

int32_t KovraSocket::SetAttribute(char16_t const* name, VarData const* value) {
  Attribute const attribute = FindAttribute(name);
  if (attribute == Attribute::None) return qx::kel::KV_E_UNKNOWN_ATTRIBUTE;
  Distributor* stream = getDistributor();
  if (stream == nullptr) return qx::kel::KV_E_NO_STREAM;
  int32_t result = S_OK;
  if (value == nullptr) {
    result = E_INVALIDARG;
  } else if (attribute == Attribute::Coalescing) {
    bool on = false;
    if (value->GetBool(on)) {
      stream->SetCoalescing(on);
    } else {
      result = qx::kel::KV_E_ATTRIBUTE_TYPE;
    }
  } else {
    double d = 0;
    uint32_t n = 0;
    if (!value->GetDouble(d) || !ToUnsigned(d, n)) {
      result = qx::kel::KV_E_ATTRIBUTE_TYPE;
    } else {
      switch (attribute) {
        case Attribute::PingTimeout:
          // Microseconds, kept at the largest interval the field holds.
          stream->SetKeepaliveInterval(n > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : n * 1000);
          break;
        case Attribute::DisconnectTimeout:
          // 0 keeps the peer forever; other values within the bounds a peer may set.
          if (n != 0 && n < Distributor::k_MIN_PEER_DISCONNECT_TIMEOUT) n = Distributor::k_MIN_PEER_DISCONNECT_TIMEOUT;
          if (n > Distributor::k_MAX_PEER_DISCONNECT_TIMEOUT) n = Distributor::k_MAX_PEER_DISCONNECT_TIMEOUT;
          stream->SetDisconnectTimeout(n);
          break;
        case Attribute::TransmitWindow:
          stream->SetConfiguredSendWindow(Distributor::ClampWindow(n));
          break;
        case Attribute::ReceiveWindow:
          stream->SetConfiguredReceiveWindow(Distributor::ClampWindow(n));
          break;
        default:
          break;
      }
    }
  }
  stream->Release();
  return result;
}

int32_t KovraSocket::GetAttribute(char16_t const* name, VarData* value) {
  Attribute const attribute = FindAttribute(name);
  if (attribute == Attribute::None) return qx::kel::KV_E_UNKNOWN_ATTRIBUTE;
  Distributor* stream = getDistributor();
  if (stream == nullptr) return qx::kel::KV_E_NO_STREAM;
  int32_t result = S_OK;
  if (value == nullptr) {
    result = E_INVALIDARG;
  } else {
    switch (attribute) {
      case Attribute::PingTimeout:
        value->SetDouble(static_cast<double>(stream->KeepaliveInterval() / 1000));
        break;
      case Attribute::DisconnectTimeout:
        value->SetDouble(static_cast<double>(stream->DisconnectTimeout()));
        break;
      case Attribute::Coalescing:
        value->SetBool(stream->Coalescing());
        break;
      case Attribute::TransmitWindow:
        value->SetDouble(static_cast<double>(stream->ConfiguredSendWindow()));
        break;
      case Attribute::ReceiveWindow:
        value->SetDouble(static_cast<double>(stream->ConfiguredReceiveWindow()));
        break;
      default:
        break;
    }
  }
  stream->Release();
  return result;
}

int32_t KovraSocket::GetInfo(char16_t const* key, qx::kel::AutoBuffer& value) {
  value.clear();
  if (key == nullptr) return 0;
  if (SameKey(key, u"HOST_IP_ADDRESS")) {
    AppendMsbFirst(value, ntohl(GetHostIPAddress()), 4);
    return 1;
  }
  enum { PeerAddress, HostPort, PeerPort, RoundTrip } which;
  if (SameKey(key, u"PEER_IP_ADDRESS")) {
    which = PeerAddress;
  } else if (SameKey(key, u"HOST_UDP_PORT")) {
    which = HostPort;
  } else if (SameKey(key, u"PEER_UDP_PORT")) {
    which = PeerPort;
  } else if (SameKey(key, u"ROUND_TRIP_TIME")) {
    which = RoundTrip;
  } else {
    return 0;
  }
  Distributor* stream = getDistributor();
  if (stream == nullptr) return 0;
  switch (which) {
    case PeerAddress:
      AppendMsbFirst(value, ntohl(stream->PeerAddress().sin_addr.s_addr), 4);
      break;
    case HostPort:
      AppendMsbFirst(value, stream->GetLocalPort(), 2);
      break;
    case PeerPort:
      AppendMsbFirst(value, ntohs(stream->PeerAddress().sin_port), 2);
      break;
    case RoundTrip: {
      uint8_t bytes[4];
      qx::kel::StoreLittleEndian<uint32_t>(bytes, stream->RoundTripTime());
      value.append(bytes, 4);
      break;
    }
  }
  stream->Release();
  return 1;
}
