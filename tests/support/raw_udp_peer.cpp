#include "support/raw_udp_peer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

RawUdpPeer::RawUdpPeer(uint32_t address, uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), self_{} {
  if (fd_ < 0) throw std::runtime_error("socket");
  self_.sin_family = AF_INET;
  self_.sin_addr.s_addr = address;
  self_.sin_port = htons(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&self_), sizeof self_) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind");
  }
  socklen_t length = sizeof self_;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self_), &length);
}

RawUdpPeer::~RawUdpPeer() { ::close(fd_); }

void RawUdpPeer::SendTo(uint16_t port, std::vector<uint8_t> const& bytes, uint32_t address) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<std::vector<uint8_t>> RawUdpPeer::Receive(int timeoutMs) {
  pollfd wait{fd_, POLLIN, 0};
  if (::poll(&wait, 1, timeoutMs) <= 0) return std::nullopt;
  std::vector<uint8_t> bytes(2048);
  ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}
