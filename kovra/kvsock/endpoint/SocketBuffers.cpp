/*
 * Enlarges a UDP socket's kernel buffers through socket options and lists the IPv4 addresses of
 * the running interfaces, keeping no state between calls.
 */
#include "kovra/kvsock/endpoint/SocketBuffers.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace socketbuffers {

namespace {

int Read(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : 0;
}

// The system doubles what it is asked for (its bookkeeping), and reports the doubled value.
void Ask(int fd, int forced, int plain, int bytes) {
  int const before = Read(fd, plain);
  // Both sides are in the doubled unit: for a request of 100000, a socket already reporting 200000
  // is left alone. An unreadable size counts as 0, so the request goes ahead.
  if (before >= 2 * bytes) return;
  // The forced option fails without the privilege; the plain one below is then capped at the
  // system limit without an error.
  if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) == 0) return;
  (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
  int const after = Read(fd, plain);
  if (after < before) {
    int const restore = before / 2;
    (void)::setsockopt(fd, SOL_SOCKET, plain, &restore, sizeof restore);
  }
}

}  // namespace

uint32_t Widen(int fd, int sendBytes, int receiveBytes) {
  Ask(fd, SO_SNDBUFFORCE, SO_SNDBUF, sendBytes);
  Ask(fd, SO_RCVBUFFORCE, SO_RCVBUF, receiveBytes);
  int const granted = Read(fd, SO_SNDBUF);
  return granted > 0 ? static_cast<uint32_t>(granted) : 0;
}

std::vector<uint32_t> LocalAddresses() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface can be listed without an address, so null is tested before the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_UP) == 0) continue;
    out.push_back(reinterpret_cast<sockaddr_in const*>(a->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace socketbuffers
