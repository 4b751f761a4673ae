#pragma once
// The reliable, ordered, message-oriented stream between one UDP endpoint and one peer endpoint
// (IPv4 address and port). Every socket of the endpoint that talks to that peer shares it: one
// 16-bit sequence space, one pair of windows, one round-trip estimate, one retransmission timer.
//
// Threads: host threads send (Send, TryCoalesce, SendFragment); the endpoint's "Receive" thread
// calls Receive; its "ProcessPackets" thread calls DeliverNext; its "SendOrRetry" thread calls
// SendNext and RetryTimer. Lock order: send lock, then receive lock; the socket-map lock alone.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "kovra/kvsock/stream/KovraPacket.h"
#include "kovra/kvsock/stream/StreamEndpoint.h"
#include "kovra/kvsock/stream/StreamSocket.h"
#include "kovra/kvstatic/MultiWaitEvent.h"
#include "platform/vx_sync.h"
#include "qx/kel/CriticalSection.h"

class RealSocket;

// One entry of a send or receive ring: a datagram of at most KovraPacket::k_MAX_SIZE bytes.
struct PacketSlot {
  PacketSlot() = default;
  PacketSlot(PacketSlot const& other);
  PacketSlot(PacketSlot&& other) noexcept;
  PacketSlot& operator=(PacketSlot const& other);
  PacketSlot& operator=(PacketSlot&& other) noexcept;
  ~PacketSlot();

  // Resets every field but the buffer, which stays allocated for reuse.
  void Clear();
  // Gives the slot its buffer when it has none.
  void Allocate();

  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t sentAt = 0;  // microseconds, latest transmission
  bool used = false;
  bool fastRetransmitted = false;
};

class Distributor {
 public:
  // Retry intervals never exceed this many milliseconds.
  static constexpr uint32_t MAX_RETRY_WAIT = 2000;

  // Send and receive windows hold 1 to 100 packets; a requested size outside is brought to the
  // nearer bound.
  static constexpr uint32_t k_MIN_WINDOW = 1;
  static constexpr uint32_t k_MAX_WINDOW = 100;
  static constexpr uint32_t ClampWindow(uint32_t packets) {
    return packets < k_MIN_WINDOW ? k_MIN_WINDOW : packets > k_MAX_WINDOW ? k_MAX_WINDOW : packets;
  }

  // Data-packet flags (the datagram types are KovraPacket's).
  static constexpr uint8_t k_FLAG_TOTAL = 0x01;
  static constexpr uint8_t k_FLAG_FIRST = 0x02;
  static constexpr uint8_t k_FLAG_LAST = 0x04;
  static constexpr uint8_t k_FLAG_GAP = 0x08;
  static constexpr uint8_t k_FLAG_CONTROL = 0x10;
  static constexpr uint8_t k_FLAG_URGENT = 0x20;
  static constexpr uint8_t k_FLAG_TIMEOUT = 0x40;

  static constexpr uint16_t k_VERSION_100 = 0x100;
  static constexpr uint16_t k_VERSION_101 = 0x101;

  // A data packet's header under a protocol version: 12 bytes, 14 from version 0x101 on (the end
  // of its first part follows); with flags, the 6 bytes more of a first packet with k_FLAG_TOTAL,
  // which carry its message's total length.
  static constexpr uint32_t DataHeaderLength(uint16_t version) { return version >= k_VERSION_101 ? 14 : 12; }
  static constexpr uint32_t DataHeaderLength(uint16_t version, uint8_t flags) {
    bool const withTotal = (flags & k_FLAG_TOTAL) != 0 && (flags & k_FLAG_FIRST) != 0;
    return DataHeaderLength(version) + (withTotal ? 6 : 0);
  }

  // Entries of the closed-socket list that wait for a control packet at most.
  static constexpr size_t k_MAX_CLOSED_SOCKETS = 1024;

  // Until the peer of a stream made on its own request has shown that it receives at its
  // address, the stream sends it at most this many times the bytes received from it.
  static constexpr uint64_t k_UNCONFIRMED_RATIO = 3;

  // A disconnect time-out received from a peer is kept within these bounds (milliseconds).
  static constexpr uint32_t k_MIN_PEER_DISCONNECT_TIMEOUT = 10;
  static constexpr uint32_t k_MAX_PEER_DISCONNECT_TIMEOUT = 1800000;

  // "PreallocateSocketWindows" of section "kovra" (default true): every ring slot of a new stream
  // gets its buffer at once. Read from the configuration file by each endpoint as it is made.
  static bool ReadPreallocateWindows();

