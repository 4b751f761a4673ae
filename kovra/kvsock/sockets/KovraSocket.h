#pragma once
// Base of client and server sockets: one end of a message connection to one socket of a peer,
// carried by the stream (Distributor) to that peer's endpoint.
//
// Host threads send, receive and read the status; the endpoint's "ProcessPackets" thread hands
// received messages over and delivers resets; the connect machine and the accepting side set the
// status and open the socket for sending (markConnected) and for receiver calls (signalReady).
//
// Two counts: the public reference count (AddRef/Release) and the internal lock count
// (Lock/Unlock) held by whoever keeps a pointer without a public reference (the stream's socket
// map, the endpoint's deferred-reset queue, socket lists, lookups). The last Release closes the
// socket and drops the object's own lock; the last Unlock deletes it. The last Release of a socket
// without a receiver returns only when no other thread holds the socket any more.
//
// Locks: the message lock guards the message buffer, the status notices and every call into the
// receiver, so that the receiver is never called twice at once for one socket; the send lock
// serialises this socket's sends; the stream-link lock guards the stream pointer.

#include <atomic>
#include <cstdint>
#include <memory>

#include "kovra/kvsock/IKovraSocket.h"
#include "kovra/kvsock/module/MessageBudget.h"
#include "kovra/kvstatic/MultiWaitEvent.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/ResultCodes.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/osdep/Event.h"
#include "kovra/kvsock/stream/StreamSocket.h"

class Distributor;
class RealSocket;

class KovraSocket : public IKovraSocketNoBlock, public IKovraAttribute, public StreamSocket {
 public:
  // The own id comes from the process-wide identifier counter.
  KovraSocket(uint32_t peerSocketId, bool noBlock);
  KovraSocket(KovraSocket const&) = delete;
  KovraSocket& operator=(KovraSocket const&) = delete;

  // --- IUnknown ---
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // --- IKovraSocket ---
  int32_t Send(void const* data, int32_t length, uint32_t timeoutMs) override;
  int32_t Send(qx::kel::AutoBuffer const& message, uint32_t timeoutMs) override;
  int32_t Receive(qx::kel::AutoBuffer& message, uint32_t timeoutMs) override;
  uint32_t GetStatus(int32_t& error, uint32_t& elapsedMs) override;
  int32_t GetInfo(char16_t const* key, qx::kel::AutoBuffer& value) override;
  int32_t Disconnect() override;
  IKovraSocketReceiver* GetILSReceiver() override;
  int32_t Flush() override;

  // --- IKovraSocketNoBlock ---
  int32_t SendNoBlock(qx::kel::AutoBuffer& message) override;
  int32_t FlushBuffer(int32_t& remaining) override;
  uint32_t GetStatusEx(int32_t& error, uint32_t& elapsedMs, uint32_t& changes) override;

 protected:
  virtual ~KovraSocket();

 public:
  // --- IKovraAttribute (the attributes belong to the stream) ---
  int32_t SetAttribute(char16_t const* name, VarData const* value) override;
  int32_t GetAttribute(char16_t const* name, VarData* value) override;

  // --- hooks of the derived classes ---
  // Called during close, before the stream is detached; drops what the derived class holds.
  virtual void Releasing();
  // The peer or the endpoint ends the connection; here only the connected event is reset.
  void Reset(int32_t code) override;
  // Hands the waiting message to the receiver (urgent: the packet's urgent flag).
  virtual void callbackReceiver(bool urgent);
  // Service key: name, a slash and type.
  qx::kel::StringBase<char16_t, char, char16_t> Service() override = 0;
  bool HasReceiver() const override { return receiver_.load(std::memory_order_acquire) != nullptr; }
  KovraSocket* AsKovraSocket() override { return this; }

