#pragma once
// The peer's identity on the accepting side: what a connect request (its token block, or the
// logon data behind flag 0x80) and a server socket's urgent logon messages tell about the user.
//
// Identity that a request merely claims (a token block the client wrote itself, or the user of a
// logon block) is never handed to the host as the peer's identity: the host's receiver is given
// the "(nobody)" access token unless the security domain vouches for the user, through the
// shared user-callback assist (oru::UserCallbackAssist) and its security-domain client.
//
// Every reader checks its bounds and raises qx::kel::exception::DeserializationError for data
// that runs past the received bytes; the callers catch every failure.

#include <cstdint>

class ServerSocket;
namespace oru {
class UserCallbackAssist;
}

namespace peer_identity {

// Makes and destroys the shared assist.
oru::UserCallbackAssist* NewAssist();
void DeleteAssist(oru::UserCallbackAssist* assist);

// A server socket closes.
void SocketClosed(oru::UserCallbackAssist* assist, ServerSocket& socket);

// The identity of an accepted request (the socket is connected and has its receiver):
// with logon data (flag 0x80), the 16-bit word at parsedEnd and, when its bit 0 is set, the logon
// block behind it up to `length`; without, the token block of the header (the count at offset 13
// and its entries, already known to lie within the parsed part).
void DeliverFromRequest(oru::UserCallbackAssist* assist, ServerSocket& socket, uint8_t const* packet,
                        uint32_t parsedEnd, uint32_t length, bool logonData);

// The identity of an urgent message: a logon block from its count field on.
void DeliverFromLogonMessage(oru::UserCallbackAssist* assist, ServerSocket& socket, uint8_t const* data,
                             uint32_t length);

}  // namespace peer_identity
