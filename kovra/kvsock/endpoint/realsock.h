#pragma once
// One UDP endpoint: a bound UDP socket, its three worker threads ("Receive", "ProcessPackets",
// "SendOrRetry") and its table of peers, one reliable stream (Distributor) per remote IPv4
// address and port. The endpoint knows its owner only through IRealSocketReceiver.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "kovra/kvsock/stream/distributor.h"
#include "kovra/kvsock/endpoint/StrangerShare.h"
#include "kovra/kvsock/endpoint/realsock_hooks.h"
#include "kovra/kvsock/module/MessageBudget.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/Vector.h"
#include "qx/kel/osdep/CallQPC.h"
#include "qx/kel/osdep/Event.h"

// What the endpoint uses of a stream (Distributor), always holding a reference:
//   Distributor(address, port, StreamEndpoint*, send window, receive window)   address/port network order
//   AddRef(), Release(), Close()
//   Receive(bytes, length)          a 0x10 or 0x11 datagram from the stream's peer, "Receive" thread
//   DeliverNext() -> more           "ProcessPackets" thread
//   SendNext() -> more              "SendOrRetry" thread, under the send-queue lock
//   RetryTimer(uint32_t& ms) -> alive   under the peer-table lock
//   FindSocketById(id) -> StreamSocket* with its internal lock raised
//   PeerAddress() -> sockaddr_in const&, OwnId(), SetPeerStreamId(id)
//   InSendQueue()/SetInSendQueue(b), InProcessingQueue()/SetInProcessingQueue(b)   under the queue's lock
//   SetCoalescing(b), SetConfiguredReceiveWindow(n), SetConfiguredSendWindow(n),
//   SetKeepaliveInterval(us), SetDisconnectTimeout(ms)                          under the peer-table lock
class Distributor;
class BroadcastSocket;
class IKovraBroadcastSocket;
class IKovraSocketReceiver;
class ReceiveThread;
class ProcessPacketsThread;
class SendOrRetryThread;
class RealSocketTesting;
struct mmsghdr;
struct ReceiveBatch;

// Windows of every stream an endpoint makes for a port other than 2343.
constexpr uint16_t Transmit_Winsize = 10;
constexpr uint16_t Receive_Winsize = 10;

// The owner of an endpoint (the main client endpoint, the ads managers).
// "KovraClient.": prefix of the main client endpoint's thread names.
extern char const* const k_Client_ThreadPrefix;

class IRealSocketReceiver {
 public:
  // "Receive" thread, under the receiver lock: a datagram the endpoint does not handle itself.
  virtual void ReceivePacket(sockaddr_in sender, KovraPacket& packet, int length) = 0;
  // "ProcessPackets" thread, under the receiver lock: a queued connect request.
  virtual void ProcessPacket(sockaddr_in sender, KovraPacket& packet, int length) = 0;
  // No endpoint lock held: the connections of one service on one peer are lost.
  virtual void SockConnLost(Distributor* peer, qx::kel::StringBase<char16_t, char, char16_t> const& serviceKey,
                            int32_t code) = 0;
  // No endpoint lock held: the stream to a peer has been closed.
  virtual void ConnectionLost(Distributor* peer, int32_t code) = 0;
  // The endpoint's hold on its owner: Lock once in Open, Unlock once when it is destroyed.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // Narrow prefix of the endpoint's three thread names, full stop included; every owner but an
  // ads manager is the main client endpoint.
  virtual char const* ThreadPrefix() const { return k_Client_ThreadPrefix; }
  // "SendOrRetry" thread, at each pass of the retry timers, no endpoint lock held: the time
  // (milliseconds) since the endpoint last answered a version probe from this host (or since it
  // opened). Must not block. True when the owner acts on the quiet: the time counts from now.
  virtual bool HostProbeQuiet(uint32_t) { return false; }

 protected:
  ~IRealSocketReceiver() = default;
};

// A received datagram kept for later delivery (queued connect requests).
class SidebandPacket {
 public:
  SidebandPacket(uint32_t id, sockaddr_in const& sender, KovraPacket const& packet, int32_t length);
  SidebandPacket(SidebandPacket const& other);
  // Replaces only the packet bytes and the length; the record keeps its place and identity.
  SidebandPacket& operator=(SidebandPacket const& other);