  // address and port in network byte order, as sockaddr_in holds them; windows of 1 to 100.
  // unconfirmed: made on the request of a peer that has not shown it receives (below); such a
  // stream gives its ring slots their buffers only as they are used.
  Distributor(uint32_t address, uint16_t port, StreamEndpoint* endpoint, uint32_t sendWindow, uint32_t receiveWindow,
              bool unconfirmed = false);
  Distributor(Distributor const&) = delete;
  Distributor& operator=(Distributor const&) = delete;

  // --- lifetime ---
  uint32_t AddRef();
  void Release();
  void Close();
  void MarkRegistered();
  void Unregister();

  // --- sending ---
  int32_t Send(void const* data, uint32_t length, uint32_t socketId, MultiWaitEvent* abort, uint32_t timeoutMs,
               uint16_t& outSequence, bool urgent);
  bool TryCoalesce(void const* data, uint32_t length, uint32_t socketId, uint16_t& outSequence, bool urgent);
  // Queues one packet of a message: the bytes from cursor on (at most one packet's payload);
  // advances cursor past what was queued. first: this is the message's first packet; total:
  // the message's whole length (it is not small when above SmallLimit()). deadlineMs is on this
  // file's millisecond clock (DeadlineAfter); it is ignored with timeoutMs 0xFFFFFFFF.
  int32_t SendFragment(uint8_t const*& cursor, uint8_t const* end, uint32_t total, bool first, uint32_t socketId,
                       MultiWaitEvent* abort, uint32_t timeoutMs, uint64_t deadlineMs, uint16_t& outSequence,
                       bool urgent);
  static uint64_t DeadlineAfter(uint32_t timeoutMs);
  // Largest message that travels in one packet under the stream's version (988 / 986): what a
  // datagram holds after the header.
  uint32_t SmallLimit() const;
  bool SendNext();
  // Room and unsent packets remain (what SendNext answers), asked without sending.
  bool CanSendMore();
  void FillAckFields(uint8_t* packet);
  bool UpdateRoom();
  // Writes a data packet's header (flags, socket id, the total when not 0: the first packet of a
  // message of several, the datagram length under 0x101) and payload; the sequence and acknowledgement fields are set when
  // it is queued and sent. Answers the packet's length.
  uint32_t BuildDataPacket(uint8_t* packet, uint8_t flags, uint32_t socketId, uint32_t total, void const* payload,
                           uint32_t length) const;
  bool QueuePacket(uint8_t const* packet, uint32_t length, uint16_t& outSequence);
  void PutInSendRing(uint8_t const* packet, uint32_t length, uint16_t& outSequence);
  PacketSlot* LastUnsentPacket();
  void AppendPart(PacketSlot& slot, void const* data, uint32_t length, uint32_t socketId);
  uint16_t GetLocalPort() const;

  // --- receiving ---
  void Receive(uint8_t const* datagram, uint32_t length);
  // Receive without the acknowledgement due at once: answers whether one is due. The endpoint's
  // receive thread sends it (SendAck) once per stream after a batch of datagrams.
  bool ReceiveDeferringAck(uint8_t const* datagram, uint32_t length);
  bool DeliverNext();
  void ProcessAck(uint16_t acknowledged, uint16_t freeWindow, bool gap);
  void SendAck();
  void GetReceiveState(uint16_t& lastInOrder, uint16_t& freeWindow, bool& gap);
  void SampleRoundTrip(uint32_t sampleUs);
  bool ValidateDataPacket(uint8_t const* datagram, uint32_t length, uint16_t& outSequence);

  // --- retransmission, keepalive, control ---
  bool RetryTimer(uint32_t& waitMs);
  // A connect request claims that the peer has restarted, which anyone who knows the two
  // addresses and ports can claim. The request is held while the peer is probed on this stream:
  // a valid acknowledgement within the bound shows the peer alive, and the claims are dropped;
  // without one the retry timer reports the peer lost. A restarted peer connects several sockets
  // at once, so up to k_MAX_HELD_CLAIMS requests wait together; further ones are dropped (their
  // requesters ask again). Answers false when the stream has closed and handed its claims back
  // already: the caller handles the request as if no stream had been there.
  static constexpr uint32_t k_RESTART_PROBE_BOUND_MS = 1000;
  static constexpr uint32_t k_RESTART_PROBE_INTERVAL_MS = 250;
  static constexpr size_t k_MAX_HELD_CLAIMS = 8;
  bool ProbeBeforeRestart(uint8_t const* request, uint32_t length);
  // Whether the probe of a restart claim went unanswered.
  bool RestartUnanswered();
  // Once the stream has closed, however it ended (the peer's disconnect may overtake the claims,
  // the probe went unanswered, a time-out): the held requests, handed back once, so that none
  // waits for an answer that never comes. Nothing is held after this.
  void TakeRestartClaims(std::vector<std::vector<uint8_t>>& requests);
  void SocketClosed(StreamSocket* socket);
  void SendControl();
  void SendControlPackets();
  uint32_t BuildControlPacket(uint8_t* packet);
  void ProcessControl(uint8_t const* packet, uint32_t length);
  void ProcessClosedList(uint8_t const* list, uint8_t const* end);

