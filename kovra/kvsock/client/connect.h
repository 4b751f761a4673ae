#pragma once
// The connect request (datagram type 0x01) that a client socket sends to open a connection, and
// the two answers it may get: the connect reply (type 0x02) and the error reply (type 0x20).
// Multi-byte fields are little-endian.
//
// Request:  0 type 0x01 | 1 flags (0x40 extended part present, 0x80 logon data present)
//           | 2 attempt id (16) | 4 requester socket id (32) | 8 requester stream id (32)
//           | 12 the stream's new-connection flag (8) | 13 N identity entries (16)
//           | 15 N x 16 identity bytes | extended part | logon data
// Extended part: service name and service type as packed strings, the version count (16), the
//           versions (16 each), the vendor tag as a packed string.
// Logon data: the 16-bit value 1, then the session's logon block.
// Reply:    0 type 0x02 | 1 the request's flags, 0x40 when extended | 2 attempt id (16)
//           | 4 server socket id (32) | 8 server stream id (32) | 12 chosen version (16, extended only)
// Error reply: 0 type 0x20 | 1..3 bytes 1..3 of the refused datagram | 4 result code (32)

#include <cstdint>

#include "kovra/kvsock/stream/distributor.h"
#include "qx/kel/AutoBuffer.h"

namespace connectpacket {

inline constexpr uint8_t k_FLAG_EXTENDED = 0x40;
inline constexpr uint8_t k_FLAG_LOGON = 0x80;

inline constexpr uint32_t k_REQUEST_FIXED_SIZE = 15;  // header and block, before the identities
inline constexpr uint32_t k_IDENTITY_SIZE = 16;
inline constexpr uint32_t k_REPLY_SIZE = 12;
inline constexpr uint32_t k_EXTENDED_REPLY_SIZE = 14;
inline constexpr uint32_t k_ERROR_REPLY_SIZE = 8;
// The version of a plain request and reply.
inline constexpr uint16_t k_PLAIN_VERSION = Distributor::k_VERSION_100;
// The protocol versions this side speaks, ascending: offered in an extended request, chosen from
// when one is accepted.
inline constexpr uint16_t k_VERSIONS[] = {Distributor::k_VERSION_100, Distributor::k_VERSION_101};
inline constexpr uint16_t k_VERSION_COUNT = sizeof k_VERSIONS / sizeof k_VERSIONS[0];

// Starts a request in an empty buffer: the 4-byte header and the 11-byte block with N = 0.
void StartRequest(qx::kel::AutoBuffer& request, bool extended, uint16_t attemptId, uint32_t socketId,
                  uint32_t streamId, bool newConnection);
// Writes N into bytes 13..14 of a started request.
void SetIdentityCount(qx::kel::AutoBuffer& request, uint16_t count);
// Appends the extended part: the service name and type, the supported versions, the vendor tag.
void AppendExtendedPart(qx::kel::AutoBuffer& request, char16_t const* serviceName, char16_t const* serviceType,
                        uint16_t const* versions, uint16_t versionCount, char16_t const* vendor);
// Adds the logon flag to byte 1 and appends the 16-bit value 1 and the logon block.
void AppendLogonData(qx::kel::AutoBuffer& request, qx::kel::AutoBuffer const& logonBlock);

struct Reply {
  uint8_t flags;
  uint16_t attemptId;
  uint32_t serverSocketId;
  uint32_t serverStreamId;
  uint16_t version;  // 0x0100 for a plain reply
};
// False for anything but a whole reply: shorter than 12 bytes, or than 14 with 0x40.
bool ParseReply(uint8_t const* bytes, uint32_t length, Reply& reply);

struct ErrorReply {
  uint8_t flags;       // byte 1 of the refused datagram
  uint16_t attemptId;  // its bytes 2..3: for a refused request, its attempt id
  int32_t code;
};
// False when shorter than 8 bytes.
bool ParseErrorReply(uint8_t const* bytes, uint32_t length, ErrorReply& reply);

}  // namespace connectpacket
