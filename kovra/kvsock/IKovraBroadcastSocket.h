#pragma once
// The host's handle on local-network broadcast through an advertised service's endpoint: a
// broadcast reaches every host of the network at the endpoint's own port; a reply, made while a
// received broadcast is being handed to the host's receiver, goes back to that broadcast's sender.
//
// Both sends only queue the datagram; the endpoint's "SendOrRetry" thread sends it.

#include <cstdint>

#include "platform/guts_com.h"
#include "qx/kel/AutoBuffer.h"

// {48483888-6E5C-4A33-8997-6A6360F5D9ED}
inline constexpr _GUID IID_IKOVRABROADCASTSOCKET = {
    0x48483888, 0x6E5C, 0x4A33, {0x89, 0x97, 0x6A, 0x63, 0x60, 0xF5, 0xD9, 0xED}};

class IKovraBroadcastSocket : public IUnknown {
 public:
  // S_OK, or E_FAIL when the payload is longer than 996 bytes or the endpoint is closed.
  virtual int32_t sendBroadcast(qx::kel::AutoBuffer const& payload) = 0;
  // S_OK; E_FAIL outside the receiver's Receive of a broadcast, for a payload longer than 996
  // bytes, or when the endpoint is closed.
  virtual int32_t sendUnicastReply(qx::kel::AutoBuffer const& payload) = 0;

 protected:
  ~IKovraBroadcastSocket() = default;
};