  void Deliver(IRealSocketReceiver* owner);

  uint32_t id;
  sockaddr_in sender;
  KovraPacket packet;
  int32_t length;
};

// Received datagrams waiting for a thread that handles them, in arrival order. A record equal to
// one already queued (same id, same sender, same datagram type) takes that one's place in
// constant time; when the queue is full the oldest record gives way, so that a flood cannot
// grow it.
class SidebandQueue {
 public:
  static constexpr size_t k_CAPACITY = 1024;
  explicit SidebandQueue(size_t capacity = k_CAPACITY) : capacity_(capacity) {}

  // Answers true when the record was appended (false: it replaced an equal one).
  bool Push(SidebandPacket const& record);
  // Moves every record out, in arrival order; the queue is left empty.
  void TakeAll(std::list<SidebandPacket>& out);
  bool empty() const { return records_.empty(); }
  size_t size() const { return records_.size(); }

 private:
  struct Key {
    uint32_t id;
    uint32_t address;
    uint16_t port;
    uint16_t family;
    uint8_t type;
    bool operator==(Key const& other) const = default;
  };
  struct KeyHash {
    size_t operator()(Key const& k) const;
  };
  static Key KeyOf(SidebandPacket const& record);

  size_t capacity_;
  std::list<SidebandPacket> records_;
  std::unordered_map<Key, std::list<SidebandPacket>::iterator, KeyHash> index_;
};

class RealSocket final : public StreamEndpoint {
 public:
  // The port of every host's directory ("KovraClassifieds", "CLASSADS"), bound with broadcast.
  static constexpr uint16_t k_WELL_KNOWN_PORT = 2343;

  explicit RealSocket(bool wellKnownPort);

  int32_t Open(IRealSocketReceiver* owner, bool broadcast, bool clientRange);
  // An endpoint whose Open could not bind tries again, as Open would from the bind on; S_OK once
  // it is open. Sends of an endpoint that is not bound go nowhere (never from a port the system
  // picks, which nothing would read). Not for an endpoint that is closing.
  int32_t RetryOpen();
  bool IsOpen() const { return opened_.load(std::memory_order_acquire); }
  void Close();

  // Hands out the broadcast socket of an endpoint opened with broadcast, with a reference for the
  // caller, registering the receiver when one is given. E_FAIL, and nothing handed out, when the
  // endpoint is closing, has no broadcast socket, or another receiver is registered.
  int32_t BeginBroadcasting(IKovraBroadcastSocket** out, IKovraSocketReceiver* receiver);

  uint32_t AddRef() override;
  // The last release on one of the endpoint's own threads hands the destruction to a thread of
  // its own (a thread cannot join itself).
  void Release() override;
  // Waits for every such destruction started so far (the host's last clean-up, never on a thread
  // of the module).
  static void JoinDestroyThreads();
  // Whether the calling thread is one of this endpoint's three (which it outlives).
  bool OnOwnThread() const override;

  // Peers. Addresses and ports are in network byte order, as sockaddr_in holds them.
  Distributor* FindDistributor(uint32_t address, uint16_t port);
  Distributor* FindOrCreateDistributor(uint32_t address, uint16_t port, bool newConnection);
  bool RemoveDistributor(Distributor* stream) override;

  // Streams made on the request of peers that have not shown they receive (see Distributor's
  // budget). At most k_MAX_UNCONFIRMED such streams exist at once: making one more lets the
  // oldest go (its owner hears of it as a lost peer, 0x8ABC0009); a confirmed stream is never
  // let go for a new one. created tells whether the stream is new.
  static constexpr size_t k_MAX_UNCONFIRMED = 4096;
  // From this many on, unconfirmed streams are asked for a keepalive (Distributor::RequestProbe).
  static constexpr size_t k_PROBE_UNCONFIRMED = k_MAX_UNCONFIRMED / 8;
  Distributor* FindOrCreateUnconfirmed(uint32_t address, uint16_t port, bool& created);
  // A stream whose peer has shown that it receives leaves the unconfirmed ones.
  void StreamConfirmed(Distributor* stream) override;

