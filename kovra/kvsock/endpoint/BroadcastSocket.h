#pragma once
// The broadcast socket of an endpoint opened with broadcast (the directory service's, port 2343).
// It queues broadcasts (to 255.255.255.255 at the endpoint's own port) and replies (to the sender
// of the broadcast being handed to the receiver, at the same port); the endpoint's "SendOrRetry"
// thread sends them, one per round, once a reply's random delay of 0 to 99 ms has passed. Received
// broadcasts of other hosts go to the one registered IKovraSocketReceiver.
//
// Broadcast datagram: 05 4A 52 44, then the payload (at most 996 bytes).
//
// Counting: the endpoint holds the first reference until it closes; every socket handed to the
// host holds one more. The broadcast socket holds a reference on its endpoint for its whole life.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>

#include "kovra/kvsock/IKovraBroadcastSocket.h"
#include "kovra/kvsock/stream/KovraPacket.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/CriticalSection.h"
#include "qx/kel/osdep/Event.h"

class RealSocket;
class IKovraAd;
class IKovraSocketReceiver;

// One queued datagram.
struct BroadcastRecord {
  sockaddr_in destination;
  qx::kel::AutoBuffer payload;  // shares the caller's bytes
  uint32_t queuedAt;            // RealSocket::RetryClockMilli() when queued
  uint32_t delay;               // milliseconds: 0 for a broadcast, 0..99 for a reply
};

class BroadcastSocket : public IKovraBroadcastSocket {
 public:
  // Longest wait of the send thread, in milliseconds, while records are queued.
  static constexpr uint32_t k_RETRY_WAIT = 10;
  // The header (type, tag, magic) and the most payload a datagram has room for after it.
  static constexpr uint32_t k_HEADER_SIZE = 4;
  static constexpr uint32_t k_MAX_PAYLOAD = KovraPacket::k_MAX_SIZE - k_HEADER_SIZE;
  // Records that may wait at once; a send beyond them fails with E_FAIL, nothing queued.
  static constexpr size_t k_MAX_QUEUED = 1024;
  static constexpr uint8_t k_TAG = 0x4A;
  static constexpr uint16_t k_MAGIC = 0x4452;  // little-endian on the wire: 52 44

  // What of the endpoint guards and signals the queue: its send-queue lock, its broadcast pending
  // flag (touched only under that lock) and the event that wakes its "SendOrRetry" thread. They
  // belong to the endpoint and live as long as it does.
  struct EndpointLink {
    qx::kel::CriticalSection* sendQueueLock;
    uint8_t* pending;
    qx::kel::osdep::Event* sendEvent;
  };

  // Made by the endpoint once its port is bound (it takes the port and the bound address as they
  // stand then); adds a reference to the endpoint.
  BroadcastSocket(RealSocket* endpoint, EndpointLink link);
  BroadcastSocket(BroadcastSocket const&) = delete;
  BroadcastSocket& operator=(BroadcastSocket const&) = delete;

  // IUnknown: IID_IUnknown and IID_IKOVRABROADCASTSOCKET.
  int32_t QueryInterface(_GUID const& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  int32_t sendBroadcast(qx::kel::AutoBuffer const& payload) override;
  int32_t sendUnicastReply(qx::kel::AutoBuffer const& payload) override;

  // One receiver at a time: null changes nothing (S_OK); E_FAIL while another is registered.
  int32_t SetReceiver(IKovraSocketReceiver* receiver);
  // S_OK when it was the registered one (its reference is released), else 0x8ABC0005.
  int32_t ClearReceiver(IKovraSocketReceiver* receiver);

  // The endpoint's hand-out (under its receiver lock): registers the receiver when one is given,
  // then stores this socket with a reference for the caller. E_FAIL, and nothing handed out, when
  // another receiver is registered.
  int32_t HandOut(IKovraBroadcastSocket** out, IKovraSocketReceiver* receiver);

  // Under the endpoint's send-queue lock: sends the oldest record once its delay has passed (at
  // once with flush) and removes it; answers whether records remain.
  bool SendQueued(bool flush);

  // "Receive" thread: a type-0x05 datagram of the given length (4..1000) from the sender (IPv4,
  // network order). Broadcasts of this host itself and datagrams without the tag are dropped.
  void ReceiveBroadcast(uint8_t const* datagram, uint32_t length, uint32_t sender);

  // The endpoint is closing (after its last flush): the receiver is let go and the endpoint's
  // reference on this socket is dropped. Sends are refused from then on.
  void EndpointClosed();

 protected:
  virtual ~BroadcastSocket();

 private:
  friend class BroadcastSocketTesting;
  int32_t Queue(sockaddr_in const& destination, qx::kel::AutoBuffer const& payload, uint32_t delay);
  bool IsOwnHost(uint32_t sender) const;

  // Fields, in this order.
  RealSocket* endpoint_;
  sockaddr_in broadcastAddress_;
  // Port of replies, and the sender of the broadcast being handed to the receiver (0 otherwise);
  // the address is read without the lock, so it is atomic.
  uint16_t replyPort_;
  std::atomic<uint32_t> replyAddress_;
  std::list<BroadcastRecord> queue_;
  IKovraSocketReceiver* receiver_;
  uint32_t refCount_;
  qx::kel::CriticalSection lock_;
  EndpointLink link_;
  // The address the endpoint was just bound to (0: every interface).
  uint32_t boundAddress_;
};

// The work of beginKovraBroadcasting (BeginKovraBroadcasting, server/KovraAd.h), given the
// endpoint of the service's ads manager (null when it has none): the out pointer is cleared;
// E_FAIL without an endpoint or when the endpoint has no broadcast; otherwise what the endpoint's
// hand-out answers. Defined beside RealSocket::BeginBroadcasting, in broadcast_realsock.cpp.
int32_t BeginBroadcastingOn(RealSocket* endpoint, IKovraBroadcastSocket*& out, IKovraSocketReceiver* receiver);

// The work of stopKovraBroadcasting: 0x8ABC0006 for an object that is not the module's broadcast
// socket; otherwise the receiver is unregistered when it is the registered one, the caller's
// reference is released, and the answer is S_OK.
int32_t StopBroadcasting(IKovraBroadcastSocket& socket, IKovraSocketReceiver* receiver);

// Test seams; nothing in the module uses them.
class BroadcastSocketTesting {
 public:
  // Where broadcast sockets made from now on send their broadcasts (IPv4, network order); the
  // default is INADDR_BROADCAST, 255.255.255.255.
  static void SetBroadcastDestination(uint32_t address);
  // Decides which senders count as this host (null: the host's own addresses, as in the module).
  static void SetOwnHostTest(bool (*isOwnHost)(uint32_t sender));
  static uint32_t RefCount(BroadcastSocket& socket) { return socket.refCount_; }
  static size_t QueueLength(BroadcastSocket& socket);
};
