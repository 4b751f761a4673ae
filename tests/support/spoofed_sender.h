#pragma once
// Sends UDP datagrams with any source address and port, as a host that forges its sender would:
// a raw socket that writes the IPv4 header itself. Needs root (or CAP_NET_RAW); use it only
// toward addresses of this machine (loopback, or a test namespace's own).

#include <cstdint>
#include <vector>

class SpoofedSender {
 public:
  SpoofedSender();
  ~SpoofedSender();
  SpoofedSender(SpoofedSender const&) = delete;
  SpoofedSender& operator=(SpoofedSender const&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Addresses in network byte order, ports in host order. Answers whether the datagram left.
  bool Send(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
            std::vector<uint8_t> const& payload);

 private:
  int fd_;
};