  // --- sockets ---
  void AddSocket(StreamSocket* socket);
  void RemoveSocket(StreamSocket* socket);
  // With the socket's internal lock raised (SocketUnlock gives it back); null when unknown.
  StreamSocket* FindSocketById(uint32_t id);
  StreamSocket* FindSocketByPeerId(uint32_t peerId);
  // How many sockets the stream carries now.
  size_t SocketCount() {
    qx::kel::CriticalSectionLock hold(socketMapLock_);
    return sockets_.size();
  }

  // Socket lists (the list classes are the sockets layer's): List::Add takes its own lock or
  // reference on each socket, List::Reset rewinds it.
  template <class List>
  int32_t GetAllSockets(List** out) {
    return NewListOf([](StreamSocket*) { return true; }, out);
  }
  template <class List, class Key>
  int32_t GetServiceSockets(Key const& service, List** out) {
    return NewListOf([&service](StreamSocket* s) { return s->Service() == service; }, out);
  }
  template <class List>
  void AddReceiverSockets(List* list) {
    AddMatching(list, [](StreamSocket* s) { return s->HasReceiver(); });
  }
  template <class List, class Key>
  void AddServiceReceiverSockets(Key const& service, List* list) {
    AddMatching(list, [&service](StreamSocket* s) { return s->HasReceiver() && s->Service() == service; });
  }
  // The sockets of the map that match, added to the list under the socket-map lock. A closed
  // socket is skipped, as the lookups skip it: it is on its way out of the map, and its last
  // release may be under way.
  template <class List, class Pred>
  void AddMatching(List* list, Pred matches) {
    qx::kel::CriticalSectionLock hold(socketMapLock_);
    for (auto& entry : sockets_)
      if (!entry.second->IsClosed() && matches(entry.second)) list->Add(entry.second->AsKovraSocket());
  }
  // A new list of the matching sockets, rewound; nothing is left behind when adding fails.
  template <class Pred, class List>
  int32_t NewListOf(Pred matches, List** out) {
    List* list = new List();
    try {
      AddMatching(list, matches);
    } catch (...) {
      list->Release();
      throw;
    }
    list->Reset();
    *out = list;
    return 0;
  }

  // Ring sizing toward the configured windows; anchor is the slot just released.
  // With preallocate every slot gets its buffer at once.
  void ResizeRing(std::vector<PacketSlot>& ring, uint32_t size, bool preallocate);
  uint32_t CountFreeSlotsBack(std::vector<PacketSlot> const& ring, uint32_t anchor, uint32_t excess) const;
  void ShrinkRing(std::vector<PacketSlot>& ring, uint32_t& size, uint32_t& head, uint32_t anchor, uint32_t configured);
  void GrowRing(std::vector<PacketSlot>& ring, uint32_t& size, uint32_t& head, uint32_t anchor, uint32_t configured);

  // --- peers that have not shown they receive ---
  // A stream made on a peer's request starts unconfirmed. It is confirmed when the peer
  // acknowledges one of its packets, or sends one that names an id this end gave it (a socket's
  // or the stream's own). Until then every datagram to the peer is paid for from three times the
  // bytes received from it; what cannot be paid waits (stream data, retransmissions and
  // keepalives stay in the ring, acknowledgements, notices and the disconnect are dropped).
  bool IsConfirmed() const { return confirmed_.load(std::memory_order_acquire); }
  // Bytes received from the peer's address for this stream (its datagrams, its connect requests).
  void NoteReceived(uint32_t bytes);
  // Whether length more bytes may go to the peer now; when they may, they are counted.
  bool AllowSend(uint32_t length);
  uint64_t BytesReceived() const { return bytesIn_.load(std::memory_order_relaxed); }
  uint64_t BytesSent() const { return bytesOut_.load(std::memory_order_relaxed); }
  // Asks for a keepalive at the next check of the retry timer while nothing is queued, so that
  // a peer that receives can show it (the endpoint asks when strangers crowd it).
  void RequestProbe() { probeWanted_.store(true, std::memory_order_release); }