  // Settings applied to every current stream.
  int32_t SetCoalescing(bool on);
  int32_t SetReceiveWinsize(uint32_t packets);
  int32_t SetTransmitWinsize(uint32_t packets);
  int32_t SetPingTimeout(uint32_t milliseconds);
  int32_t SetDisconnectTimeout(uint32_t milliseconds);

  // Socket lists (the list class is the sockets layer's): a new list, with the caller's reference,
  // of every socket with a receiver on every peer, or of those of one service; rewound.
  template <class List>
  int32_t GetAllSockets(List** out);
  template <class List, class Key>
  int32_t GetServiceSockets(Key const& serviceKey, List** out);

  // Sending. Never blocks: a datagram the socket cannot take at once (its send buffer is full) is
  // dropped, which the streams' retransmission covers. Within a DeferredSends scope the datagram
  // leaves when the scope ends.
  void SendRaw(sockaddr_in const& destination, void const* bytes, uint32_t length) override;
  // `keep`: a datagram the socket has no room for waits for room (SendRetries) instead of being
  // dropped; not for datagrams to strangers.
  void SendNow(sockaddr_in const& destination, void const* bytes, uint32_t length, bool keep = true);
  // The same for datagrams that leave together, with as few system calls as the socket allows.
  void SendNowBatch(mmsghdr* messages, unsigned count, bool const* keep);
  // A host thread that has queued a packet sends it (and what else the window lets the stream
  // send) itself, unless the stream is with the send thread already; what remains afterwards
  // goes to the send thread.
  void TransmitNow(Distributor* stream) override;
  void SendError(sockaddr_in const& destination, KovraPacket& packet, int32_t code);
  void SendDisconnect(sockaddr_in const& destination, uint32_t streamId) override;
  // Datagrams handed to the socket with one system call.
  static constexpr unsigned k_SEND_BATCH = 32;

  // Datagrams to strangers (addresses that have not shown they receive: connect and error
  // replies, version answers, anything of an unconfirmed stream) go only within their share of
  // the socket's send buffer (StrangerShare.h); what the share refuses is lost like a datagram
  // the network drops.
  bool TakeStrangerShare(sockaddr_in const& to, uint32_t length) override;
  void SendToStranger(sockaddr_in const& destination, void const* bytes, uint32_t length);
  void SendStrangerDisconnect(sockaddr_in const& destination, uint32_t streamId);
  // A connect request came from the sender (a second one within a while lets it use the part of
  // the strangers' share that first-time requesters cannot).
  void NoteStrangerRequest(sockaddr_in const& sender);
  StrangerShare& Strangers() { return strangers_; }
  // A datagram to a confirmed peer that the socket's full buffer refused is sent again once there
  // is room, by the send thread, at most this many datagrams and for at most this long.
  static constexpr size_t k_RETRY_KEEP = 256;
  static constexpr uint32_t k_RETRY_MAX_AGE_MS = 500;
  // The send thread's pause between attempts while datagrams wait for room.
  static constexpr uint32_t k_RETRY_PAUSE_MS = 2;
  // The socket buffers asked for (as large as the system allows, up to these).
  static constexpr int k_SEND_BUFFER = 4 << 20;
  static constexpr int k_RECEIVE_BUFFER = 4 << 20;
  // How often the host's addresses are read again.
  static constexpr uint32_t k_LOCAL_ADDRESSES_MS = 5000;

  // Runs the next retry pass at once (a stream's timer has something due soon).
  void RetryPassSoon();

  // Lost peers and services.
  void NotifyConnectionLost(Distributor* stream, int32_t code);
  // Whether the peer at the address and port said, by its disconnect, that its stream of this id
  // has ended (of the last k_GONE_STREAMS it said so of). A connect request from such a stream
  // was overtaken by that disconnect: its requester no longer exists, and a stream made for it
  // would only stand in the way of the peer's next stream, as a restart to be proved.
  static constexpr size_t k_GONE_STREAMS = 16;
  bool PeerStreamGone(sockaddr_in const& peer, uint32_t streamId);
  void SockConnLostAll(qx::kel::StringBase<char16_t, char, char16_t> const& serviceKey, int32_t code);
  void DisconnectAll(int32_t code);

