#pragma once
// What a stream uses of the endpoint it runs on. The endpoint (RealSocket, one layer up) is the
// one implementation; the stream includes nothing of the endpoint's, so that it can be read, and
// tested, as the protocol's sequence and window rules alone.

#include <netinet/in.h>

#include <cstdint>

#include "qx/kel/CriticalSection.h"

class Distributor;

class StreamEndpoint {
 public:
  virtual uint32_t AddRef() = 0;
  virtual void Release() = 0;
  // The calling thread is one of the endpoint's own.
  virtual bool OnOwnThread() const = 0;
  // New streams give every ring slot its buffer at once (read once, when the endpoint was made).
  virtual bool PreallocatesWindows() const = 0;
  virtual uint16_t OwnPort() const = 0;
  virtual qx::kel::CriticalSection& PeerTableLock() = 0;

  // Never blocks: a datagram the socket cannot take at once is dropped, which retransmission
  // covers. Within a DeferredSends scope the datagram leaves when the scope ends.
  virtual void SendRaw(sockaddr_in const& destination, void const* bytes, uint32_t length) = 0;
  virtual void SendDisconnect(sockaddr_in const& destination, uint32_t streamId) = 0;
  // Whether a datagram of `length` bytes to a peer that has not shown it receives may be sent
  // now (strangers may hold only a share of the endpoint's send buffer).
  virtual bool TakeStrangerShare(sockaddr_in const& /*to*/, uint32_t /*length*/) { return true; }
  // A host thread that has queued a packet with nothing before it sends it itself, unless the
  // stream is with the send thread already.
  virtual void TransmitNow(Distributor* stream) = 0;
  virtual void QueueForSend(Distributor* stream) = 0;
  virtual void QueueForProcessing(Distributor* stream) = 0;
  // The stream's peer has shown that it receives at its address.
  virtual void StreamConfirmed(Distributor* stream) = 0;
  // Takes a closing stream out of the peer table; false when it was not there.
  virtual bool RemoveDistributor(Distributor* stream) = 0;

 protected:
  ~StreamEndpoint() = default;
};

// While one of these lives on a thread, the datagrams that thread hands to SendRaw are kept
// (copied) instead of sent, and the outermost one sends them all, in order, when it ends. Code
// that sends while it holds a lock opens one before it takes the lock, so that no system call
// runs under the lock. The endpoint defines it (realsock.cpp).
class DeferredSends {
 public:
  DeferredSends();
  ~DeferredSends();
  DeferredSends(DeferredSends const&) = delete;
  DeferredSends& operator=(DeferredSends const&) = delete;
};