  // --- identity, state and settings ---
  void SetPeerVersion(uint16_t version);
  uint16_t ProtocolVersion() const { return protocolVersion_.load(std::memory_order_acquire); }
  bool IsActive() const { return active_.load(std::memory_order_acquire); }
  bool IsClosing() const { return closing_.load(std::memory_order_acquire); }
  bool IsRegistered() const { return registered_; }
  uint32_t OwnId() const { return ownId_; }
  uint32_t PeerStreamId() const { return peerStreamId_.load(std::memory_order_acquire); }
  void SetPeerStreamId(uint32_t id) { peerStreamId_.store(id, std::memory_order_release); }
  bool NewConnection() const { return newConnection_.load(std::memory_order_acquire); }
  void ClearNewConnection() { newConnection_.store(false, std::memory_order_release); }
  sockaddr_in const& PeerAddress() const { return peerAddress_; }
  // The endpoint, for comparisons only (nothing is held): null once the stream is closed. The
  // endpoint's own type belongs to the layer above, which defines this (realsock.cpp).
  RealSocket* Endpoint() const;

  // The stream's endpoint, held (a counted reference) while this object lives; empty once the
  // stream is closed, when the endpoint may be gone. An open stream holds a reference of its own
  // on its endpoint and gives it back when it closes, so a stream never reaches its endpoint
  // after the endpoint is gone, whichever thread it runs on.
  class EndpointUse {
   public:
    explicit EndpointUse(Distributor const& stream);
    ~EndpointUse();
    EndpointUse(EndpointUse const&) = delete;
    EndpointUse& operator=(EndpointUse const&) = delete;
    explicit operator bool() const { return endpoint_ != nullptr; }
    StreamEndpoint* operator->() const { return endpoint_; }

   private:
    StreamEndpoint* endpoint_;
    bool counted_;
  };

  bool Coalescing() const { return coalescing_.load(std::memory_order_relaxed); }
  void SetCoalescing(bool on) { coalescing_.store(on, std::memory_order_relaxed); }
  uint32_t ConfiguredSendWindow() const { return configuredSendWindow_.load(std::memory_order_relaxed); }
  uint32_t ConfiguredReceiveWindow() const { return configuredReceiveWindow_.load(std::memory_order_relaxed); }
  // The caller clamps (ClampWindow); the rings follow one released slot at a time.
  void SetConfiguredSendWindow(uint32_t w) { configuredSendWindow_.store(w, std::memory_order_relaxed); }
  void SetConfiguredReceiveWindow(uint32_t w) { configuredReceiveWindow_.store(w, std::memory_order_relaxed); }
  uint32_t KeepaliveInterval() const { return keepaliveInterval_.load(std::memory_order_relaxed); }
  void SetKeepaliveInterval(uint32_t us) { keepaliveInterval_.store(us, std::memory_order_relaxed); }
  uint32_t DisconnectTimeout() const { return disconnectTimeout_.load(std::memory_order_relaxed); }
  void SetDisconnectTimeout(uint32_t ms) { disconnectTimeout_.store(ms, std::memory_order_relaxed); }
  uint32_t RoundTripTime() const { return smoothedRtt_.load(std::memory_order_relaxed); }

  // Queue membership flags, read and written only under the endpoint's queue locks.
  bool InProcessingQueue() const { return inProcessingQueue_; }
  void SetInProcessingQueue(bool on) { inProcessingQueue_ = on; }
  bool InSendQueue() const { return inSendQueue_; }
  void SetInSendQueue(bool on) { inSendQueue_ = on; }

 private:
  friend class DistributorTesting;
  friend class RealSocket;
  ~Distributor();
  // Marks the peer as one that receives; no stream lock held.
  void Confirm();