  // A public reference unless the count has reached 0 (the last release is under way).
  bool TryAddRef() {
    uint32_t count = refCount_.load(std::memory_order_acquire);
    do {
      if (count == 0) return false;
    } while (!refCount_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel));
    return true;
  }

  // --- internal count ---
  uint32_t Lock() override { return (lockCount_.fetch_add(1, std::memory_order_acq_rel) + 1) & ~k_RELEASE_WAITING; }
  uint32_t Unlock() override;

  // --- ids and flags ---
  uint32_t OwnId() const override { return ownId_; }
  uint32_t PeerSocketId() const override { return peerSocketId_.load(std::memory_order_acquire); }
  void SetPeerSocketId(uint32_t id) { peerSocketId_.store(id, std::memory_order_release); }
  bool IsClosed() const override { return closed_.load(std::memory_order_acquire); }

  // --- what the connect machine, the accepting side and the stream call ---
  // Stores the receiver with a reference and reports the current status to it; null is ignored,
  // and so is a second receiver.
  void setReceiver(IKovraSocketReceiver* receiver);
  // false when the socket is closed.
  bool attachDistributor(Distributor* stream);
  void detachDistributor();
  // The attached stream with a reference added, or null.
  Distributor* getDistributor();
  // Opens the socket for sending; false without a stream or once closed.
  bool markConnected();
  // Opens the socket for receiver calls; set once the connected status has been reported.
  void signalReady() { ready_.set(); }
  void SetStatus(uint32_t state, int32_t error);
  void SetState(uint32_t state);
  void signalAbort() override { abort_.set(); }
  // Before a new connect attempt: drops the waiting message and any no-block data not yet queued.
  void resetForRetry();
  // Time spent in the current connect attempt (kept by the connect machine).
  void setElapsed(uint32_t ms) { elapsed_.store(ms, std::memory_order_relaxed); }
  uint32_t State() const { return state_.load(std::memory_order_acquire); }

  // The close logic: tells the peer, wakes every waiter, detaches, reports state 5 once.
  void close(int32_t code);

  // Message assembly, called by the stream on the "ProcessPackets" thread. deliverFragment takes
  // the first part of a data packet (firstPartEnd bytes of it, already checked to lie within the
  // datagram); deliverPart takes one appended part as a whole, non-urgent message.
  void deliverFragment(uint8_t const* packet, uint32_t firstPartEnd, uint16_t version) override;
  void deliverPart(uint8_t const* data, uint32_t length) override;

  // The peer's identity, from the logon-data handling of the accepting side. With credentials
  // the assist dispatches them (it calls back callOnAccessTokenChange or
  // callOnAccessTokenChange2); otherwise a receiver that answers IKovraSocketReceiver2 is given
  // the domain's token object through the assist (assist->passToken(receiver2) answers 1 when
  // it passed one), and any other receiver the access token.
  template <class Assist, class Credentials>
  void deliverAccessToken(Assist* assist, Credentials const& credentials, IAccessToken const* token);
  void callOnAccessTokenChange(IAccessToken const* token);
  void callOnAccessTokenChange2(IKovraSocketReceiver2* receiver2, IThinAuthToken* token);

 protected:
  // With a given own id (for sockets whose id is fixed elsewhere, and for tests).
  KovraSocket(uint32_t ownId, uint32_t peerSocketId, bool noBlock)
      : noBlock_(noBlock), ownId_(ownId), peerSocketId_(peerSocketId) {}

  // Hands the assembled message (in messageBuffer_) to the host, with the packet's urgent flag:
  // to the receiver through callbackReceiver, or to a blocking Receive.
  virtual void handOverMessage(bool urgent);

  void markClosed() { closed_.store(true, std::memory_order_release); }
  // A status change the receiver does not hear of (a later pass reports it); a socket being
  // released keeps the status it has.
  void SetStatusQuietly(uint32_t state, int32_t error);
  // Calls the receiver's Status under the message lock, unless releasing.
  void notifyStatusLocked();
  // Whether the calling thread is running a hand-over of the endpoint that carries this socket
  // (a wait for that endpoint's own delivery would never end).
  bool onOwnDeliveryThread();
  // Waits for `event` unless the socket is aborted first: S_OK when the event came, KV_E_CLOSED
  // on abort, KV_E_TIMEOUT after timeoutMs, and `unexpected` for any other outcome of the wait.
  int32_t WaitUnlessAborted(MultiWaitEvent& event, uint32_t timeoutMs, int32_t unexpected);

  // Message assembly and hand-over. Under the message lock: the partial message's bytes are
  // counted (charged_) against the budget of the endpoint it came from.
  static constexpr uint32_t k_KEPT_STORAGE = 2048;
  std::shared_ptr<MessageBudget> currentBudget();
  void giveBackLocked();
  // Drops the partial message, if any, with what it holds.
  void dropMessageLocked();
  // Resets the socket for a message it cannot take.
  void refuseMessage();
  qx::kel::AutoBuffer messageBuffer_;
  std::shared_ptr<MessageBudget> budget_;
  uint32_t charged_ = 0;
  qx::kel::CriticalSection messageLock_;
  uint32_t expectedLength_ = 0;
  uint32_t collectedLength_ = 0;
  bool assembling_ = false;  // a first packet has started a message that is not over yet
  std::atomic<bool> noBlock_;

  std::atomic<IKovraSocketReceiver*> receiver_{nullptr};
  std::atomic<bool> releasing_{false};

  // Events.
  MultiWaitEvent connected_{true, false};
  MultiWaitEvent messageTaken_{false, false};
  MultiWaitEvent message_{false, false};
  MultiWaitEvent ready_{true, false};
  MultiWaitEvent abort_{true, false};
  MultiWaitEvent flush_{true, true};

 private:
  // Caller holds the message lock.
  void storeStatusLocked(uint32_t state, int32_t error);
  // Public count and internal count. The internal count's top bit marks a last Release that
  // waits for the other holders to let go.
  static constexpr uint32_t k_RELEASE_WAITING = 0x80000000u;
  std::atomic<uint32_t> refCount_{1};
  std::atomic<uint32_t> lockCount_{1};

  Distributor* stream_ = nullptr;
  qx::kel::CriticalSection streamLinkLock_;
  qx::kel::CriticalSection releaseLock_;
  qx::kel::osdep::Event* releaseEvent_ = nullptr;

  uint32_t ownId_;
  std::atomic<uint32_t> peerSocketId_;

  // Status, read without a lock by GetStatus on host threads.
  std::atomic<uint32_t> state_{0};
  std::atomic<int32_t> error_{0};
  std::atomic<uint32_t> changes_{1};
  std::atomic<uint32_t> elapsed_{0};

  std::atomic<bool> closed_{false};
  std::atomic<bool> modeOpen_{true};
  qx::kel::CriticalSection modeLock_;

  // No-block sending: the message handed to SendNoBlock; [cursor, end) is not queued yet.
  qx::kel::AutoBuffer pending_;
  uint8_t const* pendingStart_ = nullptr;
  uint8_t const* pendingCursor_ = nullptr;
  uint8_t const* pendingEnd_ = nullptr;
  qx::kel::CriticalSection sendLock_;

  friend class KovraSocketTesting;
};

template <class Assist, class Credentials>
void KovraSocket::deliverAccessToken(Assist* assist, Credentials const& credentials, IAccessToken const* token) {
  if (credentials) {
    if (assist != nullptr) assist->dispatch(this, credentials);
    return;
  }
  messageLock_.enter();
  try {
    IKovraSocketReceiver* receiver = receiver_.load(std::memory_order_acquire);
    if (receiver != nullptr && !releasing_.load(std::memory_order_acquire) && State() == KOVRA_STATE_CONNECTED) {
      void* extended = nullptr;
      if (receiver->QueryInterface(IID_IKOVRASOCKETRECEIVER2, &extended) == S_OK && extended != nullptr) {
        auto* receiver2 = static_cast<IKovraSocketReceiver2*>(extended);
        int passed = 0;
        try {
          passed = assist != nullptr ? assist->passToken(receiver2) : 0;
        } catch (...) {
          receiver2->Release();
          throw;
        }
        receiver2->Release();
        if (passed == 0 && token != nullptr) receiver->OnAccessTokenChange(token);
      } else if (token != nullptr) {
        receiver->OnAccessTokenChange(token);
      }
    }
  } catch (...) {
    messageLock_.leave();
    throw;
  }
  messageLock_.leave();
}
