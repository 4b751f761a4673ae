#pragma once
// The two things an endpoint takes from the module above it, declared here so that it includes
// none of the module's entry: the address to bind (realsock_hooks.cpp, from the configuration)
// and its hold on the module's start-up (defined where start-ups are counted, module/kovrasock.cpp).

#include <netinet/in.h>

#include <cstdint>

class IRealSocketReceiver;

// IPv4 address (network byte order) every endpoint binds to; 0 binds every interface.
uint32_t EndpointBindAddress();

// Held by every UDP endpoint for its lifetime: one implicit start-up of the module.
class CKovraSocketStartup {
 public:
  CKovraSocketStartup();
  ~CKovraSocketStartup();
  CKovraSocketStartup(CKovraSocketStartup const&) = delete;
  CKovraSocketStartup& operator=(CKovraSocketStartup const&) = delete;
};