  bool SocketIdInWindow(uint32_t id);
  // Whether an id names a socket of the stream now, lies in its id window (a socket that has
  // left, or an id between two of its sockets), or is unknown to it.
  enum class SocketStanding { present, inWindow, unknown };
  SocketStanding StandingOf(uint32_t id);
  // Acknowledgements are valid from send base - 1 to the last packet sent: distance of an
  // acknowledged sequence from send base - 1, and the largest valid distance. Under the send
  // lock. A head packet sent as a window probe counts as sent here, so that the peer's
  // acknowledgement of it is progress.
  uint32_t AckDistance(uint16_t acknowledged) const {
    return static_cast<uint16_t>(acknowledged - static_cast<uint16_t>(sendBase_ - 1));
  }
  uint32_t AckSpan() const { return sent_ > 0 ? sent_ : (probeOutstanding_ ? 1 : 0); }
  // Whether a received "last in order" lies within what this stream has sent (or keeps).
  bool AcknowledgesSent(uint16_t acknowledged);
  uint32_t HeaderLength(uint8_t flags) const;
  void Transmit(PacketSlot& slot);
  void ReleaseHead(bool sample, uint32_t nowUs);
  // An acknowledgement carries no id, so a guessed value may release packets the peer never
  // got. A released packet's data is therefore kept, one send window of them, the newest last:
  // when the peer's own acknowledgements stay behind the send base, the packets from its real
  // position on go again. Send lock held throughout.
  void KeepReleased(PacketSlot& slot);
  // The kept packet back sequences before the send base (1: the newest, send base - 1).
  PacketSlot& KeptSlot(uint32_t back) {
    uint32_t const size = static_cast<uint32_t>(keptRing_.size());
    return keptRing_[(keptTop_ + size - (back - 1)) % size];
  }
  // An acknowledgement outside what was sent: behind the send base (remembered for the next
  // check of the retry timer) or a guess. Behind, it shows the peer alive only when it confirms
  // a kept packet no acknowledgement had confirmed yet.
  void NoteBehind(uint16_t acknowledged, bool gap, uint32_t nowUs);
  // At a check of the retry timer: sends the kept packets again from the peer's position when
  // its acknowledgements stayed behind; answers true when they are gone and nothing is queued,
  // so that a keepalive must make the peer show where it stands. An idle stream whose last
  // releases no acknowledgement has agreed with, while guesses arrive, sends the oldest of them
  // again: the peer answers it at once with where it stands.
  bool ResendBehind();
  // Whether the receive ring has lacked its next packet in order, while the peer sent later
  // ones, for at least the given time.
  bool MissingFor(uint32_t nowUs, uint64_t limitUs);
  uint32_t RetryIntervalFromRtt() const;
  bool RetryPass(uint32_t& waitMs);
  // The probe's part of a retry pass: false when the bound has passed unanswered; wait is the
  // time to its next step.
  bool RestartProbeTimer(uint32_t& waitMs);
  // Sends the probe (the head packet again), or answers true when a keepalive must be queued
  // instead (nothing is queued). Send lock held.
  bool ProbeLocked();
  void QueueForSend();
  // Queues one control packet when the peer's stream id is known and the ring has room;
  // answers whether it did.
  bool QueueControlNow();

  // Fields, in this order. The reference count and the list of waiting small messages, which
  // every sending thread writes, each have a cache line of their own: the fields beside them are
  // read by all.
  alignas(64) std::atomic<uint32_t> refCount_;
  alignas(64) uint32_t ownId_;
  std::atomic<uint32_t> peerStreamId_;
  uint32_t sendWindow_;
  uint32_t receiveWindow_;
  std::atomic<uint32_t> configuredSendWindow_;
  std::atomic<uint32_t> configuredReceiveWindow_;
  std::atomic<bool> active_;
  bool registered_;
  std::atomic<bool> newConnection_;
  std::atomic<bool> closing_;
  bool controlPending_;
  bool timeoutExchangePending_;
  std::atomic<bool> coalescing_;
  bool inProcessingQueue_;
  bool inSendQueue_;
  StreamEndpoint* endpoint_;  // guarded by endpointLock_; null once closed
  mutable std::mutex endpointLock_;
  sockaddr_in peerAddress_;
  std::map<uint32_t, StreamSocket*> sockets_;
  uint32_t lowestSocketId_;
  uint32_t highestSocketId_;
  qx::kel::CriticalSection socketMapLock_;
  std::list<std::pair<uint32_t, uint32_t>> closedSockets_;
  std::vector<PacketSlot> receiveRing_;
  uint32_t inOrder_;
  uint32_t stored_;
  uint32_t receiveHead_;
  uint16_t receiveBase_;
  qx::kel::CriticalSection receiveLock_;
  std::vector<PacketSlot> sendRing_;
  uint32_t sendHead_;
  uint16_t sendBase_;
  uint32_t peerWindow_;
  uint32_t queued_;
  uint32_t sent_;
  uint32_t room_;
  MultiWaitEvent windowToken_;
  qx::kel::CriticalSection sendLock_;
  std::atomic<uint32_t> smoothedRtt_;
  uint32_t rttSamples_;
  uint32_t lastRetriedBase_;
  uint32_t idleSince_;
  std::atomic<uint32_t> lastHeard_;
  uint32_t retrySpent_;
  std::atomic<uint32_t> disconnectTimeout_;
  std::atomic<uint32_t> keepaliveInterval_;
  uint32_t retryInterval_;
  uint32_t timeSinceCheck_;
  std::atomic<uint16_t> protocolVersion_;

