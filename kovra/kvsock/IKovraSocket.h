#pragma once
// The host's socket interfaces: IKovraSocket (blocking sends and receives, status, information,
// disconnect), IKovraSocketNoBlock (adds no-block sending), IKovraAttribute (the parameters of
// the stream that carries a socket), and the receivers that a host implements to be handed
// received messages, status changes and the peer's identity: IKovraSocketReceiver and, when a
// host wants the security domain's token object, IKovraSocketReceiver2.
//
// The operations of each interface are declared in the order of its slots.

#include <cstdint>

#include "platform/guts_com.h"
#include "qx/kel/AutoBuffer.h"
#include "qx/kel/Guid.h"

struct VarData;
class IAccessToken;
class IThinAuthToken;

// {4F939DC1-4676-11D1-AAC1-00A0249EA99A}
inline constexpr _GUID IID_IKOVRASOCKET = {
    0x4F939DC1, 0x4676, 0x11D1, {0xAA, 0xC1, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};
// {C49C42A8-15B2-40AE-A6F6-A715C707F29C}
inline constexpr _GUID IID_IKOVRASOCKETNOBLOCK = {
    0xC49C42A8, 0x15B2, 0x40AE, {0xA6, 0xF6, 0xA7, 0x15, 0xC7, 0x07, 0xF2, 0x9C}};
// {179C26F1-6230-11D3-BCE9-0000C0E58BBE}
inline constexpr _GUID IID_IKOVRAATTRIBUTE = {
    0x179C26F1, 0x6230, 0x11D3, {0xBC, 0xE9, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};
// {05F7F2F1-0D4C-11D3-BCD5-0000C0E58BBE}
inline constexpr _GUID IID_IKOVRASOCKETRECEIVER = {
    0x05F7F2F1, 0x0D4C, 0x11D3, {0xBC, 0xD5, 0x00, 0x00, 0xC0, 0xE5, 0x8B, 0xBE}};
// {8FFFCE61-5295-459F-A75F-A7325A258782}
inline constexpr _GUID IID_IKOVRASOCKETRECEIVER2 = {
    0x8FFFCE61, 0x5295, 0x459F, {0xA7, 0x5F, 0xA7, 0x32, 0x5A, 0x25, 0x87, 0x82}};

// Socket states as GetStatus answers them.
enum KovraSocketState : uint32_t {
  KOVRA_STATE_NEW = 0,           // resolving the host
  KOVRA_STATE_HOST_LOOKUP = 1,   // waiting for the host's name lookup
  KOVRA_STATE_RESOLVING = 2,     // resolving the service and sending the connect request
  KOVRA_STATE_REQUEST_SENT = 3,  // connect request sent
  KOVRA_STATE_CONNECTED = 4,
  KOVRA_STATE_CLOSED = 5,        // closed or failed
};

// Implemented by the host; called on the module's threads (see KovraSocket).
class IKovraSocketReceiver : public IUnknown {
 public:
  // A whole message; the receiver may swap the buffer's contents out.
  virtual void Receive(qx::kel::AutoBuffer& message) = 0;
  virtual void Status(uint32_t state, uint32_t error, uint32_t elapsedMs) = 0;
  virtual void OnAccessTokenChange(IAccessToken const* token) = 0;

 protected:
  ~IKovraSocketReceiver() = default;
};

class IKovraSocketReceiver2 : public IKovraSocketReceiver {
 public:
  // The security domain's token object for the peer; the receiver adds its own reference to keep it.
  virtual void OnAccessTokenChange2(IThinAuthToken* token) = 0;

 protected:
  ~IKovraSocketReceiver2() = default;
};

class IKovraSocket : public IUnknown {
 public:
  virtual int32_t Send(void const* data, int32_t length, uint32_t timeoutMs) = 0;
  virtual int32_t Send(qx::kel::AutoBuffer const& message, uint32_t timeoutMs) = 0;
  virtual int32_t Receive(qx::kel::AutoBuffer& message, uint32_t timeoutMs) = 0;
  virtual uint32_t GetStatus(int32_t& error, uint32_t& elapsedMs) = 0;
  // 1 when a value was written, 0 when not.
  virtual int32_t GetInfo(char16_t const* key, qx::kel::AutoBuffer& value) = 0;
  virtual int32_t Disconnect() = 0;
  // The receiver with a reference added, or null.
  virtual IKovraSocketReceiver* GetILSReceiver() = 0;
  virtual int32_t Flush() = 0;

 protected:
  ~IKovraSocket() = default;
};

class IKovraSocketNoBlock : public IKovraSocket {
 public:
  // Takes the message by swapping buffers; the caller receives the previous pending buffer.
  virtual int32_t SendNoBlock(qx::kel::AutoBuffer& message) = 0;
  // Queues what the window takes now, without waiting; remaining tells what is left.
  virtual int32_t FlushBuffer(int32_t& remaining) = 0;
  virtual uint32_t GetStatusEx(int32_t& error, uint32_t& elapsedMs, uint32_t& changes) = 0;

 protected:
  ~IKovraSocketNoBlock() = default;
};

class IKovraAttribute : public IUnknown {
 public:
  virtual int32_t SetAttribute(char16_t const* name, VarData const* value) = 0;
  virtual int32_t GetAttribute(char16_t const* name, VarData* value) = 0;

 protected:
  ~IKovraAttribute() = default;
};
