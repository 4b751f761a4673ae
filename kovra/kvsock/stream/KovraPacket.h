#pragma once
// The datagram every layer of the transport passes around: the stream writes and reads its own
// types (0x10, 0x11, 0x03), the endpoint dispatches on the type, the client and server sides
// build and read connect requests and replies.

#include <cstdint>

// One datagram of at most 1000 bytes; byte 0 is its type. Multi-byte fields are little-endian.
struct KovraPacket {
  static constexpr uint32_t k_MAX_SIZE = 1000;

  // Datagram types.
  static constexpr uint8_t k_CONNECT_REQUEST = 0x01;
  static constexpr uint8_t k_CONNECT_REPLY = 0x02;
  static constexpr uint8_t k_SOCKET_CLOSED = 0x03;
  static constexpr uint8_t k_DISCONNECT = 0x04;
  static constexpr uint8_t k_BROADCAST = 0x05;
  static constexpr uint8_t k_STREAM_DATA = 0x10;
  static constexpr uint8_t k_ACK = 0x11;
  static constexpr uint8_t k_ERROR_REPLY = 0x20;
  static constexpr uint8_t k_VERSION_PROBE = 0xFD;
  static constexpr uint8_t k_VERSION_ANSWER = 0xFE;

  // The code an error reply carries (bytes 4..7) when it answers a socket-closed notice whose
  // closer is not the peer of the socket it names.
  static constexpr int32_t k_WRONG_CLOSER = static_cast<int32_t>(0x8ABC0003u);

  uint8_t bytes[k_MAX_SIZE];

  uint8_t type() const { return bytes[0]; }
};
