#pragma once
// The buffers of a UDP socket that may meet a flood: as large as the system allows. A flood
// fills the receive buffer before its thread comes round and holds the send buffer with answers
// that wait for address resolution; room in both keeps the socket's real peers served meanwhile.

#include <cstdint>
#include <vector>

namespace socketbuffers {

// Asks for send and receive buffers of these sizes: beyond the system's limit for unprivileged
// sockets where the process may (CAP_NET_ADMIN, as root), else up to that limit; never smaller
// than the socket has. Answers the send buffer the system reports afterwards (the bytes it lets
// the socket hold), 0 when it cannot be read.
uint32_t Widen(int fd, int sendBytes, int receiveBytes);

// This host's IPv4 addresses (network byte order), those of every interface that is up.
std::vector<uint32_t> LocalAddresses();

}  // namespace socketbuffers
