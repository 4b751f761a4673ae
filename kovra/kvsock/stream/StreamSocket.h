#pragma once
// What a stream, and the endpoint that runs it, use of the sockets that share it. KovraSocket
// (the sockets layer, above) is the implementation; the stream includes none of its headers and
// knows the class by name only, to hand its sockets to the lists the layers above build.

#include <cstdint>

#include "qx/kel/StringBase.h"

class KovraSocket;

class StreamSocket {
 public:
  virtual uint32_t OwnId() const = 0;
  virtual uint32_t PeerSocketId() const = 0;
  virtual bool IsClosed() const = 0;
  // The internal count that keeps the socket while the stream or the endpoint works on it.
  virtual uint32_t Lock() = 0;
  virtual uint32_t Unlock() = 0;
  // The peer or the endpoint ends the connection ("ProcessPackets" thread).
  virtual void Reset(int32_t code) = 0;
  // Wakes a Send or Receive blocked on the socket at once (a reset follows).
  virtual void signalAbort() = 0;
  // Message assembly on the "ProcessPackets" thread: deliverFragment takes a data packet's first
  // part (header included), deliverPart one appended part as a whole, non-urgent message.
  virtual void deliverFragment(uint8_t const* packet, uint32_t firstPartEnd, uint16_t version) = 0;
  virtual void deliverPart(uint8_t const* data, uint32_t length) = 0;
  // Service key (name, a slash and type) and whether a receiver is set, for the socket lists.
  virtual qx::kel::StringBase<char16_t, char, char16_t> Service() = 0;
  virtual bool HasReceiver() const = 0;
  virtual KovraSocket* AsKovraSocket() = 0;

 protected:
  ~StreamSocket() = default;
};

// Gives back one internal lock of a socket when it goes out of scope (the lock a lookup took),
// also when a receiver's call raises on the way.
class SocketUnlock {
 public:
  explicit SocketUnlock(StreamSocket* socket) : socket_(socket) {}
  ~SocketUnlock() { socket_->Unlock(); }
  SocketUnlock(SocketUnlock const&) = delete;
  SocketUnlock& operator=(SocketUnlock const&) = delete;

 private:
  StreamSocket* socket_;
};
