#pragma once
// The few things an endpoint takes from parts of the module built beside it: the address to bind,
// the name prefix of its threads and the abort signal of a socket. Each is one small function; their bodies live in realsock_hooks.cpp.

#include <netinet/in.h>

#include <cstdint>

class IRealSocketReceiver;
class KovraSocket;

// IPv4 address (network byte order) every endpoint binds to; 0 binds every interface.
uint32_t EndpointBindAddress();

// Narrow prefix of the three thread names for an endpoint of this owner, full stop included.
// The main client endpoint's prefix is "KovraClient.".
char const* EndpointThreadPrefix(IRealSocketReceiver* owner);

// Signals a socket's abort event, so that a Send or Receive blocked on it returns at once.
void EndpointSignalSocketAbort(KovraSocket* socket);
