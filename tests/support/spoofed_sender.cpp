#include "support/spoofed_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

SpoofedSender::SpoofedSender() : fd_(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW)) {
  if (fd_ < 0) return;
  int one = 1;
  if (::setsockopt(fd_, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

SpoofedSender::~SpoofedSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpoofedSender::Send(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                         std::vector<uint8_t> const& payload) {
  if (fd_ < 0 || payload.size() > 1400) return false;
  uint8_t datagram[1500] = {};
  size_t const udpLength = 8 + payload.size();
  size_t const total = 20 + udpLength;
  // IPv4 header: version 4, 5 words; the kernel fills in the checksum (and an id of 0).
  datagram[0] = 0x45;
  datagram[2] = static_cast<uint8_t>(total >> 8);
  datagram[3] = static_cast<uint8_t>(total);
  datagram[8] = 64;  // time to live
  datagram[9] = IPPROTO_UDP;
  std::memcpy(datagram + 12, &source, 4);
  std::memcpy(datagram + 16, &destination, 4);
  // UDP header, checksum 0 (none).
  uint8_t* udp = datagram + 20;
  udp[0] = static_cast<uint8_t>(sourcePort >> 8);
  udp[1] = static_cast<uint8_t>(sourcePort);
  udp[2] = static_cast<uint8_t>(destinationPort >> 8);
  udp[3] = static_cast<uint8_t>(destinationPort);
  udp[4] = static_cast<uint8_t>(udpLength >> 8);
  udp[5] = static_cast<uint8_t>(udpLength);
  if (!payload.empty()) std::memcpy(udp + 8, payload.data(), payload.size());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  return ::sendto(fd_, datagram, total, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(total);
}