  // Work queues of the worker threads.
  void QueueForSend(Distributor* stream) override;
  void QueueForProcessing(Distributor* stream) override;
  void QueueSocketReset(StreamSocket* socket, int32_t code);
  void QueueSideband(uint32_t id, sockaddr_in const& sender, KovraPacket const& packet, int length);

  // Worker thread bodies.
  void HandleSocketClosed(sockaddr_in const& sender, KovraPacket& packet, int length);
  void DispatchDatagram(sockaddr_in const& sender, KovraPacket& packet, int length);
  bool ProcessPacketsStep();
  void ProcessQueue();
  void DeliverSideband();
  void DeliverSocketResets();
  bool SendOrRetryStep();
  void ReceiveLoop();
  // Dispatches datagrams received together (the receive loop's batch, datagrams of 3 bytes or
  // fewer skipped), then sends the acknowledgements they made due, one per stream, and wakes the
  // threads they gave work to.
  void DispatchBatch(sockaddr_in const* senders, KovraPacket* packets, uint32_t const* lengths, unsigned count);

  // What the streams need of their endpoint.
  qx::kel::CriticalSection& PeerTableLock() override { return peerTableLock_; }
  uint16_t OwnPort() const override { return ownPort_; }
  bool IsClosing() const { return closing_.load(std::memory_order_acquire) != 0; }
  // "PreallocateSocketWindows", read once when the endpoint was made.
  bool PreallocatesWindows() const override { return preallocateWindows_; }
  // What the messages being assembled on the endpoint's sockets may hold; read when it was made.
  std::shared_ptr<MessageBudget> const& Messages() const { return messages_; }

  // Time base of the send thread's retry pass, read in milliseconds (low 32 bits).
  static qx::kel::osdep::CallQPC retryQPC_;
  static uint32_t RetryClockMilli();

 private:
  friend class RealSocketTesting;
  ~RealSocket();
  void Destroy();
  int32_t Bind(uint32_t bindAddress, bool clientRange);
  int32_t OpenBound();
  int32_t StartThreads();
  // Index of the pair in the peer table, or where it would be inserted; found tells which.
  uint32_t SearchPeer(uint32_t address, uint16_t port, bool& found) const;
  Distributor* FindOrCreate(uint32_t address, uint16_t port, bool unconfirmed, bool& created);
  void UnlistUnconfirmed(Distributor* stream);
  // A share of the descriptor keeps it open; the last share given back closes it. A sender
  // takes one only while the endpoint still sends.
  bool TakeDescriptorShare();
  void Send(sockaddr_in const& destination, void const* bytes, uint32_t length, bool keep);
  // Asks for the socket buffers; the send buffer the system granted becomes the strangers' whole.
  void WidenBuffers();
  // This host's addresses for the strangers' share, read again at most every few seconds.
  void RefreshLocalAddresses();
  // Keeps a datagram the socket refused for lack of room when it goes to a confirmed peer.
  void KeepForRetry(sockaddr_in const& destination, void const* bytes, uint32_t length);
  // Sends what waits for room; answers whether anything still waits.
  bool SendRetries();
  // Answers true when a test's tap took the datagram.
  static bool OfferToTap(RealSocket* endpoint, sockaddr_in const& to, uint8_t const* bytes, uint32_t length);
  bool SettleAfterSending(Distributor* stream);
  void CloseDescriptorShare();
  void DispatchBatch(sockaddr_in const* senders, KovraPacket* packets, uint32_t const* lengths, unsigned count,
                     ReceiveBatch& batch);
  void DispatchBatchDeferred(sockaddr_in const* senders, KovraPacket* packets, uint32_t const* lengths, unsigned count,
                             ReceiveBatch& batch);

