#pragma once
// The few things an endpoint takes from the layers above it, declared here so that it includes
// none of their headers: the address to bind, the abort signal of a socket and its hold on the
// module's start-up. Each is small; the start-up hold is defined where the start-ups are counted
// (module/kovrasock.cpp), the others in realsock_hooks.cpp.

#include <netinet/in.h>

#include <cstdint>

class IRealSocketReceiver;
class KovraSocket;

// IPv4 address (network byte order) every endpoint binds to; 0 binds every interface.
uint32_t EndpointBindAddress();

// Signals a socket's abort event, so that a Send or Receive blocked on it returns at once.
void EndpointSignalSocketAbort(KovraSocket* socket);

// Held by every UDP endpoint for its lifetime: one implicit start-up of the module.
class CKovraSocketStartup {
 public:
  CKovraSocketStartup();
  ~CKovraSocketStartup();
  CKovraSocketStartup(CKovraSocketStartup const&) = delete;
  CKovraSocketStartup& operator=(CKovraSocketStartup const&) = delete;
};
