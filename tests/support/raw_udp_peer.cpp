/*
 * Gives tests plain UDP sockets over IPv4, and a network namespace of their own to use them in.
 * Peers and the port probe share one bind helper, which reports the bound address back, so a peer
 * asked for port 0 learns which port it got. Addresses are passed in network byte order, ports in
 * host order.
 */
#include "support/raw_udp_peer.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>

#include "support/clock.h"

// A new namespace starts with its loopback interface down, so it is brought up here. Only the
// calling thread moves; threads already running keep the old network.
bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    // The flags were read first so that setting IFF_UP keeps the others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(fd);
  return up;
}

namespace {

// Binds a new socket at the address and port; -1 when that fails.
int BoundSocket(uint32_t address, uint16_t port, sockaddr_in& self) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  self = {};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = address;
  self.sin_port = htons(port);
  // getsockname overwrites self, which turns a requested port 0 into the port the system picked.
  socklen_t length = sizeof self;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool WaitUntilPortFree(uint16_t port) {
  return qx::test::spinUntil([port] {
    // Binding to the wildcard address also fails while a socket holds the port on just one local
    // address.
    sockaddr_in self;
    int const fd = BoundSocket(htonl(INADDR_ANY), port, self);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

RawUdpPeer::RawUdpPeer(uint32_t address, uint16_t port) : fd_(BoundSocket(address, port, self_)) {
  if (fd_ < 0) throw std::runtime_error("bind");
  if (port != 0) return;
  // The system hands a freed port out again; one this process has had is kept bound (so that
  // it is not offered at once again) while another is asked for.
  static std::mutex lock;
  static std::set<uint16_t> given;
  std::lock_guard<std::mutex> guard(lock);
  std::vector<int> refused;
  // If 40000 was given before and is offered again, insert fails, that socket is parked and
  // another port is requested. After 4096 parked sockets a repeat is accepted.
  while (fd_ >= 0 && !given.insert(self_.sin_port).second && refused.size() < 4096) {
    refused.push_back(fd_);
    fd_ = BoundSocket(address, 0, self_);
  }
  for (int fd : refused) ::close(fd);
  if (fd_ < 0) throw std::runtime_error("bind");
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
  // A longer datagram is cut to 2048 bytes; an empty one yields an empty vector, not nullopt.
  std::vector<uint8_t> bytes(2048);
  ssize_t n = ::recv(fd_, bytes.data(), bytes.size(), 0);
  if (n < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}
