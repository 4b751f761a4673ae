#pragma once
// Captures every datagram that any endpoint of the process sends, and keeps it off the network.
// One capture at a time; installing a second replaces the first.

#include <netinet/in.h>

#include <cstdint>
#include <mutex>
#include <vector>

class RealSocket;

struct CapturedDatagram {
  RealSocket* from;
  sockaddr_in to;
  std::vector<uint8_t> bytes;
};

class DatagramCapture {
 public:
  DatagramCapture();
  ~DatagramCapture();
  DatagramCapture(DatagramCapture const&) = delete;
  DatagramCapture& operator=(DatagramCapture const&) = delete;

  // Everything captured so far, in sending order; Take also forgets it.
  std::vector<CapturedDatagram> All();
  std::vector<CapturedDatagram> Take();
  // Captured datagrams whose first byte is the given type.
  std::vector<CapturedDatagram> OfType(uint8_t type);
  size_t Count();
  void Clear();

 private:
  static bool Tap(void* context, RealSocket* endpoint, sockaddr_in const& to, uint8_t const* bytes,
                  uint32_t length);

  std::mutex mutex_;
  std::vector<CapturedDatagram> datagrams_;
};
