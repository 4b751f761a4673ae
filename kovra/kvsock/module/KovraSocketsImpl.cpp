// The one implementation of the main interface; it is reached through
// kovra::GetKovraSocketsInterface (IKovraSockets.h).
#include "kovra/kvsock/IKovraSockets.h"

#include "kovra/kvsock/endpoint/BroadcastSocket.h"
#include "kovra/kvsock/client/ClientSocket.h"
#include "kovra/kvsock/server/KovraAd.h"
#include "kovra/kvsock/client/KovraServiceQuery.h"
#include "kovra/kvsock/module/kovrasock.h"
#include "platform/module_static.h"
#include "kovra/kvsock/client/svrads.h"
#include "qx/kel/RefCounted.h"
#include "sessions/Session.h"

namespace {

// Stateless: each operation hands its arguments to the part of the module that does the work.
// While a host holds one, it may call into the module at any time: the module counts busy.
class KovraSocketsImpl final
    : public qx::kel::RefCountedImplementation<kovra::IKovraSockets, qx::kel::RefCountedThreadSafePolicy> {
 public:
  KovraSocketsImpl() = default;

  int32_t kovraSocketStartup() override { return GlobalKovraStartup::explicitStartup(); }
  int32_t kovraSocketCleanup() override { return GlobalKovraStartup::explicitCleanup(); }

  int32_t advertiseKovraService(char16_t const* serviceName, char16_t const* serviceType,
                                char16_t const* valueName, char16_t const* valueType, unsigned char const* data,
                                uint32_t length, IKovraPublisher* publisher, IKovraAd*& ad) override {
    return KovraAd::newKovraAd(serviceName, serviceType, valueName, valueType, data, length, publisher, ad);
  }
  int32_t advertiseKovraServiceEx(char16_t const* serviceName, char16_t const* serviceType,
                                  char16_t const* valueName, char16_t const* valueType, unsigned char const* data,
                                  uint32_t length, IKovraPublisher* publisher, IKovraAd*& ad) override {
    return KovraAd::newKovraAdEx(serviceName, serviceType, valueName, valueType, data, length, publisher, ad);
  }
  int32_t advertiseKovraAlias(IKovraAd* ad, char16_t const* serviceName, char16_t const* serviceType,
                              char16_t const* valueName, char16_t const* valueType, unsigned char const* data,
                              uint32_t length) override {
    if (ad == nullptr) return E_INVALIDARG;
    return ad->RegisterKovraAlias(serviceName, serviceType, valueName, valueType, data, length);
  }
  int32_t advertiseNonKovraService(char16_t const* serviceName, char16_t const* serviceType,
                                   char16_t const* valueName, char16_t const* valueType,
                                   qx::kel::BufferWrapper const& data, unsigned short slot, unsigned short port,
                                   IKovraPublisher& publisher, IKovraAd*& ad) override {
    return KovraAd::newNonKovraAd(serviceName, serviceType, valueName, valueType, data, slot, port, publisher, ad);
  }

  int32_t newKovraClientSocket(IKovraSession const* session, char16_t const* hostName, char16_t const* serviceName,
                               char16_t const* serviceType, IKovraSocketReceiver* receiver,
                               IKovraSocket*& socket) override {
    return NewClientSocket(session, hostName, serviceName, serviceType, receiver, socket);
  }
  int32_t newKovraClientSocketNoBlock(IKovraSession const* session, char16_t const* hostName,
                                      char16_t const* serviceName, char16_t const* serviceType,
                                      IKovraSocketReceiver* receiver, IKovraSocketNoBlock*& socket) override {
    return NewClientSocketNoBlock(session, hostName, serviceName, serviceType, receiver, socket);
  }

  int32_t beginKovraBroadcasting(IKovraBroadcastSocket*& socket, IKovraAd& ad,
                                 IKovraSocketReceiver* receiver) override {
    return BeginKovraBroadcasting(socket, ad, receiver);
  }
  int32_t stopKovraBroadcasting(IKovraBroadcastSocket& socket, IKovraSocketReceiver* receiver) override {
    return StopBroadcasting(socket, receiver);
  }

  int32_t getIKovraServerAds(char16_t const* hostName, IKovraServerAds** serverAds) override {
    return GetIKovraServerAds(hostName, serverAds);
  }

  int32_t newKovraSession(IKovraSession** session) override { return oru_NewKovraSession(session); }
  int32_t newDomainSession(IDomainSession** session) override { return oru_NewDomainSession(session); }
  int32_t registerForDomainSessionCallbacks(
      IDomainSession& session, qx::kel::SmartPtr<oru::ISessionChangeCallback> const& callback) override {
    return oru_RegisterForDomainSessionCallbacks(session, callback);
  }
  int32_t unregisterDomainSessionCallbacks(
      IDomainSession& session, qx::kel::SmartPtr<oru::ISessionChangeCallback> const& callback) override {
    return oru_UnregisterDomainSessionCallbacks(session, callback);
  }

  oru::IKovraServiceQuery* newKovraServiceQuery(
      qx::kel::StringBase<char16_t, char, char16_t> const& hostName) override {
    return oru_NewKovraServiceQuery(hostName);
  }
  oru::IKovraServiceQuery* getKovraServiceQueryFromSocket(IKovraSocket& socket) override {
    return oru_GetKovraServiceQueryFromSocket(socket);
  }

  void checkNotInMainSocketShelterCS() override {}

 private:
  qx::platform::ModuleBusy held_;
};

}  // namespace

namespace kovra {

IKovraSockets* GetKovraSocketsInterface(uint32_t version, qx::kel::StatusChain& status) {
  if (version != k_KVSOCK_INTERFACE_VERSION) {
    status.set(qx::kel::KV_E_BAD_VERSION);  // the message goes, the details stay
    return nullptr;
  }
  status.preset(S_OK);  // no details, no message
  return new KovraSocketsImpl;
}

}  // namespace kovra
