#pragma once
// The module's main interface: the one object the host obtains from kvsock_GetInterface and
// through which it reaches everything else. It holds no state of its own: every operation passes
// its arguments to the part of the module that does the work.
//
// Wide texts are 16-bit (char16_t), zero-terminated. Result codes are 32-bit, negative for
// failure; kovraSocketStartup, getIKovraServerAds, newKovraSession and newDomainSession answer 1
// on success.
#include <cstdint>

#include "qx/kel/BufferWrapper.h"
#include "qx/kel/RefCountedInterface.h"
#include "qx/kel/SmartPtr.h"
#include "qx/kel/StatusChain.h"
#include "qx/kel/StringBase.h"

class IKovraAd;
class IKovraPublisher;
class IKovraSocket;
class IKovraSocketNoBlock;
class IKovraSocketReceiver;
class IKovraBroadcastSocket;
class IKovraServerAds;
class IKovraSession;
class IDomainSession;

namespace oru {
class ISessionChangeCallback;
class IKovraServiceQuery;
}  // namespace oru

namespace kovra {

class IKovraSockets : public qx::kel::RefCountedInterface<IKovraSockets> {
 public:
  // Start-up and clean-up; every start-up is balanced by one clean-up. The clean-up answers S_OK,
  // or E_UNEXPECTED when no start-up is in force. Called from inside one of the module's threads
  // (a receiver's callback) both answer 0x8ABC0003 and change nothing.
  virtual int32_t kovraSocketStartup() = 0;
  virtual int32_t kovraSocketCleanup() = 0;

  // A new advertised service with a private ads manager (Ex: on the shared one). On failure the
  // out pointer is null.
  virtual int32_t advertiseKovraService(char16_t const* serviceName, char16_t const* serviceType,
                                        char16_t const* valueName, char16_t const* valueType,
                                        unsigned char const* data, uint32_t length, IKovraPublisher* publisher,
                                        IKovraAd*& ad) = 0;
  virtual int32_t advertiseKovraServiceEx(char16_t const* serviceName, char16_t const* serviceType,
                                          char16_t const* valueName, char16_t const* valueType,
                                          unsigned char const* data, uint32_t length, IKovraPublisher* publisher,
                                          IKovraAd*& ad) = 0;
  // A further name of an advertised service (ad not null).
  virtual int32_t advertiseKovraAlias(IKovraAd* ad, char16_t const* serviceName, char16_t const* serviceType,
                                      char16_t const* valueName, char16_t const* valueType,
                                      unsigned char const* data, uint32_t length) = 0;
  // A service that is only registered with the directory.
  virtual int32_t advertiseNonKovraService(char16_t const* serviceName, char16_t const* serviceType,
                                           char16_t const* valueName, char16_t const* valueType,
                                           qx::kel::BufferWrapper const& data, unsigned short slot,
                                           unsigned short port, IKovraPublisher& publisher, IKovraAd*& ad) = 0;

  // Client sockets to a named service on a named host (session and receiver may be null);
  // E_INVALIDARG for a null or empty host name.
  virtual int32_t newKovraClientSocket(IKovraSession const* session, char16_t const* hostName,
                                       char16_t const* serviceName, char16_t const* serviceType,
                                       IKovraSocketReceiver* receiver, IKovraSocket*& socket) = 0;
  virtual int32_t newKovraClientSocketNoBlock(IKovraSession const* session, char16_t const* hostName,
                                              char16_t const* serviceName, char16_t const* serviceType,
                                              IKovraSocketReceiver* receiver, IKovraSocketNoBlock*& socket) = 0;

  // Broadcasting on an advertised service's endpoint.
  virtual int32_t beginKovraBroadcasting(IKovraBroadcastSocket*& socket, IKovraAd& ad,
                                         IKovraSocketReceiver* receiver) = 0;
  virtual int32_t stopKovraBroadcasting(IKovraBroadcastSocket& socket, IKovraSocketReceiver* receiver) = 0;

  // The browser of a host's advertisements, with one reference for the caller.
  virtual int32_t getIKovraServerAds(char16_t const* hostName, IKovraServerAds** serverAds) = 0;

  // Sessions, each with one reference for the caller, and their change callbacks.
  virtual int32_t newKovraSession(IKovraSession** session) = 0;
  virtual int32_t newDomainSession(IDomainSession** session) = 0;
  virtual int32_t registerForDomainSessionCallbacks(
      IDomainSession& session, qx::kel::SmartPtr<oru::ISessionChangeCallback> const& callback) = 0;
  virtual int32_t unregisterDomainSessionCallbacks(
      IDomainSession& session, qx::kel::SmartPtr<oru::ISessionChangeCallback> const& callback) = 0;

  // Service queries, with count 0.
  virtual oru::IKovraServiceQuery* newKovraServiceQuery(
      qx::kel::StringBase<char16_t, char, char16_t> const& hostName) = 0;
  virtual oru::IKovraServiceQuery* getKovraServiceQueryFromSocket(IKovraSocket& socket) = 0;

  // Does nothing.
  virtual void checkNotInMainSocketShelterCS() = 0;

 protected:
  ~IKovraSockets() = default;
};

// Interface version that kvsock_GetInterface serves.
inline constexpr uint32_t k_KVSOCK_INTERFACE_VERSION = 1;

// The work of kvsock_GetInterface: for version 1, clears the status (code 0, no message, no
// details) and answers a new main interface with count 0; for any other version, sets code
// 0x8ABC7001, clears the message (the details stay) and answers null.
IKovraSockets* GetKovraSocketsInterface(uint32_t version, qx::kel::StatusChain& status);

}  // namespace kovra

extern "C" {
// The module's exported factory; a null status answers null.
__attribute__((visibility("default"))) kovra::IKovraSockets* kvsock_GetInterface(uint32_t version,
                                                                                  qx::kel::StatusChain* status);
}
