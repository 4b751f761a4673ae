#pragma once
// A plain UDP socket on this machine that plays the remote peer of an endpoint in tests.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

// Moves the calling process (call it before any thread starts) into a network namespace of its
// own with loopback up, so that its ports never collide with other programs on the machine.
// Answers false, and changes nothing, where that is not permitted.
bool EnterPrivateNetwork();

// Waits until nothing on this machine holds the UDP port (host order) on any address: an
// endpoint closed by the test before gives its port back once its last sender is done. False
// when it is still held after 10 s.
bool WaitUntilPortFree(uint16_t port);

class RawUdpPeer {
 public:
  // Binds to the address (network byte order; 127.0.0.1 by default) at the port (host order), or
  // at one the system picks that no earlier peer of this process had: a new peer is never taken
  // for an earlier one that an endpoint still keeps a stream for.
  explicit RawUdpPeer(uint32_t address = htonl(INADDR_LOOPBACK), uint16_t port = 0);
  ~RawUdpPeer();
  RawUdpPeer(RawUdpPeer const&) = delete;
  RawUdpPeer& operator=(RawUdpPeer const&) = delete;

  sockaddr_in address() const { return self_; }
  uint16_t port() const { return ntohs(self_.sin_port); }

  // Sends the bytes to the port (host order) at 127.0.0.1, or at the address given.
  void SendTo(uint16_t port, std::vector<uint8_t> const& bytes, uint32_t address = htonl(INADDR_LOOPBACK));
  // The next datagram to arrive, or nothing when none arrives within the time limit.
  std::optional<std::vector<uint8_t>> Receive(int timeoutMs = 5000);

 private:
  int fd_;
  sockaddr_in self_;
};
