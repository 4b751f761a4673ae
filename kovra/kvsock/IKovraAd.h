#pragma once
// The host's interfaces of an advertised service and of a service query.
//
// IKovraAd: the object the main interface hands out for every advertise call. Releasing its last
// reference removes the service (and every name registered through it) from the host's
// directory. oru::INonKovraAd: further directory entries that point to one of the service's
// ports. oru::IKovraServiceQuery: a view of what a remote host advertises.
//
// The operations of each interface are declared in the order of their slots. Wide texts are
// 16-bit, zero-terminated.

#include <cstdint>

#include "kovra/kvstatic/adsmap.h"
#include "platform/guts_com.h"
#include "qx/kel/BufferWrapper.h"
#include "qx/kel/Guid.h"
#include "qx/kel/RefCountedInterface.h"
#include "qx/kel/StringBase.h"
#include "qx/kel/Vector.h"

class IKovraSockets;

// {4F939DC4-4676-11D1-AAC1-00A0249EA99A}
inline constexpr _GUID IID_IKOVRAAD = {
    0x4F939DC4, 0x4676, 0x11D1, {0xAA, 0xC1, 0x00, 0xA0, 0x24, 0x9E, 0xA9, 0x9A}};
// {89D45E05-FC12-4717-9F5C-68CA7601FFD6}
inline constexpr _GUID IID_INONKOVRAAD = {
    0x89D45E05, 0xFC12, 0x4717, {0x9F, 0x5C, 0x68, 0xCA, 0x76, 0x01, 0xFF, 0xD6}};

// The service type that can never be advertised; a service query names it for a connection that
// must never find a service.
inline constexpr char16_t k_INVALID_SERVICE_TYPE[] = u"KOVRA_INVALID_SERVICE_TYPE";

class IKovraAd : public IUnknown {
 public:
  // A new list of the service's connections, with one reference for the caller; E_NOTIMPL for a
  // service without a port of its own.
  virtual int32_t GetSockets(IKovraSockets*& sockets) = 0;
  // E_NOTIMPL.
  virtual int32_t SetTimeout(uint32_t timeout) = 0;
  // A further name of a Kovra service: connections under it reach this service.
  virtual int32_t RegisterKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                     char16_t const* valueName, char16_t const* valueType,
                                     unsigned char const* data, uint32_t length) = 0;
  virtual int32_t UnregisterKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                       char16_t const* valueName, char16_t const* valueType,
                                       unsigned char const* data, uint32_t length) = 0;

 protected:
  ~IKovraAd() = default;
};

namespace oru {

class INonKovraAd : public IUnknown {
 public:
  // A directory entry in the new form whose one port is the service's port of the given slot
  // (1..3); 0x8ABC0011 when that slot holds no port.
  virtual int32_t registerNonKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                        char16_t const* valueName, char16_t const* valueType,
                                        qx::kel::BufferWrapper const& data, uint16_t slot) = 0;
  virtual int32_t unregisterNonKovraAlias(char16_t const* serviceName, char16_t const* serviceType,
                                          char16_t const* valueName, char16_t const* valueType,
                                          qx::kel::BufferWrapper const& data, uint16_t slot) = 0;

 protected:
  ~INonKovraAd() = default;
};

class IKovraServiceQuery : public qx::kel::RefCountedInterface<IKovraServiceQuery> {
 public:
  // Non-zero once the host's first advertisement list has arrived; status receives the host
  // browser's status code (E_FAIL for a query without a host).
  virtual int32_t getStatus(int32_t& status) = 0;
  // One record per entry of the host's list (empty without a host).
  virtual qx::kel::Vector<ServiceDataRecord> getServiceData() = 0;
  // Non-zero with the host's IPv4 address (network order) and the port of the slot (1..3) of
  // the named service; 0 with the outputs untouched when not found.
  virtual int32_t lookupPort(qx::kel::StringBase<char16_t, char, char16_t> const& serviceName,
                             qx::kel::StringBase<char16_t, char, char16_t> const& serviceType, uint16_t slot,
                             uint32_t& address, uint16_t& port) = 0;

 protected:
  ~IKovraServiceQuery() = default;
};

}  // namespace oru
