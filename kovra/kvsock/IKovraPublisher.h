#pragma once
// The host's object that decides on each connection to one of its advertised services.
//
// The module calls only AddRef, Release and NewConnection, and never asks it for an interface.

#include <cstdint>

#include "platform/guts_com.h"

class IKovraSocket;
class IKovraSocketReceiver;

class IKovraPublisher : public IUnknown {
 public:
  // A new server socket for the service. S_OK with a receiver stored through `receiver` (with a
  // reference for the module) takes the connection; any other answer refuses it. A publisher that
  // keeps the socket adds its own reference here. Called on the accepting endpoint's
  // "ProcessPackets" thread, which handles nothing else of that endpoint meanwhile.
  virtual int32_t NewConnection(IKovraSocket* socket, IKovraSocketReceiver** receiver) = 0;

 protected:
  ~IKovraPublisher() = default;
};