  // Fields, in this order.
  uint32_t refCount_;
  CKovraSocketStartup startupHold_;
  int32_t socket_;
  uint16_t ownPort_;
  ReceiveThread* receiveThread_;
  ProcessPacketsThread* processThread_;
  SendOrRetryThread* sendThread_;
  std::list<Distributor*> processingQueue_;
  qx::kel::osdep::Event processEvent_;
  qx::kel::osdep::Event sendEvent_;
  std::list<Distributor*> sendQueue_;
  IRealSocketReceiver* owner_;
  BroadcastSocket* broadcast_;
  qx::kel::Vector<Distributor*> peers_;
  qx::kel::CriticalSection peerTableLock_;
  qx::kel::CriticalSection sendQueueLock_;
  qx::kel::CriticalSection receiverLock_;
  qx::kel::CriticalSection processingLock_;
  std::deque<std::pair<StreamSocket*, int32_t>> resetQueue_;
  // The unconfirmed streams, oldest first; under the peer-table lock.
  std::list<Distributor*> unconfirmed_;
  // The peers' streams that ended by their disconnect, the oldest overwritten first; under the
  // peer-table lock.
  struct GoneStream {
    uint32_t address = 0;
    uint16_t port = 0;
    uint32_t id = 0;
  };
  GoneStream gone_[k_GONE_STREAMS];
  size_t nextGone_ = 0;
  SidebandQueue sideband_;
  uint32_t nextRetryWait_;
  uint32_t lastRetryPass_;
  // When a version probe from this host was last answered, and when the owner last looked at
  // the quiet since then (retry clock).
  std::atomic<uint32_t> hostProbeAt_;
  std::atomic<uint32_t> quietCheckedAt_{0};
  uint8_t broadcastPending_;
  std::atomic<uint8_t> closing_;

  // Bookkeeping beyond the fields above: the address the socket is bound to (where Close sends
  // its wake-up), whether Close has stopped all sends, the shares of the descriptor (Close's,
  // the receive thread's and one per send in progress: whoever gives back the last closes it),
  // whether Close has run (DisconnectAll alone also sets closing), and the lock under which the
  // owner handles queued connect requests (apart from the receiver lock, so that the "Receive"
  // thread never waits for the host).
  uint32_t boundAddress_;
  std::atomic<bool> sendsStopped_;
  std::atomic<uint32_t> descriptorShares_;
  std::atomic<bool> closeStarted_;
  qx::kel::CriticalSection ownerProcessLock_;
  // What Open was asked for, for RetryOpen; whether the socket is bound, and the endpoint open.
  bool broadcastAsked_ = false;
  bool clientRangeAsked_ = false;
  std::atomic<bool> bound_{false};
  std::atomic<bool> opened_{false};
  bool const preallocateWindows_;
  std::shared_ptr<MessageBudget> const messages_ = MessageBudget::Make();
  std::atomic<bool> retryPassDue_{false};

  // The send path's own state: the strangers' share, and the datagrams to confirmed peers that
  // wait for room in the socket's buffer (under their own lock, taken alone).
  struct RetryDatagram {
    sockaddr_in to;
    uint32_t keptAt;
    uint32_t length;
    uint8_t bytes[KovraPacket::k_MAX_SIZE];
  };
  StrangerShare strangers_;
  std::mutex retryLock_;
  std::deque<RetryDatagram> retries_;
  std::atomic<bool> retriesWaiting_{false};
  uint32_t localAddressesAt_ = 0;
};


template <class List>
int32_t RealSocket::GetAllSockets(List** out) {
  List* list = new List();
  peerTableLock_.enter();
  try {
    for (Distributor* stream : peers_) stream->AddReceiverSockets(list);
  } catch (...) {
    peerTableLock_.leave();
    list->Release();
    throw;
  }
  peerTableLock_.leave();
  list->Reset();
  *out = list;
  return 0;
}

template <class List, class Key>
int32_t RealSocket::GetServiceSockets(Key const& serviceKey, List** out) {
  List* list = new List();
  peerTableLock_.enter();
  try {
    for (Distributor* stream : peers_) stream->AddServiceReceiverSockets(serviceKey, list);
  } catch (...) {
    peerTableLock_.leave();
    list->Release();
    throw;
  }
  peerTableLock_.leave();
  list->Reset();
  *out = list;
  return 0;
}
