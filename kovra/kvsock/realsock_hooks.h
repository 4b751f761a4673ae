#pragma once
// The few things an endpoint takes from parts of the module built beside it: the address to bind,
// the name prefix of its threads, the module's implicit start-up, and what it does to a socket.
// Each is one small function; their bodies live in realsock_hooks.cpp.

#include <netinet/in.h>

#include <cstdint>

class IRealSocketReceiver;
class KovraSocket;

// IPv4 address (network byte order) every endpoint binds to; 0 binds every interface.
uint32_t EndpointBindAddress();

// Narrow prefix of the three thread names for an endpoint of this owner, full stop included.
// The main client endpoint's prefix is "KovraClient.".
char const* EndpointThreadPrefix(IRealSocketReceiver* owner);

// The module's implicit start-up, held for exactly the lifetime of an endpoint.
void EndpointImplicitStartup();
void EndpointImplicitCleanup();

class EndpointStartupHold {
 public:
  EndpointStartupHold() { EndpointImplicitStartup(); }
  ~EndpointStartupHold() { EndpointImplicitCleanup(); }
  EndpointStartupHold(EndpointStartupHold const&) = delete;
  EndpointStartupHold& operator=(EndpointStartupHold const&) = delete;
};

// What the endpoint does to a socket (its internal lock count, its reset, its abort event and its
// peer socket id).
void EndpointLockSocket(KovraSocket* socket);
void EndpointUnlockSocket(KovraSocket* socket);
void EndpointResetSocket(KovraSocket* socket, int32_t code);
void EndpointSignalSocketAbort(KovraSocket* socket);
uint32_t EndpointPeerSocketId(KovraSocket* socket);