  // Released packets whose data is kept (under the send lock): a ring of one send window, its
  // newest entry at keptTop_ (buffers change hands with the send ring's slots); how many are
  // kept; the last sequence a later acknowledgement agreed the peer holds; the latest
  // acknowledgement behind the send base since the last check.
  std::vector<PacketSlot> keptRing_;
  uint32_t keptTop_;
  uint32_t kept_;
  uint16_t agreed_;
  uint16_t behindValue_;
  bool behind_;
  // An acknowledgement outside what was sent has arrived since the releases were last agreed:
  // a release may have been a guess.
  bool doubt_;
  // The peer has sent a packet past the next one in order, which this end still lacks, and
  // since when (the last move of the run in order), under the receive lock.
  bool ahead_;
  uint32_t aheadSince_;

  // The head packet went out as a window probe while nothing counted as sent: its
  // acknowledgement is taken as progress.
  bool probeOutstanding_;
  // A valid acknowledgement has set the peer's window (under the send lock); until then it is
  // the send window.
  bool peerWindowHeard_ = false;
  // Packets delivered since the last acknowledgement of a delivery (under the receive lock).
  uint32_t deliveredUnacknowledged_;

  // The restart probe (under the send lock): the requests it holds, when it began and when it
  // last sent (stream milliseconds), whether it runs, was answered, or went unanswered, and
  // whether the closed stream has handed its requests back.
  std::vector<std::vector<uint8_t>> restartRequests_;
  uint64_t restartProbeStart_ = 0;
  uint64_t restartProbeSent_ = 0;
  bool restartProbing_ = false;
  bool restartAnswered_ = false;
  bool restartUnanswered_ = false;
  bool restartHandedBack_ = false;

  // The byte budget toward a peer that has not shown it receives; blocked: a transmission
  // waits for more bytes from the peer or for its confirmation. The endpoint's list of such
  // streams, under its peer-table lock.
  std::atomic<bool> confirmed_;
  std::atomic<uint64_t> bytesIn_;
  std::atomic<uint64_t> bytesOut_;
  std::atomic<bool> budgetBlocked_;
  std::atomic<bool> probeWanted_;
  std::list<Distributor*>::iterator unconfirmedEntry_;
  bool listedUnconfirmed_;

  // Small messages left for the holder of the send lock to place (TryCoalesce), newest first.
  // Each lives on its sender's stack until its answer is given.
  static constexpr uint8_t k_PENDING = 0, k_PLACED = 1, k_REFUSED = 2;
  // How often one holder looks again for requests that came while it placed others.
  static constexpr int k_PLACING_TURNS = 4;
  struct alignas(64) CoalesceRequest {
    void const* data;
    uint32_t length;
    uint32_t socketId;
    CoalesceRequest* next;
    uint16_t sequence;
    std::atomic<uint8_t> answer{k_PENDING};  // until placed or refused
    // A short message travels in the request itself: the holder fetches one cache line less.
    static constexpr uint32_t k_INLINE = 102;
    uint8_t inline_[k_INLINE];
  };
  alignas(64) std::atomic<CoalesceRequest*> coalesceRequests_{nullptr};
  // How long a sender looks for its answer before it sleeps on the send lock instead.
  alignas(64) uint64_t answerSpinNs_ = qx::platform::SpinBudget::k_SHORT_NS;
  // Send lock held: places the waiting requests. Answers whether a packet was started and, if
  // so, whether the first was alone in the ring (the caller then sends as QueuePacket does, after
  // leaving the lock).
  bool PlaceRequests(bool& alone);
  // Send lock held: appends a small message to the last unsent packet, or starts a packet with it
  // while the ring has room.
  bool PlaceSmall(void const* data, uint32_t length, uint32_t socketId, uint16_t& outSequence, bool& started);
  // After a packet was queued, outside the send lock: the sending thread transmits it itself
  // when nothing is queued before it, else the send thread does.
  void SendQueued(bool alone);
};
