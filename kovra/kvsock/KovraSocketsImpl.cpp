#include "kovra/kvsock/KovraSocketsImpl.h"

#include "kovra/kvsock/KovraServiceQuery.h"
#include "kovra/kvsock/kovrasock.h"
#include "kovra/kvsock/svrads.h"
#include "qx/kel/RefCounted.h"
#include "sessions/Session.h"

namespace {

// Stateless: each operation hands its arguments to the part of the module that does the work.
// Operations whose work the module does not offer yet answer E_NOTIMPL, with every out pointer
// cleared.
class KovraSocketsImpl final
    : public qx::kel::RefCountedImplementation<kovra::IKovraSockets, qx::kel::RefCountedThreadSafePolicy> {
 public:
  KovraSocketsImpl() = default;

  int32_t kovraSocketStartup() override { return GlobalKovraStartup::explicitStartup(); }
  void kovraSocketCleanup() override { GlobalKovraStartup::explicitCleanup(); }

  int32_t advertiseKovraService(char16_t const*, char16_t const*, char16_t const*, char16_t const*,
                                unsigned char const*, uint32_t, IKovraPublisher*, IKovraAd*& ad) override {
    ad = nullptr;
    return E_NOTIMPL;
  }
  int32_t advertiseKovraServiceEx(char16_t const*, char16_t const*, char16_t const*, char16_t const*,
                                  unsigned char const*, uint32_t, IKovraPublisher*, IKovraAd*& ad) override {
    ad = nullptr;
    return E_NOTIMPL;
  }
  int32_t advertiseKovraAlias(IKovraAd*, char16_t const*, char16_t const*, char16_t const*, char16_t const*,
                              unsigned char const*, uint32_t) override {
    return E_NOTIMPL;
  }
  int32_t advertiseNonKovraService(char16_t const*, char16_t const*, char16_t const*, char16_t const*,
                                   qx::kel::BufferWrapper const&, unsigned short, unsigned short, IKovraPublisher&,
                                   IKovraAd*& ad) override {
    ad = nullptr;
    return E_NOTIMPL;
  }

  int32_t newKovraClientSocket(IKovraSession const*, char16_t const* hostName, char16_t const*, char16_t const*,
                               IKovraSocketReceiver*, IKovraSocket*& socket) override {
    socket = nullptr;
    return ClientSocketPending(hostName);
  }
  int32_t newKovraClientSocketNoBlock(IKovraSession const*, char16_t const* hostName, char16_t const*,
                                      char16_t const*, IKovraSocketReceiver*, IKovraSocketNoBlock*& socket) override {
    socket = nullptr;
    return ClientSocketPending(hostName);
  }

  int32_t beginKovraBroadcasting(IKovraBroadcastSocket*& socket, IKovraAd&, IKovraSocketReceiver*) override {
    socket = nullptr;
    return E_NOTIMPL;
  }
  int32_t stopKovraBroadcasting(IKovraBroadcastSocket&, IKovraSocketReceiver*) override { return E_NOTIMPL; }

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
  // The host-name check of the client-socket operations comes first; the socket itself is not
  // offered yet.
  static int32_t ClientSocketPending(char16_t const* hostName) {
    if (hostName == nullptr || hostName[0] == u'\0') return E_INVALIDARG;
    return E_NOTIMPL;
  }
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
